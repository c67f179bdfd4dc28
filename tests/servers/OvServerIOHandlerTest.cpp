// The server I/O handlers: accepting into a per-connection handler, and noticing a stopped
// listener, on real loopback sockets and real library threads.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <memory>

#include "ovry/iohandlers/OvIOHandlerStack.h"
#include "ovry/rtl/SyncObjs.h"
#include "ovry/servers/OvServerIOHandlerStack.h"
#include "ovry/sockets/OvSocketHandle.h"
#include "ovry/threads/OvSchedulerOfThreadDefault.h"
#include "ovry/threads/OvThread.h"
#include "tests/support/LoopbackClient.h"

namespace ovry {
namespace {

using namespace std::chrono_literals;

// An upper bound, not a delay: WaitFor returns as soon as the event is set, so only a failing test
// spends the full ten seconds.
constexpr uint32_t WaitMS = 10000;

// A listening binding on 127.0.0.1 with a port the system picks.
struct TListener {
  // Once Listen has returned, the kernel completes handshakes by itself and queues the
  // connections, so a client can connect before any thread calls Accept.
  TListener() {
    Binding.SetIP("127.0.0.1");
    Binding.AllocateSocket();
    Binding.Bind();
    Binding.Listen(5);
  }
  TOvSocketHandle Binding;
};

// A listener thread that makes one Accept call on its first run, keeps the result and stops.
// With AStopFirst it stops itself before the call, as if a stop had just been seen.
class TAcceptThread : public TOvThread {
public:
  // Handler and listener are kept as references, so both must outlive the thread; the tests
  // declare them first and so destroy them last.
  TAcceptThread(TOvServerIOHandler& AHandler, TOvSocketHandle& AListener, bool AStopFirst = false)
      : TOvThread(true, false, "accept test"), FHandler(AHandler), FListener(AListener), FStopFirst(AStopFirst) {}
  // Joins here because Run uses this class's members, which are gone by the time a base destructor
  // runs.
  ~TAcceptThread() override { TerminateAndJoin(); }

