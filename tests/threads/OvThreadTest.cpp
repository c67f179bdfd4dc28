// The library thread: run cycles in both modes, stop modes, the suspend that keeps an early
// resume, the recorded terminating exception, names, and the live-thread count.
#include "ovry/threads/OvThread.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "ovry/core/OvExceptionCore.h"
#include "ovry/rtl/SyncObjs.h"
#include "ovry/threads/OvThreadErrors.h"
#include "tests/support/ThreadsTestSupport.h"

namespace ovry {
namespace {

using test::KWaitMS;
using test::Signaled;
using test::TCallLog;
using test::WaitUntil;

// A type of its own lets the exception test compare typeid and show that the recorded class is the
// thrown one, not its base EOvException.
class ERunFailed : public EOvException {
public:
  using EOvException::EOvException;
};

// Logs every step it takes; Run does what the test tells it.
class TLoggingThread : public TOvThread {
public:
  using TRun = std::function<void(TLoggingThread&)>;

  // Passes true for creating suspended, so a test can set handlers, stop mode and data before
  // Start lets the thread use them.
  TLoggingThread(bool ALoop, TRun ARun, const std::string& AName = {})
      : TOvThread(true, ALoop, AName), FRun(std::move(ARun)) {}
  // The join has to happen in this destructor: the thread calls the overrides below and uses FLog
  // and FRun, which are gone by the time the base destructor runs.
  ~TLoggingThread() override { TerminateAndJoin(); }

  // Logs each call, not each change of state, so one run can show several Terminate entries when
  // the base class repeats the call.
  void Terminate() override {
    FLog.Add("Terminate");
    TOvThread::Terminate();
  }

  TCallLog FLog;
  // When empty, the base class decides; returning true means the exception is handled and the loop
  // goes on.
  std::function<bool(const std::exception&)> FHandleRunException;
  std::function<void()> FBeforeExecute;
  std::atomic<int> FRuns{0};
  std::atomic<int> FCycles{0};

