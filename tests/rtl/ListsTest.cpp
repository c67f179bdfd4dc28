// Pointer lists and the locked list shared by threads.
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "ovry/rtl/Exception.h"
#include "ovry/rtl/Lists.h"

namespace ovry {
namespace {

// Checks TList, a list of raw pointers, and TThreadList, its locked counterpart, with small
// integers cast to pointers so that contents compare as numbers. Values turns a list back into a
// vector for whole-list comparisons. The edit test is one long sequence in which each step starts
// from the order the last one left, so a step added in the middle changes the expectations after
// it. The thread tests read the count through TLockedList.
void* P(intptr_t AValue) { return reinterpret_cast<void*>(AValue); }

std::vector<intptr_t> Values(const TList& AList) {
  std::vector<intptr_t> values;
  for (int32_t i = 0; i < AList.Count(); ++i) {
    values.push_back(reinterpret_cast<intptr_t>(AList.Items(i)));
  }
  return values;
}

TEST(List, EditsKeepOrderAndReportIndexes) {
  TList list;
  EXPECT_EQ(list.Add(P(1)), 0);
  EXPECT_EQ(list.Add(P(2)), 1);
  list.Add(P(3));
  list.Insert(0, P(0));
  // Inserting at an index equal to Count appends. One further is an error, as Insert(3) on a list
  // of two shows in the next test.
  list.Insert(4, P(4));
  EXPECT_EQ(Values(list), (std::vector<intptr_t>{0, 1, 2, 3, 4}));
  list.Add(P(2));
  EXPECT_EQ(list.IndexOf(P(2)), 2);
  EXPECT_EQ(list.Remove(P(2)), 2);  // the first one
  EXPECT_EQ(list.Remove(P(9)), -1);
  EXPECT_EQ(list.Extract(P(4)), P(4));
  EXPECT_EQ(list.Extract(P(9)), nullptr);
  EXPECT_EQ(Values(list), (std::vector<intptr_t>{0, 1, 3, 2}));
  // The second index is the item's final place: 0 is taken out of {0, 1, 3, 2} and put back at
  // index 3, giving {1, 3, 2, 0}.
  list.Move(0, 3);
  EXPECT_EQ(Values(list), (std::vector<intptr_t>{1, 3, 2, 0}));
  list.Move(3, 1);
  EXPECT_EQ(Values(list), (std::vector<intptr_t>{1, 0, 3, 2}));
  list.Exchange(0, 3);
  EXPECT_EQ(Values(list), (std::vector<intptr_t>{2, 0, 3, 1}));
  // Subtraction gives a valid order because these values are tiny and their difference fits an
  // int.
  list.Sort([](void* A, void* B) {
    return static_cast<int>(reinterpret_cast<intptr_t>(A) - reinterpret_cast<intptr_t>(B));
  });
  EXPECT_EQ(Values(list), (std::vector<intptr_t>{0, 1, 2, 3}));
  EXPECT_EQ(list.First(), P(0));
  EXPECT_EQ(list.Last(), P(3));
  list.SetCount(6);
  EXPECT_EQ(list.Items(5), nullptr);
  list.SetCapacity(100);
  EXPECT_GE(list.Capacity(), 100);
  list.Clear();
  EXPECT_EQ(list.Count(), 0);
}

TEST(List, BadIndexesCountsAndCapacitiesRaiseListError) {
  TList list;
  list.Add(P(1));
  list.Add(P(2));
  // All calls work on the same list of two items, so each row relies on the earlier ones having
  // changed nothing. A capacity of 1 is refused because it is below the count.
  const std::vector<std::pair<std::function<void()>, std::string>> cases = {
      {[&] { list.Items(2); }, "List index out of bounds (2)"},
      {[&] { list.Items(-1); }, "List index out of bounds (-1)"},
      {[&] { list.SetItems(2, nullptr); }, "List index out of bounds (2)"},
      {[&] { list.Insert(3, nullptr); }, "List index out of bounds (3)"},
      {[&] { list.Delete(2); }, "List index out of bounds (2)"},
      {[&] { list.Exchange(0, 2); }, "List index out of bounds (2)"},
      {[&] { list.Move(2, 0); }, "List index out of bounds (2)"},
      {[&] { list.SetCount(-1); }, "List count out of bounds (-1)"},
      {[&] { list.SetCapacity(1); }, "List capacity out of bounds (1)"},
  };
  for (const auto& [call, message] : cases) {
    try {
      call();
      ADD_FAILURE() << "no exception, expected: " << message;
    } catch (const EListError& E) {
      EXPECT_EQ(E.Message(), message);
    }
  }
  EXPECT_EQ(Values(list), (std::vector<intptr_t>{1, 2}));
  TList empty;
  EXPECT_THROW(empty.First(), EListError);
  EXPECT_THROW(empty.Last(), EListError);
}

TEST(ThreadList, DuplicatesAreIgnoredByDefaultOrAcceptedOrRefused) {
  TThreadList list;
  list.Add(P(1));
  list.Add(P(1));
  EXPECT_EQ(TLockedList(list)->Count(), 1);
  list.SetDuplicates(TDuplicates::dupAccept);
  list.Add(P(1));
  EXPECT_EQ(TLockedList(list)->Count(), 2);
  list.SetDuplicates(TDuplicates::dupError);
  EXPECT_THROW(list.Add(P(1)), EListError);
  // Two copies are stored and the refused one was not added, so removing one leaves 1.
  list.Remove(P(1));
  EXPECT_EQ(TLockedList(list)->Count(), 1);
  list.Clear();
  EXPECT_EQ(TLockedList(list)->Count(), 0);
}

TEST(ThreadList, LockNestsOnOneThreadAndSerialisesOthers) {
  TThreadList list;
  TList* outer = list.LockList();
  TList* inner = list.LockList();  // re-entrant: must not deadlock
  EXPECT_EQ(outer, inner);
  list.Add(P(1));  // Add takes the lock we already hold
  // One unlock for each LockList; a missing one would leave the workers below blocked.
  list.UnlockList();
  list.UnlockList();

  constexpr int Threads = 4;
  constexpr intptr_t PerThread = 2000;
  std::vector<std::thread> workers;
  for (int t = 0; t < Threads; ++t) {
    workers.emplace_back([&list, t] {
      for (intptr_t i = 0; i < PerThread; ++i) {
        // Each thread has its own range, 1000 to 2999 for t = 0 and 3000 to 4999 for t = 1. The
        // list ignores duplicates by default, so overlapping ranges would lower the final count of
        // 8001.
        list.Add(P(1000 + t * PerThread + i));
        if (i % 100 == 0) {
          TLockedList locked(list);
          EXPECT_GE(locked->Count(), 1);
        }
      }
    });
  }
  for (auto& worker : workers) {
    worker.join();
  }
  EXPECT_EQ(TLockedList(list)->Count(), 1 + Threads * PerThread);
}

}  // namespace
}  // namespace ovry
