// Tasks on task threads, and the thread schedulers: limits, names, priorities, the pool's reuse
// and overflow, ending all yarns, and the interleavings in which a yarn or task could be lost or
// freed twice.
#include "ovry/threads/OvSchedulerOfThread.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <memory>
#include <set>
#include <shared_mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "ovry/core/OvExceptionCore.h"
#include "ovry/rtl/Exception.h"
#include "ovry/rtl/SyncObjs.h"
#include "ovry/threads/OvSchedulerOfThreadDefault.h"
#include "ovry/threads/OvSchedulerOfThreadPool.h"
#include "tests/support/ThreadsTestSupport.h"

namespace ovry {
namespace {

using test::KWaitMS;
using test::Signaled;
using test::RunBounded;
using test::TCallLog;
using test::WaitUntil;

std::atomic<int> GTasksDestroyed{0};

// A task whose run step is a function: true runs it again.
class TTestTask : public TOvTask {
public:
  using TStep = std::function<bool(TTestTask&)>;
  explicit TTestTask(TStep ARun, TCallLog* ALog = nullptr, TOvYarn* AYarn = nullptr)
      : TOvTask(AYarn), FRun(std::move(ARun)), FLog(ALog) {}
  ~TTestTask() override { ++GTasksDestroyed; }

  int FRuns = 0;  // touched only by the task thread, read after the task ended

protected:
  void BeforeRun() override { Log(BeforeRunDone() ? "BeforeRun (done)" : "BeforeRun"); }
  bool Run() override {
    Log("Run");
    ++FRuns;
    return FRun(*this);
  }
  void AfterRun() override { Log("AfterRun"); }
  void HandleException(const std::exception& AException) override {
    Log(std::string("HandleException ") + AException.what());
  }

private:
  void Log(const std::string& ACall) {
    if (FLog != nullptr) {
      FLog->Add(ACall);
    }
  }

