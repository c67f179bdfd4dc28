// Single-thread behaviour of the thread-safe holders; concurrent use is tested in tests/threads.
#include "ovry/core/OvThreadSafe.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

namespace ovry {
namespace {

// Each row: start value, operation, expected result and value afterwards.
template <class THolder, class T>
struct CounterCase {
  T start;
  // Only a lambda without captures converts to this plain function pointer, so a row cannot use
  // variables of its test.
  T (*op)(THolder&);
  T result;
  T after;
};

// Runs the rows in order, each on a new holder, so no row depends on the one before. Callers must
// name both template arguments, because they cannot be deduced from rows written in nested braces.
template <class THolder, class T>
void CheckCounterCases(std::initializer_list<CounterCase<THolder, T>> ACases) {
  int row = 0;
  for (const auto& c : ACases) {
    THolder holder;
    holder.SetValue(c.start);
    EXPECT_EQ(c.op(holder), c.result) << "row " << row;
    EXPECT_EQ(holder.Value(), c.after) << "row " << row;
    ++row;
  }
}

TEST(ThreadSafeCounter, ReturnsTheValueBeforeTheChange) {
  using H = TOvThreadSafeInteger;
  // The last row returns 10, the value it found, and leaves 10 - 15 = -5 behind.
  CheckCounterCases<H, int32_t>({
      {0, [](H& h) { return h.Increment(); }, 0, 1},
      {1, [](H& h) { return h.Decrement(); }, 1, 0},
      {10, [](H& h) { return h.Increment(5); }, 10, 15},
      {10, [](H& h) { return h.Decrement(15); }, 10, -5},
  });
}

TEST(ThreadSafeCounter, WrapsAroundOnOverflowWithoutError) {
  // Under UBSan a signed overflow here would stop the run.
  constexpr int32_t imax = std::numeric_limits<int32_t>::max();
  constexpr int32_t imin = std::numeric_limits<int32_t>::min();
  using HI = TOvThreadSafeInteger;
  // The third row subtracts imin from itself; negating the argument first would overflow, since
  // imin has no positive counterpart. In the last row -1 + imin is -2147483649, and adding 2^32
  // brings it back into range as 2147483647, which is imax.
  CheckCounterCases<HI, int32_t>({
      {imax, [](HI& h) { return h.Increment(); }, imax, imin},
      {imin, [](HI& h) { return h.Decrement(); }, imin, imax},
      {imin, [](HI& h) { return h.Decrement(imin); }, imin, 0},
      {-1, [](HI& h) { return h.Increment(imin); }, -1, imax},
  });
  using HC = TOvThreadSafeCardinal;
  // 4294967295 + 2 is 4294967297, which modulo 2^32 leaves 1.
  CheckCounterCases<HC, uint32_t>({
      {0, [](HC& h) { return h.Decrement(); }, 0u, 4294967295u},
      {4294967295u, [](HC& h) { return h.Increment(2); }, 4294967295u, 1u},
  });
  constexpr int64_t lmax = std::numeric_limits<int64_t>::max();
  constexpr int64_t lmin = std::numeric_limits<int64_t>::min();
  using HL = TOvThreadSafeInt64;
  CheckCounterCases<HL, int64_t>({
      {lmax, [](HL& h) { return h.Increment(); }, lmax, lmin},
      {lmin, [](HL& h) { return h.Decrement(1); }, lmin, lmax},
  });
}

TEST(ThreadSafeValues, StartEmptyAndChangeAsTold) {
  EXPECT_EQ(TOvThreadSafeInteger().Value(), 0);
  EXPECT_EQ(TOvThreadSafeDouble().Value(), 0.0);
  EXPECT_EQ(TOvThreadSafeString().Value(), "");

  TOvThreadSafeBoolean flag;
  EXPECT_FALSE(flag.Value());
  // Toggle returns the new state, unlike the counters, which return the old value.
  EXPECT_TRUE(flag.Toggle());
  EXPECT_FALSE(flag.Toggle());

  TOvThreadSafeString text;
  text.SetValue("b");
  text.Prepend("a");
  text.Append("c");
  EXPECT_EQ(text.Value(), "abc");

  TOvThreadSafeDateTime when;
  when.SetValue(45000.5);
  when.Add(1.25);
  when.Subtract(0.5);
  EXPECT_DOUBLE_EQ(when.Value(), 45001.25);
}

// A lock that its holder could not take again would hang at the second Lock. The two Unlock calls
// match the two explicit Lock calls.
TEST(ThreadSafeValues, LockNestsOnItsOwnThread) {
  TOvThreadSafeInteger counter;
  counter.Lock();
  counter.Lock();
  counter.Increment();  // takes the lock a third time
  counter.Unlock();
  counter.Unlock();
  EXPECT_EQ(counter.Value(), 1);
}

// An object that counts its destructions.
class TCounted : public TObject {
public:
  // Keeps a reference to the caller's counter, so the counter must outlive the object.
  explicit TCounted(int& ADestroyed) : FDestroyed(ADestroyed) {}
  ~TCounted() override { ++FDestroyed; }

private:
  int& FDestroyed;
};

TEST(ThreadSafeStringList, LooksUpLinesIgnoringCase) {
  TOvThreadSafeStringList list;
  EXPECT_TRUE(list.Empty());
  int destroyed = 0;
  // The object lives on the stack, so a list that freed it would delete memory that did not come
  // from new.
  TCounted object(destroyed);
  list.AddObject("Alpha", &object);
  list.Add("beta");
  list.SetValue("Host", "example");
  EXPECT_FALSE(list.Empty());

  EXPECT_EQ(list.ObjectByItem("ALPHA"), &object);
  EXPECT_EQ(list.ObjectByItem("missing"), nullptr);
  EXPECT_EQ(list.GetValue("host"), "example");
  EXPECT_EQ(list.GetValue("port"), "");

  list.Remove("missing");
  // The three lines are Alpha, beta and the Host pair, so removing an absent text changed nothing.
  // Lock hands out the inner list, and each such call here is paired with an Unlock.
  EXPECT_EQ(list.Lock()->Count(), 3);
  list.Unlock();
  list.Remove("BETA");
  list.SetValue("HOST", "");  // an empty value deletes the line
  TStringList* lines = list.Lock();
  // "BETA" removed beta and "HOST" found the Host pair, so both changes ignore case as the lookups
  // do.
  EXPECT_EQ(lines->ToVector(), std::vector<std::string>{"Alpha"});
  list.Unlock();

  list.Clear();
  EXPECT_TRUE(list.Empty());
  EXPECT_EQ(destroyed, 0);  // the list never owns its objects
}

// Turns a small number into a pointer value that serves only as an identity; it must not be
// dereferenced or freed.
void* Item(intptr_t AValue) { return reinterpret_cast<void*>(AValue); }

// Copies the items out as numbers, so that a test can compare contents and order in one step.
// Taking the TThreadList base lets it read both kinds of list used below.
std::vector<intptr_t> Items(TThreadList& AList) {
  TLockedList list(AList);
  std::vector<intptr_t> items;
  for (int32_t i = 0; i < list->Count(); ++i) {
    items.push_back(reinterpret_cast<intptr_t>(list->Items(i)));
  }
  return items;
}

TEST(ThreadSafeList, PopTakesTheLastAndPullTheFirst) {
  TOvThreadSafeList list;
  EXPECT_EQ(list.Pop(), nullptr);
  EXPECT_EQ(list.Pull(), nullptr);
  EXPECT_TRUE(list.IsEmpty());

  for (intptr_t i = 1; i <= 3; ++i) {
    list.Add(Item(i));
  }
  EXPECT_EQ(list.Count(), 3);
  EXPECT_EQ(list.Pop(), Item(3));
  EXPECT_EQ(list.Pull(), Item(1));
  // From 1, 2, 3 Pop took the 3 and Pull the 1, which leaves the 2.
  EXPECT_EQ(Items(list), std::vector<intptr_t>{2});
}

TEST(ThreadSafeList, CountsThroughAPointerThatMayBeAbsent) {
  // An absent list counts as less than any limit, even 0, whereas the existing empty list below is
  // not less than 0.
  EXPECT_TRUE(IsCountLessThan(nullptr, 0));
  EXPECT_TRUE(IsEmpty(nullptr));

  TOvThreadSafeList list;
  EXPECT_FALSE(IsCountLessThan(&list, 0));
  EXPECT_TRUE(IsCountLessThan(&list, 1));
  list.Add(Item(1));
  list.Add(Item(2));
  EXPECT_FALSE(IsEmpty(&list));
  EXPECT_FALSE(IsCountLessThan(&list, 2));
  EXPECT_TRUE(IsCountLessThan(&list, 3));
  // As a signed number this limit would be -1, and a count of 2 would not be below it.
  EXPECT_TRUE(list.IsCountLessThan(0xFFFFFFFFu));  // compared unsigned
}

TEST(ThreadSafeList, AssignCopiesItemsInOrder) {
  TList plain;
  // The capacity is well above the three items added, so the check after Assign shows that the
  // capacity is carried over and not only the items.
  plain.SetCapacity(16);
  for (intptr_t i = 1; i <= 3; ++i) {
    plain.Add(Item(i));
  }
  TOvThreadSafeList list;
  // This item must be gone after Assign, which replaces the contents and does not add to them.
  list.Add(Item(9));
  list.Assign(plain);
  EXPECT_EQ(Items(list), (std::vector<intptr_t>{1, 2, 3}));
  EXPECT_GE(list.LockList()->Capacity(), 16);
  list.UnlockList();

  TThreadList locked;
  locked.Add(Item(7));
  locked.Add(Item(8));
  list.Assign(locked);
  EXPECT_EQ(Items(list), (std::vector<intptr_t>{7, 8}));
  EXPECT_EQ(Items(locked), (std::vector<intptr_t>{7, 8}));

  // The cast passes the list as its TThreadList base, so source and target are the same object.
  // Clearing the target before reading the source would lose 7 and 8.
  list.Assign(static_cast<TThreadList&>(list));  // onto itself: unchanged, not emptied
  EXPECT_EQ(Items(list), (std::vector<intptr_t>{7, 8}));
}

TEST(ThreadSafeObjectList, FreesItsItemsOnlyWhenItOwnsThem) {
  int destroyed = 0;
  // Declared outside the block so that it outlives the list and its counter can show whether the
  // list freed it.
  TCounted kept(destroyed);
  {
    TOvThreadSafeObjectList list;
    EXPECT_FALSE(list.OwnsObjects());
    list.Add(&kept);
  }
  EXPECT_EQ(destroyed, 0);
  {
    TOvThreadSafeObjectList list;
    list.SetOwnsObjects(true);
    for (int i = 0; i < 3; ++i) {
      // The list is the only holder of these objects, and its destructor at the end of the block
      // must delete them.
      list.Add(new TCounted(destroyed));
    }
  }
  EXPECT_EQ(destroyed, 3);
}

// An item that takes itself out of its list when it is destroyed, as a context does.
class TSelfRemoving : public TObject {
public:
  TSelfRemoving(TOvThreadSafeObjectList& AList, std::vector<int>& AOrder, int AId)
      : FList(AList), FOrder(AOrder), FId(AId) {}
  // Records its id before it calls back into the list, so the order shows when each destructor
  // ran, whatever Remove then finds.
  ~TSelfRemoving() override {
    FOrder.push_back(FId);
    FList.Remove(this);
  }

private:
  TOvThreadSafeObjectList& FList;
  std::vector<int>& FOrder;
  int FId;
};

TEST(ThreadSafeObjectList, ClearAndFreeFreesEachItemOnceInOrder) {
  TOvThreadSafeObjectList list;
  std::vector<int> order;
  // Ownership is left off, so it is ClearAndFree itself that frees the items. It has to cope with
  // each destructor calling Remove on the same list meanwhile; a plain walk by index could skip
  // items or free one twice.
  for (int i = 1; i <= 4; ++i) {
    list.Add(new TSelfRemoving(list, order, i));
  }
  list.ClearAndFree();
  EXPECT_EQ(order, (std::vector<int>{1, 2, 3, 4}));
  EXPECT_TRUE(list.IsEmpty());
}

}  // namespace
}  // namespace ovry
