// The ICMP echo client on a routed topology of namespaces, next to iputils ping.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "ovry/core/OvResourceStringsCore.h"
#include "ovry/platform/OvException.h"
#include "ovry/platform/OvTextEncoding.h"
#include "ovry/raw/OvIcmpClient.h"
#include "tests/support/NetNamespace.h"
#include "tests/support/RoutedTopology.h"
#include "tests/support/PeerProcess.h"

namespace ovry::test {
namespace {

using enum TReplyStatusTypes;

// Sends ICMP echo requests across a small routed network and checks what the client reports, in
// several tests beside the output of ping. MakeClient prepares a client, Ping carries one request
// through to its outcome, and ReplyStatus then describes that outcome until the next Ping replaces
// it. Sequence numbers run on within a client, so the expected values depend on how many requests
// it has made. The tests under IcmpClient do without the routers: they run in a namespace made by
// TNetNamespace and are skipped where that is not available.
class IcmpClientTopology : public RoutedTopologyTest {};

std::unique_ptr<TOvIcmpClient> MakeClient(const std::string& AHost, bool AIPv6, int32_t ATimeout = 2000) {
  auto client = std::make_unique<TOvIcmpClient>();
  client->SetIPVersion(AIPv6 ? TOvIPVersion::verIPv6 : TOvIPVersion::verIPv4);
  client->SetHost(AHost);
  client->SetReceiveTimeout(ATimeout);
  return client;
}

// iputils ping run once in the client namespace; its output.
std::string IputilsPing(const std::vector<std::string>& AArgs) {
  TPeerProcess ping;
  std::vector<std::string> argv{"/usr/bin/ping"};
  argv.insert(argv.end(), AArgs.begin(), AArgs.end());
  // ping is a process of its own and does not run inside the lambda given to InClient, so its
  // argument list goes through InClientArgv instead. The 20000 ms are far above the two seconds
  // the callers allow ping with -W.
  ping.Run(RoutedTopologyTest::InClientArgv(argv), 20000);
  return ping.Log();
}

TEST_F(IcmpClientTopology, EchoOverBothVersionsMatchesIputils) {
  for (const bool ipv6 : {false, true}) {
    const std::string dest = TRoutedTopology::Target(TRoutedTopology::tgDest, ipv6);
    InClient([&] {
      auto client = MakeClient(dest, ipv6);
      client->Ping(std::string(24, 'x'));
      const TReplyStatus& status = client->ReplyStatus();
      EXPECT_EQ(status.ReplyStatusType(), rsEcho) << dest << " " << status.Msg();
      EXPECT_EQ(status.FromIpAddress(), dest);
      EXPECT_EQ(status.ToIpAddress(), ipv6 ? "2001:db8:1::2" : "198.51.100.2");
      EXPECT_EQ(status.Msg(), "Echo");
      // An echo reply has type 129 in ICMPv6 and type 0 in ICMP for IPv4.
      EXPECT_EQ(status.MsgType(), ipv6 ? 129 : 0);
      // Counts the 24 bytes of text that were sent, without any header.
      EXPECT_EQ(status.BytesReceived(), 24);
      // The number a new client starts with. Each turn of the loop makes its own client, so both
      // versions report the same one.
      EXPECT_EQ(status.SequenceId(), 3489);
      EXPECT_EQ(status.TimeToLive(), 62);  // 64 at the destination, less one per router
      EXPECT_EQ(status.SocketMode(), TOvIcmpSocketMode::ismRawSocket);
      EXPECT_GT(status.NsRoundTripTime(), 0u);
    });
    EXPECT_NE(IputilsPing({"-c", "1", "-W", "2", dest}).find("ttl=62"), std::string::npos) << dest;
  }
}


// Each unreachable kind that router 2 answers with, for both versions: the outcome of the request,
// from the router, with the kind's code and text; iputils ping reports the same router.
TEST_F(IcmpClientTopology, UnreachableMessagesAreTheOutcomeOfTheRequest) {
  using T = TRoutedTopology;
  struct Case { T::TTarget target; bool ipv6; uint8_t code; const char* msg; const char* iputils; };
  // The codes belong to the IP version, so the same kind has a different number in each: host
  // unreachable is 1 for IPv4 and 3 for IPv6, port unreachable 3 and 4. The msg column is the
  // client's text and the iputils column is ping's.
  const Case cases[] = {
      {T::tgAdminProhibited, false, 13, "Communication Administratively Prohibited", "Packet filtered"},
      {T::tgHostUnreachable, false, 1, "host unreachable;", "Destination Host Unreachable"},
      {T::tgNetUnreachable, false, 0, "net unreachable;", "Destination Net Unreachable"},
      {T::tgPortUnreachable, false, 3, "Port Unreachable", "Destination Port Unreachable"},
      {T::tgAdminProhibited, true, 1, "Communication Administratively Prohibited", "Destination unreachable: Administratively prohibited"},
      {T::tgHostUnreachable, true, 3, "host unreachable;", "Destination unreachable: Address unreachable"},
      {T::tgNetUnreachable, true, 0, "no route to destination", "Destination unreachable: No route"},
      {T::tgPortUnreachable, true, 4, "Port Unreachable", "Destination unreachable: Port unreachable"},
  };
  for (const auto& c : cases) {
    const std::string target = T::Target(c.target, c.ipv6);
    InClient([&] {
      auto client = MakeClient(target, c.ipv6);
      client->Ping("probe");
      const TReplyStatus& status = client->ReplyStatus();
      EXPECT_EQ(status.ReplyStatusType(), rsErrorUnreachable) << target << " " << status.Msg();
      // Destination unreachable is message type 3 in ICMP and type 1 in ICMPv6.
      EXPECT_EQ(status.MsgType(), c.ipv6 ? 1 : 3) << target;
      EXPECT_EQ(status.MsgCode(), c.code) << target;
      EXPECT_EQ(status.Msg(), c.msg) << target;
      EXPECT_EQ(status.FromIpAddress(), T::Router2Address(c.ipv6)) << target;
      // The message comes from the router and not from the target, yet it has to carry the number
      // of the client's own request, which ties the two together.
      EXPECT_EQ(status.SequenceId(), 3489) << target;
      EXPECT_GE(status.BytesReceived(), 0) << target;
    });
    const std::string iputils = IputilsPing({"-c", "1", "-W", "2", target});
    EXPECT_NE(iputils.find("From " + T::Router2Address(c.ipv6) + " icmp_seq=1 " + c.iputils), std::string::npos)
        << iputils;
  }
}

TEST_F(IcmpClientTopology, TimeToLiveExceededComesFromTheRouterWhereItRanOut) {
  using T = TRoutedTopology;
  for (const bool ipv6 : {false, true}) {
    for (const int ttl : {1, 2}) {
      // Each router takes one off the TTL, so 1 runs out at the first router and 2 at the second.
      // The destination lies behind both, as the 62 left of 64 in the echo test shows.
      const std::string router = ttl == 1 ? T::Router1Address(ipv6) : T::Router2Address(ipv6);
      InClient([&] {
        auto client = MakeClient(T::Target(T::tgDest, ipv6), ipv6);
        client->SetTTL(ttl);
        client->Ping();
        const TReplyStatus& status = client->ReplyStatus();
        EXPECT_EQ(status.ReplyStatusType(), rsErrorTTLExceeded) << router;
        EXPECT_EQ(status.FromIpAddress(), router);
        EXPECT_EQ(status.Msg(), ipv6 ? "hop limit exceeded in transit" : "time to live exceeded in transit");
      });
      const std::string iputils = IputilsPing({"-c", "1", "-W", "2", "-t", std::to_string(ttl), T::Target(T::tgDest, ipv6)});
      const std::string text = ipv6 ? "Time exceeded: Hop limit" : "Time to live exceeded";
      EXPECT_NE(iputils.find("From " + router + " icmp_seq=1 " + text), std::string::npos) << iputils;
    }
  }
}

// Another thread ends a wait by closing the socket (what ovry ping does on SIGINT). It closes
// again and again until the exchange ends, since it cannot see when the wait has begun.
TEST_F(IcmpClientTopology, ClosingTheSocketFromAnotherThreadEndsTheWait) {
  InClient([] {
    // The target drops the request and the time-out is 20 seconds, so within the 10 seconds
    // allowed below nothing but the closing thread can end the wait.
    auto client = MakeClient(TRoutedTopology::Target(TRoutedTopology::tgDropped, false), false, 20000);
    std::atomic<bool> ended{false};
    std::thread closer([&] {
      while (!ended) {
        client->CloseSocket();
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
    });
    const auto start = std::chrono::steady_clock::now();
    bool raised = false;
    try {
      client->Ping();
    } catch (const EOvConnClosedGracefully&) {
      raised = true;  // closed during the wait
    } catch (const EOvSocketError&) {
      raised = true;  // closed between opening and sending
    }
    // The closing thread has to be finished before the client is used again, or it would close the
    // socket of the next Ping as well.
    ended = true;
    closer.join();
    EXPECT_TRUE(raised);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
    client->SetHost(TRoutedTopology::Target(TRoutedTopology::tgDest, false));
    client->Ping();  // and the client works on
    EXPECT_EQ(client->ReplyStatus().ReplyStatusType(), rsEcho);
  });
}

// A time-out after an error: every field of the earlier exchange is gone, not only some.
TEST_F(IcmpClientTopology, ATimeOutReportsOnlyTheTimeOut) {
  using T = TRoutedTopology;
  for (const bool ipv6 : {false, true}) {
    InClient([&] {
      auto client = MakeClient(T::Target(T::tgHostUnreachable, ipv6), ipv6, 300);
      client->Ping();
      // Makes sure the status really was filled by an error, with a router's address and a code.
      // Otherwise the checks after the second Ping would prove nothing about old values.
      ASSERT_EQ(client->ReplyStatus().ReplyStatusType(), rsErrorUnreachable);
      client->SetHost(T::Target(T::tgDropped, ipv6));
      client->Ping();
      const TReplyStatus& status = client->ReplyStatus();
      EXPECT_EQ(status.ReplyStatusType(), rsTimeOut);
      EXPECT_EQ(status.Msg(), "Timeout");
      EXPECT_EQ(status.FromIpAddress(), ipv6 ? "::0" : "0.0.0.0");
      EXPECT_EQ(status.MsgCode(), 0);
      // One more than the first request of this client, so the number is that of the request that
      // timed out.
      EXPECT_EQ(status.SequenceId(), 3490);
      // One below the 300 ms time-out, which leaves room for rounding to whole milliseconds.
      EXPECT_GE(status.MsRoundTripTime(), 299u);
    });
  }
}

// Two clients of one process ask with the same sequence numbers: the one whose destination never
// answers must not take the other's replies, and their stream must neither end its wait early
// nor stretch it.
TEST_F(IcmpClientTopology, ClientsOfOneProcessKeepToTheirOwnReplies) {
  using T = TRoutedTopology;
  InClient([] {
    std::atomic<bool> done{false};
    std::atomic<int> echoes{0};
    std::thread other([&] {
      auto client = MakeClient(T::Target(T::tgDest, false), false);
      while (!done) {
        // The number is given each time and so does not count on. Both clients thus ask with 3489,
        // and the sequence number cannot tell their replies apart.
        client->Ping("", 3489);
        echoes += client->ReplyStatus().ReplyStatusType() == rsEcho ? 1 : 0;
      }
    });
    auto waiting = MakeClient(T::Target(T::tgDropped, false), false, 600);
    EXPECT_NE(waiting->Identifier(), 0);
    const auto start = std::chrono::steady_clock::now();
    waiting->Ping("", 3489);
    // Taken before the join, so that the last Ping of the other thread does not count towards the
    // wait.
    const auto waited = std::chrono::steady_clock::now() - start;
    done = true;
    other.join();
    EXPECT_EQ(waiting->ReplyStatus().ReplyStatusType(), rsTimeOut);
    // Shows that there was a real stream of foreign replies. Without it the time-out would say
    // nothing about how the waiting client treats them.
    EXPECT_GT(echoes.load(), 10);
    // Less than 600 ms would mean that a foreign reply ended the wait. If such replies started the
    // time-out anew, the wait would go on while the other thread keeps pinging, and the upper
    // limit would catch it.
    EXPECT_GE(waited, std::chrono::milliseconds(600));
    EXPECT_LT(waited, std::chrono::milliseconds(3000));
  });
}

TEST_F(IcmpClientTopology, PingSocketsServeAProcessWithoutTheRawRight) {
  using T = TRoutedTopology;
  for (const bool ipv6 : {false, true}) {
    InClient([&] {
      WithoutNetRaw([&] {
        auto client = MakeClient(T::Target(T::tgDest, ipv6), ipv6);
        client->Ping("ping socket");
        const TReplyStatus& echo = client->ReplyStatus();
        // No mode was set, as in the first test, where the client reported a raw socket. Here the
        // right to one is gone and the default turns to a ping socket.
        EXPECT_EQ(echo.SocketMode(), TOvIcmpSocketMode::ismPingSocket);
        EXPECT_EQ(echo.ReplyStatusType(), rsEcho) << echo.Msg();
        EXPECT_EQ(echo.FromIpAddress(), T::Target(T::tgDest, ipv6));
        EXPECT_EQ(echo.TimeToLive(), 62);
        EXPECT_EQ(echo.BytesReceived(), 11);

        // Router errors come through the error queue.
        client->SetTTL(2);
        client->Ping();
        EXPECT_EQ(client->ReplyStatus().ReplyStatusType(), rsErrorTTLExceeded);
        EXPECT_EQ(client->ReplyStatus().FromIpAddress(), T::Router2Address(ipv6));
        // Back to the value that reaches past both routers. With 2 the request would run out of
        // hops at router 2, and the prohibited target could not be told from that.
        client->SetTTL(64);
        client->SetHost(T::Target(T::tgAdminProhibited, ipv6));
        client->Ping();
        EXPECT_EQ(client->ReplyStatus().ReplyStatusType(), rsErrorUnreachable);
        EXPECT_EQ(client->ReplyStatus().MsgCode(), ipv6 ? 1 : 13);
        EXPECT_EQ(client->ReplyStatus().FromIpAddress(), T::Router2Address(ipv6));
        EXPECT_EQ(client->ReplyStatus().SocketMode(), TOvIcmpSocketMode::ismPingSocket);

        // Asked for a raw socket, the client says what is missing.
        client->SetSocketMode(TOvIcmpSocketMode::ismRawSocket);
        try {
          client->Ping();
          ADD_FAILURE() << "a raw socket without the right";
        } catch (const EOvSocketError& E) {
          EXPECT_EQ(E.LastError(), 10013);
          EXPECT_EQ(std::string(E.what()), LoadResString(RSRawNeedsNetRaw));
        }
      });
    });
  }
}

// The host's default group range ("1 0") refuses ping sockets to everyone, root included.
TEST(IcmpClient, PingSocketsRefusedByTheGroupRangeSayWhy) {
  if (!TNetNamespace::Available()) {
    GTEST_SKIP() << "needs root (network namespaces)";
  }
  std::string error;
  ASSERT_TRUE(TNetNamespace::Run({"sysctl -qw net.ipv4.ping_group_range='1 0'"}, [] {
    TOvIcmpClient client;
    client.SetHost("127.0.0.1");
    // The mode is fixed because the test runs as root, where the default would find a raw socket
    // open to it and the group range would not come into play.
    client.SetSocketMode(TOvIcmpSocketMode::ismPingSocket);
    try {
      client.Ping();
      ADD_FAILURE() << "a ping socket outside the group range";
    } catch (const EOvSocketError& E) {
      EXPECT_EQ(E.LastError(), 10013);
      EXPECT_EQ(std::string(E.what()), LoadResString(RSICMPPingSocketRefused));
    }
  }, error)) << error;
}

// On loopback a raw socket also sees the request itself; a host that does not answer must show
// as a time-out, not as an echo in no time.
TEST(IcmpClient, TheOwnRequestIsNoReply) {
  if (!TNetNamespace::Available()) {
    GTEST_SKIP() << "needs root (network namespaces)";
  }
  std::string error;
  ASSERT_TRUE(TNetNamespace::Run(
      {"sysctl -qw net.ipv4.icmp_echo_ignore_all=1 net.ipv6.icmp.echo_ignore_all=1"},
      [] {
        for (const bool ipv6 : {false, true}) {
          auto client = MakeClient(ipv6 ? "::1" : "127.0.0.1", ipv6, 300);
          // The request seen on loopback has the same identifier, sequence number and text as a
          // reply would. What sets it apart is the message type: 8 against 0 for IPv4, 128 against
          // 129 for IPv6.
          client->Ping("anyone?");
          EXPECT_EQ(client->ReplyStatus().ReplyStatusType(), rsTimeOut) << ipv6;
          EXPECT_EQ(client->ReplyStatus().Msg(), "Timeout");
        }
      },
      error))
      << error;
}

TEST(IcmpClient, SequenceNumbersAndPacketSizeFollowTheirRules) {
  if (!TNetNamespace::Available()) {
    GTEST_SKIP() << "needs root (network namespaces)";
  }
  std::string error;
  ASSERT_TRUE(TNetNamespace::Run({}, [] {
    auto client = MakeClient("127.0.0.1", false);
    // Sizes outside 0 to 1024 are drawn to the nearer end and not refused: -5 becomes 0 and 5000
    // becomes 1024.
    client->SetPacketSize(-5);
    EXPECT_EQ(client->PacketSize(), 0);
    client->SetPacketSize(5000);
    EXPECT_EQ(client->PacketSize(), 1024);
    std::vector<uint16_t> seen;
    // Runs for each of the three requests below before the test compares the list, so seen holds
    // their sequence numbers in order.
    client->OnReply = [&](TComponent* ASender, TReplyStatus& AStatus) {
      EXPECT_EQ(ASender, client.get());
      seen.push_back(AStatus.SequenceId());
    };
    client->Ping();  // an empty text: a 16-byte request
    EXPECT_EQ(client->ReplyStatus().ReplyStatusType(), rsEcho);
    // The eight bytes of send time at the head of the data do not count as text, so this is 0
    // while ReplyData still holds them.
    EXPECT_EQ(client->ReplyStatus().BytesReceived(), 0);
    EXPECT_EQ(OvryTextEncoding_8Bit()->GetBytes(client->ReplyData()).size(), 8u);  // the echoed send time
    client->Ping("x", 7);
    client->Ping("x");
    // A number given by the caller also moves the client's own count: after 7 the next request
    // without a number takes 8, not 3490.
    EXPECT_EQ(seen, (std::vector<uint16_t>{3489, 7, 8}));
  }, error)) << error;
}

}  // namespace
}  // namespace ovry::test
