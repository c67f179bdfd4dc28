// The multi-connection TCP server on real loopback sockets, real library threads and real
// schedulers: start-up, bindings, limits, stop, restart and failures while accepting.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <pthread.h>
#include <sys/socket.h>

#include <unistd.h>

#include <algorithm>
#include <ctime>
#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "ovry/core/OvExceptionCore.h"
#include "ovry/platform/OvStack.h"
#include "ovry/servers/OvServerErrors.h"
#include "ovry/servers/OvServerIOHandler.h"
#include "ovry/threads/OvSchedulerOfThreadDefault.h"
#include "ovry/threads/OvSchedulerOfThreadPool.h"
#include "tests/servers/ServerTestSupport.h"

namespace ovry::test {
namespace {

using test::TLoopbackClient;

// Connects AClient and makes one round trip, so that its context is known to run.
void ConnectServed(TLoopbackClient& AClient, uint16_t APort, const std::string& AAddress = "127.0.0.1") {
  ASSERT_TRUE(AClient.Connect(AAddress, APort));
  ASSERT_TRUE(RoundTrip(AClient, "hello"));
}

TEST(TCPServer, ListensOnEveryIPVersionWithNamedThreadsAndScheduler) {
  if (!GStack->SupportsIPv6() || !GStack->SupportsIPv4()) {
    GTEST_SKIP() << "the stack lacks an IP version";
  }
  TOvTCPServer server;
  server.OnExecute = EchoLine;
  std::mutex lock;
  std::set<std::string> names;
  server.OnBeforeListenerRun = [&](TOvThread* AThread) {
    std::lock_guard guard(lock);
    names.insert(AThread->Name());
  };
  server.SetActive(true);
  ASSERT_EQ(server.Bindings()->Count(), 2);
  EXPECT_EQ(server.Bindings()->Items(0)->IPVersion(), TOvIPVersion::verIPv4);
  EXPECT_EQ(server.Bindings()->Items(1)->IPVersion(), TOvIPVersion::verIPv6);
  ASSERT_TRUE(server.ImplicitScheduler());
  EXPECT_EQ(server.Scheduler()->Name(), "Scheduler");
  EXPECT_TRUE(server.ImplicitIOHandler());
  TLoopbackClient v4;
  TLoopbackClient v6;
  ConnectServed(v4, PortOf(server, 0), "127.0.0.1");
  ConnectServed(v6, PortOf(server, 1), "::1");
  ASSERT_TRUE(WaitUntil([&] {
    std::lock_guard guard(lock);
    return names.size() == 2;
  }));
  EXPECT_EQ(names, (std::set<std::string>{"OvCustomTCPServer Listener #1", "OvCustomTCPServer Listener #2"}));
  server.SetActive(false);
  EXPECT_EQ(server.Scheduler(), nullptr);  // the implicit scheduler goes with every stop
  EXPECT_NE(server.IOHandler(), nullptr);  // the implicit I/O handler stays

  server.OnBeforeListenerRun = nullptr;
  server.SetName("Srv");
  server.SetActive(true);
  EXPECT_EQ(server.Scheduler()->Name(), "SrvScheduler");
}

TEST(TCPServer, RefusesToStartWithoutOnExecuteAndKeepsItsSchedulerWhileActive) {
  TOvTCPServer server;
  server.Bindings()->Add()->SetIP("127.0.0.1");
  EXPECT_THROW(server.SetActive(true), EOvTCPNoOnExecute);
  EXPECT_FALSE(server.Active());

  server.OnExecute = EchoLine;
  server.SetActive(true);
  TOvScheduler* scheduler = server.Scheduler();
  TOvSchedulerOfThreadPool other;
  EXPECT_THROW(server.SetScheduler(&other), EOvException);
  EXPECT_EQ(server.Scheduler(), scheduler);
}

TEST(TCPServer, AnswersTwoHundredConcurrentClientsInOrder) {
  ASSERT_TRUE(EnsureDescriptors(1024));
  auto server = MakeEchoServer();
  server->SetActive(true);
  const uint16_t port = PortOf(*server);
  constexpr int Clients = 200;
  constexpr int Rounds = 100;
  std::atomic<int> good{0};
  RunBounded("200 clients", [&] {
    std::vector<std::thread> clients;
    for (int c = 0; c < Clients; ++c) {
      clients.emplace_back([&, c] {
        TLoopbackClient client;
        if (!client.Connect("127.0.0.1", port)) {
          return;
        }
        for (int r = 0; r < Rounds; ++r) {
          if (!RoundTrip(client, "client " + std::to_string(c) + " round " + std::to_string(r))) {
            return;
          }
          ++good;
        }
      });
    }
    for (auto& client : clients) {
      client.join();
    }
  }, 120000);
  EXPECT_EQ(good.load(), Clients * Rounds);
}

// With the listener reserving a place before the context's thread runs, a second client is
// refused even while the first context has not started yet (its thread is held at the gate).
TEST(TCPServer, MaxConnectionsOneRefusesASecondClientWithoutListenException) {
  auto server = MakeEchoServer();
  auto* scheduler = new TOvSchedulerOfThreadDefault(server.get());
  scheduler->SetThreadClass(TOvThreadWithTaskClass::Of<TGatedThread>());
  server->SetScheduler(scheduler);
  server->SetMaxConnections(1);
  std::atomic<int> connects{0};
  std::atomic<int> listenExceptions{0};
  server->OnConnect = [&](TOvContext*) { ++connects; };
  server->OnListenException = [&](TOvListenerThread*, const std::exception&) { ++listenExceptions; };
  Gate().ResetEvent();
  server->SetActive(true);

  TLoopbackClient first;
  ASSERT_TRUE(first.Connect("127.0.0.1", PortOf(*server)));
  ASSERT_TRUE(WaitUntil([&] { return server->Contexts()->Count() == 1; }));
  TLoopbackClient second;
  ASSERT_TRUE(second.Connect("127.0.0.1", PortOf(*server)));
  EXPECT_TRUE(second.WaitForClose());
  Gate().SetEvent();

  EXPECT_TRUE(RoundTrip(first, "still served"));
  EXPECT_EQ(connects.load(), 1);
  EXPECT_EQ(listenExceptions.load(), 0);
  first.Close();
  ASSERT_TRUE(WaitUntil([&] { return server->Contexts()->Count() == 0; }));
  TLoopbackClient third;  // a place is free again
  ConnectServed(third, PortOf(*server));
}

TEST(TCPServer, BindFailureOnTheSecondOfThreeBindingsLeavesNoSocketOpen) {
  TOvSocketHandle taken;
  taken.SetIP("127.0.0.1");
  taken.AllocateSocket();
  taken.Bind();
  taken.Listen();
  const int descriptors = OpenDescriptors();

  auto server = MakeEchoServer();
  server->Bindings()->Add()->SetIP("127.0.0.1");
  server->Bindings()->Items(1)->SetPort(taken.Port());
  server->Bindings()->Add()->SetIP("127.0.0.1");
  EXPECT_THROW(server->SetActive(true), EOvCouldNotBindSocket);
  EXPECT_FALSE(server->Active());
  for (int32_t i = 0; i < server->Bindings()->Count(); ++i) {
    EXPECT_FALSE(server->Bindings()->Items(i)->HandleAllocated()) << i;
  }
  EXPECT_EQ(OpenDescriptors(), descriptors);
}

TEST(TCPServer, StopWithFiveHundredIdleConnectionsLeavesNoThreadOrDescriptor) {
  if (!EnsureDescriptors(1200)) {
    GTEST_SKIP() << "the descriptor limit is below 1200";
  }
  const int threads = GThreadCount().Value();
  const int descriptors = OpenDescriptors();
  auto server = MakeEchoServer();
  server->SetActive(true);
  std::vector<TLoopbackClient> clients(500);
  for (auto& client : clients) {
    ConnectServed(client, PortOf(*server));
  }
  RunBounded("stop with 500 idle connections", [&] { server->SetActive(false); });
  EXPECT_EQ(server->Contexts()->Count(), 0);
  EXPECT_EQ(GThreadCount().Value(), threads);
  for (auto& client : clients) {
    EXPECT_TRUE(client.WaitForClose());
    client.Close();
  }
  server.reset();
  EXPECT_EQ(OpenDescriptors(), descriptors);
}

TEST(TCPServer, StopWithFiftyBusyConnectionsReturns) {
  const int threads = GThreadCount().Value();
  auto server = MakeEchoServer();
  auto* pool = new TOvSchedulerOfThreadPool(server.get());
  pool->SetPoolSize(8);
  server->SetScheduler(pool);
  server->SetActive(true);
  const uint16_t port = PortOf(*server);
  std::atomic<int> rounds{0};
  std::vector<std::thread> clients;
  for (int c = 0; c < 50; ++c) {
    clients.emplace_back([&] {
      TLoopbackClient client;
      if (!client.Connect("127.0.0.1", port, 5000)) {
        return;
      }
      for (int r = 0; r < 100000 && RoundTrip(client, "busy"); ++r) {
        ++rounds;
      }
    });
  }
  ASSERT_TRUE(WaitUntil([&] { return rounds.load() > 1000; }));
  RunBounded("stop with 50 busy connections", [&] { server->SetActive(false); });
  for (auto& client : clients) {
    client.join();  // each ends once its connection is closed
  }
  EXPECT_EQ(GThreadCount().Value(), threads);
}

// A context whose thread only begins its cycle after the stop has started still has its socket
// closed, so the stop cannot wait for its read forever.
TEST(TCPServer, StopEndsAContextThatBeginsDuringTheStop) {
  auto server = MakeEchoServer();
  auto* scheduler = new TOvSchedulerOfThreadDefault(server.get());
  scheduler->SetThreadClass(TOvThreadWithTaskClass::Of<TGatedThread>());
  server->SetScheduler(scheduler);
  std::atomic<int> created{0};
  server->OnContextCreated = [&](TOvContext*) { ++created; };
  Gate().ResetEvent();
  server->SetActive(true);
  TLoopbackClient client;
  ASSERT_TRUE(client.Connect("127.0.0.1", PortOf(*server)));
  ASSERT_TRUE(WaitUntil([&] { return created.load() == 1; }));
  RunBounded("stop while a context begins", [&] {
    std::thread stopper([&] { server->SetActive(false); });
    WaitUntil([&] { return !server->Active(); });
    Gate().SetEvent();
    stopper.join();
  });
  EXPECT_TRUE(client.WaitForClose());
}

TEST(TCPServer, ResetOrOverlongLineEndsOnlyThatContext) {
  auto server = MakeEchoServer();
  std::atomic<int> exceptions{0};
  server->OnException = [&](TOvContext*, const std::exception&) { ++exceptions; };
  server->SetActive(true);
  TLoopbackClient steady;
  ConnectServed(steady, PortOf(*server));

  TLoopbackClient resetting;
  ConnectServed(resetting, PortOf(*server));
  ASSERT_TRUE(resetting.Send("half a li"));
  resetting.Reset();

  TLoopbackClient overlong;
  ConnectServed(overlong, PortOf(*server));
  ASSERT_TRUE(overlong.Send(std::string(20000, 'x')));  // beyond MaxLineLength (16384)
  EXPECT_TRUE(overlong.WaitForClose());

  ASSERT_TRUE(WaitUntil([&] { return server->Contexts()->Count() == 1; }));
  EXPECT_GE(exceptions.load(), 1);
  EXPECT_TRUE(RoundTrip(steady, "unaffected"));
}

// The stop closes the server's side first, which leaves TIME_WAIT entries on the port; listening
// bindings bind with address reuse, so the port can be taken again at once.
TEST(TCPServer, StartsAgainOnTheSamePortAfterAStop) {
  auto server = MakeEchoServer();
  server->SetActive(true);
  const uint16_t port = PortOf(*server);
  {
    TLoopbackClient client;
    ConnectServed(client, port);
    server->SetActive(false);
    EXPECT_TRUE(client.WaitForClose());
  }
  EXPECT_EQ(PortOf(*server), port);
  server->SetActive(true);
  TLoopbackClient again;
  ConnectServed(again, port);
  EXPECT_EQ(server->Bindings()->Items(0)->ReuseSocket(), TOvReuseSocket::rusOSDefault);
}

TEST(TCPServer, StartListeningAddsOnlyNewBindingsAndAFailureKeepsTheRunningOnes) {
  auto server = MakeEchoServer();
  server->SetActive(true);
  TLoopbackClient first;
  ConnectServed(first, PortOf(*server, 0));

  TOvSocketHandle* added = server->Bindings()->Add();
  added->SetIP("127.0.0.1");
  server->StartListening();
  TLoopbackClient second;
  ConnectServed(second, PortOf(*server, 1));

  TOvSocketHandle taken;
  taken.SetIP("127.0.0.1");
  taken.AllocateSocket();
  taken.Bind();
  taken.Listen();
  TOvSocketHandle* failing = server->Bindings()->Add();
  failing->SetIP("127.0.0.1");
  failing->SetPort(taken.Port());
  EXPECT_THROW(server->StartListening(), EOvCouldNotBindSocket);
  EXPECT_FALSE(failing->HandleAllocated());
  TLoopbackClient third;
  ConnectServed(third, PortOf(*server, 0));  // the running listeners still accept
  TLoopbackClient fourth;
  ConnectServed(fourth, PortOf(*server, 1));
}

TEST(TCPServer, StopListeningRefusesNewClientsAndKeepsServingTheOthers) {
  auto server = MakeEchoServer();
  server->SetActive(true);
  const uint16_t port = PortOf(*server);
  TLoopbackClient served;
  ConnectServed(served, port);
  server->StopListening();
  TLoopbackClient refused;
  EXPECT_FALSE(refused.Connect("127.0.0.1", port));
  EXPECT_TRUE(RoundTrip(served, "still here"));
}

// A listener waits in the accept itself: stopping or terminating its thread directly, not through
// the server, must still end that wait, close the port and leave the connections served.
TEST(TCPServer, AListenerThreadStoppedDirectlyLeavesItsWaitForAClient) {
  struct TCase {
    const char* Name;
    TOvThreadStopMode Mode;
    void (*End)(TOvThread& AListener);
    bool (*Left)(const TOvThread& AListener);
  };
  const auto finished = [](const TOvThread& AListener) { return AListener.Finished(); };
  const TCase cases[] = {
      {"Stop", TOvThreadStopMode::smTerminate, [](TOvThread& A) { A.Stop(); }, finished},
      {"Terminate", TOvThreadStopMode::smTerminate, [](TOvThread& A) { A.Terminate(); }, finished},
      {"Stop to suspend", TOvThreadStopMode::smSuspend, [](TOvThread& A) { A.Stop(); },
       [](const TOvThread& A) { return A.Suspended(); }},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    auto server = MakeEchoServer();
    std::atomic<TOvThread*> listener{nullptr};
    server->OnBeforeListenerRun = [&](TOvThread* AThread) {
      AThread->SetStopMode(c.Mode);
      listener = AThread;
    };
    server->SetActive(true);
    const uint16_t port = PortOf(*server);
    TLoopbackClient served;
    ConnectServed(served, port);
    ASSERT_TRUE(WaitUntil([&] { return listener.load() != nullptr; }));

    c.End(*listener.load());
    EXPECT_TRUE(WaitUntil([&] { return c.Left(*listener.load()); }));
    TLoopbackClient refused;
    EXPECT_FALSE(refused.Connect("127.0.0.1", port));
    EXPECT_TRUE(RoundTrip(served, "still here"));
    server->SetActive(false);
  }
}

// Accepts fail while the process has no descriptor left: the listener reports each failure and
// pauses before the next attempt, and accepts again once descriptors are free.
TEST(TCPServer, KeepsRunningWithoutBusyLoopWhileDescriptorsRunOut) {
#ifdef OVRY_TESTS_SANITIZED
  // With every descriptor taken, the sanitizers cannot open the pipe they probe memory with and
  // report sound objects as corrupt; the optimised build runs this test.
  GTEST_SKIP() << "needs free descriptors that the sanitizers' memory checks use";
#endif
  auto server = MakeEchoServer();
  std::atomic<int> failures{0};
  server->OnListenException = [&](TOvListenerThread*, const std::exception&) { ++failures; };
  server->SetActive(true);
  TLoopbackClient waiting;
  ASSERT_TRUE(waiting.Open("127.0.0.1"));  // its socket exists before the descriptors run out

  // Every descriptor number below a lowered limit is taken.
  rlimit saved{};
  ::getrlimit(RLIMIT_NOFILE, &saved);
  rlimit lowered = saved;
  lowered.rlim_cur = static_cast<rlim_t>(std::max(waiting.Handle(), OpenDescriptors()) + 8);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lowered), 0);
  std::vector<int> fillers;
  for (int handle = ::dup(0); handle >= 0; handle = ::dup(0)) {
    fillers.push_back(handle);
  }
  const bool connected = waiting.Connect("127.0.0.1", PortOf(*server));
  const bool failed = WaitUntil([&] { return failures.load() >= 2; });
  const int before = failures.load();
  std::this_thread::sleep_for(std::chrono::milliseconds(500));  // a window to count retries in
  const int during = failures.load() - before;
  for (const int handle : fillers) {
    ::close(handle);
  }
  ::setrlimit(RLIMIT_NOFILE, &saved);

