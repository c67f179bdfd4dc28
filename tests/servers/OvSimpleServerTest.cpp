// The single-connection server: listening, the wait in slices with abort and time-out, and
// listening through a SOCKS proxy that binds (dante).
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>
#include <time.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "ovry/core/OvExceptionCore.h"
#include "ovry/iohandlers/OvIOHandlerSocket.h"
#include "ovry/iohandlers/OvIOHandlerStack.h"
#include "ovry/platform/OvException.h"
#include "ovry/proxies/OvSocks.h"
#include "ovry/servers/OvServerErrors.h"
#include "ovry/servers/OvSimpleServer.h"
#include "ovry/sockets/OvSocketHandle.h"
#include "tests/support/LoopbackClient.h"
#include "tests/support/ScriptedIOHandler.h"
#include "tests/support/SocketFixtures.h"
#include "tests/support/SocksPeers.h"
#include "tests/support/ThreadsTestSupport.h"

namespace ovry {
namespace {

using test::LoopbackIP;
using test::TLoopbackClient;
using TClock = std::chrono::steady_clock;

int64_t ElapsedMS(TClock::time_point AStart) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(TClock::now() - AStart).count();
}

// CPU time this thread has used, in ms.
int64_t ThreadCPUMS() {
  timespec now{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return static_cast<int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

TEST(SimpleServer, AcceptsOnePeerAndNoSecond) {
  for (const TOvIPVersion version : {TOvIPVersion::verIPv4, TOvIPVersion::verIPv6}) {
    SCOPED_TRACE(static_cast<int>(version));
    const int32_t descriptors = test::OpenDescriptorCount();
    {
      TOvSimpleServer server;
      server.SetBoundIP(LoopbackIP(version));
      server.SetIPVersion(version);
      server.BeginListen();
      const uint16_t port = server.Binding()->Port();
      ASSERT_NE(port, 0);  // announced before the peer comes
      TLoopbackClient peer;
      ASSERT_TRUE(peer.Connect(LoopbackIP(version), port));
      server.Listen(5000);
      EXPECT_EQ(server.Binding()->PeerIP(), LoopbackIP(version));
      EXPECT_EQ(server.Binding()->PeerPort(), peer.LocalPort());
      server.IOHandler()->WriteLn("welcome");
      std::string line;
      ASSERT_TRUE(peer.ReadLine(line));
      EXPECT_EQ(line, "welcome");
      ASSERT_TRUE(peer.Send("thanks\r\n"));
      EXPECT_EQ(server.IOHandler()->ReadLn(), "thanks");

      TLoopbackClient second;
      EXPECT_FALSE(second.Connect(LoopbackIP(version), port));  // the listening socket is gone
      server.Disconnect();
    }
    EXPECT_EQ(test::OpenDescriptorCount(), descriptors);
  }
}

// Each row: a time-out and a slice; the wait ends with the accept time-out after the time-out
// (never before it), ends at all with a slice of 0 or below, and does not spin.
TEST(SimpleServer, ATimedWaitEndsAfterItsTimeOutWhateverTheSlice) {
  struct TCase {
    int32_t Timeout;
    int32_t AcceptWait;
  };
  for (const TCase c : {TCase{250, 100}, TCase{50, 100}, TCase{300, 0}, TCase{200, -5}, TCase{0, 1000}}) {
    SCOPED_TRACE(std::to_string(c.Timeout) + " ms in slices of " + std::to_string(c.AcceptWait));
    const int32_t descriptors = test::OpenDescriptorCount();
    TOvSimpleServer server;
    server.SetBoundIP("127.0.0.1");
    server.SetAcceptWait(c.AcceptWait);
    const auto started = TClock::now();
    const int64_t cpu = ThreadCPUMS();
    test::RunBounded("Listen", [&] { EXPECT_THROW(server.Listen(c.Timeout), EOvAcceptTimeout); }, 10000);
    EXPECT_GE(ElapsedMS(started), c.Timeout);
    EXPECT_LT(ThreadCPUMS() - cpu, 100 + c.Timeout / 2);  // the waits sleep, they do not spin
    EXPECT_EQ(server.Binding()->HandleAllocated(), false);
    EXPECT_EQ(test::OpenDescriptorCount(), descriptors + 0);
  }
}

TEST(SimpleServer, AbortEndsAnEndlessWaitAtOnceAndIsNotLostBeforeTheFirstListen) {
  TOvSimpleServer early;
  early.SetBoundIP("127.0.0.1");
  early.Abort();
  test::RunBounded("Listen after Abort", [&] { EXPECT_THROW(early.Listen(-1), EOvAcceptTimeout); });
  early.EndListen();  // an explicit end clears the abort: a peer is accepted again
  early.BeginListen();
  TLoopbackClient peer;
  ASSERT_TRUE(peer.Connect("127.0.0.1", early.Binding()->Port()));
  EXPECT_NO_THROW(early.Listen(5000));

  for (const int32_t endless : {-1, -2, -7}) {
    SCOPED_TRACE(endless);
    TOvSimpleServer server;
    server.SetBoundIP("127.0.0.1");
    server.SetAcceptWait(600000);  // only the shutdown can end the wait in time
    server.BeginListen();
    TEvent waiting(true, false);
    std::thread aborter([&] {
      ASSERT_TRUE(test::Signaled(waiting));
      // The wait has begun or is about to: an abort at either moment must end it.
      server.Abort();
    });
    test::RunBounded("Listen(-1) with Abort", [&] {
      waiting.SetEvent();
      EXPECT_THROW(server.Listen(endless), EOvAcceptTimeout);
    });
    aborter.join();
  }
}

// The listening socket reports ready (someone shut it down) but yields no connection: an error,
// not a return as if a peer had come.
TEST(SimpleServer, AReadinessWithoutAConnectionIsAnError) {
  TOvSimpleServer server;
  server.SetBoundIP("127.0.0.1");
  server.BeginListen();
  ASSERT_EQ(::shutdown(server.Binding()->Handle(), SHUT_RDWR), 0);
  test::RunBounded("Listen", [&] { EXPECT_THROW(server.Listen(5000), EOvSocketError); });
  EXPECT_FALSE(server.Binding()->HandleAllocated());
}

TEST(SimpleServer, RefusesANonSocketHandlerAndReportsABindFailure) {
  TOvSimpleServer server;
  server.CreateIOHandler();
  TOvIOHandler* socketHandler = server.IOHandler();
  test::TScriptedIOHandler scripted;
  EXPECT_THROW(server.SetIOHandler(&scripted), EOvCannotUseNonSocketIOHandler);
  EXPECT_EQ(server.IOHandler(), socketHandler);

  const test::TStackSocket taken = test::LoopbackListener(TOvIPVersion::verIPv4);
  const int32_t descriptors = test::OpenDescriptorCount();
  server.SetBoundIP("127.0.0.1");
  server.SetBoundPort(taken.Port());
  EXPECT_THROW(server.BeginListen(), EOvCouldNotBindSocket);
  EXPECT_FALSE(server.Binding()->HandleAllocated());
  EXPECT_EQ(test::OpenDescriptorCount(), descriptors);
}

// The listening socket closed with the connection (Disconnect before Listen): its descriptor
// number is free for anyone, and neither Abort nor the end of listening may touch what now holds it.
TEST(SimpleServer, ADisconnectBeforeListenLeavesTheListenersFormerNumberAlone) {
  int pair[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
  int reused = -1;
  {
    TOvSimpleServer server;
    server.SetBoundIP("127.0.0.1");
    server.BeginListen();
    reused = server.Binding()->Handle();
    server.Disconnect();
    ASSERT_FALSE(server.Binding()->HandleAllocated());
    ASSERT_EQ(::dup3(pair[0], reused, O_CLOEXEC), reused);  // someone else's socket, same number
    server.Abort();
    EXPECT_THROW(server.Listen(0), EOvAcceptTimeout);  // the abort stands
    server.EndListen();
  }
  EXPECT_NE(::fcntl(reused, F_GETFD), -1) << "the number was closed for its new owner";
  EXPECT_EQ(::send(reused, "x", 1, MSG_NOSIGNAL), 1) << "the number was shut down for its new owner";
  char byte = 0;
  EXPECT_EQ(::recv(pair[1], &byte, 1, MSG_DONTWAIT), 1);
  ::close(reused);
  ::close(pair[0]);
  ::close(pair[1]);
}

// Listening through dante's BIND: the server announces the address the proxy offers, a peer
// connects there, and the bytes flow both ways. The proxy is the handler's own (read from the
// property, so implicit): its BIND must not free it while it runs.
TEST(SimpleServer, ListensThroughASocksProxyThatBinds) {
  test::TDante dante;
  if (!dante.Start()) {
    GTEST_SKIP() << dante.Error();
  }
  struct TCase {
    const char* Name;
    TSocksVersion Version;
    bool Password;
  };
  for (const TCase c : {TCase{"socks4", TSocksVersion::svSocks4, false}, TCase{"socks5", TSocksVersion::svSocks5, false},
                        TCase{"socks5 password", TSocksVersion::svSocks5, true}}) {
    SCOPED_TRACE(c.Name);
    TOvSimpleServer server;
    server.CreateIOHandler();
    server.Socket()->SetReadTimeout(10000);
    auto* proxy = dynamic_cast<TOvSocksInfo*>(server.Socket()->TransparentProxy());
    ASSERT_NE(proxy, nullptr);
    proxy->SetHost("127.0.0.1");
    proxy->SetPort(dante.Port());
    proxy->SetVersion(c.Version);
    if (c.Password) {
      proxy->SetAuthentication(TSocksAuthentication::saUsernamePassword);
      proxy->SetUsername(dante.User());
      proxy->SetPassword(dante.Password());
    }
    server.SetBoundIP("127.0.0.1");  // the peer to come
    server.BeginListen();
    EXPECT_EQ(server.Socket()->TransparentProxy(), proxy);
    const bool socks4 = c.Version == TSocksVersion::svSocks4;
    const std::string offeredIP = socks4 ? server.Binding()->IP() : server.Binding()->PeerIP();
    const uint16_t offeredPort = socks4 ? server.Binding()->Port() : server.Binding()->PeerPort();
    ASSERT_NE(offeredPort, 0);

    EXPECT_THROW(server.Listen(100), EOvAcceptTimeout);  // nobody yet: the bind stays pending
    TLoopbackClient peer;
    ASSERT_TRUE(peer.Connect(offeredIP, offeredPort));
    ASSERT_NO_THROW(server.Listen(10000));
    EXPECT_EQ(server.Binding()->PeerIP(), "127.0.0.1");
    EXPECT_EQ(server.Binding()->PeerPort(), peer.LocalPort());
    ASSERT_TRUE(peer.Send("from the peer\r\n"));
    EXPECT_EQ(server.IOHandler()->ReadLn(), "from the peer");
    server.IOHandler()->WriteLn("from the server");
    std::string line;
    ASSERT_TRUE(peer.ReadLine(line));
    EXPECT_EQ(line, "from the server");
    server.Disconnect();
    EXPECT_TRUE(peer.WaitForClose());
  }
}

}  // namespace
}  // namespace ovry