  TStep FRun;
  TCallLog* FLog;
};

TOvTask* FinishingTask(TEvent* ADone = nullptr) {
  return new TTestTask([ADone](TTestTask&) {
    if (ADone != nullptr) {
      ADone->SetEvent();
    }
    return false;
  });
}

// --- task threads

TEST(OvThreadWithTask, RunsTheTaskUntilItAnswersFalse) {
  TCallLog log;
  auto* task = new TTestTask([](TTestTask& ATask) { return ATask.FRuns < 3; }, &log);
  TOvThreadWithTask thread(task, "worker");
  EXPECT_TRUE(thread.Loop());
  EXPECT_TRUE(thread.Stopped());  // created suspended
  thread.Start();
  thread.WaitFor();
  // BeforeRunDone is already true while the task's BeforeRun runs.
  EXPECT_EQ(log.Calls(), (std::vector<std::string>{"BeforeRun (done)", "Run", "Run", "Run", "AfterRun"}));
  EXPECT_TRUE(task->BeforeRunDone());
  EXPECT_TRUE(thread.Terminated());  // smTerminate: a finished task ends the thread
  EXPECT_EQ(thread.Task(), task);    // kept until replaced or the thread goes
}

TEST(OvThreadWithTask, SetTaskFreesOnlyATaskItReplaces) {
  const int before = GTasksDestroyed;
  auto* first = new TTestTask([](TTestTask&) { return false; });
  TOvThreadWithTask thread(first);
  thread.SetTask(first);
  EXPECT_EQ(GTasksDestroyed, before);
  thread.SetTask(new TTestTask([](TTestTask&) { return false; }));
  EXPECT_EQ(GTasksDestroyed, before + 1);
  thread.SetTask(nullptr);
  EXPECT_EQ(GTasksDestroyed, before + 2);
  EXPECT_EQ(thread.Task(), nullptr);
}

TEST(OvThreadWithTask, AnExceptionReachesTheThreadAndThenTheTaskAfterAfterRun) {
  TCallLog log;
  TOvThreadWithTask thread(new TTestTask([](TTestTask&) -> bool { throw std::runtime_error("boom"); }, &log));
  thread.OnException = [&](TOvThread*, const std::exception& AException) {
    log.Add(std::string("OnException ") + AException.what());
  };
  thread.Start();
  thread.WaitFor();
  EXPECT_EQ(log.Calls(), (std::vector<std::string>{"BeforeRun (done)", "Run", "AfterRun", "OnException boom",
                                                  "HandleException boom"}));
}

// --- schedulers

// Yarns handed out by a scheduler; ends what it acquired if a test stops early.
struct TAcquired {
  TOvScheduler& FScheduler;
  ~TAcquired() { FScheduler.TerminateAllYarns(); }
};

TEST(OvScheduler, MaxThreadsTwoAllowsAThirdYarnAndRefusesAFourth) {
  const int32_t threadsBefore = GThreadCount().Value();
  TOvSchedulerOfThreadDefault scheduler;
  TAcquired guard{scheduler};
  scheduler.SetMaxThreads(2);
  for (int i = 0; i < 3; ++i) {
    EXPECT_NE(scheduler.AcquireYarn(), nullptr) << i;
  }
  try {
    scheduler.AcquireYarn();
    ADD_FAILURE() << "a fourth yarn was handed out";
  } catch (const EOvSchedulerMaxThreadsExceeded& E) {
    EXPECT_EQ(E.Message(), "The maximum number of threads for this scheduler is exceeded.");
  }
  EXPECT_EQ(scheduler.ActiveYarns()->Count(), 3);
  EXPECT_EQ(GThreadCount().Value(), threadsBefore + 3);  // nothing left over from the refusal

  scheduler.SetMaxThreads(0);  // no limit
  for (int i = 0; i < 5; ++i) {
    scheduler.AcquireYarn();
  }
  EXPECT_EQ(scheduler.ActiveYarns()->Count(), 8);
  scheduler.TerminateAllYarns();
  EXPECT_EQ(scheduler.ActiveYarns()->Count(), 0);
  EXPECT_EQ(GThreadCount().Value(), threadsBefore);
}

TEST(OvScheduler, NamesItsThreadsAfterItself) {
  struct Case {
    const char* scheduler;
    const char* thread;
  };
  for (const Case& c : {Case{"Sched1", "Sched1 User"}, Case{"", " User"}}) {
    TOvSchedulerOfThreadDefault scheduler;
    scheduler.SetName(c.scheduler);
    TEvent done;
    std::string systemName;
    TOvYarn* yarn = scheduler.AcquireYarn();
    EXPECT_EQ(static_cast<TOvYarnOfThread*>(yarn)->Thread()->Name(), c.thread);
    scheduler.StartYarn(yarn, new TTestTask([&](TTestTask&) {
      char name[16] = {};
      ::pthread_getname_np(::pthread_self(), name, sizeof name);
      systemName = name;
      done.SetEvent();
      return false;
    }));
    ASSERT_TRUE(Signaled(done));
    scheduler.TerminateAllYarns();
    EXPECT_EQ(systemName, c.thread);
  }
}

TEST(OvScheduler, NewYarnNeedsAThread) {
  TOvSchedulerOfThreadDefault scheduler;
  try {
    scheduler.NewYarn(nullptr);
    ADD_FAILURE() << "no exception";
  } catch (const EOvException& E) {
    EXPECT_EQ(E.Message(), "Thread must be specified for the scheduler.");
  }
  scheduler.SetThreadClass(nullptr);
  EXPECT_THROW(scheduler.AcquireYarn(), EAssertionFailed);
}

TEST(OvScheduler, ThreadPriorityIsLeftAloneAtNormalAndNeverBecomesRealTime) {
  struct Case {
    TThreadPriority priority;
    int nice;  // the nice value the thread asks for; a refused raise keeps 0
  };
  for (const Case& c : {Case{TThreadPriority::tpNormal, 0}, Case{TThreadPriority::tpLower, 5},
                        Case{TThreadPriority::tpHighest, -10}, Case{TThreadPriority::tpTimeCritical, -20}}) {
    TOvSchedulerOfThreadDefault scheduler;
    scheduler.SetThreadPriority(c.priority);
    TEvent done;
    int policy = -1;
    int nice = 100;
    TOvYarn* yarn = scheduler.AcquireYarn();
    EXPECT_EQ(static_cast<TOvYarnOfThread*>(yarn)->Thread()->Priority(), c.priority);
    scheduler.StartYarn(yarn, new TTestTask([&](TTestTask&) {
      policy = ::sched_getscheduler(0);
      nice = ::getpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()));
      done.SetEvent();
      return false;
    }));
    ASSERT_TRUE(Signaled(done));
    scheduler.TerminateAllYarns();
    EXPECT_EQ(policy, SCHED_OTHER) << static_cast<int>(c.priority);
    if (c.nice < 0) {
      EXPECT_TRUE(nice == c.nice || nice == 0) << nice;  // raising needs privileges
    } else {
      EXPECT_EQ(nice, c.nice);
    }
  }
}

