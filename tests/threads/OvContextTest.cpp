// The context: its steps on a task thread, its place in the list of live contexts, and who frees
// its connection.
#include "ovry/threads/OvContext.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "ovry/tcp/OvTCPConnection.h"
#include "ovry/threads/OvThread.h"
#include "tests/support/ThreadsTestSupport.h"

namespace ovry {
namespace {

using test::TCallLog;

// Counts its destructions.
class TCountedConnection : public TOvTCPConnection {
public:
  // The counter is held by reference, so it must be declared before the connection and outlive it.
  explicit TCountedConnection(int& ADestroyed) : FDestroyed(ADestroyed) {}
  ~TCountedConnection() override { ++FDestroyed; }

private:
  int& FDestroyed;
};

bool Listed(TOvThreadSafeObjectList& AList, TOvContext* AContext) {
  // The lock is held for the search and released on return, so the answer describes the list at
  // that moment only. The list holds TObject pointers, hence the cast before comparing.
  TLockedList list(AList);
  return list->IndexOf(static_cast<TObject*>(AContext)) >= 0;
}

// Runs AContext's steps on a task thread until the context ends its run.
void RunOnTaskThread(TOvContext* AContext) {
  // The thread takes the context over and frees it, so AContext must come from new and must not be
  // used after this returns. Waiting for the end also makes it possible to read the log without a
  // race.
  TOvThreadWithTask thread(AContext, "context");
  thread.Start();
  thread.WaitFor();
}

TEST(OvContext, IsListedFromBeforeRunUntilAfterRunHasFired) {
  TOvThreadSafeObjectList contexts;
  TCallLog log;
  int destroyed = 0;
  auto* context = new TOvContext(new TCountedConnection(destroyed), nullptr, &contexts);
  EXPECT_FALSE(Listed(contexts, context));  // not on construction
  context->OnBeforeRun = [&](TOvContext* AContext) {
    log.Add(Listed(contexts, AContext) ? "BeforeRun listed" : "BeforeRun unlisted");
  };
  context->OnRun = [&](TOvContext*) {
    log.Add("Run");
    return false;  // ends the task at once
  };
  context->OnAfterRun = [&](TOvContext* AContext) {
    log.Add(Listed(contexts, AContext) ? "AfterRun listed" : "AfterRun unlisted");
  };
  RunOnTaskThread(context);  // the thread frees the context, and the context its connection
  // The context was in the list at both outer steps and is out of it once the run is over, so the
  // list covers the whole run.
  EXPECT_EQ(log.Calls(), (std::vector<std::string>{"BeforeRun listed", "Run", "AfterRun listed"}));
  EXPECT_TRUE(contexts.IsEmpty());
  EXPECT_EQ(destroyed, 1);
}

TEST(OvContext, WithoutOnRunEveryRunStepAnswersTrue) {
  // True means that the run goes on, so on a task thread this context would not stop by itself.
  // The step is therefore called directly, without a thread.
  TOvContext context(nullptr, nullptr);
  for (int i = 0; i < 3; ++i) {
    EXPECT_TRUE(context.DoRun());
  }
}

TEST(OvContext, AnExceptionInAStepStillUnlistsItAndReachesOnException) {
  struct Case {
    bool runRaises;  // else OnAfterRun raises
  };
  // Both cases must give the same sequence: OnAfterRun fires even when the run step raised, then
  // the context leaves the list, and OnException comes last.
  for (const Case c : {Case{true}, Case{false}}) {
    TOvThreadSafeObjectList contexts;
    TCallLog log;
    auto* context = new TOvContext(nullptr, nullptr, &contexts);
    context->OnRun = [&](TOvContext*) -> bool {
      if (c.runRaises) {
        throw std::runtime_error("run failed");
      }
      return false;
    };
    context->OnAfterRun = [&](TOvContext*) {
      // Logged before the throw, so the call shows in the log even in the case where this step is
      // the one that fails.
      log.Add("AfterRun");
      if (!c.runRaises) {
        throw std::runtime_error("after run failed");
      }
    };
    context->OnException = [&](TOvContext* AContext, const std::exception& AException) {
      log.Add(std::string(Listed(contexts, AContext) ? "listed " : "unlisted ") + AException.what());
    };
    RunOnTaskThread(context);
    const std::string failure = c.runRaises ? "run failed" : "after run failed";
    EXPECT_EQ(log.Calls(), (std::vector<std::string>{"AfterRun", "unlisted " + failure}));
  }
}

TEST(OvContext, FreesItsConnectionOnlyWhenItOwnsIt) {
  int destroyed = 0;
  TCountedConnection kept(destroyed);
  {
    TOvContext context(&kept, nullptr);
    EXPECT_TRUE(context.OwnsConnection());
    // The connection is a local object, so the context must give up ownership before its scope
    // ends, or it would delete something that did not come from new.
    context.SetOwnsConnection(false);
  }
  EXPECT_EQ(destroyed, 0);
  { TOvContext context(new TCountedConnection(destroyed), nullptr); }
  // One destruction comes from the owning context; the local connection is still alive here and
  // not yet counted.
  EXPECT_EQ(destroyed, 1);
}

TEST(OvContext, DestructionLeavesTheListUnlessTheListWasForgotten) {
  TOvThreadSafeObjectList contexts;
  {
    TOvContext context(nullptr, nullptr, &contexts);
    // The context is never run, so it is put in the list by hand; its destructor has to take it
    // out again.
    contexts.Add(&context);  // as its before-run step does
  }
  EXPECT_TRUE(contexts.IsEmpty());

  auto list = std::make_unique<TOvThreadSafeObjectList>();
  TOvContext context(nullptr, nullptr, list.get());
  // Besides leaving the list, this makes the context forget it. The context outlives the list
  // here, and its destructor would otherwise go to a freed object.
  context.RemoveFromList();
  list.reset();  // the context must not reach into it any more (ASan checks)
}

TEST(OvContext, HasNoBindingWithoutASocketHandler) {
  EXPECT_EQ(TOvContext(nullptr, nullptr).Binding(), nullptr);
  int destroyed = 0;
  // The first check had no connection at all; here there is one, but without a handler, and the
  // binding is null in both cases.
  TOvContext context(new TCountedConnection(destroyed), nullptr);
  EXPECT_EQ(context.Connection()->Socket(), nullptr);
  EXPECT_EQ(context.Binding(), nullptr);
}

TEST(OvContext, ContextClassCreatesTheChosenDescendant) {
  class TMyContext : public TOvContext {
  public:
    using TOvContext::TOvContext;
  };
  // The list and the yarn are declared before the context, which keeps pointers to them and is
  // destroyed first.
  TOvThreadSafeObjectList contexts;
  TOvYarn yarn;
  std::unique_ptr<TOvContext> context = TOvContextClass::Of<TMyContext>()->Create(nullptr, &yarn, &contexts);
  ASSERT_NE(dynamic_cast<TMyContext*>(context.get()), nullptr);
  EXPECT_EQ(context->Yarn(), &yarn);
  // Creating a context runs none of its steps, so the before-run step is still open.
  EXPECT_FALSE(context->BeforeRunDone());
}

}  // namespace
}  // namespace ovry
