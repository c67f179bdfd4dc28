// The UDP client and the datagram calls it shares with the server: real sockets on loopback,
// socat as the independent echo peer, plain POSIX sockets as the far end.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ovry/core/OvResourceStringsCore.h"
#include "ovry/iohandlers/OvIOHandlerSocket.h"
#include "ovry/platform/OvBytes.h"
#include "ovry/platform/OvException.h"
#include "ovry/platform/OvStack.h"
#include "ovry/proxies/OvSocks.h"
#include "ovry/udp/OvUDPClient.h"
#include "tests/support/PeerProcess.h"
#include "tests/support/SocketFixtures.h"
#include "tests/support/SocksPeers.h"
#include "tests/support/PlainUDPPeer.h"

namespace ovry {
namespace {

using test::LoopbackIP;
using test::TDante;
using test::TPeerProcess;
using test::TPlainUDPPeer;

constexpr int32_t KWait = 10000;
const char* const Socat = "/usr/bin/socat";

int32_t SocketErrorCode(const std::function<void()>& ACall) {
  try {
    ACall();
  } catch (const EOvSocketError& E) {
    return E.LastError();
  }
  return 0;
}

// socat answers every datagram with the same bytes, from the port it received it on; each
// exchange goes both ways, connected and not, over both IP versions.
TEST(UDPClient, ExchangesDatagramsWithSocatBothWays) {
  if (!TPeerProcess::Installed(Socat)) {
    GTEST_SKIP() << "socat is not installed";
  }
  for (const auto version : {TOvIPVersion::verIPv4, TOvIPVersion::verIPv6}) {
    const bool v6 = version == TOvIPVersion::verIPv6;
    TPeerProcess echo;
    ASSERT_TRUE(echo.Start({Socat, v6 ? "UDP6-RECVFROM:{port},bind=[::1],fork" : "UDP4-RECVFROM:{port},bind=127.0.0.1,fork",
                            "PIPE"},
                           LoopbackIP(version)))
        << echo.Error();
    for (const bool connect : {false, true}) {
      TOvUDPClient client;
      client.SetIPVersion(version);
      client.SetHost(LoopbackIP(version));
      client.SetPort(echo.Port());
      if (connect) {
        client.Connect();
        ASSERT_TRUE(client.Connected());
      }
      client.Send("hello over " + std::string(v6 ? "IPv6" : "IPv4"));
      EXPECT_EQ(client.ReceiveString(KWait), "hello over " + std::string(v6 ? "IPv6" : "IPv4"));
      client.SendBuffer(TOvBytes{0, 1, 2, 255});
      TOvBytes reply(16);
      std::string ip;
      uint16_t port = 0;
      ASSERT_EQ(connect ? client.ReceiveBuffer(reply, KWait) : client.ReceiveBuffer(reply, ip, port, KWait), 4);
      reply.resize(4);
      EXPECT_EQ(reply, (TOvBytes{0, 1, 2, 255}));
      if (!connect) {
        EXPECT_EQ(ip, LoopbackIP(version));
        EXPECT_EQ(port, echo.Port());
      }
    }
  }
}

TEST(UDPClient, TimeOutReturnsZeroAndClearsThePeer) {
  TPlainUDPPeer peer;
  TOvUDPClient client;
  client.SendBuffer(peer.IP(), peer.Port(), ToBytes("x"));  // opens the socket
  for (const int32_t wait : {0, 30}) {
    TOvBytes buffer(8);
    std::string ip = "stale";
    uint16_t port = 7;
    EXPECT_EQ(client.ReceiveBuffer(buffer, ip, port, wait), 0);
    EXPECT_EQ(ip, "");
    EXPECT_EQ(port, 0);
  }
  client.SetReceiveTimeout(20);  // -1 takes it
  EXPECT_EQ(client.ReceiveString(-1), "");
}

// A zero-length datagram is one datagram too: 0 bytes, but from a known sender.
TEST(UDPClient, ReceivesAZeroLengthDatagramWithItsSender) {
  TPlainUDPPeer peer;
  TOvUDPClient client;
  client.SetBoundIP("127.0.0.1");
  const uint16_t port = client.Binding()->Port();
  ASSERT_TRUE(peer.SendTo("127.0.0.1", port, ""));
  ASSERT_TRUE(peer.SendTo("127.0.0.1", port, "next"));
  TOvBytes buffer(8);
  std::string ip;
  uint16_t from = 0;
  EXPECT_EQ(client.ReceiveBuffer(buffer, ip, from, KWait), 0);
  EXPECT_EQ(from, peer.Port());
  EXPECT_EQ(client.ReceiveString(KWait), "next");
}

// A datagram longer than the buffer is never handed over as if it were whole, and an empty
// buffer does not swallow a datagram.
TEST(UDPClient, RefusesEmptyBuffersAndReportsTruncatedDatagrams) {
  TPlainUDPPeer peer;
  TOvUDPClient client;
  client.SetBoundIP("127.0.0.1");
  const uint16_t port = client.Binding()->Port();
  ASSERT_TRUE(peer.SendTo("127.0.0.1", port, "hello world"));
  ASSERT_TRUE(peer.SendTo("127.0.0.1", port, "second datagram"));

  TOvBytes empty;
  EXPECT_THROW(client.ReceiveBuffer(empty, KWait), EOvUDPException);
  TOvBytes small(5);
  try {
    client.ReceiveBuffer(small, KWait);
    FAIL() << "a truncated datagram was returned as whole";
  } catch (const EOvUDPException& E) {
    EXPECT_STREQ(E.what(), "Datagram truncated (received 5 of 11 bytes)");
  }
  EXPECT_EQ(BytesToString(small), "hello");  // the bytes that fitted are kept
  client.SetBufferSize(6);
  EXPECT_THROW(client.ReceiveString(KWait), EOvUDPException);  // bounded by BufferSize
  ASSERT_TRUE(peer.SendTo("127.0.0.1", port, "fits"));
  EXPECT_EQ(client.ReceiveString(KWait), "fits");
}

TEST(UDPClient, BindsToTheHighestFreePortOfItsRange) {
  const uint16_t high = TPeerProcess::FreePort("127.0.0.1");
  TOvUDPClient taken;
  taken.SetBoundIP("127.0.0.1");
  taken.SetBoundPort(high);
  ASSERT_EQ(taken.Binding()->Port(), high);

  TOvUDPClient client;
  client.SetBoundIP("127.0.0.1");
  client.SetBoundPortMin(static_cast<uint16_t>(high - 50));
  client.SetBoundPortMax(high);
  const uint16_t port = client.Binding()->Port();
  EXPECT_LT(port, high);
  EXPECT_GE(port, high - 50);
}

// The socket follows the settings: a changed version, address or port reopens it, so an IPv4
// socket is never left to send to an IPv6 peer.
TEST(UDPClient, ChangedSocketSettingsReopenTheSocket) {
  TPlainUDPPeer peer6(TOvIPVersion::verIPv6);
  TPlainUDPPeer peer4;
  TOvUDPClient client;
  client.SendBuffer(peer4.IP(), peer4.Port(), ToBytes("v4"));
  ASSERT_TRUE(client.Active());
  client.SetIPVersion(TOvIPVersion::verIPv6);
  EXPECT_FALSE(client.Active());
  client.SendBuffer(peer6.IP(), peer6.Port(), ToBytes("v6"));
  std::string data;
  ASSERT_TRUE(peer6.Receive(data));
  EXPECT_EQ(data, "v6");

  const uint16_t port = TPeerProcess::FreePort("::1");
  client.SetBoundPort(port);
  EXPECT_FALSE(client.Active());
  EXPECT_EQ(client.Binding()->Port(), port);
  client.SetBoundPort(port);  // the same value keeps the socket
  EXPECT_TRUE(client.Active());
}

TEST(UDPClient, ConnectReportsStatusAndPeerChangesDisconnect) {
  TPlainUDPPeer peer;
  std::vector<std::string> log;  // outlives the client, whose destruction disconnects
  TOvUDPClient client;
  client.OnStatus = [&](TObject*, TOvStatus AStatus, const std::string& AText) {
    log.push_back(std::to_string(static_cast<int>(AStatus)) + " " + AText);
  };
  client.OnConnected = [&](TObject*) { log.push_back("connected"); };
  client.OnDisconnected = [&](TObject*) { log.push_back("disconnected"); };
  client.SetHost("127.0.0.1");
  client.SetPort(peer.Port());
  client.Connect();
  EXPECT_EQ(log, (std::vector<std::string>{"2 Connected.", "connected"}));  // a literal is not resolved
  client.SetPort(peer.Port());
  EXPECT_TRUE(client.Connected());
  log.clear();
  client.SetPort(static_cast<uint16_t>(peer.Port() + 1));
  EXPECT_FALSE(client.Connected());
  EXPECT_EQ(log, (std::vector<std::string>{"3 Disconnecting.", "disconnected", "4 Not connected."}));

  log.clear();
  client.SetHost("localhost");
  client.SetPort(peer.Port());
  client.Connect();
  EXPECT_EQ(log, (std::vector<std::string>{"0 Resolving hostname localhost.", "2 Connected.", "connected"}));
  client.Send("named");
  std::string data;
  ASSERT_TRUE(peer.Receive(data));
  EXPECT_EQ(data, "named");
}

// The peer's ICMP port-unreachable comes back to a connected socket as a refused receive.
TEST(UDPClient, ConnectedReceiveFromAClosedPortIsRefused) {
  TOvUDPClient client;
  client.SetHost("127.0.0.1");
  client.SetPort(TPeerProcess::FreePort("127.0.0.1"));
  client.Connect();
  client.Send("anyone?");
  TOvBytes buffer(8);
  EXPECT_EQ(SocketErrorCode([&] { client.ReceiveBuffer(buffer, KWait); }), Ov_WSAECONNREFUSED);
}

TEST(UDPClient, BadDestinationsRaiseSocketErrors) {
  TOvUDPClient client;
  const TOvBytes data = ToBytes("x");
  EXPECT_EQ(SocketErrorCode([&] { client.SendBuffer("no.such.host.invalid", 9, data); }), Ov_WSAHOST_NOT_FOUND);
  EXPECT_EQ(SocketErrorCode([&] { client.SendBuffer("127.0.0.1", 0, data); }), Ov_WSAEINVAL);
  EXPECT_EQ(SocketErrorCode([&] { client.SendBuffer("::1", 9, data); }), Ov_WSAEAFNOSUPPORT);
  EXPECT_EQ(SocketErrorCode([&] { client.SendBuffer("127.0.0.1", 9, TOvBytes(70000)); }), Ov_WSAEMSGSIZE);
  // A link-local address keeps its zone on the way to the socket and back.
  EXPECT_EQ(GStack->ResolveHost("fe80::1%lo", TOvIPVersion::verIPv6), "fe80::1%lo");
}

// Sending to the loopback net's broadcast address needs the broadcast option; Broadcast sets it
// for its one send only.
TEST(UDPClient, BroadcastIsRefusedUnlessEnabled) {
  TOvUDPClient receiver;  // on the wildcard address, where broadcasts arrive
  const uint16_t port = receiver.Binding()->Port();
  TOvUDPClient client;
  const TOvBytes data = ToBytes("to all");
  EXPECT_EQ(SocketErrorCode([&] { client.SendBuffer("127.255.255.255", port, data); }), Ov_WSAEACCES);
  client.Broadcast(data, port, "127.255.255.255");
  EXPECT_EQ(receiver.ReceiveString(KWait), "to all");
  EXPECT_EQ(SocketErrorCode([&] { client.SendBuffer("127.255.255.255", port, data); }), Ov_WSAEACCES);
  client.SetBroadcastEnabled(true);  // applied to the open socket at once
  client.SendBuffer("127.255.255.255", port, data);
  EXPECT_EQ(receiver.ReceiveString(KWait), "to all");
  TOvUDPClient later;
  later.SetBroadcastEnabled(true);  // stored; the socket opened later gets it
  later.SendBuffer("127.255.255.255", port, data);
  EXPECT_EQ(receiver.ReceiveString(KWait), "to all");
}

TEST(UDPClient, ActiveSetWhileLoadingOpensOnceLoaded) {
  TOvUDPClient client;
  client.BeginLoading();
  client.SetActive(true);
  EXPECT_FALSE(client.Active());
  client.EndLoading();
  EXPECT_TRUE(client.Active());
  client.SetActive(false);
  EXPECT_FALSE(client.Active());
}

// Through dante's UDP association to socat's echo and back. The proxy the client makes on first
// reading is not enabled until it has a SOCKS version, and datagrams go direct meanwhile.
TEST(UDPClient, TravelsThroughASocks5UDPAssociation) {
  TDante dante;
  if (!TPeerProcess::Installed(Socat) || !dante.Start()) {
    GTEST_SKIP() << "needs socat and dante: " << dante.Error();
  }
  TPeerProcess echo;
  ASSERT_TRUE(echo.Start({Socat, "UDP4-RECVFROM:{port},bind=127.0.0.1,fork", "PIPE"})) << echo.Error();
  std::vector<std::string> events;
  TOvUDPClient client;
  client.OnStatus = [&](TObject*, TOvStatus AStatus, const std::string&) {
    events.push_back(std::to_string(static_cast<int>(AStatus)));
  };
  client.OnConnected = [&](TObject*) { events.push_back("connected"); };
  client.SetHost("127.0.0.1");
  client.SetPort(echo.Port());
  auto* proxy = dynamic_cast<TOvSocksInfo*>(client.TransparentProxy());
  ASSERT_NE(proxy, nullptr);
  EXPECT_FALSE(proxy->Enabled());
  client.Send("direct");
  EXPECT_EQ(client.ReceiveString(KWait), "direct");

  proxy->SetVersion(TSocksVersion::svSocks5);
  proxy->SetHost("127.0.0.1");
  proxy->SetPort(dante.Port());
  proxy->UDPSocksAssociation()->SetReadTimeout(KWait);
  EXPECT_THROW(client.Send("not yet"), EOvMustUseOpenProxy);
  TOvBytes buffer(64);
  EXPECT_THROW(client.ReceiveBuffer(buffer, 0), EOvMustUseOpenProxy);
  client.Connect();
  EXPECT_TRUE(client.Connected());
  EXPECT_TRUE(events.empty());  // no status and no OnConnected through a proxy
  client.Send("via dante");
  std::string ip;
  uint16_t port = 0;
  EXPECT_EQ(client.ReceiveString(ip, port, KWait), "via dante");
  EXPECT_EQ(ip, "127.0.0.1");
  EXPECT_EQ(port, echo.Port());
  client.SendBuffer(ToBytes("again"));
  EXPECT_EQ(client.ReceiveBuffer(buffer, KWait), 5);
  client.Disconnect();
  EXPECT_FALSE(client.Connected());
  EXPECT_FALSE(proxy->UDPSocksAssociation()->BindingAllocated());
  EXPECT_THROW(client.Send("closed"), EOvMustUseOpenProxy);
}

}  // namespace
}  // namespace ovry