TEST(OvSchedulerOfThreadDefault, RunsEveryTaskOnAThreadThatEndsWithIt) {
  const int32_t threadsBefore = GThreadCount().Value();
  const int tasksBefore = GTasksDestroyed;
  TOvSchedulerOfThreadDefault scheduler;
  std::vector<std::unique_ptr<TEvent>> done;
  for (int i = 0; i < 3; ++i) {
    done.push_back(std::make_unique<TEvent>());
    scheduler.StartYarn(scheduler.AcquireYarn(), FinishingTask(done.back().get()));
  }
  for (auto& event : done) {
    ASSERT_TRUE(Signaled(*event));
  }
  scheduler.TerminateAllYarns();
  // The threads freed themselves, and their tasks with them, before TerminateAllYarns returned.
  EXPECT_EQ(GThreadCount().Value(), threadsBefore);
  EXPECT_EQ(GTasksDestroyed, tasksBefore + 3);
}

TEST(OvScheduler, TerminateAllYarnsFreesAYarnThatNeverStartedWithoutRunningATaskStep) {
  for (const bool pooled : {false, true}) {
    const int32_t threadsBefore = GThreadCount().Value();
    std::unique_ptr<TOvSchedulerOfThread> scheduler;
    if (pooled) {
      scheduler = std::make_unique<TOvSchedulerOfThreadPool>();
    } else {
      scheduler = std::make_unique<TOvSchedulerOfThreadDefault>();
    }
    std::vector<TOvThreadWithTask*> threads;
    for (int i = 0; i < 5; ++i) {
      threads.push_back(static_cast<TOvYarnOfThread*>(scheduler->AcquireYarn())->Thread());
    }
    scheduler->TerminateAllYarns();  // every yarn frees itself from the list in the same pass
    EXPECT_EQ(scheduler->ActiveYarns()->Count(), 0) << pooled;
    EXPECT_EQ(GThreadCount().Value(), threadsBefore) << pooled;
  }
}

TEST(OvSchedulerOfThreadPool, KeepsUpToPoolSizeIdleThreadsAndReusesThem) {
  const int32_t threadsBefore = GThreadCount().Value();
  TOvSchedulerOfThreadPool scheduler;
  scheduler.SetPoolSize(3);
  scheduler.Init();
  auto pooled = [&] {
    TLockedList pool(*scheduler.ThreadPool());
    std::vector<TOvThreadWithTask*> threads;
    for (int32_t i = 0; i < pool->Count(); ++i) {
      threads.push_back(static_cast<TOvThreadWithTask*>(pool->Items(i)));
    }
    return threads;
  };
  const std::vector<TOvThreadWithTask*> initial = pooled();
  ASSERT_EQ(initial.size(), 3u);
  for (TOvThreadWithTask* thread : initial) {
    EXPECT_TRUE(thread->Suspended());
    EXPECT_EQ(thread->StopMode(), TOvThreadStopMode::smSuspend);
  }
  EXPECT_EQ(GThreadCount().Value(), threadsBefore + 3);

  // The longest idle thread serves the next yarn; the finished task hands it back to the end of
  // the pool, on the same system thread.
  std::thread::id firstSystemThread;
  TEvent done;
  TOvYarn* yarn = scheduler.AcquireYarn();
  EXPECT_EQ(static_cast<TOvYarnOfThread*>(yarn)->Thread(), initial[0]);
  scheduler.StartYarn(yarn, new TTestTask([&](TTestTask&) {
    firstSystemThread = std::this_thread::get_id();
    done.SetEvent();
    return false;
  }));
  ASSERT_TRUE(Signaled(done));
  ASSERT_TRUE(WaitUntil([&] { return pooled().size() == 3 && initial[0]->Suspended(); }));
  EXPECT_EQ(pooled(), (std::vector<TOvThreadWithTask*>{initial[1], initial[2], initial[0]}));
  EXPECT_EQ(GThreadCount().Value(), threadsBefore + 3);

  // Four tasks at once: the pool's three threads and a new one. When all have finished, the
  // pool is full again and the fourth thread has ended.
  TEvent release;
  std::atomic<int> running{0};
  std::set<std::thread::id> systemThreads;
  std::mutex systemThreadsLock;
  for (int i = 0; i < 4; ++i) {
    scheduler.StartYarn(scheduler.AcquireYarn(), new TTestTask([&](TTestTask&) {
      {
        std::lock_guard guard(systemThreadsLock);
        systemThreads.insert(std::this_thread::get_id());
      }
      ++running;
      release.WaitFor(KWaitMS);
      return false;
    }));
  }
  ASSERT_TRUE(WaitUntil([&] { return running == 4; }));
  EXPECT_EQ(GThreadCount().Value(), threadsBefore + 4);
  EXPECT_TRUE(pooled().empty());
  release.SetEvent();
  ASSERT_TRUE(WaitUntil([&] { return GThreadCount().Value() == threadsBefore + 3 && pooled().size() == 3; }));
  EXPECT_EQ(systemThreads.size(), 4u);
  EXPECT_EQ(systemThreads.count(firstSystemThread), 1u);

  scheduler.TerminateAllYarns();
  EXPECT_TRUE(pooled().empty());
  EXPECT_EQ(GThreadCount().Value(), threadsBefore);
}

