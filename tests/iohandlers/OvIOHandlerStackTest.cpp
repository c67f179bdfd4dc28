// Socket I/O handlers over real loopback sockets: opening, connecting with and without a
// time-out, the proxy hand-off, Destination, Connected, CheckForDisconnect and WriteFile.
#include <gtest/gtest.h>

#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "ovry/core/OvBuffer.h"
#include "ovry/core/OvExceptionCore.h"
#include "ovry/iohandlers/OvIOHandlerStack.h"
#include "ovry/platform/OvAntiFreeze.h"
#include "ovry/platform/OvException.h"
#include "ovry/platform/OvStack.h"
#include "ovry/platform/OvStreamHelpers.h"
#include "ovry/proxies/OvCustomTransparentProxy.h"
#include "ovry/rtl/Exception.h"
#include "ovry/rtl/SyncObjs.h"
#include "ovry/sockets/OvSocketHandle.h"
#include "tests/support/NetNamespace.h"
#include "tests/support/SocketFixtures.h"
#include "tests/support/TempDir.h"
#include "tests/support/ThreadsTestSupport.h"

namespace ovry {
namespace {

using test::LoopbackIP;
using test::LoopbackListener;
using test::TStackSocket;

// The number of threads of this process.
int ThreadCount() {
  int count = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) {
    ++count;
  }
  return count;
}

TStackSocket AcceptFrom(const TStackSocket& AListener) {
  std::string ip;
  uint16_t port = 0;
  return TStackSocket(GStack->Accept(AListener.Handle(), ip, port));
}

void SendText(const TStackSocket& ASocket, const std::string& AText) {
  const TOvBytes bytes(AText.begin(), AText.end());
  ASSERT_EQ(GStack->Send(ASocket.Handle(), bytes), static_cast<int32_t>(bytes.size()));
}

std::string ReceiveText(const TStackSocket& ASocket, size_t ACount) {
  std::string text;
  while (text.size() < ACount) {
    TOvBytes buffer(ACount - text.size());
    const int32_t count = GStack->Receive(ASocket.Handle(), buffer);
    if (count <= 0) {
      break;
    }
    text.append(buffer.begin(), buffer.begin() + count);
  }
  return text;
}

// A connected pair: the handler on one side, a raw accepted socket on the other.
struct TConnectedPair {
  explicit TConnectedPair(TOvIPVersion AIPVersion = TOvIPVersion::verIPv4)
      : Listener(LoopbackListener(AIPVersion)) {
    Handler.SetIPVersion(AIPVersion);
    Handler.SetHost(LoopbackIP(AIPVersion));
    Handler.SetPort(Listener.Port());
    Handler.Open();
    Peer = AcceptFrom(Listener);
  }
  TStackSocket Listener;
  TOvIOHandlerStack Handler;
  TStackSocket Peer;
};

class TRecordingProxy : public TOvCustomTransparentProxy {
public:
  using TOvCustomTransparentProxy::TOvCustomTransparentProxy;
  const TOvCustomTransparentProxyClass* ProxyClass() const override {
    return TOvCustomTransparentProxyClass::Of<TRecordingProxy>();
  }
  void SetEnabled(bool AValue) override { FEnabled = AValue; }

