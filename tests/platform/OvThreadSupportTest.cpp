/*
 * Checks thread naming, thread identity, priority, the re-entrant lock and the local event against
 * real threads. Results that come from a second thread are read after that thread has been joined
 * or waited for, so plain variables can carry them. The thread class used here asks the helpers
 * about itself from inside its own run, and the test body then asks the same questions from the
 * main thread to get the opposite answers.
 */
#include "ovry/platform/OvThreadSupport.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>

namespace ovry {
namespace {

std::string CurrentName() {
  char name[64] = {};
  pthread_getname_np(pthread_self(), name, sizeof name);
  return name;
}

TEST(ThreadSupport, NamesOnlyTheCallingThread) {
  std::string shortName;
  std::string longName;
  std::string afterOtherId;
  // Naming runs on a worker so the test program's main thread keeps its name. The strings are
  // written there and read after join().
  std::thread worker([&] {
    SetThreadName("OvWorker");
    shortName = CurrentName();
    SetThreadName("OvThread1 \xC3\xA9\xC3\xA9\xC3\xA9 user");  // byte 15 is inside an é
    longName = CurrentName();
    SetThreadName("ignored", 1234);  // another thread's id: nothing happens, nothing raises
    afterOtherId = CurrentName();
  });
  worker.join();
  EXPECT_EQ(shortName, "OvWorker");
  EXPECT_EQ(longName, "OvThread1 \xC3\xA9\xC3\xA9");  // 14 bytes: whole characters only
  EXPECT_EQ(afterOtherId, longName);
}

// Records, on its own thread, what the helpers say about it.
class TProbeThread : public TThread {
public:
  TProbeThread() : TThread(false) {}
  ~TProbeThread() override { TerminateAndJoin(); }

  // Each flag starts at the opposite of what the test expects, so a thread that never ran Execute
  // fails the test.
  std::atomic<bool> FIsCurrent{false};
  std::atomic<bool> FInMain{true};
  std::atomic<bool> FHandleMatches{false};

protected:
  void Execute() override {
    FIsCurrent = IsCurrentThread(this);
    FInMain = InMainThread();
    FHandleMatches = pthread_equal(GetThreadHandle(this), pthread_self()) != 0;
  }
};

TEST(ThreadSupport, TellsWhichThreadIsRunning) {
  auto probe = TThread::Make<TProbeThread>();
  // Wait first: the flags are final once Execute has returned.
  probe->WaitFor();
  EXPECT_TRUE(probe->FIsCurrent);
  EXPECT_FALSE(probe->FInMain);
  EXPECT_TRUE(probe->FHandleMatches);
  EXPECT_FALSE(IsCurrentThread(probe.get()));
  EXPECT_FALSE(IsCurrentThread(nullptr));
  EXPECT_TRUE(InMainThread());  // the test program's main() runs on the main thread
  EXPECT_EQ(CurrentProcessId(), static_cast<uint32_t>(getpid()));
}

TEST(ThreadSupport, SetsThePriorityOfAThread) {
  TProbeThread probe;  // never started: the priority applies when it starts
  OvrySetThreadPriority(&probe, TThreadPriority::tpLower, -2147483647);
  EXPECT_EQ(probe.Priority(), TThreadPriority::tpLower);
  // A null thread must be accepted; the test passes if the call simply returns.
  OvrySetThreadPriority(nullptr, TThreadPriority::tpLower);
}

TEST(ThreadSupport, CriticalSectionIsReentrantAndExcludesOthers) {
  TOvCriticalSection lock;
  lock.Enter();
  lock.Enter();
  // Starts as true, so the expectation below holds only if TryEnter really returned false on the
  // other thread.
  bool otherGotIt = true;
  std::thread([&] { otherGotIt = lock.TryEnter(); }).join();
  EXPECT_FALSE(otherGotIt);
  // Two Enter calls need two Leave calls before another thread can get in.
  lock.Leave();
  lock.Leave();
  std::thread([&] {
    otherGotIt = lock.TryEnter();
    if (otherGotIt) {
      lock.Leave();
    }
  }).join();
  EXPECT_TRUE(otherGotIt);
}

TEST(ThreadSupport, LocalEventIsAutoResetByDefault) {
  TOvLocalEvent event;
  EXPECT_EQ(event.WaitFor(0), TWaitResult::wrTimeout);
  std::thread setter([&] { event.SetEvent(); });
  // The setter may run before or after this wait begins; the signal stays until a wait takes it,
  // so both orders pass.
  EXPECT_EQ(event.WaitForEver(), TWaitResult::wrSignaled);
  setter.join();
  EXPECT_EQ(event.WaitFor(0), TWaitResult::wrTimeout);  // the wait consumed the signal

  TOvLocalEvent manual(true, true);  // initially set, manual reset
  EXPECT_EQ(manual.WaitFor(0), TWaitResult::wrSignaled);
  EXPECT_EQ(manual.WaitFor(0), TWaitResult::wrSignaled);
  manual.ResetEvent();
  EXPECT_EQ(manual.WaitFor(0), TWaitResult::wrTimeout);
}

}  // namespace
}  // namespace ovry
