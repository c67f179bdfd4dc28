// Packet builders: their bytes, their refusals, and built packets on the wire as tcpdump sees them.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "ovry/platform/OvBytes.h"
#include "ovry/platform/OvException.h"
#include "ovry/platform/OvStack.h"
#include "ovry/raw/OvRawBase.h"
#include "ovry/raw/OvRawFunctions.h"
#include "tests/support/RoutedTopology.h"
#include "tests/support/PeerProcess.h"
#include "tests/support/TempDir.h"

namespace ovry {
namespace {

// Takes the whole address as one number in host order: 0x0A000001 is 10.0.0.1. Small values such
// as Addr(1) serve where the test does not look at the address.
TOvInAddr Addr(uint32_t AHostOrder) {
  TOvInAddr addr;
  addr.Set_l(GStack->HostToNet32(AHostOrder));
  return addr;
}

// ACount must not exceed the size of ABytes, or the end iterator would lie outside the vector;
// tests check the size first where a short result is possible.
TOvBytes Head(const TOvBytes& ABytes, size_t ACount) { return TOvBytes(ABytes.begin(), ABytes.begin() + ACount); }

TEST(RawBuilders, WriteHeadersInNetworkOrderFollowedByThePayload) {
  const TOvBytes payload{0xDE, 0xAD, 0xBE, 0xEF};
  TOvBytes out;
  // The length field 0x000C counts the 8 header bytes and the 4 of payload; the checksum stays 0.
  OvRawBuildUdp(53, 1024, payload, out);
  EXPECT_EQ(out, (TOvBytes{0x00, 0x35, 0x04, 0x00, 0x00, 0x0C, 0x00, 0x00, 0xDE, 0xAD, 0xBE, 0xEF}));

  OvRawBuildIcmpEcho(8, 0, 1, 2, {}, out);
  EXPECT_EQ(out, (TOvBytes{0x08, 0x00, 0x00, 0x00, 0x00, 0x01, 0x00, 0x02}));

  TOvEtherAddr none;
  // 8 fixed bytes and two pairs of a 6-byte hardware and a 4-byte protocol address make 8 + 2 * (6
  // + 4) = 28.
  OvRawBuildArp(1, 0x0800, 6, 4, 1, none, Addr(0x0A000001), none, Addr(0x0A000002), {}, out);
  EXPECT_EQ(out.size(), 28u);
  EXPECT_EQ(Head(out, 8), (TOvBytes{0x00, 0x01, 0x08, 0x00, 6, 4, 0x00, 0x01}));

  // The gateway fills bytes 4 to 7 of the ICMP header. The 28 bytes before the payload are that
  // 8-byte header and a 20-byte quoted IPv4 header.
  OvRawBuildIcmpRedirect(5, 1, Addr(0x0A000001), 0, 0, 0, 0, 64, 1, Addr(1), Addr(2), payload, out);
  EXPECT_EQ(TOvBytes(out.begin() + 4, out.begin() + 8), (TOvBytes{0x0A, 0x00, 0x00, 0x01}));
  EXPECT_EQ(out.size(), 28u + payload.size());

  // The unreachable message quotes an IPv4 header and 4 bytes: 32 bytes written and sized.
  OvRawBuildIcmpUnreach(3, 1, 0, 0, 9, 0, 64, 17, Addr(1), Addr(2), 0x04030201, 0, out);
  ASSERT_EQ(out.size(), 32u);
  EXPECT_EQ(out[8], 0x45);
  // The quoted word is copied as it lies in memory, least significant byte first, and not turned
  // into network order as the addresses are.
  EXPECT_EQ(TOvBytes(out.begin() + 28, out.end()), (TOvBytes{1, 2, 3, 4}));

  OvRawBuildIgmp(0x11, 0, Addr(0xE0000001), 0x0201, out);
  // The group address is converted to network order, but the 0x0201 behind it is stored least
  // significant byte first.
  EXPECT_EQ(out, (TOvBytes{0x11, 0, 0, 0, 0xE0, 0, 0, 1, 0x01, 0x02}));

  OvRawBuildTcp(80, 443, 1, 2, 0x02, 1000, 0, {}, out);
  EXPECT_EQ(out.size(), 20u);
  // The upper half of byte 12 is the header length in 4-byte words: 5 words are the 20 bytes
  // without options.
  EXPECT_EQ(out[12], 0x50);
  EXPECT_EQ(out[13], 0x02);
}

TEST(RawBuilders, IPv4AtAStartIndexKeepsWhatIsBeforeIt) {
  TOvBytes frame(14, 0x77);
  const TOvBytes payload{1, 2, 3};
  // The start index leaves room for a 14-byte Ethernet header. The builder grows the vector from
  // 14 to 37 bytes, and each IPv4 offset moves by 14: time to live 8 to 22, protocol 9 to 23,
  // payload 20 to 34.
  OvRawBuildIp(3, 0, 0x1234, 0x4000, 64, 17, Addr(0xC0000201), Addr(0xC0000202), payload, frame, 14);
  ASSERT_EQ(frame.size(), 14u + 20u + 3u);
  EXPECT_EQ(Head(frame, 14), TOvBytes(14, 0x77));
  EXPECT_EQ(frame[14], 0x45);
  EXPECT_EQ(frame[16], 0x00);  // total length 23 in network order
  EXPECT_EQ(frame[17], 23);
  EXPECT_EQ(frame[22], 64);
  EXPECT_EQ(frame[23], 17);
  EXPECT_EQ(frame[34], 1);
}

TEST(RawBuilders, SizeTheOutputToThePacketAndRefuseWhatDoesNotFit) {
  TOvBytes out(100, 0xCC);  // an earlier, longer packet
  OvRawBuildUdp(1, 2, {9}, out);
  EXPECT_EQ(out.size(), 9u);

  EXPECT_THROW(OvRawBuildIp(0, 0, 0, 0, 64, 17, Addr(1), Addr(2), {}, out, -1), EOvRangeError);
  // The IPv4 total length has 16 bits: 65516 + 20 is 65536, one too many, while 65515 below just
  // fits. The next call claims length 0 but passes 65516 bytes, so the size of the payload is
  // checked as well as the stated length.
  EXPECT_THROW(OvRawBuildIp(65516, 0, 0, 0, 64, 17, Addr(1), Addr(2), {}, out), EOvRangeError);
  EXPECT_THROW(OvRawBuildIp(0, 0, 0, 0, 64, 17, Addr(1), Addr(2), TOvBytes(65516), out), EOvRangeError);
  EXPECT_NO_THROW(OvRawBuildIp(65515, 0, 0, 0, 64, 17, Addr(1), Addr(2), TOvBytes(65515), out));
  // The UDP length includes its 8-byte header, so 65527 bytes of data give the largest value,
  // 0xFFFF, and one more is refused.
  EXPECT_THROW(OvRawBuildUdp(1, 2, TOvBytes(65528), out), EOvRangeError);
  EXPECT_NO_THROW(OvRawBuildUdp(1, 2, TOvBytes(65527), out));
  EXPECT_EQ(out[4], 0xFF);
  EXPECT_EQ(out[5], 0xFF);
}

class RawBuildersOnTheWire : public test::RoutedTopologyTest {};

// What tcpdump prints (-vv, so that a wrong checksum would show) for the packets AWork sends from
// the client, as captured on the destination's link.
std::string Capture(const std::string& AFilter, int ACount, const std::function<void()>& AWork) {
  test::TTempDir dir;
  const std::string log = dir.File("tcpdump.log");
  test::TPeerProcess tcpdump;
  const std::string dest = test::RoutedTopologyTest::Topology()->Dest();
  // The filter is placed between single quotes and so must not contain one. The script writes the
  // ready file once tcpdump reports that it listens, or after about 10 seconds of waiting, and
  // prints the capture when tcpdump ends.
  const std::string script = "timeout 20 ip netns exec " + dest + " tcpdump -i d0 -U -n -vv -c " +
                             std::to_string(ACount) + " '" + AFilter + "' >" + dir.File("out") + " 2>" + log +
                             " & T=$!\nfor i in $(seq 200); do grep -q listening " + log +
                             " && break; sleep 0.05; done\necho ready >" + dir.File("ready") +
                             "\nwait $T\ncat " + dir.File("out");
  std::string output;
  // Run blocks until the script ends, and tcpdump ends after ACount packets or 20 seconds, so it
  // needs its own thread while AWork sends from this one. The output is read after the join.
  std::thread runner([&] {
    tcpdump.Run({"/bin/sh", "-c", script}, 30000);
    output = tcpdump.Log();
  });
  // Packets sent before tcpdump listens would be lost. The wait is bounded at 400 * 25 ms = 10
  // seconds, after which the work runs anyway.
  for (int i = 0; i < 400 && !std::ifstream(dir.File("ready")).good(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  AWork();
  runner.join();
  return output;
}

TEST_F(RawBuildersOnTheWire, ABuiltEchoRequestAndAWholeIPDatagramLeaveAsBuilt) {
  // The filter admits echo requests but not the destination's replies, which would otherwise use
  // up the count of 2 before the UDP datagram arrived.
  const std::string seen = Capture("(icmp and icmp[icmptype] == 8) or udp", 2, [] {
    test::RoutedTopologyTest::InClient([] {
      // An ICMP echo request whose checksum the stack fills.
      TOvBytes echo;
      OvRawBuildIcmpEcho(8, 0, 0x1234, 7, {'o', 'v', 'r', 'y'}, echo);
      TOvRawClient icmp;
      icmp.SetProtocol(1);
      // Offset 2 is the checksum field of the ICMP header. The sum covers the whole message, so it
      // is written after the payload is in place and before sending.
      GStack->WriteChecksum(icmp.Binding()->Handle(), echo, 2, "203.0.113.2", 0, TOvIPVersion::verIPv4);
      icmp.Send("203.0.113.2", 0, echo);
      // The default protocol 255 sends whole IP datagrams: the built header goes out as it is
      // (the system fills the IP checksum), with a UDP datagram inside.
      TOvBytes udp;
      OvRawBuildUdp(40000, 9999, {'h', 'i', '!', '\n'}, udp);
      TOvBytes datagram;
      OvRawBuildIp(static_cast<uint16_t>(udp.size()), 0, 0x4242, 0, 33, 17, Addr(0xC6336402), Addr(0xCB007102), udp,
                   datagram);
      TOvRawClient raw;
      raw.Send("203.0.113.2", 0, datagram);
    });
  });
  // 4660 is 0x1234, and the length 12 is the 8-byte ICMP header with 4 bytes of data.
  EXPECT_NE(seen.find("198.51.100.2 > 203.0.113.2: ICMP echo request, id 4660, seq 7, length 12"), std::string::npos)
      << seen;
  EXPECT_NE(seen.find("ttl 31, id 16962"), std::string::npos) << seen;  // 33, less two routers
  // A UDP checksum of 0 over IPv4 means that none was computed, which tcpdump prints as "no cksum"
  // and not as an error.
  EXPECT_NE(seen.find("198.51.100.2.40000 > 203.0.113.2.9999: [no cksum] UDP, length 4"), std::string::npos) << seen;
  EXPECT_EQ(seen.find("bad"), std::string::npos) << seen;
  EXPECT_EQ(seen.find("wrong"), std::string::npos) << seen;
}

}  // namespace
}  // namespace ovry