  using TOvThread::HasOption;
  using TOvThread::SetOption;

protected:
  void BeforeExecute() override {
    FLog.Add("BeforeExecute");
    if (FBeforeExecute) {
      FBeforeExecute();
    }
  }
  void AfterExecute() override { FLog.Add("AfterExecute"); }
  void BeforeRun() override { FLog.Add("BeforeRun"); }
  void AfterRun() override { FLog.Add("AfterRun"); }
  void Cleanup() override {
    FLog.Add("Cleanup");
    // Logged first, then passed on, since the tests on owned data rely on the base class's work.
    // The cycle is counted last, so a reader of FCycles sees only cycles whose cleanup is over.
    TOvThread::Cleanup();
    ++FCycles;
  }
  void Run() override {
    FLog.Add("Run");
    // Counted before the test's function is called, so that function sees the number of its own
    // run: 1 during the first.
    ++FRuns;
    FRun(*this);
  }
  bool HandleRunException(const std::exception& AException) override {
    FLog.Add("HandleRunException");
    return FHandleRunException ? FHandleRunException(AException) : TOvThread::HandleRunException(AException);
  }
  void DoException(const std::exception& AException) override {
    FLog.Add("DoException");
    TOvThread::DoException(AException);
  }
  void DoStopped() override {
    FLog.Add("DoStopped");
    TOvThread::DoStopped();
  }

private:
  TRun FRun;
};

std::vector<std::string> Repeat(const std::vector<std::string>& ACalls, int ATimes) {
  std::vector<std::string> all;
  for (int i = 0; i < ATimes; ++i) {
    all.insert(all.end(), ACalls.begin(), ACalls.end());
  }
  return all;
}

TEST(OvThread, CreatedSuspendedWaitsForStartAndNamesItselfWhenUnnamed) {
  TEvent ran;
  TLoggingThread thread(false, [&](TLoggingThread& AThread) {
    // Sixteen bytes hold the 15 that Linux keeps of a thread name plus the terminating zero.
    char name[16] = {};
    ::pthread_getname_np(::pthread_self(), name, sizeof name);
    AThread.FLog.Add(std::string("os:") + name);
    // Outside loop mode the thread would otherwise begin another cycle, and WaitFor below would
    // not return.
    AThread.Terminate();
    ran.SetEvent();
  });
  EXPECT_TRUE(thread.Stopped());
  EXPECT_EQ(thread.FLog.Count("BeforeExecute"), 0);
  thread.Start();
  ASSERT_TRUE(Signaled(ran));
  thread.WaitFor();
  EXPECT_EQ(thread.Name(), "OvThread (unknown)");
  EXPECT_EQ(thread.FLog.Count("os:OvThread (unkno"), 1);  // the system keeps 15 bytes
}

TEST(OvThread, GivesItsNameToTheSystem) {
  TEvent ran;
  std::string seen;
  TLoggingThread thread(false, [&](TLoggingThread& AThread) {
    char name[16] = {};
    ::pthread_getname_np(::pthread_self(), name, sizeof name);
    // A plain string is enough here: the test reads it only after WaitFor, when the thread has
    // finished writing.
    seen = name;
    AThread.Terminate();
    ran.SetEvent();
  }, "Sched1 User");
  thread.Start();
  ASSERT_TRUE(Signaled(ran));
  thread.WaitFor();
  EXPECT_EQ(seen, "Sched1 User");
}

TEST(OvThread, WithoutLoopModeEveryRunGetsItsOwnCycle) {
  TLoggingThread thread(false, [](TLoggingThread& AThread) {
    if (AThread.FRuns == 3) {
      AThread.Stop();  // smTerminate: the thread ends after this cycle
    }
  });
  thread.Start();
  thread.WaitFor();
  auto expected = Repeat({"BeforeRun", "Run", "AfterRun", "Cleanup"}, 3);
  expected.insert(expected.begin(), "BeforeExecute");
  // At this point the list has 13 entries and ends with Run, AfterRun, Cleanup, so end() - 2 is
  // the third AfterRun and Terminate lands right after the third Run. AfterExecute must be
  // appended afterwards; with it in place, end() - 2 would be Cleanup.
  expected.insert(expected.end() - 2, "Terminate");  // Stop in Run, before AfterRun and Cleanup
  expected.push_back("AfterExecute");
  EXPECT_EQ(thread.FLog.Calls(), expected);
  EXPECT_TRUE(thread.Terminated());
}

// Stop only takes effect once the current Run returns: the third Run logs Terminate, and then the
// single AfterRun and Cleanup close the cycle that all three runs shared.
TEST(OvThread, LoopModeBracketsAllRunsWithOneCycle) {
  TLoggingThread thread(true, [](TLoggingThread& AThread) {
    if (AThread.FRuns == 3) {
      AThread.Stop();
    }
  });
  thread.Start();
  thread.WaitFor();
  EXPECT_EQ(thread.FLog.Calls(), (std::vector<std::string>{"BeforeExecute", "BeforeRun", "Run", "Run", "Run",
                                                          "Terminate", "AfterRun", "Cleanup", "AfterExecute"}));
}

TEST(OvThread, SuspendModeStopAndStartRunsANewCycleOnTheSameThread) {
  TEvent stopped;
  TEvent secondCycle;
  TLoggingThread thread(true, [&](TLoggingThread& AThread) {
    if (AThread.FRuns == 1) {
      AThread.Stop();
    } else {
      secondCycle.SetEvent();
      AThread.Stop();
    }
  });
  thread.SetStopMode(TOvThreadStopMode::smSuspend);
  thread.OnStopped = [&](TOvThread*) { stopped.SetEvent(); };
  thread.Start();
  ASSERT_TRUE(Signaled(stopped));
  // OnStopped fires before the thread suspends, so the event alone does not prove that it is
  // suspended yet.
  ASSERT_TRUE(WaitUntil([&] { return thread.Suspended(); }));
  EXPECT_TRUE(thread.Stopped());
  EXPECT_FALSE(thread.Terminated());

  thread.Start();
  ASSERT_TRUE(Signaled(secondCycle));
  auto calls = thread.FLog.Calls();
  // The second Run is logged before it sets secondCycle, so at least these eight entries exist and
  // resize only cuts. What follows, such as AfterRun, depends on timing.
  calls.resize(8);  // the second cycle goes on meanwhile
  EXPECT_EQ(calls, (std::vector<std::string>{"BeforeExecute", "BeforeRun", "Run", "AfterRun", "Cleanup",
                                             "DoStopped", "BeforeRun", "Run"}));
  EXPECT_FALSE(thread.Terminated());
  // Works whether the second Stop has already suspended the thread or not. No third run follows,
  // because that Stop ended the second cycle and nothing restarts it.
  thread.TerminateAndWaitFor();
  EXPECT_EQ(thread.FRuns, 2);
}

TEST(OvThread, AStartRacingTheSelfSuspendIsNeverLost) {
  // A starter restarts the thread as soon as OnStopped fires, so the Start arrives while the
  // thread is between finding itself stopped and suspending. Every round must run a new cycle;
  // a lost resume leaves the starter waiting in vain.
  constexpr int KRounds = 300;
  // Each successful wait must use up one signal. If the event stayed set, the starter could call
  // Start again before the next stop, and restarts would no longer match cycles.
  TEvent stopped(false, false);
  TLoggingThread thread(true, [](TLoggingThread& AThread) { AThread.Stop(); });
  thread.SetStopMode(TOvThreadStopMode::smSuspend);
  thread.OnStopped = [&](TOvThread*) { stopped.SetEvent(); };
  std::atomic<int> restarts{0};
  std::thread starter([&] {
    // A failed wait ends the loop and leaves restarts below KRounds, so a lost resume shows up as
    // a failed check. After the last round the count is tested first, which leaves the final
    // signal for the check below.
    for (int i = 0; i < KRounds && Signaled(stopped); ++i) {
      thread.Start();
      ++restarts;
    }
  });
  thread.Start();
  starter.join();
  EXPECT_EQ(restarts, KRounds);
  EXPECT_TRUE(Signaled(stopped));  // the cycle after the last restart ran and stopped
  // The first Start gives one cycle and each of the 300 restarts another, 301 in all. Cleanup
  // counts a cycle before DoStopped signals it, so the last one is already included.
  EXPECT_EQ(thread.FCycles, KRounds + 1);
  thread.TerminateAndWaitFor();
}

TEST(OvThread, AnExceptionInRunEndsTheThreadInTheDocumentedOrder) {
  std::atomic<int> reported{0};
  TLoggingThread thread(true, [](TLoggingThread&) { throw ERunFailed("run failed"); });
  thread.OnException = [&](TOvThread*, const std::exception& AException) {
    EXPECT_STREQ(AException.what(), "run failed");
    ++reported;
  };
  thread.Start();
  thread.WaitFor();
  // The exception is held while the cycle is closed: AfterRun, Cleanup and AfterExecute still run,
  // and only then does DoException report it. Terminate is logged three times, so an override of
  // it must tolerate repeated calls.
  EXPECT_EQ(thread.FLog.Calls(),
            (std::vector<std::string>{"BeforeExecute", "BeforeRun", "Run", "HandleRunException", "Terminate",
                                      "AfterRun", "Terminate", "Cleanup", "AfterExecute", "DoException",
                                      "Terminate"}));
  EXPECT_EQ(reported, 1);
  EXPECT_TRUE(thread.Terminated());
  ASSERT_NE(thread.TerminatingExceptionClass(), nullptr);
  // The handlers receive a const std::exception&, yet the recorded class is the dynamic type of
  // what was thrown.
  EXPECT_EQ(*thread.TerminatingExceptionClass(), typeid(ERunFailed));
  EXPECT_EQ(thread.TerminatingException(), "run failed");
  EXPECT_EQ(thread.FatalException(), nullptr);  // the thread function returned normally
}

TEST(OvThread, AHandledRunExceptionIsDroppedAndRunRepeats) {
  TLoggingThread thread(true, [](TLoggingThread& AThread) {
    // Runs 1 and 2 throw and run 3 stops, which gives three runs but two calls of
    // HandleRunException. Handled exceptions leave no trace in the terminating exception.
    if (AThread.FRuns < 3) {
      throw std::runtime_error("transient");
    }
    AThread.Stop();
  });
  thread.FHandleRunException = [](const std::exception&) { return true; };
  thread.Start();
  thread.WaitFor();
  EXPECT_EQ(thread.FRuns, 3);
  EXPECT_EQ(thread.FLog.Count("HandleRunException"), 2);
  EXPECT_EQ(thread.FLog.Count("DoException"), 0);
  EXPECT_EQ(thread.TerminatingExceptionClass(), nullptr);
  EXPECT_EQ(thread.TerminatingException(), "");
}

TEST(OvThread, AnExceptionInBeforeExecuteSkipsTheLoopAndAfterExecute) {
  TLoggingThread thread(true, [](TLoggingThread&) {});
  thread.FBeforeExecute = [] { throw std::logic_error("no start"); };
  thread.Start();
  thread.WaitFor();
  // AfterExecute is not called when BeforeExecute raises, so a descendant cannot rely on it to
  // release what a half-finished BeforeExecute acquired.
  EXPECT_EQ(thread.FLog.Calls(), (std::vector<std::string>{"BeforeExecute", "DoException", "Terminate"}));
  EXPECT_EQ(thread.TerminatingException(), "no start");
  EXPECT_EQ(*thread.TerminatingExceptionClass(), typeid(std::logic_error));
}

TEST(OvThread, TerminateAndWaitForEndsASuspendedThread) {
  TEvent stopped;
  TLoggingThread thread(true, [](TLoggingThread& AThread) { AThread.Stop(); });
  thread.SetStopMode(TOvThreadStopMode::smSuspend);
  thread.OnStopped = [&](TOvThread*) { stopped.SetEvent(); };
  thread.Start();
  ASSERT_TRUE(Signaled(stopped));
  // Without this wait, the termination could reach the thread before it suspends, and waking a
  // suspended thread would go untested.
  ASSERT_TRUE(WaitUntil([&] { return thread.Suspended(); }));
  thread.TerminateAndWaitFor();
  EXPECT_TRUE(thread.Finished());
  EXPECT_EQ(thread.FLog.Calls().back(), "AfterExecute");
}

TEST(OvThread, TerminateAndWaitForRefusesAThreadThatFreesItself) {
  auto* thread = new TLoggingThread(true, [](TLoggingThread&) {});
  thread->SetFreeOnTerminate(true);
  try {
    thread->TerminateAndWaitFor();
    ADD_FAILURE() << "no exception";
  } catch (const EOvThreadTerminateAndWaitFor& E) {
    EXPECT_EQ(E.Message(), "Cannot call TerminateAndWaitFor on FreeAndTerminate threads");
  }
  // The refusal comes before any termination, so the caller still has a usable thread that was not
  // started.
  EXPECT_FALSE(thread->Terminated());  // nothing else happened
  // The test deletes the object itself, so the thread must no longer be set to free it too.
  thread->SetFreeOnTerminate(false);
  delete thread;
}

TEST(OvThread, StopOnAStoppedThreadChangesNothing) {
  TLoggingThread thread(true, [](TLoggingThread&) {});
  // The default stop mode would turn Stop into Terminate. Here Stop finds the thread already
  // stopped and returns without that call, as it does again after the explicit Terminate below.
  thread.Stop();  // never started: stopped already
  EXPECT_EQ(thread.FLog.Count("Terminate"), 0);
  EXPECT_FALSE(thread.Terminated());
  thread.Terminate();
  thread.Stop();
  EXPECT_EQ(thread.FLog.Count("Terminate"), 1);
}

// Counts its destructions.
class TCountedData : public TObject {
public:
  // Holds only a reference, so the counter must outlive the data; the tests declare it before the
  // thread that owns the data.
  explicit TCountedData(std::atomic<int>& ADestroyed) : FDestroyed(ADestroyed) {}
  ~TCountedData() override { ++FDestroyed; }

private:
  std::atomic<int>& FDestroyed;
};

TEST(OvThread, OwnedDataIsFreedAfterEveryCycle) {
  std::atomic<int> destroyed{0};
  TLoggingThread thread(false, [&](TLoggingThread& AThread) {
    // Cycle 1 uses the data set before Start; cycles 2 and 3 find null, because the previous
    // cleanup freed it, and make their own. That gives three destructions. In loop mode the three
    // runs would share one cycle and one cleanup.
    if (AThread.Data() == nullptr) {  // the first cycle runs with the data set before Start
      AThread.SetData(new TCountedData(destroyed));
    }
    if (AThread.FRuns == 3) {
      AThread.Terminate();
    }
  });
  thread.SetData(new TCountedData(destroyed));
  thread.Start();
  thread.WaitFor();
  EXPECT_EQ(destroyed, 3);
  EXPECT_EQ(thread.Data(), nullptr);
}

TEST(OvThread, OwnedDataOfAThreadThatNeverRanIsFreedWithIt) {
  std::atomic<int> destroyed{0};
  {
    TLoggingThread thread(true, [](TLoggingThread&) {});
    thread.SetData(new TCountedData(destroyed));
  }
  EXPECT_EQ(destroyed, 1);
  // Data the thread does not own stays alive.
  TCountedData kept(destroyed);
  {
    TLoggingThread thread(true, [](TLoggingThread& AThread) { AThread.Terminate(); });
    // Ownership is switched off before the data is handed over: kept lives on the stack and must
    // not be deleted by the thread. It is still alive at the last check, so the count stays at 1.
    thread.SetOption(itoDataOwner, false);
    thread.SetData(&kept);
    thread.Start();
    thread.WaitFor();
  }
  EXPECT_EQ(destroyed, 1);
}

TEST(OvThread, CountsLiveThreadsAndWaitsForThemToGo) {
  const int32_t before = GThreadCount().Value();
  auto thread = std::make_unique<TLoggingThread>(true, [](TLoggingThread&) {});
  // A thread counts from its construction, even while it has not been started.
  EXPECT_EQ(GThreadCount().Value(), before + 1);
  // The wait concerns all live threads, so the exact counts below hold only if none was alive
  // before this test.
  if (before == 0) {
    // With a thread alive the wait uses up its time; 0 or less returns at once.
    TOvThread::WaitAllThreadsTerminated(0);
    TOvThread::WaitAllThreadsTerminated(-5);
    TOvThread::WaitAllThreadsTerminated(300);
    EXPECT_EQ(GThreadCount().Value(), 1);
    // Destroys the thread while this one is waiting for the count to fall. The unique_ptr is
    // shared without a lock, so freer must be joined before it is touched again.
    std::thread freer([&] {
      thread->Start();
      thread->TerminateAndWaitFor();
      thread.reset();
    });
    TOvThread::WaitAllThreadsTerminated(KWaitMS);
    EXPECT_EQ(GThreadCount().Value(), 0);
    freer.join();
  }
  // Does nothing if freer has already emptied the pointer; otherwise it destroys the thread that
  // was never started.
  thread.reset();
  EXPECT_EQ(GThreadCount().Value(), before);
}

TEST(OvThread, ThreadClassCreatesTheChosenDescendant) {
  class TQuiet : public TOvThread {
  public:
    // Takes the same three arguments, in the same order, that Create passes through the class
    // object.
    TQuiet(bool ACreateSuspended, bool ALoop, const std::string& AName) : TOvThread(ACreateSuspended, ALoop, AName) {}
    // Joins here so that the thread cannot call Run on an object whose TQuiet part is already
    // destroyed.
    ~TQuiet() override { TerminateAndJoin(); }

  protected:
    // Ends the thread in its first run; loop mode is on, so Run would otherwise repeat and WaitFor
    // would not return.
    void Run() override { Terminate(); }
  };
  const TOvThreadClass* threadClass = TOvThreadClass::Of<TQuiet>();
  std::unique_ptr<TOvThread> thread = threadClass->Create(true, true, "quiet");
  ASSERT_NE(thread, nullptr);
  EXPECT_TRUE(threadClass->IsInstance(thread.get()));
  EXPECT_EQ(thread->Name(), "quiet");
  EXPECT_TRUE(thread->Loop());
  thread->Start();
  thread->WaitFor();
  EXPECT_TRUE(thread->Terminated());
}

}  // namespace
}  // namespace ovry