  TOvIOHandler* NegotiatedOver = nullptr;
  std::string NegotiatedHost;
  uint16_t NegotiatedPort = 0;

protected:
  bool GetEnabled() const override { return FEnabled; }
  void MakeConnection(TOvIOHandler* AIOHandler, const std::string& AHost, uint16_t APort,
                      TOvIPVersion /*AIPVersion*/) override {
    NegotiatedOver = AIOHandler;
    NegotiatedHost = AHost;
    NegotiatedPort = APort;
  }

private:
  bool FEnabled = false;
};

TEST(IOHandlerStack, IsTheDefaultIOHandlerClass) {
  std::unique_ptr<TOvIOHandler> handler(TOvIOHandler::MakeDefaultIOHandler());
  EXPECT_NE(dynamic_cast<TOvIOHandlerStack*>(handler.get()), nullptr);
  EXPECT_NE(GServeFileProc.load(), nullptr);  // the operating-system file sender is installed too
}

TEST(IOHandlerStack, OpenWithoutHostOrPortPreparesABindingWithoutSocket) {
  struct Case { const char* host; int32_t port; };
  for (const Case& c : {Case{"", 80}, Case{"127.0.0.1", 0}}) {
    TOvIOHandlerStack handler;
    EXPECT_EQ(handler.Binding(), nullptr);
    handler.SetHost(c.host);
    handler.SetPort(c.port);
    handler.Open();
    ASSERT_NE(handler.Binding(), nullptr) << c.host;
    EXPECT_FALSE(handler.Binding()->HandleAllocated()) << c.host;
    EXPECT_TRUE(handler.Opened());
    EXPECT_FALSE(handler.Connected());
  }
}

TEST(IOHandlerStack, ConnectsOverIPv4AndIPv6AndCarriesLines) {
  for (const TOvIPVersion version : {TOvIPVersion::verIPv4, TOvIPVersion::verIPv6}) {
    for (const int32_t timeout : {0, 5000}) {
      TConnectedPair pair(version);
      EXPECT_TRUE(pair.Handler.Connected());
      EXPECT_EQ(pair.Handler.Binding()->PeerIP(), LoopbackIP(version));
      pair.Handler.SetConnectTimeout(timeout);
      pair.Handler.WriteLn("hello");
      EXPECT_EQ(ReceiveText(pair.Peer, 7), "hello\r\n");
      SendText(pair.Peer, "world\r\n");
      EXPECT_EQ(pair.Handler.ReadLn(), "world");
    }
  }
}

TEST(IOHandlerStack, ReopeningWithoutCloseReleasesTheOldSocket) {
  const TStackSocket listener = LoopbackListener(TOvIPVersion::verIPv4);
  TOvIOHandlerStack handler;
  handler.SetHost("127.0.0.1");
  handler.SetPort(listener.Port());
  handler.Open();
  TStackSocket peer = AcceptFrom(listener);
  const int descriptors = test::OpenDescriptorCount();
  for (int i = 0; i < 3; ++i) {
    handler.Open();  // no Close in between
    peer = AcceptFrom(listener);
    EXPECT_EQ(test::OpenDescriptorCount(), descriptors);
  }
}

TEST(IOHandlerStack, ReportsResolvingOnlyForNamesAndThenConnecting) {
  const TStackSocket listener = LoopbackListener(TOvIPVersion::verIPv4);
  for (const char* host : {"127.0.0.1", "localhost"}) {
    TOvIOHandlerStack handler;
    std::vector<std::string> statuses;
    handler.OnStatus = [&](TObject*, TOvStatus, const std::string& AText) { statuses.push_back(AText); };
    handler.SetHost(host);
    handler.SetPort(listener.Port());
    handler.Open();
    const TStackSocket peer = AcceptFrom(listener);
    std::vector<std::string> expected;
    if (std::string(host) == "localhost") {
      expected.push_back("Resolving hostname localhost.");
    }
    expected.push_back("Connecting to 127.0.0.1.");
    EXPECT_EQ(statuses, expected) << host;
  }
}

TEST(IOHandlerStack, RefusedConnectRaisesTheSocketErrorWithAndWithoutTimeout) {
  const uint16_t port = [] {
    const TStackSocket unused = LoopbackListener(TOvIPVersion::verIPv4);
    return unused.Port();  // closed again at once: nobody listens there now
  }();
  for (const int32_t timeout : {0, 2000}) {
    TOvIOHandlerStack handler;
    handler.SetHost("127.0.0.1");
    handler.SetPort(port);
    handler.SetConnectTimeout(timeout);
    try {
      handler.Open();
      FAIL() << "a connect to a closed port succeeded";
    } catch (const EOvSocketError& E) {
      EXPECT_EQ(E.LastError(), 10061) << timeout;
    }
  }
}

TEST(IOHandlerStack, HostThatDoesNotResolveRaisesTheStacksError) {
  TOvIOHandlerStack handler;
  handler.SetHost("300.1.2.3");  // a malformed literal: refused without a lookup
  handler.SetPort(80);
  try {
    handler.Open();
    FAIL() << "a malformed address resolved";
  } catch (const EOvSocketError& E) {
    EXPECT_EQ(E.LastError(), 11001);
  }
}

TEST(IOHandlerStack, ConnectTimeoutClosesTheSocketAndLeavesNoThreadBehind) {
  if (!test::TNetNamespace::Available()) {
    GTEST_SKIP() << "making a network namespace needs root";
  }
  std::string error;
  // Inside the namespace, 198.51.100.0/24 is routed into the loopback device, where the packets
  // are dropped because no such address is local: a connect there is never answered.
  const bool ran = test::TNetNamespace::Run({"ip route add 198.51.100.0/24 dev lo"}, [] {
    const int threadsBefore = ThreadCount();
    const int descriptorsBefore = test::OpenDescriptorCount();
    TOvIOHandlerStack handler;
    handler.SetHost("198.51.100.7");
    handler.SetPort(80);
    handler.SetConnectTimeout(1000);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_THROW(handler.Open(), EOvConnectTimeout);
    const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
    std::printf("connect time-out of 1000 ms raised after %lld ms\n", static_cast<long long>(elapsed.count()));
    EXPECT_GE(elapsed.count(), 1000);
    EXPECT_LT(elapsed.count(), 10000);
    EXPECT_FALSE(handler.Binding()->HandleAllocated());
    EXPECT_EQ(ThreadCount(), threadsBefore);
    EXPECT_EQ(test::OpenDescriptorCount(), descriptorsBefore);
  }, error);
  ASSERT_TRUE(ran) << error;
}

TEST(IOHandlerStack, ConnectTimeoutKeepsAWaitingUserInterfaceAlive) {
  class TCountingKeepAlive : public TOvAntiFreezeBase {
  public:
    int Runs = 0;

  protected:
    void Process() override { ++Runs; }
  };
  test::TFullListener pending;
  std::string error;
  if (!test::MakeFullListener(TOvIPVersion::verIPv4, pending, error)) {
    GTEST_SKIP() << error;
  }
  TCountingKeepAlive keepAlive;
  keepAlive.SetIdleTimeOut(50);
  TOvIOHandlerStack handler;
  handler.SetHost("127.0.0.1");
  handler.SetPort(pending.Port);
  handler.SetConnectTimeout(600);
  EXPECT_THROW(handler.Open(), EOvConnectTimeout);
  EXPECT_GE(keepAlive.Runs, 5);  // one run per 50 ms slice of the wait
  EXPECT_FALSE(handler.Binding()->HandleAllocated());
}

TEST(IOHandlerStack, DestinationNamesHostAndPort) {
  struct GetCase { const char* host; int32_t port; uint16_t defaultPort; const char* destination; };
  const GetCase gets[] = {
      {"example.org", 21, 21, "example.org"},     {"example.org", 2121, 21, "example.org:2121"},
      {"example.org", 0, 21, "example.org"},      {"::1", 8080, 0, "[::1]:8080"},
      {"::1", 80, 80, "::1"},
  };
  for (const auto& c : gets) {
    TOvIOHandlerStack handler;
    handler.SetDefaultPort(c.defaultPort);
    handler.SetHost(c.host);
    handler.SetPort(c.port);
    EXPECT_EQ(handler.Destination(), c.destination);
  }
  struct SetCase { const char* destination; const char* host; int32_t port; };
  const SetCase sets[] = {
      {"example.org:2121", "example.org", 2121}, {"example.org: 25 ", "example.org", 25},
      {"example.org:ftp", "example.org", 21},    {"example.org:70000", "example.org", 21},
      {"[::1]:8080", "::1", 8080},               {"[::1]", "::1", 21},
      {"::1", "::1", 21},                        {"fe80::1:2", "fe80::1:2", 21},
      {"no-colon", "old", 99},
  };
  for (const auto& c : sets) {
    TOvIOHandlerStack handler;
    handler.SetDefaultPort(21);
    handler.SetHost("old");
    handler.SetPort(99);
    handler.SetDestination(c.destination);
    EXPECT_EQ(handler.Host(), c.host) << c.destination;
    EXPECT_EQ(handler.Port(), c.port) << c.destination;
  }
}

TEST(IOHandlerStack, UseNagleSetBeforeOpenReachesTheNewSocket) {
  const TStackSocket listener = LoopbackListener(TOvIPVersion::verIPv4);
  for (const bool nagle : {false, true}) {
    TOvIOHandlerStack handler;
    handler.SetUseNagle(nagle);
    handler.SetHost("127.0.0.1");
    handler.SetPort(listener.Port());
    handler.Open();
    const TStackSocket peer = AcceptFrom(listener);
    int32_t noDelay = -1;
    handler.Binding()->GetSockOpt(Ov_IPPROTO_TCP, Ov_TCP_NODELAY, noDelay);
    EXPECT_EQ(noDelay != 0, !nagle);
    EXPECT_EQ(handler.UseNagle(), nagle);
  }
}

TEST(IOHandlerStack, BindsToTheLocalPortGivenAndFiresTheBindEvents) {
  const TStackSocket listener = LoopbackListener(TOvIPVersion::verIPv4);
  const uint16_t localPort = [] {
    const TStackSocket probe = LoopbackListener(TOvIPVersion::verIPv4);
    return probe.Port();
  }();
  TOvIOHandlerStack handler;
  std::vector<std::string> events;
  handler.OnBeforeBind = [&](TObject*) { events.push_back("before"); };
  handler.OnSocketAllocated = [&](TObject*) { events.push_back("allocated"); };
  handler.OnAfterBind = [&](TObject*) { events.push_back("after"); };
  handler.SetBoundIP("127.0.0.1");
  handler.SetBoundPortMin(localPort);
  handler.SetBoundPortMax(localPort);
  handler.SetHost("127.0.0.1");
  handler.SetPort(listener.Port());
  handler.Open();
  const TStackSocket peer = AcceptFrom(listener);
  EXPECT_EQ(handler.Binding()->Port(), localPort);
  EXPECT_EQ(events, (std::vector<std::string>{"before", "allocated", "after"}));
}

TEST(IOHandlerStack, EnabledProxyGetsTheSocketAndTheRealDestination) {
  const TStackSocket proxyServer = LoopbackListener(TOvIPVersion::verIPv4);
  TComponent owner;
  auto* proxy = new TRecordingProxy(&owner);
  proxy->SetHost("127.0.0.1");
  proxy->SetPort(proxyServer.Port());
  proxy->SetEnabled(true);
  TOvIOHandlerStack handler;
  handler.SetTransparentProxy(proxy);
  handler.SetHost("dest.example");  // never resolved here: the proxy reaches it
  handler.SetPort(8080);
  handler.Open();
  const TStackSocket peer = AcceptFrom(proxyServer);
  EXPECT_EQ(handler.Binding()->PeerPort(), proxyServer.Port());
  EXPECT_EQ(proxy->NegotiatedOver, &handler);
  EXPECT_EQ(proxy->NegotiatedHost, "dest.example");
  EXPECT_EQ(proxy->NegotiatedPort, 8080);
}

TEST(IOHandlerStack, TransparentProxyIsCreatedDisabledOrCopiedOrReferenced) {
  TOvIOHandlerStack handler;
  TOvCustomTransparentProxy* implicitProxy = handler.TransparentProxy();
  ASSERT_NE(implicitProxy, nullptr);
  EXPECT_FALSE(implicitProxy->Enabled());
  EXPECT_EQ(implicitProxy->Owner(), &handler);
  EXPECT_EQ(handler.TransparentProxy(), implicitProxy);

  {
    TRecordingProxy value;  // no owner: a value to copy
    value.SetHost("socks.example");
    value.SetPort(1080);
    handler.SetTransparentProxy(&value);
  }
  TOvCustomTransparentProxy* copy = handler.TransparentProxy();
  EXPECT_NE(dynamic_cast<TRecordingProxy*>(copy), nullptr);
  EXPECT_EQ(copy->Owner(), &handler);
  EXPECT_EQ(copy->Host(), "socks.example");
  EXPECT_EQ(copy->Port(), 1080);

  auto owner = std::make_unique<TComponent>();
  auto* placed = new TRecordingProxy(owner.get());
  handler.SetTransparentProxy(placed);
  EXPECT_EQ(handler.TransparentProxy(), placed);
  EXPECT_EQ(handler.ComponentCount(), 0);  // the copy went away
  owner.reset();                           // destroys the placed proxy
  TOvCustomTransparentProxy* fresh = handler.TransparentProxy();
  EXPECT_NE(fresh, nullptr);
  EXPECT_FALSE(fresh->Enabled());
}

TEST(IOHandlerStack, ConnectedIsFalseAfterAResetWithoutRaising) {
  TConnectedPair pair;
  const linger hard{1, 0};
  ASSERT_EQ(::setsockopt(pair.Peer.Handle(), SOL_SOCKET, SO_LINGER, &hard, sizeof hard), 0);
  pair.Peer = TStackSocket();  // closing with linger 0 sends a reset
  ASSERT_TRUE(pair.Handler.Readable(5000));
  bool connected = true;
  EXPECT_NO_THROW(connected = pair.Handler.Connected());
  EXPECT_FALSE(connected);
}

// A peer that sends a line and the start of another, then resets the connection: the line is
// read, and every read that needs more than the buffered rest meets the reset as what it is
// (10054), never as a graceful close.
TEST(IOHandlerStack, AResetAfterBufferedInputIsRaisedAsTheResetByEveryRead) {
  struct Case {
    const char* name;
    std::function<void(TOvIOHandler&)> read;
  };
  const Case cases[] = {
      {"ReadLn", [](TOvIOHandler& H) { H.ReadLn(); }},
      {"ReadString", [](TOvIOHandler& H) { H.ReadString(10); }},
      {"ReadUInt64", [](TOvIOHandler& H) { H.ReadUInt64(); }},
      {"ReadStream until the close", [](TOvIOHandler& H) { H.ReadStream(nullptr, -1, true); }},
      {"DiscardAll", [](TOvIOHandler& H) { H.DiscardAll(); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TConnectedPair pair;
    SendText(pair.Peer, "first\r\npart");
    const linger hard{1, 0};
    ASSERT_EQ(::setsockopt(pair.Peer.Handle(), SOL_SOCKET, SO_LINGER, &hard, sizeof hard), 0);
    pair.Peer = TStackSocket();  // closing with linger 0 sends a reset
    EXPECT_EQ(pair.Handler.ReadLn(), "first");
    int32_t code = 0;
    try {
      c.read(pair.Handler);
    } catch (const EOvSocketError& E) {
      code = E.LastError();
    } catch (const std::exception& E) {
      ADD_FAILURE() << E.what();
    }
    EXPECT_EQ(code, Ov_WSAECONNRESET);
    EXPECT_FALSE(pair.Handler.BindingAllocated());  // the handler closed its socket
  }
}

TEST(IOHandlerStack, ConnectedLeavesWaitingInputAloneWhileInputIsBuffered) {
  TConnectedPair pair;
  SendText(pair.Peer, "a\r\nb\r\n");
  EXPECT_EQ(pair.Handler.ReadLn(), "a");
  ASSERT_EQ(pair.Handler.InputBuffer()->Size(), 3);
  SendText(pair.Peer, "c\r\n");
  ASSERT_TRUE(pair.Handler.Readable(5000));
  EXPECT_TRUE(pair.Handler.Connected());
  EXPECT_EQ(pair.Handler.InputBuffer()->Size(), 3);  // "c" stays in the socket: back-pressure
  EXPECT_EQ(pair.Handler.ReadLn(), "b");
  EXPECT_TRUE(pair.Handler.Connected());
  EXPECT_EQ(pair.Handler.InputBuffer()->Size(), 3);  // now polled in
  EXPECT_EQ(pair.Handler.ReadLn(), "c");
}

TEST(IOHandlerStack, PeerCloseIsNoticedAfterTheBufferedInput) {
  TConnectedPair pair;
  std::vector<TOvStatus> statuses;
  pair.Handler.OnStatus = [&](TObject*, TOvStatus AStatus, const std::string&) { statuses.push_back(AStatus); };
  SendText(pair.Peer, "last\r\n");
  pair.Peer = TStackSocket();
  ASSERT_TRUE(pair.Handler.Readable(5000));
  EXPECT_TRUE(pair.Handler.Connected());  // the line is still to be read
  EXPECT_EQ(pair.Handler.ReadLn(), "last");
  EXPECT_FALSE(pair.Handler.Connected());
  EXPECT_FALSE(pair.Handler.BindingAllocated());
  EXPECT_EQ(statuses, std::vector<TOvStatus>{TOvStatus::ostDisconnected});
  EXPECT_THROW(pair.Handler.CheckForDisconnect(true, false), EOvConnClosedGracefully);
  EXPECT_NO_THROW(pair.Handler.CheckForDisconnect(false, false));
}

// The number of the system call that thread ATid is blocked in (from /proc), -1 when running.
long BlockedSyscall(pid_t ATid) {
  std::ifstream file("/proc/self/task/" + std::to_string(ATid) + "/syscall");
  std::string first;
  file >> first;
  return first.empty() || first == "running" ? -1 : std::stol(first);
}

// Waits up to 5 s until thread ATid blocks in system call ASyscall.
bool WaitUntilBlockedIn(pid_t ATid, long ASyscall) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (BlockedSyscall(ATid) != ASyscall) {
    if (std::chrono::steady_clock::now() > deadline) {
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// A read waits in the receive itself, with no readability wait before it (a time-out is the
// socket's receive time-out), and a close of the binding from another thread still wakes it
// (ReadTimeout -1 and 0 both mean no limit).
TEST(IOHandlerStack, CloseFromAnotherThreadWakesAReadWithoutTimeLimit) {
  for (const int32_t readTimeout : {-1, 0, 600000}) {
    SCOPED_TRACE(readTimeout);
    TConnectedPair pair;
    pair.Handler.SetReadTimeout(readTimeout);
    std::atomic<pid_t> readerTid{0};
    std::atomic<bool> closedGracefully{false};
    std::thread reader([&] {
      readerTid = static_cast<pid_t>(::syscall(SYS_gettid));
      try {
        pair.Handler.ReadLn();
      } catch (const EOvConnClosedGracefully&) {
        closedGracefully = true;
      }
    });
    while (readerTid == 0) {
      std::this_thread::yield();
    }
    const bool blockedInReceive = WaitUntilBlockedIn(readerTid, SYS_recvfrom);
    const long blockedIn = BlockedSyscall(readerTid);
    pair.Handler.Binding()->CloseSocket();
    reader.join();
    EXPECT_TRUE(blockedInReceive) << "blocked in system call " << blockedIn;
    EXPECT_TRUE(closedGracefully);
  }
}

// The read time-out becomes the socket's receive time-out, and a read without limit takes it off.
TEST(IOHandlerStack, TheReadTimeoutIsTheSocketsReceiveTimeoutWhileItApplies) {
  const auto receiveTimeout = [](TConnectedPair& APair) {
    timeval value{};
    socklen_t length = sizeof value;
    ::getsockopt(APair.Handler.Binding()->Handle(), SOL_SOCKET, SO_RCVTIMEO, &value, &length);
    return value.tv_sec * 1000 + value.tv_usec / 1000;
  };
  TConnectedPair pair;
  pair.Handler.SetReadTimeout(100);
  EXPECT_EQ(pair.Handler.ReadLn(), "");
  EXPECT_TRUE(pair.Handler.ReadLnTimedout());
  EXPECT_EQ(receiveTimeout(pair), 100);
  pair.Handler.SetReadTimeout(-1);
  SendText(pair.Peer, "later\r\n");
  EXPECT_EQ(pair.Handler.ReadLn(), "later");
  EXPECT_EQ(receiveTimeout(pair), 0);
}

TEST(IOHandlerStack, ReadTimeoutStillEndsAReadWithoutInput) {
  TConnectedPair pair;
  pair.Handler.SetReadTimeout(100);
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(pair.Handler.ReadLn(), "");
  EXPECT_TRUE(pair.Handler.ReadLnTimedout());
  EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(90));
  EXPECT_THROW(pair.Handler.ReadString(1), EOvReadTimeout);
  SendText(pair.Peer, "late\r\n");
  EXPECT_EQ(pair.Handler.ReadLn(), "late");
}

// On the main thread with a UI keep-alive object, a read without time limit still waits in slices
// and lets the object run between them.
TEST(IOHandlerStack, ReadWithoutTimeLimitKeepsAWaitingUserInterfaceAlive) {
  TConnectedPair pair;
  class TSendingKeepAlive : public TOvAntiFreezeBase {
  public:
    explicit TSendingKeepAlive(const TStackSocket& APeer) : FPeer(APeer) {}
    int Runs = 0;

  protected:
    void Process() override {
      if (++Runs == 3) {
        SendText(FPeer, "alive\r\n");
      }
    }

  private:
    const TStackSocket& FPeer;
  };
  TSendingKeepAlive keepAlive(pair.Peer);
  keepAlive.SetIdleTimeOut(20);
  EXPECT_EQ(pair.Handler.ReadLn(), "alive");
  EXPECT_GE(keepAlive.Runs, 3);
}

// A connection that received little keeps little receive room; a large transfer still arrives
// whole while the room grows.
TEST(IOHandlerStack, ReceiveRoomStartsSmallAndGrowsWithTheInput) {
  TConnectedPair pair;
  SendText(pair.Peer, "a\r\n");
  EXPECT_EQ(pair.Handler.ReadLn(), "a");
  EXPECT_LE(pair.Handler.InputBuffer()->Capacity(), 4096);
  std::string large(300000, ' ');
  for (size_t i = 0; i < large.size(); ++i) {
    large[i] = static_cast<char>('a' + i % 26);
  }
  std::thread sender([&] { SendText(pair.Peer, large); });
  const std::string received = pair.Handler.ReadString(static_cast<int32_t>(large.size()));
  sender.join();
  EXPECT_EQ(received, large);
  EXPECT_GT(pair.Handler.InputBuffer()->Capacity(), 4096);
}

// A file with AContent in a fresh temporary folder.
struct TTempFile {
  explicit TTempFile(const std::string& AContent) : Path(Dir.File("data")) {
    std::ofstream(Path, std::ios::binary) << AContent;
  }
  test::TTempDir Dir;
  std::string Path;
};

TEST(IOHandlerStack, WriteFileSendsTheFileAndAMissingFileGivesZero) {
  std::string content;
  for (int i = 0; i < 20000; ++i) {
    content += static_cast<char>('a' + i % 26);
  }
  const TTempFile file(content);
  TConnectedPair pair;
  EXPECT_EQ(pair.Handler.WriteFile(file.Path + ".missing", true), 0);
  for (const bool transfer : {true, false}) {
    EXPECT_EQ(pair.Handler.WriteFile(file.Path, transfer), static_cast<int64_t>(content.size()));
    EXPECT_EQ(ReceiveText(pair.Peer, content.size()), content) << transfer;
    // A folder is there, so it is no missing file: its error says what it is, either way.
    EXPECT_THROW(pair.Handler.WriteFile(file.Dir.Path(), transfer), EFOpenError) << transfer;
  }
  // The operating-system sender opens the file itself: a file that vanished since is not found,
  // one it cannot open names the reason.
  const TOvServeFileProc serveFile = GServeFileProc.load();
  const int32_t socket = pair.Handler.Binding()->Handle();
  EXPECT_THROW(serveFile(socket, file.Path + ".missing", -1), EOvFileNotFound);
  const std::string loop = file.Dir.File("loop");
  std::filesystem::create_symlink(loop, loop);
  try {
    serveFile(socket, loop, -1);
    ADD_FAILURE() << "a loop of links was sent";
  } catch (const EFOpenError& e) {
    EXPECT_EQ(e.Message(), "Cannot open file \"" + loop + "\". Too many levels of symbolic links");
  }
}

// A byte count caps what is sent, by the operating system or through the handler, so that a
// file that grew since its length was announced sends nothing past it; a count beyond the file
// sends the file.
TEST(IOHandlerStack, WriteFileSendsNoMoreThanItsByteCount) {
  const TTempFile file("0123456789");
  TConnectedPair pair;
  const std::pair<int64_t, std::string> cases[] = {{4, "0123"}, {0, ""}, {10, "0123456789"}, {50, "0123456789"}};
  for (const bool transfer : {true, false}) {
    for (const auto& [count, sent] : cases) {
      EXPECT_EQ(pair.Handler.WriteFile(file.Path, transfer, count), static_cast<int64_t>(sent.size()));
      pair.Handler.Write(std::string("|"));
      EXPECT_EQ(ReceiveText(pair.Peer, sent.size() + 1), sent + "|") << transfer << " " << count;
    }
  }
}

TEST(IOHandlerStack, WriteFilePassesThroughTheInterceptEvenWhenTransferIsAllowed) {
  const TTempFile file("through the chain");
  TConnectedPair pair;
  TOvConnectionIntercept intercept;
  std::string seen;
  intercept.OnSend = [&](TOvConnectionIntercept*, TOvBytes& ABuffer) { seen.append(ABuffer.begin(), ABuffer.end()); };
  pair.Handler.SetIntercept(&intercept);
  EXPECT_EQ(pair.Handler.WriteFile(file.Path, true), 17);
  EXPECT_EQ(seen, "through the chain");
  EXPECT_EQ(ReceiveText(pair.Peer, 17), "through the chain");
  pair.Handler.SetIntercept(nullptr);
}

volatile std::sig_atomic_t GPipeSignals = 0;
void CountPipeSignal(int) { GPipeSignals = GPipeSignals + 1; }

// A file sent to a peer that has gone never ends the process, whatever SIGPIPE's disposition:
// ignored (as ovry serve sets it), the default (under which the signal would kill the process),
// or a handler of the program's own, which never sees the signal of the library's send.
TEST(IOHandlerStack, WriteFileToAPeerThatLeftNeverEndsTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const TTempFile file(std::string(1 << 20, 'P'));
  const std::pair<const char*, void (*)(int)> dispositions[] = {
      {"ignored", SIG_IGN}, {"default", SIG_DFL}, {"handler", &CountPipeSignal}};
  for (const auto& [name, disposition] : dispositions) {
    EXPECT_EXIT(
        {
          std::signal(SIGPIPE, disposition);
          TConnectedPair pair;
          pair.Peer = TStackSocket();
          bool raised = false;
          for (int i = 0; i < 100 && !raised; ++i) {
            try {
              pair.Handler.WriteFile(file.Path, true);
            } catch (const EOvSocketError&) {
              raised = true;
            }
          }
          std::exit(raised && GPipeSignals == 0 ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "")
        << name;
  }
}

// The installed file sender, held at a gate before it starts: the test closes the binding from
// another thread and opens an unrelated connection while the transfer is under way, which is
// what a server stop or a connect time-out can do between two sendfile calls.
std::atomic<TOvServeFileProc> GRealServeFile{nullptr};
TEvent* GServeFileGate = nullptr;
TEvent* GServeFileEntered = nullptr;
int64_t GatedServeFile(int32_t ASocket, const std::string& AFileName, int64_t AByteCount) {
  GServeFileEntered->SetEvent();
  GServeFileGate->WaitFor(10000);
  return GRealServeFile.load()(ASocket, AFileName, AByteCount);
}

TEST(IOHandlerStack, WriteFileNeverReachesAConnectionThatReusedTheDescriptorOfAClosedOne) {
  const TTempFile file(std::string(65536, 'F'));
  TConnectedPair pair;
  const TStackSocket unrelatedListener = LoopbackListener(TOvIPVersion::verIPv4);
  TEvent gate(true, false);
  TEvent entered(true, false);
  GServeFileGate = &gate;
  GServeFileEntered = &entered;
  GRealServeFile = GServeFileProc.exchange(&GatedServeFile);
  std::atomic<bool> raised{false};
  std::thread sender([&] {
    try {
      pair.Handler.WriteFile(file.Path, true);
    } catch (const EOvSocketError&) {
      raised = true;  // the transfer met the shut-down socket
    }
  });
  ASSERT_EQ(entered.WaitFor(10000), TWaitResult::wrSignaled);
  pair.Handler.Binding()->CloseSocket();
  // The lowest free descriptor number goes to the next socket: the closed one's, had it been
  // closed under the transfer.
  TStackSocket unrelated(Ov_SOCK_STREAM, TOvIPVersion::verIPv4);
  GStack->Connect(unrelated.Handle(), "127.0.0.1", unrelatedListener.Port());
  const TStackSocket unrelatedPeer = AcceptFrom(unrelatedListener);
  gate.SetEvent();
  sender.join();
  GServeFileProc = GRealServeFile.load();

  int waiting = -1;
  ASSERT_EQ(::ioctl(unrelatedPeer.Handle(), FIONREAD, &waiting), 0);
  EXPECT_EQ(waiting, 0) << "bytes of the file arrived on an unrelated connection";
  EXPECT_TRUE(raised);
}

// Which addresses a socket handler connects to: an address literal over its own IP version
// whatever IPVersion says, and with HappyEyeballs every address of a name, shown with a hosts
// file of the test's own (in a mount namespace) naming an unreachable IPv6 and a reachable IPv4
// address inside a network namespace.
TEST(ConnectAddresses, AnAddressLiteralConnectsOverItsOwnIPVersion) {
  struct Case {
    const char* host;
    TOvIPVersion setting;  // the handler's IPVersion, which a literal overrides
    TOvIPVersion expected;
  };
  const Case cases[] = {
      {"::1", TOvIPVersion::verIPv4, TOvIPVersion::verIPv6},
      {"[::1]", TOvIPVersion::verIPv4, TOvIPVersion::verIPv6},
      {"127.0.0.1", TOvIPVersion::verIPv6, TOvIPVersion::verIPv4},
  };
  for (const Case& c : cases) {
    const TStackSocket listener = LoopbackListener(c.expected);
    TOvIOHandlerStack handler;
    handler.SetHost(c.host);
    handler.SetPort(listener.Port());
    handler.SetIPVersion(c.setting);
    handler.Open();
    EXPECT_EQ(handler.Binding()->IPVersion(), c.expected) << c.host;
    EXPECT_EQ(handler.Binding()->PeerIP(), test::LoopbackIP(c.expected)) << c.host;
    handler.Close();
  }
}

// Runs AWork in a network namespace with 2001:db8::2/64 on its loopback (so that 2001:db8::1
// is routed but nobody answers: a connect to it stays pending until the neighbour search gives
// up) and a hosts file of its own, bind-mounted in a mount namespace of the work's thread alone.
// AExtraSetup runs in the namespace after the address is set.
void InDualStackNamespace(const std::function<void()>& AWork, const std::vector<std::string>& AExtraSetup = {}) {
  if (!test::TNetNamespace::Available()) {
    GTEST_SKIP() << "no network namespaces (needs root)";
  }
  test::TTempDir dir;
  std::ofstream(dir.File("hosts")) << "127.0.0.1 localhost\n"
                                      "2001:db8::1 dualhost\n127.0.0.1 dualhost\n"
                                      "2001:db8::1 nowhere\n2001:db8::3 nowhere\n"
                                      "::1 heldhost\n127.0.0.1 heldhost\n";
  std::vector<std::string> setup = {"ip -6 addr add 2001:db8::2/64 dev lo nodad"};
  setup.insert(setup.end(), AExtraSetup.begin(), AExtraSetup.end());
  std::string error;
  const bool ran = test::TNetNamespace::Run(setup, [&] {
    ASSERT_EQ(::unshare(CLONE_NEWNS), 0);
    ASSERT_EQ(::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr), 0);
    ASSERT_EQ(::mount(dir.File("hosts").c_str(), "/etc/hosts", nullptr, MS_BIND, nullptr), 0);
    AWork();
  }, error);
  ASSERT_TRUE(ran) << error;
}

TEST(ConnectAddresses, HappyEyeballsFallsBackFromAnUnreachableIPv6ToIPv4) {
  InDualStackNamespace([] {
    const TStackSocket listener = LoopbackListener(TOvIPVersion::verIPv4);
    TOvIOHandlerStack handler;
    handler.SetHost("dualhost");
    handler.SetPort(listener.Port());
    handler.SetHappyEyeballs(true);
    handler.SetConnectTimeout(test::KWaitMS);
    std::vector<std::string> connecting;
    handler.OnStatus = [&connecting](TObject*, TOvStatus AStatus, const std::string& AText) {
      if (AStatus == TOvStatus::ostConnecting) {
        connecting.push_back(AText);
      }
    };
    const int threads = ThreadCount();
    handler.Open();
    EXPECT_EQ(handler.Binding()->PeerIP(), "127.0.0.1");
    EXPECT_EQ(handler.Binding()->IPVersion(), TOvIPVersion::verIPv4);
    ASSERT_EQ(connecting.size(), 2u);
    EXPECT_NE(connecting[0].find("2001:db8::1"), std::string::npos) << "IPv6 is tried first";
    EXPECT_NE(connecting[1].find("127.0.0.1"), std::string::npos);
    EXPECT_EQ(ThreadCount(), threads) << "the pending IPv6 attempt was ended";
    handler.Close();

    // Without HappyEyeballs the name keeps to IPVersion: IPv4 finds the listener, and IPv6 alone
    // waits for the unreachable address until the time-out.
    TOvIOHandlerStack single;
    single.SetHost("dualhost");
    single.SetPort(listener.Port());
    single.Open();
    EXPECT_EQ(single.Binding()->PeerIP(), "127.0.0.1");
    single.Close();
    single.SetIPVersion(TOvIPVersion::verIPv6);
    single.SetConnectTimeout(300);
    EXPECT_THROW(single.Open(), EOvConnectTimeout);
  });
}

TEST(ConnectAddresses, ConnectTimeoutBoundsEveryAttemptTogether) {
  InDualStackNamespace([] {
    TOvIOHandlerStack handler;
    handler.SetHost("nowhere");  // two IPv6 addresses, neither answers
    handler.SetPort(80);
    handler.SetHappyEyeballs(true);
    handler.SetConnectTimeout(600);
    const int threads = ThreadCount();
    const auto started = std::chrono::steady_clock::now();
    EXPECT_THROW(handler.Open(), EOvConnectTimeout);
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(test::KWaitMS));
    EXPECT_FALSE(handler.BindingAllocated());
    EXPECT_EQ(ThreadCount(), threads);
  });
}

TEST(ConnectAddresses, ACloseFromAnotherThreadEndsEveryAttemptAtOnce) {
  InDualStackNamespace([] {
    TOvIOHandlerStack handler;
    handler.SetHost("heldhost");  // ::1 and 127.0.0.1, where every connect to port 9 stays pending
    handler.SetPort(9);
    handler.SetHappyEyeballs(true);  // and no connect time-out: only the close can end it
    int connecting = 0;
    TEvent secondAttempt(/*AManualReset=*/true, /*AInitialState=*/false);
    handler.OnStatus = [&](TObject*, TOvStatus AStatus, const std::string&) {
      if (AStatus == TOvStatus::ostConnecting && ++connecting == 2) {
        secondAttempt.SetEvent();
      }
    };
    const int threads = ThreadCount();
    auto open = std::async(std::launch::async, [&handler] {
      try {
        handler.Open();
      } catch (const EOvSocketError& E) {
        return E.LastError();
      }
      return 0;
    });
    ASSERT_EQ(secondAttempt.WaitFor(test::KWaitMS), TWaitResult::wrSignaled);
    handler.Close();
    ASSERT_EQ(open.wait_for(std::chrono::milliseconds(test::KWaitMS)), std::future_status::ready)
        << "the close left the attempts running";
    EXPECT_EQ(open.get(), Ov_WSAECONNABORTED);
    EXPECT_FALSE(handler.BindingAllocated());
    EXPECT_EQ(ThreadCount(), threads) << "an attempt's thread outlived the connect";
  }, {"nft add table inet held", "nft add chain inet held input '{ type filter hook input priority 0; }'",
      "nft add rule inet held input tcp dport 9 drop"});
}

}  // namespace
}  // namespace ovry
