// Packet header records: wire offsets, union views, index checks, bounds, and a capture of
// iputils ping's requests read back through the records.
#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "ovry/platform/OvBytes.h"
#include "ovry/platform/OvException.h"
#include "ovry/platform/OvIPAddressText.h"
#include "ovry/platform/OvStack.h"
#include "ovry/raw/OvRawFunctions.h"
#include "ovry/raw/OvRawHeaders.h"
#include "ovry/rtl/Exception.h"
#include "tests/support/RoutedTopology.h"
#include "tests/support/PeerProcess.h"
#include "tests/support/TempDir.h"

namespace ovry {
namespace {

TEST(RawHeaders, IPv4HeaderLengthDecidesOptionsAndWhereThePayloadBegins) {
  TOvBytes bytes(24, 0);
  // Version 4 and a header length of 6 words, 24 bytes: the 20 fixed ones and one word of options.
  bytes[0] = 0x46;
  bytes[8] = 64;
  bytes[9] = 1;
  bytes[20] = 0x94;  // router alert option
  bytes[21] = 0x04;
  uint32_t index = 0;
  TOvIPHdr header;
  header.ReadStruct(bytes, index);
  EXPECT_EQ(index, 24u);
  EXPECT_EQ(header.ip_options(), 0x0494u);  // the wire bytes, least significant first
  EXPECT_EQ(header.ip_ttl(), 64);
  EXPECT_EQ(header.ip_p(), 1);

  bytes[0] = 0x45;
  TOvIPHdr plain;
  // A value set beforehand shows that reading a header without options leaves the field alone,
  // although 4 more bytes follow in the buffer.
  plain.Set_ip_options(7);
  index = 0;
  plain.ReadStruct(bytes, index);
  EXPECT_EQ(index, 20u);
  EXPECT_EQ(plain.ip_options(), 7u);

  TOvBytes out(30, 0xFF);
  index = 0;
  // The header length, not the options field, decides what is written: the options still hold 7,
  // yet writing stops at 20.
  plain.WriteStruct(out, index);
  EXPECT_EQ(index, 20u);
  EXPECT_EQ(out[8], 64);
  EXPECT_EQ(out[9], 1);
  EXPECT_EQ(out[20], 0xFF);  // nothing past the fixed header
}

TEST(RawHeaders, UnionViewsShareTheirBytes) {
  TOvicmp_hun first;
  first.Set_echo_id(0x0102);
  first.Set_echo_seq(0x0304);
  TOvicmp_hun second;
  second.Set_echo_seq(0x0304);
  second.Set_echo_id(0x0102);
  // Identifier and sequence are two halves of the same 4 bytes, so the order in which they are set
  // must not matter; a setter that cleared the other half would show here.
  EXPECT_EQ(first.Bytes(), second.Bytes());
  EXPECT_EQ(first.echo_id(), 0x0102);
  EXPECT_EQ(first.echo_seq(), 0x0304);

  const TOvBytes wire{0xC0, 0xA8, 0x00, 0x01};
  uint32_t index = 0;
  TOvicmp_hun gateway;
  gateway.ReadStruct(wire, index);
  // The gateway view returns the word as it was on the wire, so it has to be converted before it
  // can be printed as an address.
  EXPECT_EQ(MakeUInt32IntoIPv4Address(GStack->NetToHost32(gateway.gateway_s_l())), "192.168.0.1");

  TOvICMPTs stamps;
  stamps.Set_otime(1);
  stamps.Set_rtime(0x22222222);
  stamps.Set_ttime(0xABCDEF01);
  TOvBytes bytes(12, 0);
  index = 0;
  stamps.WriteStruct(bytes, index);
  TOvICMPTs back;
  index = 0;
  back.ReadStruct(bytes, index);
  EXPECT_EQ(back.otime(), 1u);
  EXPECT_EQ(back.rtime(), 0x22222222u);
  EXPECT_EQ(back.ttime(), 0xABCDEF01u);
  TOvicmp_dun data;
  index = 0;
  // The same 12 bytes read through the data union must give the same third timestamp, at offset 8.
  data.ReadStruct(bytes, index);
  EXPECT_EQ(data.ts_ttime(), 0xABCDEF01u);

  TOvicmp6_un body;
  body.Set_icmp6_un_data16(1, 0x5555);
  // The 16-bit view has words 0 and 1, and word 1 is the sequence. Outside them a write does
  // nothing and a read gives 0, unlike the 8-bit view, which raises in the next test.
  body.Set_icmp6_un_data16(2, 0x7777);  // ignored
  EXPECT_EQ(body.icmp6_seq(), 0x5555);
  EXPECT_EQ(body.icmp6_un_data16(2), 0);
}

TEST(RawHeaders, IndexedViewsRefuseIndexesOutsideTheirRange) {
  TOvEtherAddr ether;
  TOvIPOptions ipOptions;
  TOvTCPOptions tcpOptions;
  TOvicmp6_un icmp6;
  // The calls use indexes just outside the valid ranges 0 to 5, 0 to 39 and 0 to 3, on both sides
  // where listed. The lambdas hold the records by reference, so the records must outlive the list.
  const std::vector<std::pair<const char*, std::function<void()>>> cases = {
      {"ether_addr_octet 6", [&] { ether.ether_addr_octet(6); }},
      {"ether_addr_octet -1", [&] { ether.Set_ether_addr_octet(-1, 0); }},
      {"ipopt_list 40", [&] { ipOptions.ipopt_list(40); }},
      {"ipopt_list -1", [&] { ipOptions.Set_ipopt_list(-1, 0); }},
      {"tcpopt_list -1", [&] { tcpOptions.tcpopt_list(-1); }},
      {"icmp6_un_data8 4", [&] { icmp6.icmp6_un_data8(4); }},
  };
  for (const auto& [what, call] : cases) {
    try {
      call();
      ADD_FAILURE() << what << " did not raise";
    } catch (const EAssertionFailed& E) {
      // The text is compared too, so an assertion raised for another reason does not pass as the
      // index check.
      EXPECT_STREQ(E.what(), "Out of range") << what;
    }
  }
  // The last valid indexes are accepted, which pins the upper limits from the other side.
  EXPECT_NO_THROW(ether.Set_ether_addr_octet(5, 1));
  EXPECT_NO_THROW(ipOptions.Set_ipopt_list(39, 1));
}

// A record that does not fit the bytes at the index raises before it loads or stores anything.
TEST(RawHeaders, RecordsThatDoNotFitTheBytesRaise) {
  struct Case { const char* what; std::unique_ptr<TOvStruct> record; uint32_t size; };
  // Filled by push_back because the rows own their records through unique_ptr, and an initializer
  // list could only copy them.
  std::vector<Case> cases;
  cases.push_back({"ICMP", std::make_unique<TOvICMPHdr>(), 8});
  cases.push_back({"ICMPv6", std::make_unique<TOvicmp6_hdr>(), 8});
  cases.push_back({"TCP", std::make_unique<TOvTCPHdr>(), 20});
  cases.push_back({"UDP", std::make_unique<TOvUDPHdr>(), 8});
  cases.push_back({"IGMP", std::make_unique<TOvIGMPHdr>(), 8});
  cases.push_back({"Ethernet", std::make_unique<TOvEthernetHdr>(), 14});
  cases.push_back({"ARP", std::make_unique<TOvARPHdr>(), 28});
  cases.push_back({"DNS", std::make_unique<TOvDNSHdr>(), 12});
  cases.push_back({"RIP", std::make_unique<TOvRIPHdr>(), 24});
  cases.push_back({"IPv4", std::make_unique<TOvIPHdr>(), 20});
  cases.push_back({"mask", std::make_unique<TOvICMPMask>(), 12});
  cases.push_back({"timestamp", std::make_unique<TOvIcmpTS>(), 20});
  for (auto& c : cases) {
    // The record starts at index 3, so a bounds check that forgot the index would fail here. The
    // filler 0x45 matters for the IPv4 row, where it is also the first header byte and gives a
    // length of 20.
    TOvBytes exact(c.size + 3, 0x45);
    uint32_t index = 3;
    EXPECT_NO_THROW(c.record->ReadStruct(exact, index)) << c.what;
    EXPECT_EQ(index, c.size + 3) << c.what;
    // One byte too few behind the index, for reading here and for writing below. A failed call
    // must leave the index at 3, and a failed write must leave the 0xAA bytes untouched, so
    // nothing is half done.
    TOvBytes tooShort(c.size + 2, 0x45);
    index = 3;
    EXPECT_THROW(c.record->ReadStruct(tooShort, index), EOvRangeError) << c.what;
    EXPECT_EQ(index, 3u) << c.what;
    TOvBytes out(c.size + 2, 0xAA);
    index = 3;
    EXPECT_THROW(c.record->WriteStruct(out, index), EOvRangeError) << c.what;
    EXPECT_EQ(out, TOvBytes(c.size + 2, 0xAA)) << c.what;
  }
  struct IPCase { const char* what; uint8_t verlen; size_t size; };
  // The low half of the first byte times 4 is the header length: 0x44 gives 16, below the minimum,
  // and 0x4F gives 60. In the last row 22 bytes hold the fixed header but not the 4 bytes of
  // options that 0x46 announces.
  const IPCase ipCases[] = {
      {"header length 0", 0x40, 40},
      {"header length 16", 0x44, 40},
      {"header length 60 in 40 bytes", 0x4F, 40},
      {"header length 24 in 22 bytes", 0x46, 22},
  };
  for (const auto& c : ipCases) {
    TOvBytes bytes(c.size, 0);
    bytes[0] = c.verlen;
    uint32_t index = 0;
    TOvIPHdr header;
    EXPECT_THROW(header.ReadStruct(bytes, index), EOvRangeError) << c.what;
  }
}

TEST(RawHeaders, EtherAddressTakesAtMostTheSourceBytes) {
  TOvEtherAddr addr;
  addr.SetData({1, 2, 3, 4, 5, 6, 7, 8});
  EXPECT_EQ(addr.Data(), (TOvBytes{1, 2, 3, 4, 5, 6}));
  // A short source replaces just the leading bytes, so 3, 4, 5 and 6 remain from the call before;
  // a caller who wants a clean address has to pass six bytes.
  addr.SetData({9, 9});
  EXPECT_EQ(addr.Data(), (TOvBytes{9, 9, 3, 4, 5, 6}));
}

// The records of a capture file: a classic pcap of Ethernet frames.
std::vector<TOvBytes> ReadPcap(const std::string& APath) {
  std::ifstream file(APath, std::ios::binary);
  // The parentheses around the first iterator keep the line from being parsed as a function
  // declaration. A file that cannot be opened gives no bytes and so no frames.
  const TOvBytes all((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  std::vector<TOvBytes> frames;
  // A pcap file has a 24-byte header, then a 16-byte header before each frame with the captured
  // length at offset 8. The length is read in this machine's byte order, which fits a capture
  // written on the same machine.
  for (size_t at = 24; at + 16 <= all.size();) {
    const uint32_t length = BytesToUInt32(all, static_cast<int32_t>(at + 8));
    at += 16;
    // A record whose data is incomplete ends the reading; the whole frames before it are still
    // returned.
    if (at + length > all.size()) {
      break;
    }
    frames.emplace_back(all.begin() + static_cast<std::ptrdiff_t>(at),
                        all.begin() + static_cast<std::ptrdiff_t>(at + length));
    at += length;
  }
  return frames;
}

class RawHeadersCapture : public test::RoutedTopologyTest {};

TEST_F(RawHeadersCapture, IputilsPingRequestsReadBackThroughTheRecords) {
  test::TTempDir dir;
  const std::string dest = test::TRoutedTopology::Target(test::TRoutedTopology::tgDest, false);
  // tcpdump announces on stderr when it captures; ping starts only then (bounded wait).
  const std::string script =
      "timeout 20 tcpdump -i c0 -U -w " + dir.File("ping.pcap") + " -c 2 'icmp[icmptype] == 8' 2>" +
      dir.File("tcpdump.log") + " & T=$!\n" +
      "for i in $(seq 200); do grep -q listening " + dir.File("tcpdump.log") + " && break; sleep 0.05; done\n" +
      "ping -q -c 2 -i 0.2 -s 40 -p a5 " + dest + " >/dev/null\nwait $T\n";
  test::TPeerProcess shell;
  // The 30 second limit is longer than the 20 seconds given to tcpdump, so the script can end by
  // itself even if no packet is captured.
  ASSERT_TRUE(shell.Run(InClientArgv({"/bin/sh", "-c", script}), 30000)) << shell.Error();
  const std::vector<TOvBytes> frames = ReadPcap(dir.File("ping.pcap"));
  ASSERT_EQ(frames.size(), 2u);
  uint16_t firstId = 0;
  for (size_t i = 0; i < frames.size(); ++i) {
    // One index runs through the three records: each ReadStruct moves it past its own header, from
    // 0 to 14, 34 and 42. The order of the reads must therefore follow the order on the wire.
    uint32_t index = 0;
    TOvEthernetHdr ethernet;
    ethernet.ReadStruct(frames[i], index);
    EXPECT_EQ(GStack->NetToHost16(ethernet.ether_type()), 0x0800);
    TOvIPHdr ip;
    ip.ReadStruct(frames[i], index);
    EXPECT_EQ(ip.ip_verlen(), 0x45);
    EXPECT_EQ(ip.ip_p(), 1);
    EXPECT_EQ(ip.ip_ttl(), 64);
    // The records keep fields as they are on the wire, hence the conversion. The total is the IPv4
    // header, the ICMP header and the 40 data bytes asked for with -s.
    EXPECT_EQ(GStack->NetToHost16(ip.ip_len()), 20 + 8 + 40);
    EXPECT_EQ(MakeUInt32IntoIPv4Address(GStack->NetToHost32(ip.ip_src().Get_l())), "198.51.100.2");
    EXPECT_EQ(MakeUInt32IntoIPv4Address(GStack->NetToHost32(ip.ip_dst().Get_l())), dest);
    TOvICMPHdr icmp;
    icmp.ReadStruct(frames[i], index);
    EXPECT_EQ(icmp.icmp_type(), 8);
    // ping numbers its requests from 1, while the frames are counted from 0.
    EXPECT_EQ(GStack->NetToHost16(icmp.icmp_hun().echo_seq()), i + 1);
    if (i == 0) {
      // The identifier is ping's own choice and cannot be known beforehand, so the first frame
      // supplies it and the second has to repeat it.
      firstId = icmp.icmp_hun().echo_id();
    }
    EXPECT_EQ(icmp.icmp_hun().echo_id(), firstId);
    EXPECT_EQ(index, 14u + 28u);
    EXPECT_EQ(frames[i].back(), 0xA5);  // the pattern fills the data
  }
}

}  // namespace
}  // namespace ovry
