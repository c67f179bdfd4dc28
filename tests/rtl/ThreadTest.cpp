// Threads: starting only once the object is complete, suspend and resume in every order,
// self-freeing threads, recorded failures, the main thread's pump, priorities and names.
#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "ovry/rtl/Exception.h"
#include "ovry/rtl/SyncObjs.h"
#include "ovry/rtl/Thread.h"
#include "tests/support/ThreadsTestSupport.h"

namespace ovry {
namespace {

using test::KWaitMS;
using test::Signaled;
using test::TCallLog;
using test::WaitUntil;

// Runs AWork as its Execute.
class TWorkThread : public TThread {
public:
  using TWork = std::function<void(TWorkThread&)>;
  TWorkThread(bool ACreateSuspended, TWork AWork) : TThread(ACreateSuspended), FWork(std::move(AWork)) {}
  ~TWorkThread() override { TerminateAndJoin(); }

  using TThread::DiscardPendingResume;
  using TThread::SetReturnValue;

protected:
  void Execute() override { FWork(*this); }

private:
  TWork FWork;
};

// Execute reads a member of the most derived class and calls a virtual it overrides: both must
// be in place when the thread runs.
class TGreeter : public TThread {
public:
  TGreeter() : TThread(false) {}
  ~TGreeter() override { TerminateAndJoin(); }
  std::string FHeard;

protected:
  virtual std::string Greeting() const { return "base"; }
  void Execute() override { FHeard = Greeting() + FSuffix; }

private:
  std::string FSuffix = "!";
};

class TLoudGreeter : public TGreeter {
public:
  ~TLoudGreeter() override { TerminateAndJoin(); }

protected:
  std::string Greeting() const override { return FWord; }

private:
  std::string FWord = "HELLO";
};

TEST(Thread, StartsOnlyOnceTheWholeObjectExists) {
  auto greeter = TThread::Make<TLoudGreeter>();
  greeter->WaitFor();
  EXPECT_EQ(greeter->FHeard, "HELLO!");

  // Constructed but not yet past AfterConstruction: nothing runs.
  TLoudGreeter idle;
  EXPECT_TRUE(idle.Suspended());
  EXPECT_EQ(idle.WaitFor(), 0);  // never started: returns at once
  EXPECT_EQ(idle.FHeard, "");
}

TEST(Thread, CreatedSuspendedRunsAtStartAndWaitForReturnsTheValue) {
  std::atomic<bool> ran{false};
  auto thread = TThread::Make<TWorkThread>(true, [&](TWorkThread& AThread) {
    ran.store(true);
    AThread.SetReturnValue(42);
  });
  EXPECT_TRUE(thread->Suspended());
  EXPECT_EQ(thread->ThreadID(), std::thread::id());
  EXPECT_FALSE(ran.load());
  thread->Start();
  EXPECT_NE(thread->ThreadID(), std::thread::id());
  EXPECT_EQ(thread->WaitFor(), 42);
  EXPECT_TRUE(ran.load());
  EXPECT_TRUE(thread->Finished());
  EXPECT_FALSE(thread->Suspended());
  EXPECT_EQ(thread->FatalException(), nullptr);
}

TEST(ThreadSuspend, AResumeThatComesBeforeTheSuspendIsNotLost) {
  TEvent aboutToSuspend;
  TEvent resumeSent;
  TEvent resumed;
  auto thread = TThread::Make<TWorkThread>(false, [&](TWorkThread& AThread) {
    aboutToSuspend.SetEvent();
    if (resumeSent.WaitFor(KWaitMS) != TWaitResult::wrSignaled) {
      return;
    }
    AThread.SetSuspended(true);  // the resume is already here: returns at once
    resumed.SetEvent();
  });
  ASSERT_TRUE(Signaled(aboutToSuspend));
  EXPECT_FALSE(thread->Suspended());
  thread->SetSuspended(false);  // the thread has decided to suspend but has not done it yet
  resumeSent.SetEvent();
  EXPECT_TRUE(Signaled(resumed));
  thread->WaitFor();
}

TEST(ThreadSuspend, AResumeAfterTheSuspendWakesTheThread) {
  TEvent resumed;
  std::atomic<int> rounds{0};
  auto thread = TThread::Make<TWorkThread>(false, [&](TWorkThread& AThread) {
    for (int i = 0; i < 3; ++i) {
      AThread.SetSuspended(true);
      rounds.fetch_add(1);
    }
    resumed.SetEvent();
  });
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(WaitUntil([&] { return thread->Suspended(); })) << "round " << i;
    EXPECT_EQ(rounds.load(), i);
    thread->Start();
  }
  EXPECT_TRUE(Signaled(resumed));
  EXPECT_EQ(rounds.load(), 3);
  thread->WaitFor();
}

TEST(ThreadSuspend, ADiscardedEarlyResumeLeavesTheThreadSuspended) {
  TEvent aboutToSuspend;
  TEvent resumeSent;
  TEvent resumed;
  auto thread = TThread::Make<TWorkThread>(false, [&](TWorkThread& AThread) {
    aboutToSuspend.SetEvent();
    if (resumeSent.WaitFor(KWaitMS) != TWaitResult::wrSignaled) {
      return;
    }
    AThread.DiscardPendingResume();  // that resume belonged to an earlier decision
    AThread.SetSuspended(true);
    resumed.SetEvent();
  });
  ASSERT_TRUE(Signaled(aboutToSuspend));
  thread->Start();
  resumeSent.SetEvent();
  ASSERT_TRUE(WaitUntil([&] { return thread->Suspended(); }));
  EXPECT_EQ(resumed.WaitFor(0), TWaitResult::wrTimeout);
  thread->Start();
  EXPECT_TRUE(Signaled(resumed));
  thread->WaitFor();
}

TEST(ThreadSuspend, TerminateWakesASuspendedThreadAndOthersCannotSuspendIt) {
  std::atomic<bool> sawTerminated{false};
  auto thread = TThread::Make<TWorkThread>(false, [&](TWorkThread& AThread) {
    AThread.SetSuspended(true);
    sawTerminated.store(AThread.Terminated());
  });
  ASSERT_TRUE(WaitUntil([&] { return thread->Suspended(); }));
  EXPECT_THROW(thread->SetSuspended(true), EThread);  // only the thread itself may suspend
  thread->Terminate();
  thread->WaitFor();
  EXPECT_TRUE(sawTerminated.load());
}

TEST(Thread, DestroyingARunningOrSuspendedThreadStopsAndJoinsIt) {
  std::atomic<int> loops{0};
  auto spinning = TThread::Make<TWorkThread>(false, [&](TWorkThread& AThread) {
    while (!AThread.Terminated()) {
      loops.fetch_add(1);
      std::this_thread::yield();
    }
  });
  ASSERT_TRUE(WaitUntil([&] { return loops.load() > 0; }));
  spinning.reset();  // must return: the destructor terminates and joins

  auto sleeping = TThread::Make<TWorkThread>(false, [](TWorkThread& AThread) { AThread.SetSuspended(true); });
  ASSERT_TRUE(WaitUntil([&] { return sleeping->Suspended(); }));
  sleeping.reset();

  auto neverStarted = TThread::Make<TWorkThread>(true, [](TWorkThread&) { FAIL() << "must not run"; });
  neverStarted.reset();
}

// Tells the test when its object is destroyed.
class TSelfFreeing : public TThread {
public:
  TSelfFreeing(TEvent& ADestroyed, bool AThrow) : TThread(false), FDestroyed(ADestroyed), FThrow(AThrow) {
    SetFreeOnTerminate(true);
  }
  ~TSelfFreeing() override {
    TerminateAndJoin();
    FDestroyed.SetEvent();
  }

protected:
  void Execute() override {
    if (FThrow) {
      throw EStreamError("lost on a self-freeing thread");
    }
  }

private:
  TEvent& FDestroyed;
  bool FThrow;
};

TEST(Thread, FreeOnTerminateDeletesItsOwnObject) {
  TEvent destroyed;
  TThread::Make<TSelfFreeing>(destroyed, false).release();
  EXPECT_TRUE(Signaled(destroyed));

  TEvent destroyedAfterThrow;
  TThread::Make<TSelfFreeing>(destroyedAfterThrow, true).release();
  EXPECT_TRUE(Signaled(destroyedAfterThrow));

  auto waiting = TThread::Make<TWorkThread>(true, [](TWorkThread&) {});
  waiting->SetFreeOnTerminate(true);
  EXPECT_THROW(waiting->WaitFor(), EThread);  // nobody may wait for a self-freeing thread
}

TEST(Thread, WhatExecuteRaisesIsRecordedNotPropagated) {
  auto library = TThread::Make<TWorkThread>(false, [](TWorkThread&) { throw EStreamError("disk gone"); });
  library->WaitFor();
  ASSERT_NE(library->FatalException(), nullptr);
  EXPECT_EQ(ExceptionMessage(library->FatalException()), "disk gone");
  EXPECT_THROW(std::rethrow_exception(library->FatalException()), EStreamError);

  auto foreign = TThread::Make<TWorkThread>(false, [](TWorkThread&) { throw 42; });
  foreign->WaitFor();
  ASSERT_NE(foreign->FatalException(), nullptr);
  EXPECT_EQ(ExceptionMessage(foreign->FatalException()), "Unknown exception");

  auto selfWait = TThread::Make<TWorkThread>(false, [](TWorkThread& AThread) { AThread.WaitFor(); });
  selfWait->WaitFor();
  EXPECT_THROW(std::rethrow_exception(selfWait->FatalException()), EThread);

  auto terminating = TThread::Make<TWorkThread>(true, [](TWorkThread&) {});
  terminating->OnTerminate = [](TObject*) { throw EListError("in OnTerminate"); };
  terminating->Start();
  terminating->WaitFor();
  EXPECT_EQ(ExceptionMessage(terminating->FatalException()), "in OnTerminate");
}

TEST(Thread, OnTerminateRunsOnTheMainThreadWhileItWaits) {
  std::thread::id ranOn;
  TObject* sender = nullptr;
  auto thread = TThread::Make<TWorkThread>(true, [](TWorkThread&) {});
  thread->OnTerminate = [&](TObject* ASender) {
    ranOn = std::this_thread::get_id();
    sender = ASender;
  };
  thread->Start();
  thread->WaitFor();  // serves the synchronised OnTerminate: no deadlock
  EXPECT_EQ(ranOn, std::this_thread::get_id());
  EXPECT_EQ(sender, thread.get());
}

TEST(ThreadSync, QueueAndSynchronizeRunOnTheMainThreadInPostingOrder) {
  ASSERT_TRUE(IsMainThread());
  std::vector<int> order;  // touched on the main thread only
  std::vector<bool> onMain;
  std::string errorSeen;
  std::atomic<bool> done{false};
  auto worker = TThread::Make<TWorkThread>(false, [&](TWorkThread&) {
    TThread::Queue([&] { order.push_back(1); onMain.push_back(IsMainThread()); });
    TThread::Queue([&] { order.push_back(2); });
    TThread::Synchronize([&] { order.push_back(3); onMain.push_back(IsMainThread()); });
    try {
      TThread::Synchronize([] { throw EListError("raised on the main thread"); });
    } catch (const EListError& E) {
      errorSeen = E.Message();
    }
    done.store(true);
  });
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(KWaitMS);
  while (!done.load() && std::chrono::steady_clock::now() < deadline) {
    CheckSynchronize(20);
  }
  worker->WaitFor();
  EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));
  EXPECT_EQ(onMain, (std::vector<bool>{true, true}));
  EXPECT_EQ(errorSeen, "raised on the main thread");
  EXPECT_FALSE(CheckSynchronize(0));  // nothing left
}

