// Main-thread synchronisation: TOvSync waits for the pump, TOvNotify runs later and frees itself,
// the notification thread keeps posting order, owners take their notifications back, and a
// program may end with the notification thread still running.
#include "ovry/threads/OvSync.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "ovry/rtl/SyncObjs.h"
#include "ovry/rtl/Thread.h"
#include "tests/support/ThreadsTestSupport.h"

namespace ovry {
namespace {

using test::KWaitMS;
using test::Signaled;
using test::WaitUntil;

// Pumps the main thread's queue until ACondition holds (bounded).
bool PumpUntil(const std::function<bool()>& ACondition) {
  return WaitUntil([&] {
    CheckSynchronize(1);
    return ACondition();
  });
}

// A notification that records, in a shared log, that it ran (and on which thread) and that it
// was freed.
struct TLog {
  std::mutex Lock;
  std::vector<std::string> Entries;
  void Add(const std::string& AEntry) {
    std::lock_guard guard(Lock);
    Entries.push_back(AEntry);
  }
  std::vector<std::string> Get() {
    std::lock_guard guard(Lock);
    return Entries;
  }
};

class TLoggedNotify : public TOvNotify {
public:
  TLoggedNotify(TLog& ALog, std::string AName) : FLog(ALog), FName(std::move(AName)) {}
  ~TLoggedNotify() override { FLog.Add("free " + FName); }

protected:
  void DoNotify() override { FLog.Add("run " + FName + (IsMainThread() ? "@main" : "@other")); }

private:
  TLog& FLog;
  std::string FName;
};

std::unique_ptr<TLoggedNotify> Logged(TLog& ALog, const std::string& AName, bool AThroughThread = false,
                                      const void* AOwner = nullptr) {
  auto notification = std::make_unique<TLoggedNotify>(ALog, AName);
  notification->SetMainThreadUsesNotify(AThroughThread);
  notification->SetOwner(AOwner);
  return notification;
}

class TFailingSync : public TOvSync {
public:
  std::atomic<bool> Ran{false};

protected:
  void DoSync() override {
    Ran.store(IsMainThread());
    throw std::runtime_error("sync failed");
  }
};

TEST(Sync, SynchronizeFromAWorkerWaitsForThePumpAndPassesTheExceptionBack) {
  TFailingSync sync;
  std::atomic<bool> returned{false};
  std::string caught;
  std::thread worker([&] {
    try {
      sync.Synchronize();
    } catch (const std::runtime_error& E) {
      caught = E.what();
    }
    returned.store(true);
  });
  // The worker cannot return before the main thread has run the step.
  ASSERT_TRUE(WaitUntil([&] { return CheckSynchronize(1); }));
  worker.join();
  EXPECT_TRUE(returned.load());
  EXPECT_TRUE(sync.Ran.load());
  EXPECT_EQ(caught, "sync failed");
}

TEST(Notify, FromAWorkerItReturnsAtOnceAndRunsLaterOnTheMainThreadThenFreesItself) {
  TLog log;
  TEvent posted;
  std::thread worker([&] {
    TOvNotify::Notify(Logged(log, "a"));
    log.Add("posted");
    posted.SetEvent();
  });
  ASSERT_TRUE(Signaled(posted));
  worker.join();  // the poster is gone before the pump runs its work
  EXPECT_EQ(log.Get(), std::vector<std::string>{"posted"});
  ASSERT_TRUE(PumpUntil([&] { return log.Get().size() == 3; }));
  EXPECT_EQ(log.Get(), (std::vector<std::string>{"posted", "run a@main", "free a"}));
}

TEST(Notify, OnTheMainThreadItRunsAtOnceOrThroughTheNotifyThreadInPostingOrder) {
  TLog log;
  TOvNotify::Notify(Logged(log, "now"));
  EXPECT_EQ(log.Get(), (std::vector<std::string>{"run now@main", "free now"}));

  int called = 0;
  TOvNotify::NotifyMethod([&] { ++called; });
  EXPECT_EQ(called, 1);

  std::vector<std::string> expected = log.Get();
  for (const char* name : {"1", "2", "3", "4"}) {
    TOvNotify::Notify(Logged(log, name, /*AThroughThread=*/true));
    expected.push_back(std::string("run ") + name + "@main");
    expected.push_back(std::string("free ") + name);
  }
  TOvNotify::NotifyMethod([&] { ++called; }, /*AForceQueue=*/true);
  EXPECT_EQ(log.Get().size(), 2u);  // nothing ran yet
  EXPECT_EQ(called, 1);

  const auto notifyThreadExists = [] {
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
      std::ifstream comm(task.path() / "comm");
      std::string name;
      std::getline(comm, name);
      if (name == "OvNotify") {
        return true;
      }
    }
    return false;
  };
  EXPECT_TRUE(WaitUntil(notifyThreadExists));  // it names itself as it begins
  ASSERT_TRUE(PumpUntil([&] { return called == 2; }));
  EXPECT_EQ(log.Get(), expected);
}

// What an owner posted (queued from a worker, or pending in the notification thread) is freed
// without running once the owner takes it back; other notifications are untouched.
TEST(Notify, RemoveNotificationsFreesAnOwnersPendingNotificationsWithoutRunningThem) {
  TLog log;
  int owner = 0;
  std::thread worker([&] {
    TOvNotify::Notify(Logged(log, "mine", /*AThroughThread=*/false, &owner));
    TOvNotify::Notify(Logged(log, "other"));
    TOvNotify::NotifyMethod([&] { log.Add("run method"); }, /*AForceQueue=*/false, &owner);
  });
  worker.join();
  TOvNotify::Notify(Logged(log, "mine-later", /*AThroughThread=*/true, &owner));
  TOvNotify::RemoveNotifications(&owner);
  while (CheckSynchronize(0)) {
  }
  TOvNotify::Notify(Logged(log, "marker", /*AThroughThread=*/true));  // forwarded after anything still in flight
  ASSERT_TRUE(PumpUntil([&] { return log.Get().size() == 6; }));
  const auto entries = log.Get();
  EXPECT_EQ(std::count(entries.begin(), entries.end(), "free mine"), 1);
  EXPECT_EQ(std::count(entries.begin(), entries.end(), "free mine-later"), 1);
  EXPECT_EQ(std::count(entries.begin(), entries.end(), "run other@main"), 1);
  EXPECT_EQ(std::count(entries.begin(), entries.end(), "run marker@main"), 1);
  for (const auto& entry : entries) {
    EXPECT_EQ(entry.find("run mine"), std::string::npos) << entry;
    EXPECT_NE(entry, "run method");
  }
}

// Freeing the notification thread with notifications in it: each one either ran once (it had
// been forwarded already) or is freed without running, never both, never twice.
TEST(Notify, FreeingTheNotifyThreadRunsEachPendingNotificationOnceOrDropsIt) {
  TLog log;
  constexpr int Count = 50;
  for (int i = 0; i < Count; ++i) {
    TOvNotify::Notify(Logged(log, std::to_string(i), /*AThroughThread=*/true));
  }
  TOvNotify::FreeNotifyThread();
  while (CheckSynchronize(0)) {
  }
  const auto entries = log.Get();
  for (int i = 0; i < Count; ++i) {
    const std::string name = std::to_string(i);
    EXPECT_EQ(std::count(entries.begin(), entries.end(), "free " + name), 1) << name;
    EXPECT_LE(std::count(entries.begin(), entries.end(), "run " + name + "@main"), 1) << name;
  }
  // A later post makes a new notification thread.
  TOvNotify::Notify(Logged(log, "again", /*AThroughThread=*/true));
  ASSERT_TRUE(PumpUntil([&] { return log.Get().size() == entries.size() + 2; }));
  TOvNotify::FreeNotifyThread();
}

// Nothing waits for the notification thread at exit: a program that posted through it and never
// freed it still ends at once (static destruction must not block or touch freed statics).
TEST(NotifyDeathTest, AProgramEndsWithTheNotifyThreadStillRunning) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        ::alarm(20);  // a hang at exit ends in SIGALRM, not in exit status 0
        TLog* log = new TLog;  // outlives the pending notifications
        TOvNotify::Notify(Logged(*log, "pending", /*AThroughThread=*/true));
        TOvNotify::NotifyMethod([] {}, /*AForceQueue=*/true);
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace ovry
