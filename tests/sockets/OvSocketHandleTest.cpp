#include "ovry/sockets/OvSocketHandle.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <chrono>
#include <future>
#include <memory>
#include <random>
#include <string>
#include <thread>

#include "ovry/platform/OvAntiFreeze.h"
#include "ovry/platform/OvException.h"
#include "ovry/rtl/Thread.h"
#include "tests/support/NetNamespace.h"
#include "tests/support/SocketFixtures.h"

namespace ovry {
namespace {

using test::LoopbackIP;
using test::TStackSocket;
using namespace std::chrono_literals;

constexpr auto kBlocked = 200ms;  // a call still running after this long is taken to be blocked
constexpr auto kPrompt = 5s;      // a woken call must have returned within this bound

// Runs the operation and turns a socket exception into its error code, with 0 meaning that nothing
// was thrown. Other exception types pass through to the caller. Tests also hand it a rethrow of an
// inner exception, to read the code stored there.
int32_t SocketErrorCode(const std::function<void()>& AOperation) {
  try {
    AOperation();
  } catch (const EOvSocketError& E) {
    return E.LastError();
  }
  return 0;
}

// The value starts at -1, which no caller expects, so an option that was never filled in cannot
// pass for a switched-off 0.
int32_t Option(TOvSocketHandle& ABinding, int32_t ALevel, int32_t AOption) {
  int32_t value = -1;
  ABinding.GetSockOpt(ALevel, AOption, value);
  return value;
}

// A binding with a socket of AType for AIPVersion.
std::unique_ptr<TOvSocketHandle> Allocated(TOvIPVersion AIPVersion, int32_t AType = Ov_SOCK_STREAM) {
  auto binding = std::make_unique<TOvSocketHandle>();
  binding->SetIPVersion(AIPVersion);
  binding->AllocateSocket(AType);
  return binding;
}

// The port is never set, so the system picks a free one and callers read it from Port() after the
// bind. An empty AIP stands for the loopback address of the version.
std::unique_ptr<TOvSocketHandle> Listening(TOvIPVersion AIPVersion, const std::string& AIP = "") {
  auto binding = Allocated(AIPVersion);
  binding->SetIP(AIP.empty() ? LoopbackIP(AIPVersion) : AIP);
  binding->Bind();
  binding->Listen(5);
  return binding;
}

// A client binding connected to AListener and the binding that accepted it.
struct TConnection {
  std::unique_ptr<TOvSocketHandle> Client;
  std::unique_ptr<TOvSocketHandle> Server = std::make_unique<TOvSocketHandle>();
};

// Connecting before accepting works on one thread because the kernel completes the handshake into
// the listener's queue, so Connect returns without waiting for Accept.
TConnection Connect(TOvSocketHandle& AListener) {
  TConnection connection;
  connection.Client = Allocated(AListener.IPVersion());
  connection.Client->SetPeer(LoopbackIP(AListener.IPVersion()), AListener.Port(), AListener.IPVersion());
  connection.Client->Connect();
  // An EXPECT is used because the fatal ASSERT macros cannot appear in a function that returns a
  // value. After a failed accept the caller still gets the connection, with a Server that has no
  // socket.
  EXPECT_TRUE(connection.Server->Accept(AListener));
  return connection;
}

// Ports on the loopback address that nobody uses, in a row: APorts consecutive free ports
// outside the range the system hands out itself, found by binding each.
uint16_t FreePortRun(TOvIPVersion AIPVersion, int32_t ACount) {
  std::mt19937 random(std::random_device{}());
  // Linux by default hands out ports from 32768 upwards, so a run starting at 30000 at the latest
  // stays clear of ports given to other sockets that bind to 0.
  std::uniform_int_distribution<int> pick(20000, 30000);
  for (int attempt = 0; attempt < 200; ++attempt) {
    const auto first = static_cast<uint16_t>(pick(random));
    bool free = true;
    for (int32_t i = 0; i < ACount && free; ++i) {
      // The probe lives for one turn of the loop only, so the run is found but not reserved.
      // Another process could still take a port before the test binds it.
      TStackSocket probe(Ov_SOCK_STREAM, AIPVersion);
      free = SocketErrorCode([&] {
               GStack->Bind(probe.Handle(), LoopbackIP(AIPVersion), static_cast<uint16_t>(first + i), AIPVersion);
             }) == 0;
    }
    if (free) {
      return first;
    }
  }
  // This failure does not stop the test by itself. The 0 returned is what the caller must check
  // before it computes neighbouring ports from it.
  ADD_FAILURE() << "no run of free ports found";
  return 0;
}

// A socket that holds APort on loopback.
TStackSocket Occupy(TOvIPVersion AIPVersion, uint16_t APort) {
  // Binding without listening is enough to hold the port. With APort 0 the system chooses one,
  // which the test then reads from the returned socket. The port stays taken only as long as that
  // socket lives, so callers keep it in a local variable.
  TStackSocket socket(Ov_SOCK_STREAM, AIPVersion);
  GStack->Bind(socket.Handle(), LoopbackIP(AIPVersion), APort, AIPVersion);
  return socket;
}

class BindingByVersion : public ::testing::TestWithParam<TOvIPVersion> {};

INSTANTIATE_TEST_SUITE_P(Loopback, BindingByVersion,
                         ::testing::Values(TOvIPVersion::verIPv4, TOvIPVersion::verIPv6),
                         [](const auto& AInfo) { return AInfo.param == TOvIPVersion::verIPv6 ? "IPv6" : "IPv4"; });

// --- Construction and collections

TEST(SocketHandle, StartsWithoutHandleAndTakesTheCollectionsDefaultPort) {
  TOvSocketHandles handles(nullptr);
  handles.SetDefaultPort(8080);
  TOvSocketHandle* added = handles.Add();
  auto* direct = new TOvSocketHandle(&handles);  // owned by the collection from here on
  const TOvSocketHandle alone;
  for (const TOvSocketHandle* binding : std::initializer_list<const TOvSocketHandle*>{added, direct, &alone}) {
    EXPECT_FALSE(binding->HandleAllocated());
    EXPECT_EQ(binding->Handle(), Ov_INVALID_SOCKET);
    EXPECT_EQ(binding->SocketType(), 0);
    EXPECT_TRUE(binding->UseNagle());
    EXPECT_EQ(binding->ReuseSocket(), TOvReuseSocket::rusOSDefault);
    EXPECT_EQ(binding->IPVersion(), TOvIPVersion::verIPv4);
    EXPECT_FALSE(binding->BroadcastEnabled());
  }
  // The default port is taken over when a binding is created inside the collection. The binding
  // without a collection has no such source and stays at 0.
  EXPECT_EQ(added->Port(), 8080);
  EXPECT_EQ(direct->Port(), 8080);
  EXPECT_EQ(alone.Port(), 0);
  // The constructor that takes the collection registers the binding itself: with one from Add and
  // one made directly the count is 2, and the direct one sits at index 1.
  EXPECT_EQ(handles.Count(), 2);
  EXPECT_EQ(handles.Items(1), direct);
}

TEST(SocketHandle, BindingByHandleSearchesFromTheLast) {
  TOvSocketHandles handles(nullptr);
  TOvSocketHandle* first = handles.Add();
  TOvSocketHandle* second = handles.Add();
  TOvSocketHandle* third = handles.Add();
  first->AllocateSocket(Ov_SOCK_DGRAM);
  third->AllocateSocket(Ov_SOCK_DGRAM);
  EXPECT_EQ(handles.BindingByHandle(first->Handle()), first);
  EXPECT_EQ(handles.BindingByHandle(third->Handle()), third);
  // The second binding has no socket yet, so its handle equals Ov_INVALID_SOCKET and a search for
  // that value finds it. Once it gets a socket below, the same search finds nothing.
  EXPECT_EQ(handles.BindingByHandle(Ov_INVALID_SOCKET), second);
  second->AllocateSocket(Ov_SOCK_DGRAM);
  TStackSocket stranger(Ov_SOCK_DGRAM, TOvIPVersion::verIPv4);
  EXPECT_EQ(handles.BindingByHandle(stranger.Handle()), nullptr);
  EXPECT_EQ(handles.BindingByHandle(Ov_INVALID_SOCKET), nullptr);
}

TEST(SocketHandle, AssignCopiesOnlyTheAddresses) {
  TOvSocketHandle source;
  source.SetBinding("10.0.0.1", 21, TOvIPVersion::verIPv4);
  source.SetPeer("::1", 2121, TOvIPVersion::verIPv6);
  source.SetClientPortMin(5000);
  source.SetClientPortMax(5010);
  source.SetReuseSocket(TOvReuseSocket::rusTrue);
  source.SetUseNagle(false);
  source.SetBroadcastEnabled(true);
  TOvSocketHandle target;
  // A distinct value in the target tells the outcomes apart: 5000 would mean the minimum was
  // copied, 0 that it was reset, and 7 that Assign left it alone.
  target.SetClientPortMin(7);
  target.Assign(&source);
  EXPECT_EQ(target.IP(), "10.0.0.1");
  EXPECT_EQ(target.Port(), 21);
  EXPECT_EQ(target.PeerIP(), "::1");
  EXPECT_EQ(target.PeerPort(), 2121);
  // A binding has one version for both of its addresses. The source's SetPeer ran after
  // SetBinding, so its IPv6 replaced the earlier IPv4, and that is what the target receives.
  EXPECT_EQ(target.IPVersion(), TOvIPVersion::verIPv6);
  EXPECT_EQ(target.ClientPortMin(), 7);
  EXPECT_EQ(target.ClientPortMax(), 0);
  EXPECT_EQ(target.ReuseSocket(), TOvReuseSocket::rusOSDefault);
  EXPECT_TRUE(target.UseNagle());
  EXPECT_FALSE(target.BroadcastEnabled());
}

TEST(SocketHandle, IPVersionCannotChangeWhileAHandleExists) {
  auto binding = Allocated(TOvIPVersion::verIPv4, Ov_SOCK_DGRAM);
  // Setting the version it already has is accepted even with a socket open; only a real change is
  // refused. After CloseSocket the handle is gone and the change goes through.
  EXPECT_NO_THROW(binding->SetIPVersion(TOvIPVersion::verIPv4));
  try {
    binding->SetIPVersion(TOvIPVersion::verIPv6);
    ADD_FAILURE() << "no exception";
  } catch (const EOvCannotSetIPVersionWhenConnected& E) {
    EXPECT_EQ(E.Message(), "Cannot change IPVersion when connected");
  }
  EXPECT_EQ(binding->IPVersion(), TOvIPVersion::verIPv4);
  binding->CloseSocket();
  binding->SetIPVersion(TOvIPVersion::verIPv6);
  EXPECT_EQ(binding->IPVersion(), TOvIPVersion::verIPv6);
}

// --- Bind

TEST_P(BindingByVersion, ClientPortRanges) {
  const TOvIPVersion version = GetParam();
  const uint16_t first = FreePortRun(version, 3);
  ASSERT_NE(first, 0);
  // Each call makes a new binding. Where the result is used as a temporary, it is destroyed at the
  // end of the statement and its port is free again, which the cases below rely on when they bind
  // the same port twice.
  const auto bindWith = [&](uint16_t APort, uint16_t AMin, uint16_t AMax) {
    auto binding = Allocated(version);
    binding->SetIP(LoopbackIP(version));
    binding->SetPort(APort);
    binding->SetClientPortMin(AMin);
    binding->SetClientPortMax(AMax);
    binding->Bind();
    return binding;
  };

  // The highest port of three is taken: the binding ends on the middle one.
  TStackSocket highest = Occupy(version, first + 2);
  // The range is tried from the top down. With first = 25000, port 25002 is taken, so the bind
  // moves on to 25001; a search from the bottom would have ended on 25000.
  EXPECT_EQ(bindWith(0, first, first + 2)->Port(), first + 1);

  // Minimum = maximum = P: one attempt, at P, with the ports around it free.
  EXPECT_EQ(bindWith(0, first + 1, first + 1)->Port(), first + 1);
  try {
    bindWith(0, first + 2, first + 2);
    ADD_FAILURE() << "a taken one-port range was bound";
  } catch (const EOvCanNotBindPortInRange& E) {
    EXPECT_EQ(E.Message(), "Can not bind in port range (" + std::to_string(first + 2) + " - " +
                               std::to_string(first + 2) + ")");
    // The system's reason for the last port tried travels along as the inner exception.
    ASSERT_TRUE(E.InnerException() != nullptr);
    try {
      std::rethrow_exception(E.InnerException());
    } catch (const EOvSocketError& inner) {
      EXPECT_EQ(inner.LastError(), Ov_WSAEADDRINUSE);
    }
  }

  // Only one bound non-zero: the range is ignored and the system picks a port (it cannot pick the
  // taken one).
  for (const auto& [low, high] : {std::pair<uint16_t, uint16_t>{uint16_t(first + 2), 0}, {0, uint16_t(first + 2)}}) {
    const auto binding = bindWith(0, low, high);
    EXPECT_NE(binding->Port(), 0);
    EXPECT_NE(binding->Port(), first + 2);
  }

  // A non-zero Port ignores the range entirely.
  EXPECT_EQ(bindWith(first, first + 2, first + 2)->Port(), first);
}

TEST_P(BindingByVersion, BadBindsRaiseTheirOwnExceptions) {
  const TOvIPVersion version = GetParam();
  auto binding = Allocated(version);
  binding->SetIP(LoopbackIP(version));
  // Both bounds are non-zero, so they count as a range, and 6000 above 5000 is refused with an
  // exception of its own. The socket stays unbound, which lets the cases below reuse the binding.
  binding->SetClientPortMin(6000);
  binding->SetClientPortMax(5000);
  try {
    binding->Bind();
    ADD_FAILURE() << "an inverted range was bound";
  } catch (const EOvInvalidPortRange& E) {
    EXPECT_EQ(E.Message(), "Invalid Port Range (6000 - 5000)");
  }

  TStackSocket taken = Occupy(version, 0);
  // The maximum stays at 5000, but a range with one bound at zero is ignored, and the fixed port
  // set next takes precedence anyway.
  binding->SetClientPortMin(0);
  binding->SetPort(taken.Port());
  try {
    binding->Bind();
    ADD_FAILURE() << "a taken port was bound";
  } catch (const EOvCouldNotBindSocket& E) {
    // The message names the address and port and includes the Winsock number for an address in
    // use, 10048, instead of Linux's own errno. The inner exception carries the same code for
    // callers that need it without parsing text.
    EXPECT_EQ(E.Message(), "Could not bind socket to " + LoopbackIP(version) + " port " + std::to_string(taken.Port()) +
                               " (Socket Error # 10048: Address already in use.)");
    EXPECT_EQ(SocketErrorCode([&] { std::rethrow_exception(E.InnerException()); }), Ov_WSAEADDRINUSE);
  }

  // An address of the other IP version.
  binding->SetIP(version == TOvIPVersion::verIPv6 ? "127.0.0.1" : "::1");
  binding->SetPort(0);
  try {
    binding->Bind();
    ADD_FAILURE() << "an address of the other version was bound";
  } catch (const EOvCouldNotBindSocket& E) {
    EXPECT_EQ(SocketErrorCode([&] { std::rethrow_exception(E.InnerException()); }), Ov_WSAEAFNOSUPPORT);
  }
}

// A new socket already has address reuse off, so checking for 0 alone would also pass if Bind
// never touched the option. Setting the opposite value first rules that out: for rusOSDefault the
// option goes from 1 back to 0.
TEST(SocketHandle, AddressReuseIsWrittenOnEveryBind) {
  struct Case {
    TOvReuseSocket reuse;
    int32_t expected;
  };
  const Case cases[] = {
      {TOvReuseSocket::rusOSDefault, 0}, {TOvReuseSocket::rusFalse, 0}, {TOvReuseSocket::rusTrue, 1}};
  for (const auto& c : cases) {
    auto binding = Allocated(TOvIPVersion::verIPv4);
    binding->SetSockOpt(Ov_SOL_SOCKET, Ov_SO_REUSEADDR, c.expected == 0 ? 1 : 0);  // the opposite first
    binding->SetReuseSocket(c.reuse);
    binding->SetIP("127.0.0.1");
    binding->Bind();
    EXPECT_EQ(Option(*binding, Ov_SOL_SOCKET, Ov_SO_REUSEADDR), c.expected) << static_cast<int>(c.reuse);
  }
}

// --- Connections

TEST_P(BindingByVersion, ConnectAndAcceptFillInBothAddresses) {
  const TOvIPVersion version = GetParam();
  // Listening on the wildcard address: the accepted side still reports the real local address.
  auto listener = Allocated(version);
  listener->Bind();
  listener->Listen(5);
  EXPECT_EQ(listener->IP(), version == TOvIPVersion::verIPv6 ? "::" : "0.0.0.0");
  ASSERT_NE(listener->Port(), 0);

  TConnection connection = Connect(*listener);
  const auto& client = *connection.Client;
  const auto& server = *connection.Server;
  EXPECT_EQ(client.IP(), LoopbackIP(version));
  EXPECT_NE(client.Port(), 0);
  EXPECT_EQ(client.PeerPort(), listener->Port());
  EXPECT_EQ(server.IP(), LoopbackIP(version));
  EXPECT_EQ(server.Port(), listener->Port());
  EXPECT_EQ(server.PeerIP(), LoopbackIP(version));
  EXPECT_EQ(server.PeerPort(), client.Port());
  EXPECT_EQ(server.IPVersion(), version);
  EXPECT_EQ(server.SocketType(), Ov_SOCK_STREAM);

  EXPECT_EQ(connection.Client->Send("hello"), 5);
  TOvBytes buffer(16);
  ASSERT_TRUE(connection.Server->Readable(1000));
  EXPECT_EQ(connection.Server->Receive(buffer), 5);
  EXPECT_EQ(std::string(buffer.begin(), buffer.begin() + 5), "hello");
  // A half close: the client reads the end of the stream, and can still send.
  connection.Server->ShutdownSend();
  EXPECT_EQ(connection.Client->Receive(buffer), 0);
  EXPECT_EQ(connection.Client->Send("more"), 4);
  ASSERT_TRUE(connection.Server->Readable(1000));
  EXPECT_EQ(connection.Server->Receive(buffer), 4);
  connection.Client->CloseSocket();
  EXPECT_EQ(connection.Server->Receive(buffer), 0);
}

TEST_P(BindingByVersion, UseNagleMirrorsTheSocketAfterEveryHandleChange) {
  const TOvIPVersion version = GetParam();
  auto listener = Listening(version);
  listener->SetSockOpt(Ov_IPPROTO_TCP, Ov_TCP_NODELAY, 1);  // accepted sockets inherit it
  TConnection connection = Connect(*listener);
  // A binding starts with UseNagle true, so false here must have been read from the accepted
  // socket. The client's socket does not inherit from the listener and keeps Nagle on.
  EXPECT_FALSE(connection.Server->UseNagle());
  EXPECT_TRUE(connection.Client->UseNagle());

  connection.Client->SetUseNagle(false);
  EXPECT_EQ(Option(*connection.Client, Ov_IPPROTO_TCP, Ov_TCP_NODELAY), 1);
  connection.Client->SetUseNagle(true);
  EXPECT_EQ(Option(*connection.Client, Ov_IPPROTO_TCP, Ov_TCP_NODELAY), 0);

  // A new socket has Nagle on, and the flag follows it.
  auto binding = std::make_unique<TOvSocketHandle>();
  // A choice made before a socket exists does not survive the allocation: AllocateSocket takes the
  // flag from the new socket, which turns false back into true. Callers have to set it after
  // allocating.
  binding->SetUseNagle(false);
  binding->AllocateSocket(Ov_SOCK_STREAM);
  EXPECT_TRUE(binding->UseNagle());
}

// An accepted binding takes its Nagle state from the listening binding instead of asking the
// socket: whichever way the listener's option was set, the state must match the real socket.
TEST_P(BindingByVersion, AnAcceptedSocketsNagleStateIsTheOneItReallyInherited) {
  struct TCase {
    const char* Name;
    void (*Set)(TOvSocketHandle& AListener);
    int32_t NoDelay;  // expected on the accepted socket
  };
  const TCase cases[] = {
      {"left alone", [](TOvSocketHandle&) {}, 0},
      {"SetUseNagle(false)", [](TOvSocketHandle& L) { L.SetUseNagle(false); }, 1},
      {"SetNagleOpt(false), flag kept", [](TOvSocketHandle& L) { L.SetNagleOpt(false); }, 1},
      {"SetSockOpt on", [](TOvSocketHandle& L) { L.SetSockOpt(Ov_IPPROTO_TCP, Ov_TCP_NODELAY, 1); }, 1},
      {"SetUseNagle(false), then SetSockOpt off",
       [](TOvSocketHandle& L) {
         L.SetUseNagle(false);
         L.SetSockOpt(Ov_IPPROTO_TCP, Ov_TCP_NODELAY, 0);
       },
       0},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    auto listener = Listening(GetParam());
    c.Set(*listener);
    TConnection connection = Connect(*listener);
    const TOvSocketHandle& server = *connection.Server;
    ASSERT_EQ(Option(*connection.Server, Ov_IPPROTO_TCP, Ov_TCP_NODELAY) != 0, c.NoDelay != 0);
    EXPECT_EQ(server.UseNagle(), c.NoDelay == 0);
    EXPECT_EQ(server.SocketType(), Ov_SOCK_STREAM);
    // The binding's own changes still reach the socket.
    connection.Server->SetUseNagle(c.NoDelay != 0);
    EXPECT_EQ(Option(*connection.Server, Ov_IPPROTO_TCP, Ov_TCP_NODELAY) != 0, c.NoDelay == 0);
  }
}

TEST_P(BindingByVersion, AnAcceptedConnectionThatWasResetStillGivesItsPeer) {
  const TOvIPVersion version = GetParam();
  auto listener = Listening(version);
  auto client = Allocated(version);
  client->SetPeer(LoopbackIP(version), listener->Port(), version);
  client->Connect();
  const uint16_t clientPort = client->Port();
  // Lingering switched on with a time of zero makes the close drop the connection with a reset, in
  // place of the usual orderly shutdown.
  const linger abort{1, 0};
  setsockopt(client->Handle(), SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
  client->CloseSocket();  // sends a reset before the server takes the connection

  TOvSocketHandle server;
  ASSERT_TRUE(server.Accept(*listener));
  // The peer's address must come from the accept itself, because asking the socket afterwards
  // fails, as the UpdateBindingPeer call below shows.
  EXPECT_EQ(server.PeerIP(), LoopbackIP(version));
  EXPECT_EQ(server.PeerPort(), clientPort);
  // The socket itself no longer knows its peer, and reads as closed.
  EXPECT_EQ(SocketErrorCode([&] { server.UpdateBindingPeer(); }), Ov_WSAENOTCONN);
  TOvBytes buffer(4);
  EXPECT_LE(server.Receive(buffer), 0);
}

TEST_P(BindingByVersion, DatagramExchangeWithPacketInformation) {
  const TOvIPVersion version = GetParam();
  const bool v6 = version == TOvIPVersion::verIPv6;
  auto receiver = Allocated(version, Ov_SOCK_DGRAM);
  receiver->Bind();  // wildcard
  receiver->SetSockOpt(v6 ? Ov_IPPROTO_IPv6 : Ov_IPPROTO_IP, v6 ? Ov_IPV6_PKTINFO : Ov_IP_PKTINFO, 1);
  auto sender = Allocated(version, Ov_SOCK_DGRAM);
  sender->SetIP(LoopbackIP(version));
  sender->Bind();
  sender->SendTo(LoopbackIP(version), receiver->Port(), "datagram", version);

  ASSERT_TRUE(receiver->Readable(1000));
  TOvBytes buffer(64);
  TOvPacketInfo info;
  const int32_t count = GStack->ReceivePacket(receiver->Handle(), buffer, info);
  EXPECT_EQ(std::string(buffer.begin(), buffer.begin() + count), "datagram");
  // The receiver is bound to the wildcard, so its own address does not tell where the datagram was
  // sent. The packet information requested above supplies the destination.
  EXPECT_EQ(info.DestIP(), LoopbackIP(version));
  EXPECT_EQ(info.SourceIP(), LoopbackIP(version));
  EXPECT_EQ(info.SourcePort(), sender->Port());

  // The two numbers are offset and length: from 1, 2, 3, 4 the call sends two bytes starting at
  // index 1, which are 2 and 3. Hence the count of 2 and a first byte of 2 below.
  receiver->SendTo(sender->IP(), sender->Port(), TOvBytes{1, 2, 3, 4}, 1, 2, version);
  std::string ip;
  uint16_t port = 0;
  TOvIPVersion from = TOvIPVersion::verIPv4;
  EXPECT_EQ(sender->RecvFrom(buffer, ip, port, from), 2);
  EXPECT_EQ(buffer[0], 2);
  EXPECT_EQ(port, receiver->Port());
  EXPECT_EQ(from, version);
}

// --- Readability

TEST(SocketHandle, ReadableWaitsWithoutLimitForMinusOneAndMinusTwo) {
  auto listener = Listening(TOvIPVersion::verIPv4);
  TConnection connection = Connect(*listener);
  EXPECT_FALSE(connection.Server->Readable(0));
  EXPECT_FALSE(connection.Server->Readable(20));
  for (const int32_t timeout : {-1, -2}) {
    // The wait runs on its own thread so that this one can see it still pending after 200 ms and
    // then send the byte that ends it.
    auto waited = std::async(std::launch::async, [&] { return connection.Server->Readable(timeout); });
    EXPECT_EQ(waited.wait_for(kBlocked), std::future_status::timeout) << timeout;
    connection.Client->Send("x");
    ASSERT_EQ(waited.wait_for(kPrompt), std::future_status::ready) << timeout;
    EXPECT_TRUE(waited.get());
    TOvBytes buffer(1);
    // The byte has to be consumed, or the next round would find the socket readable at once and
    // never block.
    connection.Server->Receive(buffer);
  }
  EXPECT_FALSE(connection.Server->Readable(0));
}

// A keep-alive object that counts its runs and can act on the n-th one.
class TCountingAntiFreeze : public TOvAntiFreezeBase {
public:
  int32_t Runs = 0;
  std::function<void(int32_t)> OnRun;

protected:
  void Process() override {
    // The count goes up before the callback runs, so OnRun sees 1 for the first run.
    ++Runs;
    if (OnRun) {
      OnRun(Runs);
    }
  }
};

TEST(SocketHandle, ReadableLetsTheKeepAliveObjectRunBetweenSlices) {
  SetMainThread();  // this test's thread is the one the keep-alive object serves
  auto listener = Listening(TOvIPVersion::verIPv4);
  TConnection connection = Connect(*listener);
  TCountingAntiFreeze antiFreeze;
  antiFreeze.SetIdleTimeOut(20);

  // 100 ms in slices of 20: four slices while the slice is shorter than what is left, then the
  // last 20 ms; each idle wait runs the object once.
  EXPECT_FALSE(connection.Server->Readable(100));
  EXPECT_EQ(antiFreeze.Runs, 5);

  // Without limit: slices until the socket is readable (data sent by the third run).
  antiFreeze.Runs = 0;
  // The first two slices pass idle. The third run sends a byte, the next slice finds the socket
  // readable at once and returns, and the count stays at 3.
  antiFreeze.OnRun = [&](int32_t ARun) {
    if (ARun == 3) {
      connection.Client->Send("x");
    }
  };
  EXPECT_TRUE(connection.Server->Readable(-1));
  EXPECT_EQ(antiFreeze.Runs, 3);

  // Other threads wait in one piece and never run it.
  TOvBytes byte(1);
  // This takes out the byte sent by the third run. Left in place, it would make the wait on the
  // other thread return true immediately.
  connection.Server->Receive(byte);
  antiFreeze.Runs = 0;
  antiFreeze.OnRun = nullptr;
  // The 60 ms are longer than the 20 ms slice, so a sliced wait would have run the object. A count
  // of 0 shows the wait was not divided.
  EXPECT_FALSE(std::async(std::launch::async, [&] { return connection.Server->Readable(60); }).get());
  EXPECT_EQ(antiFreeze.Runs, 0);
}

TEST(SocketHandle, ReadableOnAClosedBindingRaisesInsteadOfWaiting) {
  TOvSocketHandle binding;
  // Both unlimited timeouts are included because with no socket nothing could ever end such a
  // wait. The exception is also raised for a plain poll with 0.
  for (const int32_t timeout : {-2, -1, 0, 1000}) {
    try {
      binding.Readable(timeout);
      ADD_FAILURE() << "no exception for " << timeout;
    } catch (const EOvConnClosedGracefully& E) {
      EXPECT_EQ(E.Message(), "Connection Closed Gracefully.");
    }
  }
}

TEST(SocketHandle, OperationsOnAClosedBindingFailWithTheStacksError) {
  auto binding = Allocated(TOvIPVersion::verIPv4);
  binding->CloseSocket();
  binding->CloseSocket();  // a second close does nothing
  EXPECT_EQ(SocketErrorCode([&] { binding->Listen(1); }), Ov_WSAENOTSOCK);
  EXPECT_EQ(SocketErrorCode([&] { binding->Bind(); }), Ov_WSAENOTSOCK);
  binding->SetPeer("127.0.0.1", 9);
  EXPECT_EQ(SocketErrorCode([&] { binding->Connect(); }), Ov_WSAENOTSOCK);
  EXPECT_EQ(binding->Send("x"), Ov_SOCKET_ERROR);
  EXPECT_EQ(GStack->LastError(), Ov_WSAENOTSOCK);
  TOvBytes buffer(4);
  EXPECT_EQ(binding->Receive(buffer), Ov_SOCKET_ERROR);
  EXPECT_FALSE(binding->Accept(Ov_INVALID_SOCKET));
  EXPECT_NO_THROW(binding->ShutdownSend());  // nothing left to shut
  EXPECT_FALSE(binding->HandleAllocated());
}

TEST(SocketHandle, BroadcastSwitchesTheOptionOnForTheSendOnly) {
  if (!test::TNetNamespace::Available()) {
    GTEST_SKIP() << "needs root to make a network namespace";
  }
  // The limited broadcast address is routed to loopback inside a private namespace, so nothing
  // leaves the machine.
  std::string error;
  ASSERT_TRUE(test::TNetNamespace::Run({"ip route add 255.255.255.255/32 dev lo"}, [] {
    auto receiver = Allocated(TOvIPVersion::verIPv4, Ov_SOCK_DGRAM);
    receiver->Bind();
    for (const bool enabled : {false, true}) {
      // An empty text and one of blanks both select the limited broadcast address, as the
      // destination checked at the end shows.
      for (const char* address : {"", "  "}) {
        auto sender = Allocated(TOvIPVersion::verIPv4, Ov_SOCK_DGRAM);
        sender->SetBroadcastEnabled(enabled);
        EXPECT_EQ(Option(*sender, Ov_SOL_SOCKET, Ov_SO_BROADCAST), enabled ? 1 : 0);
        sender->Broadcast("to all", receiver->Port(), address);
        // Linux refuses a broadcast while the option is off, so with enabled false it must have
        // been on during the send and off again here. With enabled true the send must not clear
        // it.
        EXPECT_EQ(Option(*sender, Ov_SOL_SOCKET, Ov_SO_BROADCAST), enabled ? 1 : 0);
        ASSERT_TRUE(receiver->Readable(1000));
        TOvBytes buffer(16);
        TOvPacketInfo info;
        GStack->SetSocketOption(receiver->Handle(), Ov_IPPROTO_IP, Ov_IP_PKTINFO, 1);
        const int32_t count = GStack->ReceivePacket(receiver->Handle(), buffer, info);
        EXPECT_EQ(std::string(buffer.begin(), buffer.begin() + count), "to all");
        EXPECT_EQ(info.DestIP(), "255.255.255.255");
      }
    }
  }, error)) << error;
}

TEST(SocketHandle, BroadcastWithoutAddressIsNotSupportedForIPv6) {
  auto sender = Allocated(TOvIPVersion::verIPv6, Ov_SOCK_DGRAM);
  try {
    sender->Broadcast("x", 9);
    ADD_FAILURE() << "no exception";
  } catch (const EOvIPVersionUnsupported& E) {
    EXPECT_EQ(E.Message(), "The requested IPVersion / Address family is not supported.");
  }
  // The refused call leaves the option off, so a failed broadcast does not change the socket.
  EXPECT_EQ(Option(*sender, Ov_SOL_SOCKET, Ov_SO_BROADCAST), 0);
}

TEST(SocketHandle, OptionHelpers) {
  auto v4 = Allocated(TOvIPVersion::verIPv4, Ov_SOCK_DGRAM);
  auto v6 = Allocated(TOvIPVersion::verIPv6, Ov_SOCK_DGRAM);
  // One setter serves both versions: it writes the time to live on an IPv4 socket and the unicast
  // hop limit on an IPv6 one, as the two checks below read back.
  v4->SetTTL(33);
  v6->SetTTL(44);
  EXPECT_EQ(Option(*v4, Ov_IPPROTO_IP, Ov_IP_TTL), 33);
  EXPECT_EQ(Option(*v6, Ov_IPPROTO_IPv6, Ov_IPV6_UNICAST_HOPS), 44);
  v6->SetMulticastTTL(5);
  v6->SetLoopBack(false);
  EXPECT_EQ(Option(*v6, Ov_IPPROTO_IPv6, Ov_IPV6_MULTICAST_HOPS), 5);
  EXPECT_EQ(Option(*v6, Ov_IPPROTO_IPv6, Ov_IPV6_MULTICAST_LOOP), 0);
  v4->SetIP("127.0.0.1");
  v4->Bind();
  v4->AddMulticastMembership("239.9.9.9");
  v4->DropMulticastMembership("239.9.9.9");
  auto stream = Allocated(TOvIPVersion::verIPv4);
  stream->SetKeepAliveValues(true, 10000, 2000);
  EXPECT_EQ(Option(*stream, Ov_SOL_SOCKET, Ov_SO_KEEPALIVE), 1);
  // Nagle is a stream option: on a datagram socket the flag is stored and nothing is sent.
  v4->SetUseNagle(false);
  EXPECT_FALSE(v4->UseNagle());
}

TEST_P(BindingByVersion, ASendTimeoutEndsASendThatMakesNoProgress) {
  auto listener = Listening(GetParam());
  TConnection connection = Connect(*listener);  // the server never reads
  auto& client = *connection.Client;
  // A small send buffer makes the connection fill up sooner. The loop below may offer up to 1000
  // blocks of 1 MiB, far more than both sides are expected to hold.
  client.SetSockOpt(Ov_SOL_SOCKET, Ov_SO_SNDBUF, 4096);
  client.SetSendTimeout(100);
  const TOvBytes data(1024 * 1024, 'x');
  int32_t sent = 0;
  for (int i = 0; i < 1000 && sent >= 0; ++i) {  // the buffers on both sides fill up first
    // A send that moved part of its block before the timeout returns that count, and the loop goes
    // on. The negative result comes when not a single byte could be queued within 100 ms.
    sent = client.Send(data);
  }
  ASSERT_EQ(sent, Ov_SOCKET_ERROR) << "the send kept waiting";
  EXPECT_EQ(GStack->LastError(), Ov_WSAEWOULDBLOCK);
}

// --- Closing from another thread

class CloseFromAnotherThread : public ::testing::TestWithParam<TOvIPVersion> {
protected:
  // Runs ABlocked on a thread, checks that it blocks, closes ABinding from this thread and checks
  // that the call returns promptly and the binding has no handle left.
  template <class F>
  auto CloseWhileBlocked(TOvSocketHandle& ABinding, F ABlocked) {
    // The future is returned so that each test can judge the result. The callables capture locals
    // by reference, so callers declare the future after those objects: its destructor waits for
    // the thread, and being destroyed first it keeps the thread from using dead objects.
    auto call = std::async(std::launch::async, ABlocked);
    EXPECT_EQ(call.wait_for(kBlocked), std::future_status::timeout) << "the call did not block";
    ABinding.CloseSocket();
    // The handle must be gone as soon as CloseSocket returns, whether or not the woken call has
    // finished yet.
    EXPECT_FALSE(ABinding.HandleAllocated());
    EXPECT_EQ(ABinding.Handle(), Ov_INVALID_SOCKET);
    EXPECT_EQ(call.wait_for(kPrompt), std::future_status::ready) << "the close did not wake the call";
    return call;
  }
};

INSTANTIATE_TEST_SUITE_P(Loopback, CloseFromAnotherThread,
                         ::testing::Values(TOvIPVersion::verIPv4, TOvIPVersion::verIPv6),
                         [](const auto& AInfo) { return AInfo.param == TOvIPVersion::verIPv6 ? "IPv6" : "IPv4"; });

TEST_P(CloseFromAnotherThread, EndsAPendingConnect) {
  const TOvIPVersion version = GetParam();
  test::TFullListener full;
  std::string error;
  ASSERT_TRUE(test::MakeFullListener(version, full, error)) << error;
  auto binding = Allocated(version);
  binding->SetPeer(LoopbackIP(version), full.Port, version);
  // The connect's exception is turned into a code on the worker thread. Otherwise get() would
  // rethrow it here in the test.
  auto call = CloseWhileBlocked(*binding, [&] { return SocketErrorCode([&] { binding->Connect(); }); });
  EXPECT_NE(call.get(), 0) << "the ended connect reports an error";
  EXPECT_EQ(binding->PeerPort(), full.Port) << "the ended connect does not touch the addresses";
}

TEST_P(CloseFromAnotherThread, EndsAConnectWhateverMomentTheCloseComes) {
  // The close may come before the connect call has begun; it must end the attempt all the same.
  const TOvIPVersion version = GetParam();
  test::TFullListener full;
  std::string error;
  ASSERT_TRUE(test::MakeFullListener(version, full, error)) << error;
  for (int round = 0; round < 200; ++round) {
    auto binding = Allocated(version);
    binding->SetPeer(LoopbackIP(version), full.Port, version);
    auto call = std::async(std::launch::async, [&] { return SocketErrorCode([&] { binding->Connect(); }); });
    // Odd rounds give the new thread a chance to run first and even rounds close right away. Over
    // 200 rounds the close thus falls at different points of the connect.
    if (round % 2 == 1) {
      std::this_thread::yield();
    }
    binding->CloseSocket();
    ASSERT_EQ(call.wait_for(kPrompt), std::future_status::ready) << "round " << round;
    EXPECT_FALSE(binding->HandleAllocated());
  }
}

TEST_P(CloseFromAnotherThread, EndsABlockedReceive) {
  auto listener = Listening(GetParam());
  TConnection connection = Connect(*listener);
  auto& server = *connection.Server;
  auto call = CloseWhileBlocked(server, [&] {
    TOvBytes buffer(16);
    return server.Receive(buffer);
  });
  // The client is still connected and sent nothing, so the 0 comes from closing the server's own
  // side. The reader sees it as an ordinary end of stream.
  EXPECT_EQ(call.get(), 0);
}

TEST_P(CloseFromAnotherThread, EndsABlockedReadabilityWait) {
  auto listener = Listening(GetParam());
  TConnection connection = Connect(*listener);
  auto& server = *connection.Server;
  auto call = CloseWhileBlocked(server, [&] { return server.Readable(-1); });
  // Readable reports the closed binding by throwing on the worker thread. The future keeps the
  // exception and raises it again at get().
  EXPECT_THROW(call.get(), EOvConnClosedGracefully);
  // A server's listener waits with Select, which reports the woken wait as readable instead; the
  // accept that follows then fails quietly.
  auto listening = Listening(GetParam());
  auto select = CloseWhileBlocked(*listening, [&] { return listening->Select(-2); });
  EXPECT_TRUE(select.get());
  TOvSocketHandle accepted;
  EXPECT_FALSE(accepted.Accept(*listening));
  EXPECT_FALSE(listening->Select(0)) << "a closed binding's set is empty";
}

TEST_P(CloseFromAnotherThread, EndsABlockedAccept) {
  auto listener = Listening(GetParam());
  TOvSocketHandle accepted;
  auto call = CloseWhileBlocked(*listener, [&] { return accepted.Accept(*listener); });
  EXPECT_FALSE(call.get());
  // The failed accept leaves the receiving binding without a socket, so there is nothing for the
  // caller to close.
  EXPECT_FALSE(accepted.HandleAllocated());
}

TEST_P(CloseFromAnotherThread, EndsABlockedSend) {
  auto listener = Listening(GetParam());
  TConnection connection = Connect(*listener);  // the server never reads
  auto& client = *connection.Client;
  client.SetSockOpt(Ov_SOL_SOCKET, Ov_SO_SNDBUF, 4096);
  // 64 MiB is far beyond what the two sides buffer, so the send blocks partway. It may then return
  // the bytes already queued or Ov_SOCKET_ERROR, and both are below the full size.
  const TOvBytes data(64 * 1024 * 1024, 'x');
  auto call = CloseWhileBlocked(client, [&] { return client.Send(data); });
  EXPECT_LT(call.get(), static_cast<int32_t>(data.size())) << "the send did not complete";
}

TEST_P(CloseFromAnotherThread, EndsABlockedDatagramReceive) {
  const TOvIPVersion version = GetParam();
  auto binding = Allocated(version, Ov_SOCK_DGRAM);
  binding->SetIP(LoopbackIP(version));
  binding->Bind();
  auto call = CloseWhileBlocked(*binding, [&] {
    TOvBytes buffer(16);
    std::string ip;
    uint16_t port = 0;
    TOvIPVersion from = version;
    return binding->RecvFrom(buffer, ip, port, from);
  });
  // A woken datagram receive returns 0 although no packet came, so a caller cannot tell it from an
  // empty datagram by the count alone.
  EXPECT_EQ(call.get(), 0);
}

// --- Descriptors

TEST(SocketHandle, ABurstOfConnectionsLeavesNoDescriptorOpen) {
  auto listener = Listening(TOvIPVersion::verIPv4);
  // Taken once the listener is open, so its descriptor is in both counts and any difference comes
  // from the loops.
  const int32_t before = test::OpenDescriptorCount();
  for (int i = 0; i < 1000; ++i) {
    TOvSocketHandle client;
    client.AllocateSocket(Ov_SOCK_STREAM);
    client.SetIP("127.0.0.1");
    client.Bind();
    client.SetPeer("127.0.0.1", listener->Port());
    client.Connect();
    TOvSocketHandle server;
    // Every third accept goes into a binding that already owns a socket, and every second round
    // closes explicitly. Within six rounds all four combinations occur.
    if (i % 3 == 0) {
      server.AllocateSocket(Ov_SOCK_STREAM);  // the accept replaces it
    }
    ASSERT_TRUE(server.Accept(*listener));
    if (i % 2 == 0) {
      server.CloseSocket();  // the other half are closed by their destructors
      client.CloseSocket();
    }
  }
  // Failures on the way leave nothing open either.
  for (int i = 0; i < 20; ++i) {
    TOvSocketHandle bad;
    bad.AllocateSocket(Ov_SOCK_STREAM);
    bad.SetClientPortMin(2);
    bad.SetClientPortMax(1);
    EXPECT_THROW(bad.Bind(), EOvInvalidPortRange);
    bad.AllocateSocket(Ov_SOCK_STREAM);  // replaces the socket, closing the first one
    bad.SetPeer("::1", 9);
    // The socket was allocated for IPv4, the default version, so the IPv6 peer address makes the
    // connect fail while the binding still owns its socket.
    EXPECT_NE(SocketErrorCode([&] { bad.Connect(); }), 0);
    EXPECT_FALSE(bad.Accept(Ov_INVALID_SOCKET));  // a failed accept still drops the socket it replaced
  }
  EXPECT_EQ(test::OpenDescriptorCount(), before);
}

}  // namespace
}  // namespace ovry
