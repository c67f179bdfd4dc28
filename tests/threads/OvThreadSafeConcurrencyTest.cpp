// The holders shared by several threads at once (built under ThreadSanitizer too).
#include "ovry/core/OvThreadSafe.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <thread>
#include <vector>

namespace ovry {
namespace {

constexpr int KThreads = 8;
constexpr int KRounds = 2000;

template <class TWork>
void RunOnThreads(TWork AWork) {
  std::vector<std::thread> threads;
  for (int t = 0; t < KThreads; ++t) {
    threads.emplace_back(AWork, t);
  }
  for (auto& thread : threads) {
    thread.join();
  }
}

TEST(ThreadSafeConcurrency, CountersLoseNoChange) {
  TOvThreadSafeInteger integer;
  TOvThreadSafeCardinal cardinal;
  TOvThreadSafeInt64 int64;
  RunOnThreads([&](int) {
    for (int i = 0; i < KRounds; ++i) {
      integer.Increment();
      cardinal.Decrement();  // wraps below zero, and back up as a whole
      int64.Increment(3);
    }
  });
  EXPECT_EQ(integer.Value(), KThreads * KRounds);
  EXPECT_EQ(cardinal.Value(), 0u - static_cast<uint32_t>(KThreads * KRounds));
  EXPECT_EQ(int64.Value(), int64_t{3} * KThreads * KRounds);
}

TEST(ThreadSafeConcurrency, LockMakesSeveralOperationsOneStep) {
  // Each thread reads, then writes, inside one Lock: no update is lost even though Value and
  // SetValue each take the lock again.
  TOvThreadSafeInteger counter;
  TOvThreadSafeString text;
  RunOnThreads([&](int) {
    for (int i = 0; i < KRounds; ++i) {
      counter.Lock();
      counter.SetValue(counter.Value() + 1);
      counter.Unlock();
      if (i % 100 == 0) {
        text.Append("x");
      }
    }
  });
  EXPECT_EQ(counter.Value(), KThreads * KRounds);
  EXPECT_EQ(text.Value().size(), static_cast<size_t>(KThreads * KRounds / 100));
}

TEST(ThreadSafeConcurrency, ListHandsEveryItemOutOnce) {
  // Producers add distinct items while consumers pop and pull them; every item is seen once.
  TOvThreadSafeList list;
  std::vector<std::vector<intptr_t>> seen(KThreads);
  RunOnThreads([&](int AThread) {
    for (int i = 0; i < KRounds; ++i) {
      list.Add(reinterpret_cast<void*>(static_cast<intptr_t>(AThread * KRounds + i + 1)));
      void* item = (i % 2 == 0) ? list.Pop() : list.Pull();
      if (item != nullptr) {
        seen[AThread].push_back(reinterpret_cast<intptr_t>(item));
      }
    }
  });
  std::vector<bool> found(KThreads * KRounds + 1, false);
  int count = 0;
  auto take = [&](intptr_t AItem) {
    EXPECT_FALSE(found[AItem]) << AItem;
    found[AItem] = true;
    ++count;
  };
  for (const auto& items : seen) {
    for (intptr_t item : items) {
      take(item);
    }
  }
  while (void* item = list.Pull()) {
    take(reinterpret_cast<intptr_t>(item));
  }
  EXPECT_EQ(count, KThreads * KRounds);
}

TEST(ThreadSafeConcurrency, StringListServesReadersAndWriters) {
  TOvThreadSafeStringList list;
  RunOnThreads([&](int AThread) {
    const std::string name = "k" + std::to_string(AThread);
    for (int i = 0; i < KRounds / 10; ++i) {
      list.SetValue(name, std::to_string(i));
      EXPECT_EQ(list.GetValue(name), std::to_string(i));
      list.Add(name);
      list.Remove(name);
    }
  });
  TStringList* lines = list.Lock();
  EXPECT_EQ(lines->Count(), KThreads);
  list.Unlock();
}

}  // namespace
}  // namespace ovry