TEST(OvSchedulerOfThreadPool, PoolSizeZeroKeepsNoThread) {
  const int32_t threadsBefore = GThreadCount().Value();
  TOvSchedulerOfThreadPool scheduler;
  scheduler.Init();
  EXPECT_EQ(scheduler.ThreadPool()->LockList()->Count(), 0);
  scheduler.ThreadPool()->UnlockList();
  TEvent done;
  scheduler.StartYarn(scheduler.AcquireYarn(), FinishingTask(&done));
  ASSERT_TRUE(Signaled(done));
  ASSERT_TRUE(WaitUntil([&] { return GThreadCount().Value() == threadsBefore; }));
  EXPECT_EQ(scheduler.ThreadPool()->LockList()->Count(), 0);
  scheduler.ThreadPool()->UnlockList();
}

// --- interleavings that must neither lose nor double-free a yarn or task

// Test hooks of the thread class below; set before the scheduler makes threads.
std::function<void()> GBeforeExecute;
std::function<void()> GAfterExecute;
std::atomic<bool> GFailStart{false};
std::atomic<int> GHookThreadsDestroyed{0};

class THookedThread : public TOvThreadWithTask {
public:
  THookedThread(TOvTask* ATask, const std::string& AName) : TOvThreadWithTask(ATask, AName) {}
  ~THookedThread() override {
    TerminateAndJoin();
    ++GHookThreadsDestroyed;
  }
  void Start() override {
    if (GFailStart) {
      throw EThread("Thread creation error: Resource temporarily unavailable");
    }
    TOvThreadWithTask::Start();
  }

protected:
  void BeforeExecute() override {
    if (GBeforeExecute) {
      GBeforeExecute();
    }
  }
  void AfterExecute() override {
    if (GAfterExecute) {
      GAfterExecute();
    }
  }
};

class SchedulerInterleaving : public ::testing::Test {
protected:
  void TearDown() override {
    GBeforeExecute = nullptr;
    GAfterExecute = nullptr;
    GFailStart = false;
  }
};

TEST_F(SchedulerInterleaving, AThreadEndingWithoutACycleStillGivesItsYarnBack) {
  // Terminated before its first cycle, or BeforeExecute raised: no Cleanup runs, yet the yarn
  // must leave ActiveYarns, or TerminateAllYarns would wait for ever.
  for (const bool raise : {false, true}) {
    const int32_t threadsBefore = GThreadCount().Value();
    TEvent entered;
    TEvent proceed;
    GBeforeExecute = [&] {
      entered.SetEvent();
      proceed.WaitFor(KWaitMS);
      if (raise) {
        throw std::runtime_error("cannot begin");
      }
    };
    TOvSchedulerOfThreadDefault scheduler;
    scheduler.SetThreadClass(TOvThreadWithTaskClass::Of<THookedThread>());
    std::atomic<int> runs{0};
    TOvYarn* yarn = scheduler.AcquireYarn();
    scheduler.StartYarn(yarn, new TTestTask([&](TTestTask&) {
      ++runs;
      return true;
    }));
    ASSERT_TRUE(Signaled(entered));
    if (!raise) {
      scheduler.TerminateYarn(yarn);  // running: stopped, and in mode smTerminate terminated
    }
    proceed.SetEvent();
    RunBounded("TerminateAllYarns", [&] { scheduler.TerminateAllYarns(); });
    EXPECT_EQ(runs, 0) << raise;
    EXPECT_EQ(scheduler.ActiveYarns()->Count(), 0);
    EXPECT_EQ(GThreadCount().Value(), threadsBefore);
  }
}

