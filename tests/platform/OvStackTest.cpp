/*
 * Drives the socket layer behind GStack over real loopback sockets and compares its results, and
 * its error codes in Windows Sockets numbers, with what Linux does. Connected builds the pair of
 * sockets that the exchange tests start from, and SocketErrorCode turns a raised EOvSocketError
 * into a number to compare. The StackByVersion tests run once for IPv4 and once for IPv6. Calls
 * that may block run in std::async and are watched with a time limit, so that a test can see a
 * call block and then see what ends it. TStackSocket objects hold the handles and close them when
 * they go out of scope.
 */
#include "ovry/platform/OvStack.h"

#include <gtest/gtest.h>
#include <net/if.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <future>
#include <string>
#include <thread>

#include "ovry/platform/OvException.h"
#include "ovry/rtl/Exception.h"
#include "tests/support/NetNamespace.h"
#include "tests/support/SocketFixtures.h"

namespace ovry {
namespace {

using test::LoopbackIP;
using test::LoopbackListener;
using test::TStackSocket;
using namespace std::chrono_literals;

// Gives 0 when the operation raises nothing, so 0 stands for success in the comparisons. An
// exception of another type passes through and fails the test.
int32_t SocketErrorCode(const std::function<void()>& AOperation) {
  try {
    AOperation();
  } catch (const EOvSocketError& E) {
    return E.LastError();
  }
  return 0;
}

TOvBytes Bytes(const std::string& AText) { return TOvBytes(AText.begin(), AText.end()); }
// ACount must lie between 0 and the size of ABytes. It is the count a receive returned, which
// keeps the unused rest of the buffer out of the comparison.
std::string Text(const TOvBytes& ABytes, int32_t ACount) {
  return std::string(ABytes.begin(), ABytes.begin() + ACount);
}

// A connected pair on loopback: the client end and the accepted end.
struct TPair {
  TStackSocket Client;
  TStackSocket Server;
  std::string PeerIP;
  uint16_t PeerPort = 0;
};

// One thread can do both ends: the system completes the handshake for a listening socket by
// itself, so Connect returns before Accept is called. The listener closes on return, which does
// not touch the connection already accepted.
TPair Connected(TOvIPVersion AIPVersion) {
  TStackSocket listener = LoopbackListener(AIPVersion);
  TPair pair;
  pair.Client = TStackSocket(Ov_SOCK_STREAM, AIPVersion);
  GStack->Connect(pair.Client.Handle(), LoopbackIP(AIPVersion), listener.Port(), AIPVersion);
  pair.Server = TStackSocket(GStack->Accept(listener.Handle(), pair.PeerIP, pair.PeerPort));
  return pair;
}

class StackByVersion : public ::testing::TestWithParam<TOvIPVersion> {};

// The last argument names the two instances, so a failure shows its IP version in the test name
// and not just an index.
INSTANTIATE_TEST_SUITE_P(Loopback, StackByVersion,
                         ::testing::Values(TOvIPVersion::verIPv4, TOvIPVersion::verIPv6),
                         [](const auto& AInfo) { return AInfo.param == TOvIPVersion::verIPv6 ? "IPv6" : "IPv4"; });

TEST_P(StackByVersion, StreamExchangeReportsBothAddressesAndAnOrderlyClose) {
  const TOvIPVersion version = GetParam();
  TPair pair = Connected(version);
  ASSERT_NE(pair.Server.Handle(), Ov_INVALID_SOCKET);
  EXPECT_EQ(pair.PeerIP, LoopbackIP(version));
  // The client was never bound, so its port is one the system chose during Connect. Both ends must
  // report the same number.
  EXPECT_EQ(pair.PeerPort, pair.Client.Port());

  std::string ip;
  uint16_t port = 0;
  TOvIPVersion reported = TOvIPVersion::verIPv4;
  GStack->GetPeerName(pair.Client.Handle(), ip, port, reported);
  EXPECT_EQ(ip, LoopbackIP(version));
  EXPECT_EQ(port, pair.Server.Port());
  EXPECT_EQ(reported, version);

  const TOvBytes hello = Bytes("-hello-");
  // Offset 1 and length 5 pick "hello" out of "-hello-". A dash at the other end would show that
  // the range was not respected.
  EXPECT_EQ(GStack->Send(pair.Client.Handle(), hello, 1, 5), 5);
  TOvBytes buffer(64);
  const int32_t count = GStack->Receive(pair.Server.Handle(), buffer);
  EXPECT_EQ(Text(buffer, count), "hello");

  GStack->Disconnect(pair.Client.Handle());
  // A count of 0 is the orderly close. The client's handle is still held by the pair, so it is the
  // shutdown in Disconnect that the server sees.
  EXPECT_EQ(GStack->Receive(pair.Server.Handle(), buffer), 0);
}

TEST_P(StackByVersion, DatagramsCarryTheSenderAndThePacketInformation) {
  const TOvIPVersion version = GetParam();
  TStackSocket receiver(Ov_SOCK_DGRAM, version);
  TStackSocket sender(Ov_SOCK_DGRAM, version);
  GStack->Bind(receiver.Handle(), "", 0, version);  // the wildcard: the destination must come from the packet
  GStack->Bind(sender.Handle(), LoopbackIP(version), 0, version);
  const bool v6 = version == TOvIPVersion::verIPv6;
  // Both options go on before anything is sent, because the system attaches the destination and
  // the hop limit only for a socket that asked for them.
  GStack->SetSocketOption(receiver.Handle(), v6 ? Ov_IPPROTO_IPv6 : Ov_IPPROTO_IP, v6 ? Ov_IPV6_PKTINFO : Ov_IP_PKTINFO, 1);
  GStack->SetSocketOption(receiver.Handle(), v6 ? Ov_IPPROTO_IPv6 : Ov_IPPROTO_IP, v6 ? Ov_IPV6_HOPLIMIT : Ov_IP_RECVTTL, 1);
  // IPv4 names the exact loopback address the datagram went to, not only the wildcard.
  const std::string destination = v6 ? "::1" : "127.0.0.2";

  const TOvBytes data = Bytes("ping");
  // A length of -1 means everything from the offset on, here all 4 bytes.
  EXPECT_EQ(GStack->SendTo(sender.Handle(), data, 0, -1, destination, receiver.Port(), version), 4);
  TOvBytes buffer(16, 0xEE);
  TOvPacketInfo info;
  // An old value is put in first, so the check of DestIP below proves that ReceivePacket replaces
  // it.
  info.SetDestIP("stale");
  const int32_t count = GStack->ReceivePacket(receiver.Handle(), buffer, info);
  EXPECT_EQ(Text(buffer, count), "ping");
  EXPECT_EQ(buffer[4], 0xEE);  // bytes past the datagram are left alone
  EXPECT_EQ(info.SourceIP(), LoopbackIP(version));
  EXPECT_EQ(info.SourcePort(), sender.Port());
  EXPECT_EQ(info.SourceIPVersion(), version);
  EXPECT_EQ(info.DestIP(), destination);
  EXPECT_EQ(info.DestIPVersion(), version);
  EXPECT_EQ(info.DestInterface(), if_nametoindex("lo"));
  EXPECT_EQ(info.HopLimit(), 64);  // the system default for unicast

  // Offset 1 and length 2 of "ping" send "in". The buffer still holds the previous datagram, so
  // the returned count decides what is compared.
  GStack->SendTo(sender.Handle(), data, 1, 2, destination, receiver.Port(), version);
  std::string ip;
  uint16_t port = 0;
  TOvIPVersion from = TOvIPVersion::verIPv4;
  EXPECT_EQ(GStack->ReceiveFrom(receiver.Handle(), buffer, ip, port, from), 2);
  EXPECT_EQ(Text(buffer, 2), "in");
  EXPECT_EQ(ip, LoopbackIP(version));
  EXPECT_EQ(port, sender.Port());
  EXPECT_EQ(from, version);
}

TEST_P(StackByVersion, ConnectToABoundPortWithoutListenerIsRefused) {
  const TOvIPVersion version = GetParam();
  // The bound socket reserves the port for the whole test, so no other process can start listening
  // on it. Without a listen call the system answers the connect with a refusal.
  TStackSocket bound(Ov_SOCK_STREAM, version);
  GStack->Bind(bound.Handle(), LoopbackIP(version), 0, version);
  TStackSocket client(Ov_SOCK_STREAM, version);
  EXPECT_EQ(SocketErrorCode([&] { GStack->Connect(client.Handle(), LoopbackIP(version), bound.Port(), version); }),
            Ov_WSAECONNREFUSED);
}

TEST_P(StackByVersion, ShutdownWakesABlockedAcceptAndReceive) {
  const TOvIPVersion version = GetParam();
  TStackSocket listener = LoopbackListener(version);
  // LastError is read in the thread that made the call and directly after it, so the code belongs
  // to this Accept.
  auto accepted = std::async(std::launch::async, [&] {
    std::string ip;
    uint16_t port = 0;
    const TOvStackSocketHandle handle = GStack->Accept(listener.Handle(), ip, port);
    return std::make_pair(handle, GStack->LastError());
  });
  // Still waiting after 200 ms shows that the call really blocks. Without this check an Accept
  // that fails at once would pass as one that was woken.
  EXPECT_EQ(accepted.wait_for(200ms), std::future_status::timeout);
  GStack->Disconnect(listener.Handle());
  ASSERT_EQ(accepted.wait_for(5s), std::future_status::ready);
  const auto [handle, code] = accepted.get();
  EXPECT_EQ(handle, Ov_INVALID_SOCKET);
  EXPECT_EQ(code, Ov_WSAEINVAL);

  TPair pair = Connected(version);
  auto received = std::async(std::launch::async, [&] {
    TOvBytes buffer(8);
    return GStack->Receive(pair.Server.Handle(), buffer);
  });
  EXPECT_EQ(received.wait_for(200ms), std::future_status::timeout);
  GStack->Disconnect(pair.Server.Handle());
  ASSERT_EQ(received.wait_for(5s), std::future_status::ready);
  // A shutdown of the own socket looks like a close by the peer: the count is 0, not an error.
  EXPECT_EQ(received.get(), 0);
}

TEST_P(StackByVersion, AConnectStartedAfterAShutdownEndsAtOnce) {
  // Another thread may shut a socket down just before the connect call begins.
  const TOvIPVersion version = GetParam();
  test::TFullListener full;
  std::string error;
  ASSERT_TRUE(test::MakeFullListener(version, full, error)) << error;
  TStackSocket client(Ov_SOCK_STREAM, version);
  // The shutdown has to come before BeginConnect, since this order is what the test is about.
  // BeginConnect still returns true, and the failure comes out of EndConnect as a not-connected
  // error.
  GStack->Disconnect(client.Handle());
  ASSERT_TRUE(GStack->BeginConnect(client.Handle(), LoopbackIP(version), full.Port, version));
  // The inner lambda turns the exception into a code within the worker thread. Running it there
  // lets the test limit the wait to 5 seconds.
  auto ended = std::async(std::launch::async, [&] { return SocketErrorCode([&] { GStack->EndConnect(client.Handle()); }); });
  ASSERT_EQ(ended.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(ended.get(), Ov_WSAENOTCONN);
}

TEST(Stack, IPv4AndIPv6WildcardSocketsShareAPort) {
  // Another test process may take the IPv6 side of the port the system gave the IPv4 socket
  // first; only then is a fresh port tried, a bounded number of times.
  TStackSocket v4;
  TStackSocket v6;
  int32_t v6Error = Ov_WSAEADDRINUSE;
  // The loop goes on only while the address is in use. Success leaves 0, while any other error, or
  // 20 busy ports in a row, leaves a code that fails the check below.
  for (int attempt = 0; attempt < 20 && v6Error == Ov_WSAEADDRINUSE; ++attempt) {
    v4 = TStackSocket(Ov_SOCK_STREAM, TOvIPVersion::verIPv4);
    GStack->Bind(v4.Handle(), "", 0);
    v6 = TStackSocket(Ov_SOCK_STREAM, TOvIPVersion::verIPv6);
    v6Error = SocketErrorCode([&] { GStack->Bind(v6.Handle(), "", v4.Port(), TOvIPVersion::verIPv6); });
  }
  EXPECT_EQ(v6Error, 0);
  // A second IPv4 socket is refused the same port, so the sharing is between the two families and
  // not a general reuse of addresses.
  TStackSocket again(Ov_SOCK_STREAM, TOvIPVersion::verIPv4);
  EXPECT_EQ(SocketErrorCode([&] { GStack->Bind(again.Handle(), "", v4.Port()); }), Ov_WSAEADDRINUSE);
}

TEST(Stack, BadAddressesRaiseTheirCodesWithoutALookup) {
  TStackSocket v4(Ov_SOCK_STREAM, TOvIPVersion::verIPv4);
  TStackSocket v6(Ov_SOCK_DGRAM, TOvIPVersion::verIPv6);
  const TOvBytes data = Bytes("x");
  struct Case {
    const char* what;
    std::function<void()> operation;
    int32_t code;
  };
  // The code depends on what is wrong with the text. A valid literal of the other family gives
  // Ov_WSAEAFNOSUPPORT. Text that is no literal gives Ov_WSAEADDRNOTAVAIL where an address is
  // needed, but Ov_WSAHOST_NOT_FOUND where a name is to be resolved.
  const Case cases[] = {
      {"IPv6 address on an IPv4 socket", [&] { GStack->Bind(v4.Handle(), "::1", 0); }, Ov_WSAEAFNOSUPPORT},
      {"IPv4 address on an IPv6 socket", [&] { GStack->Bind(v6.Handle(), "127.0.0.1", 0, TOvIPVersion::verIPv6); }, Ov_WSAEAFNOSUPPORT},
      {"malformed IPv4", [&] { GStack->Connect(v4.Handle(), "127.0.0.256", 80); }, Ov_WSAEADDRNOTAVAIL},
      {"a name where an address is needed", [&] { GStack->Connect(v4.Handle(), "localhost", 80); }, Ov_WSAEADDRNOTAVAIL},
      {"no destination", [&] { GStack->SendTo(v6.Handle(), data, 0, -1, "", 9, TOvIPVersion::verIPv6); }, Ov_WSAEADDRNOTAVAIL},
      {"malformed text to resolve", [&] { GStack->ResolveHost("10.0.0.300"); }, Ov_WSAHOST_NOT_FOUND},
      {"IPv6 text to resolve as IPv4", [&] { GStack->ResolveHost("::1"); }, Ov_WSAEAFNOSUPPORT},
      {"IPv4 text to resolve as IPv6", [&] { GStack->ResolveHost("127.0.0.1", TOvIPVersion::verIPv6); }, Ov_WSAEAFNOSUPPORT},
      {"empty name", [&] { GStack->ResolveHost(""); }, Ov_WSAHOST_NOT_FOUND},
      {"unknown option", [&] { GStack->SetSocketOption(v4.Handle(), Ov_SOL_SOCKET, 0x7777, 1); }, Ov_WSAENOPROTOOPT},
      {"closed handle", [&] { GStack->Listen(Ov_INVALID_SOCKET, 1); }, Ov_WSAENOTSOCK},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(SocketErrorCode(c.operation), c.code) << c.what;
  }
  // The first row of the table has already checked that this call raises, so only the wording of
  // the message is compared here.
  try {
    GStack->Bind(v4.Handle(), "::1", 0);
  } catch (const EOvSocketError& E) {
    EXPECT_EQ(E.Message(), "Socket Error # 10047: Address family not supported by protocol family.");
  }
}

TEST(Stack, SendRangeOutsideTheBufferRaisesBeforeSending) {
  TStackSocket socket(Ov_SOCK_DGRAM, TOvIPVersion::verIPv4);
  const TOvBytes data = Bytes("abc");
  // The socket has no peer, so a send that reached the system would end in a socket error. A range
  // error shows that the offset is checked first.
  EXPECT_THROW(GStack->Send(socket.Handle(), data, -1, 1), EOvRangeError);
  EXPECT_THROW(GStack->SendTo(socket.Handle(), data, -2, 1, "127.0.0.1", 9), EOvRangeError);
}

TEST(Stack, ResolvesLiteralsAndLocalNames) {
  EXPECT_EQ(GStack->ResolveHost("127.0.0.1"), "127.0.0.1");
  EXPECT_EQ(GStack->ResolveHost("localhost"), "127.0.0.1");  // from the hosts file
  // A literal comes back in canonical form and not as it was written.
  EXPECT_EQ(GStack->ResolveHost("0:0:0:0:0:0:0:1", TOvIPVersion::verIPv6), "::1");
  EXPECT_EQ(GStack->ReverseLookup("127.0.0.1"), "localhost");
}

TEST(Stack, AnUnresolvableNameRaisesAHostCodeAndDoesNotHang) {
  if (!test::TNetNamespace::Available()) {
    GTEST_SKIP() << "needs root to make a network namespace";
  }
  // Inside a namespace with nothing but loopback no name server is reachable, so the query
  // cannot leave the machine and fails at once.
  int32_t code = 0;
  std::string error;
  ASSERT_TRUE(test::TNetNamespace::Run({}, [&] {
    // The result leaves the namespace through the captured variable. If the lambda never ran, code
    // would stay 0 and match none of the codes accepted below.
    code = SocketErrorCode([] { GStack->ResolveHost("no-such-host.invalid"); });
  }, error)) << error;
  // Which of the four codes appears depends on how the machine's resolver is set up, so each of
  // them is accepted.
  EXPECT_TRUE(code == Ov_WSAHOST_NOT_FOUND || code == Ov_WSATRY_AGAIN || code == Ov_WSANO_RECOVERY ||
              code == Ov_WSANO_DATA)
      << code;
}

TEST(Stack, RecognisesLiteralsAndMulticastGroups) {
  struct Case {
    const char* text;
    bool ip;
    bool group4;
    bool group6;
  };
  const Case cases[] = {
      {"127.0.0.1", true, false, false},  {"224.0.0.1", true, true, false},  {"239.255.255.255", true, true, false},
      {"240.0.0.1", true, false, false},  {"223.255.255.255", true, false, false},
      {"127.1", false, false, false},     {"localhost", false, false, false}, {"::1", false, false, false},
      {"ff02::1", false, false, true},    {"FF0E::101", false, false, true},  {"fe80::1", false, false, false},
      {"", false, false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(GStack->IsIP(c.text), c.ip) << c.text;
    EXPECT_EQ(GStack->IsValidIPv4MulticastGroup(c.text), c.group4) << c.text;
    EXPECT_EQ(GStack->IsValidIPv6MulticastGroup(c.text), c.group6) << c.text;
  }
  EXPECT_TRUE(GStack->SupportsIPv4());
  EXPECT_TRUE(GStack->SupportsIPv6());
}

TEST(Stack, OptionsUseWindowsSocketsNumbers) {
  TStackSocket stream(Ov_SOCK_STREAM, TOvIPVersion::verIPv4);
  TStackSocket datagram(Ov_SOCK_DGRAM, TOvIPVersion::verIPv6);
  int32_t value = -1;
  GStack->GetSocketOption(stream.Handle(), Ov_SOL_SOCKET, Ov_SO_TYPE, value);
  EXPECT_EQ(value, Ov_SOCK_STREAM);
  GStack->GetSocketOption(datagram.Handle(), Ov_SOL_SOCKET, Ov_SO_TYPE, value);
  EXPECT_EQ(value, Ov_SOCK_DGRAM);
  GStack->GetSocketOption(datagram.Handle(), Ov_IPPROTO_IPv6, Ov_IPV6_V6ONLY, value);
  EXPECT_EQ(value, 1) << "every IPv6 socket is IPv6-only";

  // Each row pairs the stack's numbers for an option with the Linux constants that should be
  // reached.
  struct Case {
    TOvStackSocketHandle handle;
    int32_t level;
    int32_t option;
    int32_t set;
    int linuxLevel;
    int linuxOption;
  };
  // The values 17, 9 and 3 differ from the usual defaults, so a set that did nothing would show.
  // In the last two rows the Linux side is IPV6_RECVPKTINFO and IPV6_RECVHOPLIMIT, the options
  // that switch on delivery of this data with received packets.
  const Case cases[] = {
      {stream.Handle(), Ov_SOL_SOCKET, Ov_SO_REUSEADDR, 1, SOL_SOCKET, SO_REUSEADDR},
      {stream.Handle(), Ov_SOL_SOCKET, Ov_SO_KEEPALIVE, 1, SOL_SOCKET, SO_KEEPALIVE},
      {stream.Handle(), Ov_IPPROTO_TCP, Ov_TCP_NODELAY, 1, IPPROTO_TCP, TCP_NODELAY},
      {stream.Handle(), Ov_IPPROTO_IP, Ov_IP_TTL, 17, IPPROTO_IP, IP_TTL},
      {datagram.Handle(), Ov_SOL_SOCKET, Ov_SO_BROADCAST, 1, SOL_SOCKET, SO_BROADCAST},
      {datagram.Handle(), Ov_IPPROTO_IPv6, Ov_IPV6_UNICAST_HOPS, 9, IPPROTO_IPV6, IPV6_UNICAST_HOPS},
      {datagram.Handle(), Ov_IPPROTO_IPv6, Ov_IPV6_MULTICAST_HOPS, 3, IPPROTO_IPV6, IPV6_MULTICAST_HOPS},
      {datagram.Handle(), Ov_IPPROTO_IPv6, Ov_IPV6_PKTINFO, 1, IPPROTO_IPV6, IPV6_RECVPKTINFO},
      {datagram.Handle(), Ov_IPPROTO_IPv6, Ov_IPV6_HOPLIMIT, 1, IPPROTO_IPV6, IPV6_RECVHOPLIMIT},
  };
  for (const auto& c : cases) {
    GStack->SetSocketOption(c.handle, c.level, c.option, c.set);
    int raw = -1;
    socklen_t length = sizeof raw;
    // Reading with the plain system call proves that the right option was set. The stack's own
    // getter alone could not, as it might share a wrong translation with the setter.
    ASSERT_EQ(getsockopt(c.handle, c.linuxLevel, c.linuxOption, &raw, &length), 0);
    EXPECT_EQ(raw, c.set) << c.level << "/" << c.option;
    GStack->GetSocketOption(c.handle, c.level, c.option, value);
    EXPECT_EQ(value, c.set) << c.level << "/" << c.option;
  }
}

TEST(Stack, KeepAliveMulticastTTLAndLoopback) {
  TStackSocket stream(Ov_SOCK_STREAM, TOvIPVersion::verIPv4);
  // The times are in milliseconds, while Linux counts in seconds: 2500 becomes 3 and 1000 stays 1.
  // Rounding down would turn times under a second into 0, which Linux refuses.
  GStack->SetKeepAlive(stream.Handle(), true, 2500, 1000);
  int idle = 0;
  int interval = 0;
  socklen_t length = sizeof idle;
  getsockopt(stream.Handle(), IPPROTO_TCP, TCP_KEEPIDLE, &idle, &length);
  getsockopt(stream.Handle(), IPPROTO_TCP, TCP_KEEPINTVL, &interval, &length);
  EXPECT_EQ(idle, 3);  // whole seconds, rounded up
  EXPECT_EQ(interval, 1);
  int32_t value = 0;
  GStack->GetSocketOption(stream.Handle(), Ov_SOL_SOCKET, Ov_SO_KEEPALIVE, value);
  EXPECT_EQ(value, 1);

  for (const auto version : {TOvIPVersion::verIPv4, TOvIPVersion::verIPv6}) {
    TStackSocket datagram(Ov_SOCK_DGRAM, version);
    const bool v6 = version == TOvIPVersion::verIPv6;
    // Both values differ from the system defaults, a multicast TTL of 1 and loopback switched on,
    // so reading them back proves that they were set.
    GStack->SetMulticastTTL(datagram.Handle(), 7, version);
    GStack->SetLoopback(datagram.Handle(), false, version);
    GStack->GetSocketOption(datagram.Handle(), v6 ? Ov_IPPROTO_IPv6 : Ov_IPPROTO_IP,
                            v6 ? Ov_IPV6_MULTICAST_HOPS : Ov_IP_MULTICAST_TTL, value);
    EXPECT_EQ(value, 7);
    GStack->GetSocketOption(datagram.Handle(), v6 ? Ov_IPPROTO_IPv6 : Ov_IPPROTO_IP,
                            v6 ? Ov_IPV6_MULTICAST_LOOP : Ov_IP_MULTICAST_LOOP, value);
    EXPECT_EQ(value, 0);
  }
}

TEST(Stack, MulticastMembershipOnLoopback) {
  TStackSocket datagram(Ov_SOCK_DGRAM, TOvIPVersion::verIPv4);
  GStack->Bind(datagram.Handle(), "", 0);
  GStack->AddMulticastMembership(datagram.Handle(), "239.1.2.3", "127.0.0.1", TOvIPVersion::verIPv4);
  GStack->DropMulticastMembership(datagram.Handle(), "239.1.2.3", "127.0.0.1", TOvIPVersion::verIPv4);
  // The second drop must fail, which shows that the first one really ended the membership.
  EXPECT_EQ(SocketErrorCode([&] {
              GStack->DropMulticastMembership(datagram.Handle(), "239.1.2.3", "127.0.0.1", TOvIPVersion::verIPv4);
            }),
            Ov_WSAEADDRNOTAVAIL);
}

TEST(Stack, WriteChecksumStoresAValidICMPChecksum) {
  TStackSocket v4(Ov_SOCK_DGRAM, TOvIPVersion::verIPv4);
  // Echo request, identifier 0x1234, sequence 1: the checksum is ~(0x0800 + 0x1234 + 0x0001).
  TOvBytes echo = {8, 0, 0xAA, 0xBB, 0x12, 0x34, 0x00, 0x01};
  // The bytes 0xAA and 0xBB sit where the checksum goes and must count as zero. The sum is then
  // 0x1A35 and its complement 0xE5CA; with the old bytes included the result would be 0x3B0F.
  GStack->WriteChecksum(v4.Handle(), echo, 2, "127.0.0.1", 0, TOvIPVersion::verIPv4);
  EXPECT_EQ(echo[2], 0xE5);
  EXPECT_EQ(echo[3], 0xCA);

  // ICMPv6 adds the pseudo-header ::1 -> ::1, length 8, next header 58:
  // ~(1 + 1 + 8 + 58 + 0x8000) = 0x7FBB.
  TStackSocket v6(Ov_SOCK_DGRAM, TOvIPVersion::verIPv6);
  TOvBytes echo6 = {128, 0, 0, 0, 0, 0, 0, 0};
  // The first word is 0x8000 and the pseudo-header adds 68, or 0x44. The complement of 0x8044 is
  // 0x7FBB.
  GStack->WriteChecksum(v6.Handle(), echo6, 2, "::1", 0, TOvIPVersion::verIPv6);
  EXPECT_EQ(echo6[2], 0x7F);
  EXPECT_EQ(echo6[3], 0xBB);

  // A two-byte checksum at offset 2 needs at least 4 bytes, so 3 are refused.
  TOvBytes tooShort = {8, 0, 0};
  EXPECT_THROW(GStack->WriteChecksum(v4.Handle(), tooShort, 2, "127.0.0.1", 0, TOvIPVersion::verIPv4), EOvRangeError);
}

TEST(Stack, ByteOrderConversions) {
  const uint16_t n16 = GStack->HostToNet16(0x1234);
  const uint32_t n32 = GStack->HostToNet32(0x12345678);
  const uint64_t n64 = GStack->HostToNet64(0x0102030405060708ull);
  // Looks at the first byte in memory instead of the number, so the check holds on hosts of either
  // byte order: network order puts the highest byte first.
  EXPECT_EQ(reinterpret_cast<const uint8_t*>(&n16)[0], 0x12);
  EXPECT_EQ(reinterpret_cast<const uint8_t*>(&n32)[0], 0x12);
  EXPECT_EQ(reinterpret_cast<const uint8_t*>(&n64)[0], 0x01);
  EXPECT_EQ(GStack->NetToHost16(n16), 0x1234);
  EXPECT_EQ(GStack->NetToHost32(n32), 0x12345678u);
  EXPECT_EQ(GStack->NetToHost64(n64), 0x0102030405060708ull);
  const TOvIPv6Address address = {0x2001, 0xdb8, 0, 0, 0, 0, 0, 1};
  // The bytes are swapped within each group, while the groups keep their places.
  const TOvIPv6Address wire = GStack->HostToNetIPv6(address);
  EXPECT_EQ(reinterpret_cast<const uint8_t*>(&wire[0])[0], 0x20);
  EXPECT_EQ(GStack->NetToHostIPv6(wire), address);
}

TEST(Stack, FailedCountsLeaveTheCodeForCheckForSocketError) {
  TOvBytes buffer(4);
  // Receive does not raise on failure. The code stays in LastError, and the checks that follow all
  // work on this one stored code, so no other socket call may come between them.
  EXPECT_EQ(GStack->Receive(Ov_INVALID_SOCKET, buffer), Ov_SOCKET_ERROR);
  EXPECT_EQ(GStack->LastError(), Ov_WSAENOTSOCK);
  EXPECT_EQ(GStack->CheckForSocketError(5), 0);
  // A code on the list is returned to the caller, and one that is not on it is raised, as the next
  // check shows.
  EXPECT_EQ(GStack->CheckForSocketError(Ov_SOCKET_ERROR, {Ov_WSAENOTSOCK, Ov_WSAECONNRESET}), Ov_WSAENOTSOCK);
  EXPECT_EQ(SocketErrorCode([] { GStack->CheckForSocketError(Ov_SOCKET_ERROR, {Ov_WSAECONNRESET}); }),
            Ov_WSAENOTSOCK);
  EXPECT_EQ(SocketErrorCode([] { GStack->RaiseSocketError(Ov_WSAETIMEDOUT); }), Ov_WSAETIMEDOUT);
}

TEST(Stack, SendToAPeerThatClosedNeverRaisesSIGPIPE) {
  // The test program ignores SIGPIPE; the child restores the default, under which a signal would
  // kill it.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // In this style the child starts the test program afresh instead of going on from a fork, which
  // is unreliable once other threads exist.
  EXPECT_EXIT(
      {
        std::signal(SIGPIPE, SIG_DFL);
        TPair pair = Connected(TOvIPVersion::verIPv4);
        pair.Server = TStackSocket();
        const TOvBytes data(1024, 'x');
        int32_t result = 0;
        for (int i = 0; i < 1000 && result >= 0; ++i) {
          // The first sends may still succeed, because the peer's reset only comes back in answer
          // to data. The loop therefore repeats until a send fails. Death by signal would not
          // count as an exit with code 0.
          result = GStack->Send(pair.Client.Handle(), data);
        }
        const int32_t code = GStack->LastError();
        std::exit(result < 0 && (code == Ov_WSAECONNRESET || code == Ov_WSAESHUTDOWN) ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST(Stack, UsageCount) {
  // Compared with the starting value, not with 0, because the running test program may hold uses
  // of its own.
  const int32_t before = TOvStack::UsageCount();
  TOvStack::IncUsage();
  EXPECT_EQ(TOvStack::UsageCount(), before + 1);
  TOvStack::DecUsage();
  EXPECT_EQ(TOvStack::UsageCount(), before);
}

TEST(SocketList, WaitsForReadableMembers) {
  TPair first = Connected(TOvIPVersion::verIPv4);
  TPair second = Connected(TOvIPVersion::verIPv6);
  auto list = TOvSocketList::CreateSocketList();
  // A time-out of -2 waits without limit, so this call would hang if the empty set were passed on
  // to a wait.
  EXPECT_FALSE(list->SelectRead(-2)) << "an empty set returns at once";
  list->Add(first.Server.Handle());
  list->Add(second.Server.Handle());
  // The repeated handle and the invalid one are both ignored: four calls to Add leave two members,
  // in the order they were added.
  list->Add(second.Server.Handle());
  list->Add(Ov_INVALID_SOCKET);
  ASSERT_EQ(list->Count(), 2);
  EXPECT_EQ(list->Handles(1), second.Server.Handle());
  EXPECT_THROW(list->Handles(2), EListError);
  EXPECT_FALSE(list->SelectRead(0));
  EXPECT_FALSE(list->SelectRead(50));

  auto readable = TOvSocketList::CreateSocketList();
  // The members that are ready go into the second list, and the watched list keeps its own. This
  // thread leaves both lists alone until the wait has ended.
  auto waited = std::async(std::launch::async, [&] { return list->SelectReadList(*readable, -2); });
  EXPECT_EQ(waited.wait_for(100ms), std::future_status::timeout);
  GStack->Send(second.Client.Handle(), Bytes("x"));
  ASSERT_EQ(waited.wait_for(5s), std::future_status::ready);
  EXPECT_TRUE(waited.get());
  ASSERT_EQ(readable->Count(), 1);
  EXPECT_EQ(readable->Handles(0), second.Server.Handle());
  // The byte has not been read, so the socket is still readable and a further poll finds it again.
  EXPECT_TRUE(list->SelectRead(0));

  list->Remove(second.Server.Handle());
  EXPECT_FALSE(list->ContainsSocket(second.Server.Handle()));
  // The unread byte is still waiting, so a false result shows that the removed socket is no longer
  // watched.
  EXPECT_FALSE(list->SelectRead(0));
  list->Clear();
  EXPECT_EQ(list->Count(), 0);
}

TEST(SocketList, AClosedMemberRaises) {
  auto list = TOvSocketList::CreateSocketList();
  TOvStackSocketHandle closed = Ov_INVALID_SOCKET;
  {
    TStackSocket socket(Ov_SOCK_DGRAM, TOvIPVersion::verIPv4);
    closed = socket.Handle();
  }
  // Only the number of the closed socket is left. Nothing may open a descriptor before SelectRead,
  // since the system gives out the lowest free number and the handle would be valid again.
  list->Add(closed);
  EXPECT_EQ(SocketErrorCode([&] { list->SelectRead(0); }), Ov_WSAENOTSOCK);
}

}  // namespace
}  // namespace ovry