  ASSERT_TRUE(connected);
  ASSERT_TRUE(failed);
  EXPECT_LE(during, 20);  // paused retries, not thousands a second
  EXPECT_TRUE(RoundTrip(waiting, "served at last"));
  EXPECT_TRUE(server->Active());
}

// The scheduler refuses a yarn before any accept once MaxThreads is reached: the same pause
// keeps that failure from spinning.
TEST(TCPServer, PausesWhileTheSchedulerHasNoThreadLeft) {
  auto server = MakeEchoServer();
  auto* scheduler = new TOvSchedulerOfThreadDefault(server.get());
  scheduler->SetMaxThreads(1);  // two yarns at most: two served clients take both
  server->SetScheduler(scheduler);
  std::atomic<int> failures{0};
  server->OnListenException = [&](TOvListenerThread*, const std::exception&) { ++failures; };
  server->SetActive(true);
  TLoopbackClient first;
  TLoopbackClient second;
  ConnectServed(first, PortOf(*server));
  ConnectServed(second, PortOf(*server));
  ASSERT_TRUE(WaitUntil([&] { return failures.load() >= 2; }));
  const int before = failures.load();
  std::this_thread::sleep_for(std::chrono::milliseconds(500));  // a window to count retries in
  EXPECT_LE(failures.load() - before, 20);

  first.Close();
  TLoopbackClient third;
  ConnectServed(third, PortOf(*server));
}