TEST_F(SchedulerInterleaving, AThreadWhoseFunctionHasReturnedIsTreatedAsIdle) {
  // Terminated before Execute could even begin: the thread function returns at once, and only
  // TerminateYarn can give the yarn back.
  const int32_t threadsBefore = GThreadCount().Value();
  TEvent entered;
  TOvSchedulerOfThreadDefault scheduler;
  TOvYarn* yarn = scheduler.AcquireYarn();
  TOvThreadWithTask* thread = static_cast<TOvYarnOfThread*>(yarn)->Thread();
  thread->Terminate();
  scheduler.StartYarn(yarn, FinishingTask(&entered));
  ASSERT_TRUE(WaitUntil([&] { return thread->Finished(); }));
  RunBounded("TerminateAllYarns", [&] { scheduler.TerminateAllYarns(); });
  EXPECT_EQ(entered.WaitFor(0), TWaitResult::wrTimeout);
  EXPECT_EQ(GThreadCount().Value(), threadsBefore);
}

// A pool whose next release on a task thread is answered at once by a new AcquireYarn, as a
// listener thread that wins the race for the returned thread would do.
class TEagerPool : public TOvSchedulerOfThreadPool {
public:
  void ReleaseYarn(TOvYarn* AYarn) override {
    TOvSchedulerOfThreadPool::ReleaseYarn(AYarn);
    if (FTakeBack.exchange(false)) {
      FTaken = AcquireYarn();
    }
  }
  std::atomic<bool> FTakeBack{false};
  std::atomic<TOvYarn*> FTaken{nullptr};
};

TEST_F(SchedulerInterleaving, APooledThreadTakenAtOnceKeepsItsNewYarn) {
  const int32_t threadsBefore = GThreadCount().Value();
  TEagerPool scheduler;
  scheduler.SetPoolSize(1);
  TEvent done;
  TOvYarn* first = scheduler.AcquireYarn();
  TOvThreadWithTask* thread = static_cast<TOvYarnOfThread*>(first)->Thread();
  scheduler.FTakeBack = true;
  scheduler.StartYarn(first, FinishingTask());
  ASSERT_TRUE(WaitUntil([&] { return scheduler.FTaken.load() != nullptr && thread->Suspended(); }));
  TOvYarn* second = scheduler.FTaken;
  EXPECT_EQ(static_cast<TOvYarnOfThread*>(second)->Thread(), thread);
  EXPECT_EQ(thread->Yarn(), second);  // the thread's own Cleanup did not wipe it out
  EXPECT_EQ(scheduler.ActiveYarns()->Count(), 1);

  scheduler.StartYarn(second, FinishingTask(&done));
  ASSERT_TRUE(Signaled(done));
  RunBounded("TerminateAllYarns", [&] { scheduler.TerminateAllYarns(); });
  EXPECT_EQ(GThreadCount().Value(), threadsBefore);
}

TEST_F(SchedulerInterleaving, AStartThatFailsLeavesTheTaskWithTheCaller) {
  for (const bool pooled : {false, true}) {
    const int32_t threadsBefore = GThreadCount().Value();
    const int tasksBefore = GTasksDestroyed;
    std::unique_ptr<TOvSchedulerOfThread> scheduler;
    if (pooled) {
      scheduler = std::make_unique<TOvSchedulerOfThreadPool>();
    } else {
      scheduler = std::make_unique<TOvSchedulerOfThreadDefault>();
    }
    scheduler->SetThreadClass(TOvThreadWithTaskClass::Of<THookedThread>());
    GFailStart = true;
    TOvYarn* yarn = scheduler->AcquireYarn();
    std::unique_ptr<TOvTask> task(FinishingTask());
    EXPECT_THROW(scheduler->StartYarn(yarn, task.get()), EThread);
    GFailStart = false;
    EXPECT_EQ(static_cast<TOvYarnOfThread*>(yarn)->Thread()->Task(), nullptr);
    // The caller gives the yarn back and frees its task: each exactly once (ASan checks).
    scheduler->TerminateYarn(yarn);
    task.reset();
    EXPECT_EQ(GTasksDestroyed, tasksBefore + 1);
    scheduler.reset();
    EXPECT_EQ(GThreadCount().Value(), threadsBefore) << pooled;
  }
}

