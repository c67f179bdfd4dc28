// The thread component: the run cycle's events and their threads, refusals while running, restarts
// in both stop modes, Data kept across threads, Start from the component's own thread, and
// destruction while running.
#include "ovry/threads/OvThreadComponent.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "ovry/core/OvResourceStringsCore.h"
#include "ovry/rtl/ResourceString.h"
#include "ovry/rtl/SyncObjs.h"
#include "ovry/threads/OvSync.h"
#include "ovry/threads/OvThreadErrors.h"
#include "tests/support/ThreadsTestSupport.h"

namespace ovry {
namespace {

using test::KWaitMS;
using test::RunBounded;
using test::Signaled;
using test::TCallLog;
using test::WaitUntil;

// A component whose every event logs its name, and whether it ran on the component's thread
// ("@thread") or on the main thread ("@main").
struct TLoggedComponent {
  TCallLog Log;
  std::atomic<int> Runs{0};
  std::function<void()> RunStep;  // what OnRun does besides logging
  TOvThreadComponent Component;   // last: its thread, which uses the members above, goes first

  TLoggedComponent() {
    auto& c = Component;
    const auto on = [this](const char* AName) {
      return [this, AName](TOvThreadComponent*) { Log.Add(std::string(AName) + Where()); };
    };
    c.OnBeforeExecute = on("BeforeExecute");
    c.OnBeforeRun = on("BeforeRun");
    c.OnAfterRun = on("AfterRun");
    c.OnCleanup = on("Cleanup");
    c.OnAfterExecute = on("AfterExecute");
    c.OnStopped = on("Stopped");
    c.OnTerminate = on("Terminate");
    c.OnRun = [this](TOvThreadComponent*) {
      Log.Add("Run" + Where());
      ++Runs;
      if (RunStep) {
        RunStep();
      }
    };
    c.OnException = [this](TOvThreadComponent*, const std::exception& E) {
      Log.Add(std::string("Exception:") + E.what() + Where());
    };
  }