TEST(ThreadSync, AQueuedFailurePropagatesAndLeavesTheRestQueued) {
  std::vector<int> order;
  TEvent posted;
  auto worker = TThread::Make<TWorkThread>(false, [&](TWorkThread&) {
    TThread::Queue([] { throw EConvertError("queued failure"); });
    TThread::Queue([&] { order.push_back(7); });
    posted.SetEvent();
  });
  ASSERT_TRUE(Signaled(posted));
  EXPECT_THROW(CheckSynchronize(0), EConvertError);
  EXPECT_TRUE(order.empty());
  EXPECT_TRUE(CheckSynchronize(0));
  EXPECT_EQ(order, (std::vector<int>{7}));
  worker->WaitFor();  // after the pump: WaitFor on the main thread would run the queue itself
}

// Work that pumps again while it runs on the main thread (a WaitFor inside a synchronised
// method, waiting for a thread whose own request is queued) must find the requests that were
// posted together with it, not have them held back until it returns.
TEST(ThreadSync, APumpInsideQueuedWorkRunsTheWorkPostedAfterIt) {
  bool secondRan = false;
  bool seenInside = false;
  auto poster = TThread::Make<TWorkThread>(false, [&](TWorkThread&) {
    TThread::Queue([&] {
      seenInside = WaitUntil([&] {
        CheckSynchronize(1);
        return secondRan;
      });
    });
    TThread::Queue([&] { secondRan = true; });
  });
  ASSERT_TRUE(WaitUntil([&] { return poster->Finished(); }));  // both queued, neither run yet
  CheckSynchronize(0);
  poster->WaitFor();
  EXPECT_TRUE(seenInside);
  EXPECT_TRUE(secondRan);
}

