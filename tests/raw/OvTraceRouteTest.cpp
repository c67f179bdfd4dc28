// The trace route on the routed topology, next to traceroute -I.
#include <gtest/gtest.h>

#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "ovry/raw/OvTraceRoute.h"
#include "tests/support/RoutedTopology.h"
#include "tests/support/PeerProcess.h"

namespace ovry::test {
namespace {

using enum TReplyStatusTypes;
using T = TRoutedTopology;

// A plain copy of what one reply carries, so hops can be compared after the trace object and its
// reply are gone.
struct THop {
  int32_t Number;
  TReplyStatusTypes Status;
  std::string From;
  uint16_t Sequence;
  std::string HostName;
};

// Runs one trace to its end and returns the replies in the order OnReply delivered them, so index
// 0 should be hop 1. The handler fills the local vector by reference while Trace() runs. The
// addresses exist only in the test topology, so callers wrap this in InClient.
std::vector<THop> Trace(const std::string& AHost, bool AIPv6, int32_t ATimeout = 2000) {
  TOvTraceRoute trace;
  trace.SetIPVersion(AIPv6 ? TOvIPVersion::verIPv6 : TOvIPVersion::verIPv4);
  trace.SetHost(AHost);
  trace.SetReceiveTimeout(ATimeout);
  std::vector<THop> hops;
  trace.OnReply = [&](TComponent*, TReplyStatus& AStatus) {
    hops.push_back({AStatus.PacketNumber(), AStatus.ReplyStatusType(), AStatus.FromIpAddress(), AStatus.SequenceId(),
                    AStatus.HostName()});
  };
  trace.Trace();
  return hops;
}

// The hop addresses traceroute -I -n prints, in order.
std::vector<std::string> TracerouteHops(const std::string& AHost, bool AIPv6) {
  TPeerProcess traceroute;
  // One probe per hop (-q 1) puts a single address on each line, and -n keeps it numeric so it
  // compares directly with the topology's address strings.
  std::vector<std::string> argv{"/usr/bin/traceroute", "-I", "-n", "-q", "1", "-w", "2"};
  if (AIPv6) {
    argv.push_back("-6");
  }
  argv.push_back(AHost);
  traceroute.Run(RoutedTopologyTest::InClientArgv(argv), 30000);
  std::vector<std::string> hops;
  std::istringstream lines(traceroute.Log());
  const std::regex hop(R"(^\s*\d+\s+(\S+))");
  for (std::string line; std::getline(lines, line);) {
    std::smatch match;
    if (std::regex_search(line, match, hop)) {
      hops.push_back(match[1]);
    }
  }
  return hops;
}

class TraceRouteTopology : public RoutedTopologyTest {};

TEST_F(TraceRouteTopology, ThreeHopsAsTracerouteFindsThem) {
  for (const bool ipv6 : {false, true}) {
    const std::string dest = T::Target(T::tgDest, ipv6);
    std::vector<THop> hops;
    // If joining the namespace fails, InClient records the failure and returns here with hops
    // still empty; the size check then stops the test before any indexing.
    InClient([&] { hops = Trace(dest, ipv6); });
    ASSERT_EQ(hops.size(), 3u) << dest;
    const std::vector<std::string> expected{T::Router1Address(ipv6), T::Router2Address(ipv6), dest};
    for (size_t i = 0; i < hops.size(); ++i) {
      EXPECT_EQ(hops[i].Number, static_cast<int32_t>(i + 1));
      EXPECT_EQ(hops[i].From, expected[i]);
      EXPECT_EQ(hops[i].Sequence, 1u << i);  // 1, 2, 4, ...
      EXPECT_EQ(hops[i].Status, i < 2 ? rsErrorTTLExceeded : rsEcho);
    }
    EXPECT_EQ(TracerouteHops(dest, ipv6), expected) << dest;
  }
}

TEST_F(TraceRouteTopology, AnUnreachableDestinationEndsTheTraceAtThatHop) {
  for (const bool ipv6 : {false, true}) {
    std::vector<THop> hops;
    InClient([&] { hops = Trace(T::Target(T::tgAdminProhibited, ipv6), ipv6); });
    // Router 2 sees the request with time to live 1 at hop 2 and rejects it at hop 3.
    ASSERT_EQ(hops.size(), 3u);
    EXPECT_EQ(hops[1].Status, rsErrorTTLExceeded);
    EXPECT_EQ(hops[2].Status, rsErrorUnreachable);
    // The rejection carries the router's address, not the destination's, so router 2 accounts for
    // both hop 2 and hop 3.
    EXPECT_EQ(hops[2].From, T::Router2Address(ipv6));
  }
}

// Requests that get no answer beyond router 2: every hop up to the 30th is tried, a silent one
// reports a time-out without the previous router's details, and from hop 17 on the running
// sequence number is used.
TEST_F(TraceRouteTopology, SilentHopsTimeOutAndTheTraceGoesOnToThirtyHops) {
  std::vector<THop> hops;
  // 28 hops stay silent, so the short time-out keeps the total wait at 28 * 80 = 2240 instead of
  // 56000 with the default.
  InClient([&] { hops = Trace(T::Target(T::tgDropped, false), false, 80); });
  ASSERT_EQ(hops.size(), 30u);
  EXPECT_EQ(hops[1].From, T::Router2Address(false));
  for (size_t i = 2; i < hops.size(); ++i) {
    EXPECT_EQ(hops[i].Status, rsTimeOut) << i;
    EXPECT_EQ(hops[i].From, "0.0.0.0") << i;
    EXPECT_EQ(hops[i].Number, static_cast<int32_t>(i + 1));
  }
  // Hop 16 uses 1 << 15 = 32768, the last power of two a uint16_t holds. Hop 17 would need 65536,
  // so it continues with 32769.
  EXPECT_EQ(hops[15].Sequence, 32768);
  EXPECT_EQ(hops[16].Sequence, 32769);
}

TEST_F(TraceRouteTopology, TracesOnAPingSocketToo) {
  for (const bool ipv6 : {false, true}) {
    std::vector<THop> hops;
    // The capability is dropped inside the work, on the thread that does the trace, and is back
    // before that work ends.
    InClient([&] { WithoutNetRaw([&] { hops = Trace(T::Target(T::tgDest, ipv6), ipv6); }); });
    ASSERT_EQ(hops.size(), 3u);
    EXPECT_EQ(hops[0].From, T::Router1Address(ipv6));
    EXPECT_EQ(hops[1].From, T::Router2Address(ipv6));
    EXPECT_EQ(hops[2].Status, rsEcho);
  }
}

}  // namespace
}  // namespace ovry::test