  static std::string Where() { return IsMainThread() ? "@main" : "@thread"; }
};

TEST(ThreadComponent, RunCycleEventsFireInOrderOnTheirThreadsAlsoWhenOnRunRaises) {
  struct Case {
    bool raise;
    std::vector<std::string> log;
  };
  const Case cases[] = {
      {false,
       {"BeforeExecute@thread", "BeforeRun@thread", "Run@thread", "AfterRun@thread", "Cleanup@thread",
        "AfterExecute@thread", "Terminate@main"}},
      {true,
       {"BeforeExecute@thread", "BeforeRun@thread", "Run@thread", "AfterRun@thread", "Cleanup@thread",
        "AfterExecute@thread", "Exception:run failed@thread", "Terminate@main"}},
  };
  for (const auto& c : cases) {
    TLoggedComponent logged;
    logged.RunStep = [&] {
      if (c.raise) {
        throw std::runtime_error("run failed");
      }
      logged.Component.Stop();  // smTerminate: the thread ends after this cycle
    };
    logged.Component.Start();
    logged.Component.WaitFor();  // on the main thread: serves OnTerminate meanwhile
    EXPECT_EQ(logged.Log.Calls(), c.log) << "raise " << c.raise;
    EXPECT_EQ(logged.Component.TerminatingException(), c.raise ? "run failed" : "");
    EXPECT_EQ(logged.Component.TerminatingExceptionClass() != nullptr, c.raise);
    EXPECT_FALSE(logged.Component.Active());
    EXPECT_TRUE(logged.Component.Terminated());
  }
}

TEST(ThreadComponent, WithoutAThreadItAnswersNeutrallyOrRaises) {
  TOvThreadComponent component;
  EXPECT_FALSE(component.Active());
  EXPECT_TRUE(component.Stopped());
  EXPECT_TRUE(component.Terminated());
  EXPECT_FALSE(component.Suspended());
  EXPECT_EQ(component.ReturnValue(), 0);
  EXPECT_EQ(component.TerminatingException(), "");
  EXPECT_EQ(component.TerminatingExceptionClass(), nullptr);
  EXPECT_EQ(component.StopMode(), TOvThreadStopMode::smTerminate);
  EXPECT_EQ(component.Priority(), TThreadPriority::tpNormal);
  component.Stop();
  component.Terminate();
  component.TerminateAndWaitFor();
  try {
    component.WaitFor();
    ADD_FAILURE() << "WaitFor without a thread";
  } catch (const EOvThreadException& E) {
    EXPECT_EQ(std::string(E.what()), LoadResString(RSThreadComponentNoThread));
  }
  EXPECT_THROW(component.SetReturnValue(1), EOvThreadException);
  int synced = 0;
  component.Synchronize([&] { ++synced; });
  EXPECT_EQ(synced, 1);
  // Setting Active to the value it has calls nothing: no thread appears.
  component.SetActive(false);
  EXPECT_TRUE(component.Terminated());
}

TEST(ThreadComponent, LoopAndThreadNameAreRefusedWhileRunningAndAcceptedAfterAStop) {
  TOvThreadComponent component;
  component.SetLoop(true);
  TEvent running;
  TEvent release;
  component.OnRun = [&](TOvThreadComponent* AComponent) {
    running.SetEvent();
    if (release.WaitFor(KWaitMS) == TWaitResult::wrSignaled) {
      AComponent->Stop();
    }
  };
  component.SetThreadName("worker");
  component.Start();
  ASSERT_TRUE(Signaled(running));
  EXPECT_TRUE(component.Active());
  try {
    component.SetThreadName("other");
    ADD_FAILURE() << "ThreadName set while running";
  } catch (const EOvException& E) {
    EXPECT_EQ(std::string(E.what()), "Cannot set ThreadName when the Thread is already running.");
  }
  try {
    component.SetLoop(false);
    ADD_FAILURE() << "Loop set while running";
  } catch (const EOvException& E) {
    EXPECT_EQ(std::string(E.what()), "Cannot set Loop property when the Thread is already running.");
  }
  EXPECT_EQ(component.ThreadName(), "worker");
  EXPECT_TRUE(component.Loop());
  release.SetEvent();
  component.WaitFor();
  component.SetThreadName("other");
  component.SetLoop(false);
  EXPECT_EQ(component.ThreadName(), "other");
  EXPECT_FALSE(component.Loop());
}

// Data belongs to the caller: kept in the component before the first Start, handed to every new
// thread, never freed by a thread's Cleanup.
class TTrackedData : public TObject {
public:
  explicit TTrackedData(std::atomic<bool>& AFreed) : FFreed(AFreed) {}
  ~TTrackedData() override { FFreed.store(true); }

private:
  std::atomic<bool>& FFreed;
};

TEST(ThreadComponent, RestartAfterTerminateMakesANewThreadAndKeepsData) {
  std::atomic<bool> freed{false};
  TTrackedData data(freed);
  TOvThreadComponent component;
  component.SetData(&data);  // before any thread exists
  std::atomic<int> executions{0};  // only a new thread runs OnBeforeExecute again
  std::vector<TObject*> seen;
  component.OnBeforeExecute = [&](TOvThreadComponent*) { ++executions; };
  component.OnRun = [&](TOvThreadComponent* AComponent) {
    seen.push_back(AComponent->Data());
    AComponent->Stop();
  };
  for (int round = 0; round < 2; ++round) {
    component.Start();
    component.WaitFor();
  }
  EXPECT_EQ(executions.load(), 2);
  EXPECT_EQ(seen, (std::vector<TObject*>{&data, &data}));
  EXPECT_EQ(component.Data(), &data);
  EXPECT_FALSE(freed.load());
}

TEST(ThreadComponent, SuspendStopFiresOnStoppedOnceAndStartContinuesTheSameThread) {
  TLoggedComponent logged;
  auto& component = logged.Component;
  component.SetStopMode(TOvThreadStopMode::smSuspend);
  std::vector<std::thread::id> threads;
  logged.RunStep = [&] {
    threads.push_back(std::this_thread::get_id());
    component.Stop();
  };
  component.Start();
  ASSERT_TRUE(WaitUntil([&] { return logged.Log.Count("Stopped@thread") == 1 && component.Suspended(); }));
  component.Start();
  ASSERT_TRUE(WaitUntil([&] { return logged.Log.Count("Stopped@thread") == 2; }));
  EXPECT_EQ(logged.Log.Count("BeforeRun@thread"), 2);
  EXPECT_EQ(logged.Log.Count("BeforeExecute@thread"), 1);
  ASSERT_EQ(threads.size(), 2u);
  EXPECT_EQ(threads[0], threads[1]);
}

TEST(ThreadComponent, HandledRunExceptionKeepsALoopingThreadRunning) {
  TOvThreadComponent component;
  component.SetLoop(true);
  std::atomic<int> runs{0};
  std::atomic<int> handled{0};
  component.OnRun = [&](TOvThreadComponent* AComponent) {
    if (++runs == 3) {
      AComponent->Stop();
      return;
    }
    throw std::runtime_error("again");
  };
  component.OnHandleRunException = [&](TOvThreadComponent*, const std::exception&, bool& VHandled) {
    ++handled;
    VHandled = true;
  };
  component.Start();
  component.WaitFor();
  EXPECT_EQ(runs.load(), 3);
  EXPECT_EQ(handled.load(), 2);
  EXPECT_EQ(component.TerminatingException(), "");
}

// A handler on the thread that retries with Start must not free the thread it runs on: in
// OnStopped it resumes the thread; once the run loop is over it raises, and the thread ends.
TEST(ThreadComponent, StartOnItsOwnThreadResumesOrRaisesButNeverFreesTheThread) {
  TLoggedComponent logged;
  auto& component = logged.Component;
  component.SetStopMode(TOvThreadStopMode::smSuspend);
  logged.RunStep = [&] {
    if (logged.Runs.load() < 3) {
      component.Stop();
    } else {
      component.SetStopMode(TOvThreadStopMode::smTerminate);
      component.Stop();
    }
  };
  component.OnStopped = [&](TOvThreadComponent* AComponent) {
    logged.Log.Add("Stopped" + TLoggedComponent::Where());
    AComponent->Start();  // resumes from the thread itself
  };
  component.OnAfterExecute = [&](TOvThreadComponent* AComponent) { AComponent->SetActive(true); };
  component.Start();
  component.WaitFor();  // serves OnTerminate meanwhile
  EXPECT_EQ(logged.Runs.load(), 3);
  EXPECT_EQ(logged.Log.Count("Stopped@thread"), 2);
  EXPECT_EQ(logged.Log.Count("Exception:" + LoadResString(RSThreadComponentRestartOnOwnThread) + "@thread"), 1);
  EXPECT_EQ(logged.Log.Count("Terminate@main"), 1);
}

// OnTerminate runs on the main thread while the thread waits for it to return: a Start there
// makes a new thread instead of waiting for the old one (which would wait for the handler).
TEST(ThreadComponent, StartFromOnTerminateStartsANewThreadWithoutDeadlock) {
  TOvThreadComponent component;
  std::atomic<int> runs{0};
  std::atomic<int> terminations{0};
  component.OnRun = [&](TOvThreadComponent* AComponent) {
    ++runs;
    AComponent->Stop();
  };
  component.OnTerminate = [&](TOvThreadComponent* AComponent) {
    if (++terminations == 1) {
      AComponent->Start();
    }
  };
  component.Start();
  ASSERT_TRUE(WaitUntil([&] {
    CheckSynchronize(0);
    return terminations.load() == 2;
  }));
  EXPECT_EQ(runs.load(), 2);
}

TEST(ThreadComponent, DestroyingWhileRunningStopsAndJoinsTheThread) {
  for (const auto mode : {TOvThreadStopMode::smTerminate, TOvThreadStopMode::smSuspend}) {
    TCallLog log;
    TEvent running;
    auto component = std::make_unique<TOvThreadComponent>();
    component->SetLoop(true);
    component->SetStopMode(mode);
    component->OnRun = [&](TOvThreadComponent*) { running.SetEvent(); };
    component->OnAfterExecute = [&](TOvThreadComponent*) { log.Add("AfterExecute"); };
    component->Start();
    ASSERT_TRUE(Signaled(running));
    if (mode == TOvThreadStopMode::smSuspend) {
      component->Stop();  // destroyed while suspended: it must still wake and end
      ASSERT_TRUE(WaitUntil([&] { return component->Suspended(); }));
    }
    RunBounded("destroying a running thread component", [&] { component.reset(); });
    EXPECT_EQ(log.Calls(), std::vector<std::string>{"AfterExecute"});
  }
}

TEST(ThreadComponent, ActiveSetWhileLoadingStartsOnceLoadingHasFinished) {
  TOvThreadComponent component;
  std::atomic<int> executions{0};
  component.OnBeforeExecute = [&](TOvThreadComponent*) { ++executions; };
  component.OnRun = [&](TOvThreadComponent* AComponent) { AComponent->Stop(); };
  component.BeginLoading();
  component.SetActive(true);
  EXPECT_TRUE(component.Terminated());  // no thread yet
  component.EndLoading();
  component.WaitFor();
  EXPECT_EQ(executions.load(), 1);
}

// Work the thread posts for the main thread, tagged with the component, must not run after the
// component is gone: its destructor drops it.
TEST(ThreadComponent, DestructionDropsNotificationsTaggedWithIt) {
  std::atomic<int> ran{0};
  std::atomic<int> freed{0};
  struct TCount : TOvNotify {
    TCount(std::atomic<int>& ARan, std::atomic<int>& AFreed, TOvThreadComponent* AComponent)
        : FRan(ARan), FFreed(AFreed), FComponent(AComponent) {}
    ~TCount() override { ++FFreed; }
    void DoNotify() override {
      FComponent->ThreadName();  // touches the component
      ++FRan;
    }
    std::atomic<int>& FRan;
    std::atomic<int>& FFreed;
    TOvThreadComponent* FComponent;
  };
  auto component = std::make_unique<TOvThreadComponent>();
  component->OnRun = [&](TOvThreadComponent* AComponent) {
    for (int i = 0; i < 3; ++i) {
      auto notification = std::make_unique<TCount>(ran, freed, AComponent);
      notification->SetOwner(AComponent);
      TOvNotify::Notify(std::move(notification));
    }
    TOvNotify::NotifyMethod(
        [AComponent, &ran] {
          AComponent->ThreadName();
          ++ran;
        },
        /*AForceQueue=*/false, AComponent);
    AComponent->Stop();
  };
  component->Start();
  ASSERT_TRUE(WaitUntil([&] { return component->Terminated(); }));  // all posted by now
  // Destroyed off the main thread, so that the join does not serve the queue meanwhile.
  RunBounded("destroying the component", [&] { component.reset(); });
  while (CheckSynchronize(0)) {
  }
  EXPECT_EQ(ran.load(), 0);
  EXPECT_EQ(freed.load(), 3);
}

// Properties read from other threads while the owner starts and stops: TSan checks the fields.
TEST(ThreadComponent, PropertiesMayBeReadFromAnyThreadWhileItStartsAndStops) {
  TOvThreadComponent component;
  component.OnRun = [](TOvThreadComponent* AComponent) { AComponent->Stop(); };
  std::atomic<bool> done{false};
  std::thread reader([&] {
    while (!done.load()) {
      (void)component.Active();
      (void)component.Stopped();
      (void)component.Priority();
      (void)component.StopMode();
      (void)component.ThreadName();
      (void)component.Loop();
      (void)component.ReturnValue();
    }
  });
  for (int round = 0; round < 20; ++round) {
    component.SetThreadName("round" + std::to_string(round));
    component.SetPriority(round % 2 == 0 ? TThreadPriority::tpNormal : TThreadPriority::tpLower);
    component.Start();
    component.WaitFor();
  }
  done.store(true);
  reader.join();
  EXPECT_FALSE(component.Active());
}

}  // namespace
}  // namespace ovry