  // Written by the listener thread before it sets Done; read it only after Done has been
  // signalled.
  std::unique_ptr<TOvIOHandler> Result;
  TEvent Done{true, false};
  std::atomic<bool> Entered{false};

protected:
  void Run() override {
    if (FStopFirst) {
      Stop();
    }
    Entered = true;
    Result = FHandler.Accept(&FListener, this, nullptr);
    // Without this stop a further run would call Accept again and overwrite Result.
    Stop();
    Done.SetEvent();
  }

private:
  TOvServerIOHandler& FHandler;
  TOvSocketHandle& FListener;
  bool FStopFirst;
};

// Adds no behaviour, only a distinct type: the dynamic_cast in the test succeeds only if the
// handler was made from the configured class.
class TMarkedIOHandler : public TOvIOHandlerStack {
public:
  using TOvIOHandlerStack::TOvIOHandlerStack;
};

// A listening socket polls readable while a connection is queued, and polling does not take it off
// the queue. The zero time-out makes this a snapshot: 1 means ready, while 0 (nothing queued) and
// -1 (error) both give false.
bool Pending(const TOvSocketHandle& AListener) {
  pollfd fd{AListener.Handle(), POLLIN, 0};
  return ::poll(&fd, 1, 0) == 1;
}

TEST(ServerIOHandlerSocket, AcceptsIntoAHandlerOfTheChosenClass) {
  TListener listener;
  TOvServerIOHandlerStack server;
  server.SetIOHandlerSocketClass(TOvIOHandlerSocketClass::Of<TMarkedIOHandler>());
  TAcceptThread thread(server, listener.Binding);
  thread.Start();
  test::TLoopbackClient client;
  ASSERT_TRUE(client.Connect("127.0.0.1", listener.Binding.Port()));
  ASSERT_EQ(thread.Done.WaitFor(WaitMS), TWaitResult::wrSignaled);

  ASSERT_NE(thread.Result, nullptr);
  auto* handler = dynamic_cast<TMarkedIOHandler*>(thread.Result.get());
  ASSERT_NE(handler, nullptr);
  EXPECT_TRUE(handler->Opened());
  // The client's local port identifies this very connection, and an accepted socket shares the
  // listener's local port.
  EXPECT_EQ(handler->Binding()->PeerPort(), client.LocalPort());
  EXPECT_EQ(handler->Binding()->Port(), listener.Binding.Port());
  handler->WriteLn("hello");
  std::string line;
  ASSERT_TRUE(client.ReadLine(line));
  EXPECT_EQ(line, "hello");
}

TEST(ServerIOHandlerSocket, ReturnsNothingSoonAfterTheListenerStops) {
  TListener listener;
  TOvServerIOHandlerStack server;
  TAcceptThread thread(server, listener.Binding);
  thread.Start();
  ASSERT_TRUE(thread.Done.WaitFor(100) == TWaitResult::wrTimeout);  // waiting for a client
  thread.Stop();
  ASSERT_EQ(thread.Done.WaitFor(WaitMS), TWaitResult::wrSignaled);
  EXPECT_EQ(thread.Result, nullptr);
}

TEST(ServerIOHandlerSocket, LeavesAPendingConnectionAloneOnceTheStopIsSeen) {
  TListener listener;
  TOvServerIOHandlerStack server;
  test::TLoopbackClient client;
  // Connecting before the thread starts puts the connection in the queue first, so a null Result
  // cannot be explained by a missing client.
  ASSERT_TRUE(client.Connect("127.0.0.1", listener.Binding.Port()));
  TAcceptThread thread(server, listener.Binding, true);
  thread.Start();
  ASSERT_EQ(thread.Done.WaitFor(WaitMS), TWaitResult::wrSignaled);
  EXPECT_EQ(thread.Result, nullptr);
  EXPECT_TRUE(Pending(listener.Binding));  // still queued for the next listener
}

TEST(ServerIOHandlerSocket, RaisesForAClassThatCannotBeMade) {
  TListener listener;
  TOvServerIOHandlerSocket server;  // its class, TOvIOHandlerSocket, is abstract
  TAcceptThread thread(server, listener.Binding);
  // The thread is never started; Accept runs on the test's own thread and merely receives the
  // object as its listener thread.
  EXPECT_THROW(server.Accept(&listener.Binding, &thread, nullptr), EAssertionFailed);
  EXPECT_THROW(server.Accept(nullptr, &thread, nullptr), EAssertionFailed);
}

TEST(ServerIOHandler, BaseAcceptsNothingAndStackMakesUnopenedClientHandlers) {
  TListener listener;
  TOvServerIOHandler base;
  TAcceptThread thread(base, listener.Binding);
  // No client ever connects, so this call returns only because the base class does not wait for
  // one.
  EXPECT_EQ(base.Accept(&listener.Binding, &thread, nullptr), nullptr);
  EXPECT_EQ(base.MakeClientIOHandler(nullptr), nullptr);

  TOvServerIOHandlerStack stack;
  std::unique_ptr<TOvIOHandler> client = stack.MakeClientIOHandler(nullptr);
  ASSERT_NE(dynamic_cast<TOvIOHandlerStack*>(client.get()), nullptr);
  EXPECT_FALSE(client->Opened());
}

TEST(ServerIOHandler, ForgetsASchedulerThatIsDestroyed) {
  TOvServerIOHandlerStack handler;
  auto scheduler = std::make_unique<TOvSchedulerOfThreadDefault>();
  handler.SetScheduler(scheduler.get());
  EXPECT_EQ(handler.Scheduler(), scheduler.get());
  // The handler outlives the scheduler here, so it has to drop its pointer during the scheduler's
  // destruction, or Scheduler() would return a dangling one.
  scheduler.reset();
  EXPECT_EQ(handler.Scheduler(), nullptr);
}

}  // namespace
}  // namespace ovry