// The CPU time thread AThread has used so far.
std::chrono::nanoseconds ThreadCPUTime(TThread& AThread) {
  clockid_t clock{};
  timespec used{};
  if (::pthread_getcpuclockid(AThread.Handle(), &clock) != 0 || ::clock_gettime(clock, &used) != 0) {
    return std::chrono::nanoseconds::max();
  }
  return std::chrono::seconds(used.tv_sec) + std::chrono::nanoseconds(used.tv_nsec);
}

// A listening binding closed from outside, with its listener left running: every wait on it would
// return at once. The listener reports the lost socket and pauses instead of spinning.
TEST(TCPServer, AListenerWhoseBindingWasClosedFromOutsidePausesInsteadOfSpinning) {
  auto server = MakeEchoServer();
  std::atomic<int> failures{0};
  std::atomic<int> lastCode{0};
  std::atomic<TOvListenerThread*> listener{nullptr};
  server->OnListenException = [&](TOvListenerThread* AThread, const std::exception& AException) {
    const auto* socketError = dynamic_cast<const EOvSocketError*>(&AException);
    lastCode = socketError != nullptr ? socketError->LastError() : -1;
    listener = AThread;
    ++failures;
  };
  server->SetActive(true);
  server->Bindings()->Items(0)->CloseSocket();
  ASSERT_TRUE(WaitUntil([&] { return failures.load() >= 2; }));
  EXPECT_EQ(lastCode.load(), Ov_WSAENOTSOCK);
  const auto before = ThreadCPUTime(*listener.load());
  std::this_thread::sleep_for(std::chrono::milliseconds(500));  // a window to measure the listener in
  EXPECT_LT(ThreadCPUTime(*listener.load()) - before, std::chrono::milliseconds(100));
  server->SetActive(false);
  EXPECT_FALSE(server->Active());
}