TEST_F(SchedulerInterleaving, TerminateAllYarnsWaitsForThreadsThatFreeThemselves) {
  // A finished task's thread frees itself, and its yarn goes in Cleanup, before the thread
  // function ends. TerminateAllYarns must not return while such a thread still runs.
  const int32_t threadsBefore = GThreadCount().Value();
  const int destroyedBefore = GHookThreadsDestroyed;
  TEvent inAfterExecute;
  TEvent proceed;
  GAfterExecute = [&] {
    inAfterExecute.SetEvent();
    proceed.WaitFor(KWaitMS);
  };
  TOvSchedulerOfThreadDefault scheduler;
  scheduler.SetThreadClass(TOvThreadWithTaskClass::Of<THookedThread>());
  scheduler.StartYarn(scheduler.AcquireYarn(), FinishingTask());
  ASSERT_TRUE(Signaled(inAfterExecute));
  EXPECT_EQ(scheduler.ActiveYarns()->Count(), 0);  // released, the thread still running
  std::atomic<bool> returned{false};
  std::thread stopper([&] {
    scheduler.TerminateAllYarns();
    returned = true;
  });
  // Without the wait for live threads the call returns at once; give it the chance to.
  EXPECT_FALSE(WaitUntil([&] { return returned.load(); }, 300));
  proceed.SetEvent();
  stopper.join();
  EXPECT_EQ(GHookThreadsDestroyed, destroyedBefore + 1);
  EXPECT_EQ(GThreadCount().Value(), threadsBefore);
}

// Counts each yarn's release and fails on a second one.
class TCountingPool : public TOvSchedulerOfThreadPool {
public:
  void ReleaseYarn(TOvYarn* AYarn) override {
    {
      std::lock_guard guard(FLock);
      EXPECT_TRUE(FReleased.insert(AYarn).second) << "a yarn was released twice";
      EXPECT_EQ(FAcquired.erase(AYarn), 1u) << "released a yarn never acquired";
    }
    TOvSchedulerOfThreadPool::ReleaseYarn(AYarn);
  }
  TOvYarn* AcquireYarn() override {
    TOvYarn* yarn = TOvSchedulerOfThreadPool::AcquireYarn();
    std::lock_guard guard(FLock);
    FReleased.erase(yarn);  // a new yarn may reuse a freed one's address
    FAcquired.insert(yarn);
    return yarn;
  }
  size_t Unreleased() {
    std::lock_guard guard(FLock);
    return FAcquired.size();
  }

private:
  std::mutex FLock;
  std::set<TOvYarn*> FAcquired;
  std::set<TOvYarn*> FReleased;
};

TEST(OvSchedulerStress, TwoHundredTasksOnAPoolWhileAnotherThreadEndsAllYarns) {
  constexpr int KStarters = 4;
  constexpr int KTasksEach = 50;
  const int32_t threadsBefore = GThreadCount().Value();
  const int tasksBefore = GTasksDestroyed;
  RunBounded("the stress run", [&] {
    auto scheduler = std::make_unique<TCountingPool>();
    scheduler->SetPoolSize(8);
    scheduler->Init();
    // A yarn between AcquireYarn and StartYarn belongs to its caller, so the starters hold the
    // lock shared around that pair and the terminator holds it exclusively.
    std::shared_mutex startLock;
    std::atomic<int> started{0};
    std::vector<std::thread> starters;
    for (int s = 0; s < KStarters; ++s) {
      starters.emplace_back([&, s] {
        for (int i = 0; i < KTasksEach; ++i) {
          std::shared_lock guard(startLock);
          const bool endless = (i + s) % 3 == 0;  // runs until stopped from outside
          scheduler->StartYarn(scheduler->AcquireYarn(), new TTestTask([endless](TTestTask& ATask) {
            std::this_thread::yield();
            return endless || ATask.FRuns < 5;
          }));
          ++started;
        }
      });
    }
    std::thread terminator([&] {
      for (int pass = 0; pass < 3; ++pass) {
        WaitUntil([&] { return started >= (pass + 1) * 50; });
        std::unique_lock guard(startLock);
        scheduler->TerminateAllYarns();
      }
    });
    for (auto& starter : starters) {
      starter.join();
    }
    terminator.join();
    scheduler->TerminateAllYarns();
    EXPECT_EQ(scheduler->Unreleased(), 0u);
    EXPECT_EQ(scheduler->ActiveYarns()->Count(), 0);
    scheduler.reset();
  });
  EXPECT_EQ(GTasksDestroyed, tasksBefore + KStarters * KTasksEach);
  EXPECT_EQ(GThreadCount().Value(), threadsBefore);
}

}  // namespace
}  // namespace ovry