TEST(ThreadSync, OnTheMainThreadWorkRunsAtOnceAndThePumpBelongsToIt) {
  int ran = 0;
  TThread::Synchronize([&] { ++ran; });
  TThread::Queue([&] { ++ran; });
  EXPECT_EQ(ran, 2);

  std::atomic<bool> refused{false};
  std::thread other([&] {
    try {
      CheckSynchronize(0);
    } catch (const EThread&) {
      refused.store(true);
    }
  });
  other.join();
  EXPECT_TRUE(refused.load());

  const std::thread::id mainThread = MainThreadID();
  std::atomic<bool> becameMain{false};
  std::thread host([&] {
    SetMainThread();
    becameMain.store(IsMainThread());
  });
  host.join();
  EXPECT_TRUE(becameMain.load());
  EXPECT_FALSE(IsMainThread());
  SetMainThread(mainThread);
  EXPECT_TRUE(IsMainThread());
}

// Work queued for an owner that goes away first is taken back unrun; its captures are destroyed,
// and untagged work stays queued.
TEST(ThreadSync, RemoveQueuedEventsDropsOnlyTheOwnersWorkAndFreesItsCaptures) {
  int owner = 0;
  std::vector<std::string> ran;
  auto capture = std::make_shared<int>(1);
  std::thread worker([&] {
    TThread::Queue(&owner, [&ran, capture] { ran.push_back("owned"); });
    TThread::Queue([&ran] { ran.push_back("untagged"); });
    TThread::Queue(&owner, [&ran] { ran.push_back("owned too"); });
  });
  worker.join();
  EXPECT_EQ(capture.use_count(), 2);
  TThread::RemoveQueuedEvents(&owner);
  EXPECT_EQ(capture.use_count(), 1);
  EXPECT_TRUE(CheckSynchronize(0));
  EXPECT_EQ(ran, std::vector<std::string>{"untagged"});
  EXPECT_FALSE(CheckSynchronize(0));
}