TEST(TCPServer, APlainServerIOHandlerAcceptsNothingAndItsListenersStop) {
  auto server = MakeEchoServer();
  TOvServerIOHandler nothing;
  server->SetIOHandler(&nothing);
  server->SetActive(true);
  ASSERT_TRUE(WaitUntil([&] { return !server->Bindings()->Items(0)->HandleAllocated(); }));
  server->SetActive(false);
  server->SetIOHandler(nullptr);
}

TEST(TCPServer, AnOnExecuteThatReturnsAtOnceRepeatsUntilTheConnectionEnds) {
  auto server = MakeEchoServer();
  std::atomic<int> executes{0};
  std::atomic<int> disconnects{0};
  server->OnExecute = [&](TOvContext*) { ++executes; };
  server->OnDisconnect = [&](TOvContext*) { ++disconnects; };
  server->SetActive(true);
  TLoopbackClient client;
  ASSERT_TRUE(client.Connect("127.0.0.1", PortOf(*server)));
  ASSERT_TRUE(WaitUntil([&] { return executes.load() > 100; }));
  EXPECT_EQ(disconnects.load(), 0);
  client.Close();
  ASSERT_TRUE(WaitUntil([&] { return disconnects.load() == 1; }));
}

// A connection intercept per connection: connected with its connection, it sees the bytes both
// ways, and is disconnected and freed when the context ends.
class TCountingIntercept : public TOvConnectionIntercept {
public:
  explicit TCountingIntercept(std::atomic<int>& ALive) : FLive(ALive) { ++FLive; }
  ~TCountingIntercept() override { --FLive; }
  void Receive(TOvBytes& VBuffer) override {
    TOvConnectionIntercept::Receive(VBuffer);
    Received += VBuffer.size();
  }
  size_t Received = 0;

private:
  std::atomic<int>& FLive;
};

class TCountingServerIntercept : public TOvServerIntercept {
public:
  void Init() override {}
  std::unique_ptr<TOvConnectionIntercept> Accept(TComponent* AConnection) override {
    ++Accepted;
    auto intercept = std::make_unique<TCountingIntercept>(Live);
    intercept->OnConnect = [this, AConnection](TOvConnectionIntercept* ASender) {
      ConnectedRight = ConnectedRight && ASender->Connection() == AConnection;
    };
    return intercept;
  }
  std::atomic<int> Accepted{0};
  std::atomic<int> Live{0};
  std::atomic<bool> ConnectedRight{true};
};

TEST(TCPServer, GivesEveryConnectionItsOwnIntercept) {
  TCountingServerIntercept intercepts;
  auto server = MakeEchoServer();
  server->SetIntercept(&intercepts);
  server->SetActive(true);
  {
    TLoopbackClient a;
    TLoopbackClient b;
    ConnectServed(a, PortOf(*server));
    ConnectServed(b, PortOf(*server));
    EXPECT_EQ(intercepts.Accepted.load(), 2);
    EXPECT_EQ(intercepts.Live.load(), 2);
  }
  ASSERT_TRUE(WaitUntil([&] { return intercepts.Live.load() == 0; }));
  EXPECT_TRUE(intercepts.ConnectedRight.load());
  server->SetActive(false);
}