// A remover on another thread returns only after the owner's work that the main thread is running
// has returned: the owner may be freed right after RemoveQueuedEvents.
TEST(ThreadSync, RemoveQueuedEventsWaitsForTheOwnersWorkThatIsRunning) {
  int owner = 0;
  TCallLog log;
  std::thread remover;
  std::thread poster([&] {
    TThread::Queue(&owner, [&] {
      remover = std::thread([&] {
        TThread::RemoveQueuedEvents(&owner);
        log.Add("removed");
      });
      // The remover must still be waiting when this returns; a remover that does not wait would
      // log within this bound.
      EXPECT_FALSE(WaitUntil([&] { return log.Count("removed") > 0; }, 200));
      log.Add("work done");
    });
  });
  poster.join();
  EXPECT_TRUE(CheckSynchronize(0));
  remover.join();
  EXPECT_EQ(log.Calls(), (std::vector<std::string>{"work done", "removed"}));
}

// The main thread is the process's initial thread by default, not the thread that asks first.
TEST(ThreadSync, TheMainThreadDefaultsToTheInitialThread) {
  ASSERT_EQ(::gettid(), ::getpid()) << "the tests run on the initial thread";
  const std::thread::id named = MainThreadID();
  SetMainThread(std::thread::id());
  std::atomic<bool> workerIsMain{true};
  std::thread worker([&] { workerIsMain.store(IsMainThread()); });
  worker.join();
  EXPECT_FALSE(workerIsMain.load());
  EXPECT_TRUE(IsMainThread());
  EXPECT_EQ(MainThreadID(), std::this_thread::get_id());
  SetMainThread(named);
}

TEST(Thread, PriorityIsAppliedAtStartAndWhileRunningWithoutRaising) {
  if (::getpriority(PRIO_PROCESS, 0) > 5) {
    GTEST_SKIP() << "the tests already run at a lower priority than tpLower";
  }
  std::atomic<int> niceAtStart{-100};
  std::atomic<int> niceLater{-100};
  TEvent started;
  TEvent changed;
  auto thread = TThread::Make<TWorkThread>(true, [&](TWorkThread&) {
    niceAtStart.store(::getpriority(PRIO_PROCESS, static_cast<id_t>(::gettid())));
    started.SetEvent();
    if (changed.WaitFor(KWaitMS) == TWaitResult::wrSignaled) {
      niceLater.store(::getpriority(PRIO_PROCESS, static_cast<id_t>(::gettid())));
    }
  });
  thread->SetPriority(TThreadPriority::tpLower);
  thread->Start();
  ASSERT_TRUE(Signaled(started));
  EXPECT_EQ(niceAtStart.load(), 5);
  thread->SetPriority(TThreadPriority::tpIdle);
  EXPECT_EQ(thread->Priority(), TThreadPriority::tpIdle);
  changed.SetEvent();
  thread->WaitFor();
  EXPECT_EQ(niceLater.load(), 19);
  EXPECT_NO_THROW(thread->SetPriority(TThreadPriority::tpTimeCritical));  // after the end: stored only
}