// A pool that keeps its idle threads across a stop (one shared by several servers, say): each
// idle thread still holds the context it ran last, which it frees when the pool ends them.
class TKeepingPool : public TOvSchedulerOfThreadPool {
public:
  void TerminateAllYarns() override { TOvScheduler::TerminateAllYarns(); }
};

// The finished contexts are freed after the server is gone: they must not reach into it
// (AddressSanitizer watches this).
TEST(TCPServer, ContextsFreedAfterTheServerDoNotReachIntoIt) {
  TKeepingPool pool;
  pool.SetPoolSize(4);
  {
    auto server = MakeEchoServer();
    server->SetScheduler(&pool);
    server->SetActive(true);
    std::vector<TLoopbackClient> clients(4);
    for (auto& client : clients) {
      ConnectServed(client, PortOf(*server));
    }
    for (auto& client : clients) {
      client.Close();
    }
    ASSERT_TRUE(WaitUntil([&] { return server->Contexts()->Count() == 0; }));
    server->SetActive(false);
    TLockedList idle(*pool.ThreadPool());
    ASSERT_GT(idle->Count(), 0);  // finished contexts stay with their idle threads
  }
  // ~TOvSchedulerOfThreadPool ends the idle threads, which free their contexts now
}

}  // namespace
}  // namespace ovry::test