// A thread runs at the priority it asks for, whatever its maker runs at: a normal one made by a
// raised thread (as a server's listener makes the threads of its connections) runs at the
// process's own priority, not raised as well.
TEST(Thread, ANormalThreadMadeByARaisedOneRunsAtTheProcessPriority) {
  const int process = ::getpriority(PRIO_PROCESS, static_cast<id_t>(::getpid()));
  std::atomic<int> makerNice{-100};
  std::atomic<int> childNice{-100};
  auto maker = TThread::Make<TWorkThread>(true, [&](TWorkThread&) {
    makerNice.store(::getpriority(PRIO_PROCESS, static_cast<id_t>(::gettid())));
    auto child = TThread::Make<TWorkThread>(true, [&](TWorkThread&) {
      childNice.store(::getpriority(PRIO_PROCESS, static_cast<id_t>(::gettid())));
    });
    child->Start();
    child->WaitFor();
  });
  maker->SetPriority(TThreadPriority::tpHighest);
  maker->Start();
  maker->WaitFor();
  if (makerNice.load() == process) {
    GTEST_SKIP() << "the system refused to raise a thread's priority";
  }
  EXPECT_EQ(childNice.load(), process);
}

// The same further down: a normal thread at the end of a chain of raised makers (each raised
// before it starts, so each inherits a raised value), and one made by a thread that raised
// itself while running.
TEST(Thread, ANormalThreadMadeAtTheEndOfARaisedChainRunsAtTheProcessPriority) {
  const int process = ::getpriority(PRIO_PROCESS, static_cast<id_t>(::getpid()));
  const auto ownNice = [] { return ::getpriority(PRIO_PROCESS, static_cast<id_t>(::gettid())); };
  struct TCase {
    const char* Name;
    int Makers;
    bool RaisedWhileRunning;
  };
  const TCase cases[] = {{"two raised makers", 2, false}, {"a maker raised while running", 1, true}};
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    std::atomic<int> makerNice{-100};
    std::atomic<int> childNice{-100};
    // Level 0 is the normal thread; every level above it a raised maker of the one below.
    std::function<void(int)> make = [&](int ALevel) {
      auto thread = TThread::Make<TWorkThread>(true, [&, ALevel](TWorkThread& AThread) {
        if (ALevel == 0) {
          childNice.store(ownNice());
          return;
        }
        if (c.RaisedWhileRunning) {
          AThread.SetPriority(TThreadPriority::tpHighest);
        }
        makerNice.store(ownNice());
        make(ALevel - 1);
      });
      if (ALevel > 0 && !c.RaisedWhileRunning) {
        thread->SetPriority(TThreadPriority::tpHighest);
      }
      thread->Start();
      thread->WaitFor();
    };
    make(c.Makers);
    if (makerNice.load() == process) {
      GTEST_SKIP() << "the system refused to raise a thread's priority";
    }
    EXPECT_EQ(childNice.load(), process);
  }
}

TEST(ThreadName, IsCutTo15BytesAtACharacterBoundary) {
  struct Case {
    std::string name;
    std::string expected;
  };
  const std::string euro = "\xE2\x82\xAC";   // 3 bytes
  const std::string umlaut = "\xC3\x84";     // 2 bytes
  const std::string emoji = "\xF0\x9F\x98\x80";  // 4 bytes
  const Case cases[] = {
      {"short", "short"},
      {"exactly15bytes!", "exactly15bytes!"},
      {"sixteen-bytes-xx", "sixteen-bytes-x"},
      {"abcdefghijklmn" + euro, "abcdefghijklmn"},  // the euro sign would straddle byte 15
      {"abcdefghijkl" + euro + "z", "abcdefghijkl" + euro},
      {umlaut + umlaut + umlaut + umlaut + umlaut + umlaut + umlaut + umlaut, umlaut + umlaut + umlaut + umlaut + umlaut + umlaut + umlaut},
      {"ab" + emoji + emoji + emoji + emoji, "ab" + emoji + emoji + emoji},
      {"", ""},
  };
  for (const auto& c : cases) {
    std::string readBack;
    std::thread named([&] {
      SetCurrentThreadName(c.name);
      char buffer[64] = {};
      if (::pthread_getname_np(::pthread_self(), buffer, sizeof buffer) == 0) {
        readBack = buffer;
      }
    });
    named.join();
    EXPECT_EQ(readBack, c.expected) << ::testing::PrintToString(c.name);
  }
}

}  // namespace
}  // namespace ovry
