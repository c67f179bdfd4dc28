// The reply decoders fed with packets that nobody vouches for: matching replies and errors, and a
// table of malformed, truncated and foreign ones that must be skipped without reading outside them.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ovry/platform/OvBytes.h"
#include "ovry/platform/OvStack.h"
#include "ovry/raw/OvIcmpReply.h"
#include "ovry/raw/OvRawFunctions.h"

namespace ovry {
namespace {

using enum TReplyStatusTypes;

// The two bytes of each value differ (0x12 and 0x34, and 3489 is 0x0DA1), so a decoder that
// swapped them would fail to match the request.
constexpr uint16_t CId = 0x1234;
constexpr uint16_t CSeq = 3489;

// The four parts are joined in host order and then converted, so Addr(203, 0, 113, 2) becomes
// 0xCB007102 and lies in memory as CB 00 71 02, the way an IPv4 header carries it.
TOvInAddr Addr(uint8_t A, uint8_t B, uint8_t C, uint8_t D) {
  TOvInAddr addr;
  addr.Set_l(GStack->HostToNet32(static_cast<uint32_t>(A << 24 | B << 16 | C << 8 | D)));
  return addr;
}

// What the decoders compare a packet with. The true makes the identifier count as well as the
// sequence; tests that need the sequence alone clear CheckIdentifier in their copy.
TOvEchoRequest Request4() { return {TOvIPVersion::verIPv4, "203.0.113.2", CId, true, CSeq}; }

// Our request as it left: the echo header with identifier and sequence as stored by the client
// (least significant byte first), the send time and 4 data bytes.
TOvBytes Request4Bytes(uint16_t AId = CId, uint16_t ASeq = CSeq, uint8_t AType = 8) {
  // 20 bytes: 8 for the header, then 8 of send time and 4 of data, which keep the 0x5A filler
  // because WriteStruct covers just the first 8. No checksum is computed, so the matches expected
  // below do not depend on a correct one.
  TOvBytes icmp(20, 0x5A);
  uint32_t index = 0;
  TOvICMPHdr header;
  header.Set_icmp_type(AType);
  header.icmp_hun().Set_echo_id(AId);
  header.icmp_hun().Set_echo_seq(ASeq);
  header.WriteStruct(icmp, index);
  return icmp;
}

// An IPv4 datagram from ASource to 198.51.100.2 carrying AIcmp.
TOvBytes Datagram(const TOvInAddr& ASource, const TOvBytes& AIcmp, uint8_t ATTL = 61) {
  TOvBytes packet;
  // The first argument is the payload length without the IPv4 header. With the 20 bytes of
  // Request4Bytes the packet is 40 bytes long and the ICMP type sits at offset 20.
  OvRawBuildIp(static_cast<uint16_t>(AIcmp.size()), 0, 1, 0, ATTL, 1, ASource, Addr(198, 51, 100, 2), AIcmp, packet);
  return packet;
}

// An echo reply from the destination.
TOvBytes EchoReply(uint16_t AId = CId, uint16_t ASeq = CSeq) {
  // Type 0 turns the request's bytes into the reply; changing AId or ASeq gives the reply to
  // somebody else's request.
  return Datagram(Addr(203, 0, 113, 2), Request4Bytes(AId, ASeq, 0));
}

// An error of AType/ACode from a router quoting AQuoted (an IPv4 header and what follows).
TOvBytes RouterError(uint8_t AType, uint8_t ACode, const TOvBytes& AQuoted, uint8_t APointer = 0) {
  // An 8-byte ICMP header comes before the quote. Byte 4 is the pointer of a parameter problem
  // (type 12) and stays 0 for the other errors. With a full QuotedRequest the datagram has 20 + 8
  // + 20 + 20 = 68 bytes: the quoted IPv4 header starts at 28 and the quoted echo header at 48.
  TOvBytes icmp(8 + AQuoted.size(), 0);
  icmp[0] = AType;
  icmp[1] = ACode;
  icmp[4] = APointer;
  std::copy(AQuoted.begin(), AQuoted.end(), icmp.begin() + 8);
  return Datagram(Addr(192, 0, 2, 2), icmp);
}

// Our request as the router saw it: the IPv4 header to ADest and the request.
TOvBytes QuotedRequest(const TOvInAddr& ADest = Addr(203, 0, 113, 2), uint16_t AId = CId, uint16_t ASeq = CSeq) {
  TOvBytes quoted;
  const TOvBytes request = Request4Bytes(AId, ASeq);
  // The quote is 40 bytes, a 20-byte header and the whole request. Its source and destination are
  // the reverse of a reply's, so the decoder has to look for the pinged address in the quoted
  // destination.
  OvRawBuildIp(static_cast<uint16_t>(request.size()), 0, 7, 0, 1, 1, Addr(198, 51, 100, 2), ADest, request, quoted);
  return quoted;
}

// For tests that look at the status alone: the echoed data is dropped. The true says that APacket
// begins with its IPv4 header, and the packet information stays empty because the addresses come
// from that header.
bool Decode4(const TOvBytes& APacket, TReplyStatus& VStatus, const TOvEchoRequest& ARequest = Request4()) {
  std::string data;
  return DecodeIcmpReplyIPv4(APacket, true, TOvPacketInfo(), ARequest, VStatus, data);
}

TEST(IcmpReplyDecoder, MatchesTheEchoReplyAndTheErrorsThatQuoteTheRequest) {
  TReplyStatus status;
  std::string data;
  // The 40-byte datagram less 20 of IPv4 header, 8 of ICMP header and 8 of send time leaves the 4
  // bytes reported as received, while the data string keeps the send time and so has 12.
  ASSERT_TRUE(DecodeIcmpReplyIPv4(EchoReply(), true, TOvPacketInfo(), Request4(), status, data));
  EXPECT_EQ(status.ReplyStatusType(), rsEcho);
  EXPECT_EQ(status.FromIpAddress(), "203.0.113.2");
  EXPECT_EQ(status.ToIpAddress(), "198.51.100.2");
  EXPECT_EQ(status.TimeToLive(), 61);
  EXPECT_EQ(status.BytesReceived(), 4);  // the data behind the echoed send time
  EXPECT_EQ(status.SequenceId(), CSeq);
  EXPECT_EQ(data, std::string(12, 0x5A));  // from the echoed send time on

  struct Case { uint8_t type, code, pointer; TReplyStatusTypes status; const char* msg; };
  // The type selects the status and the code selects the text within it: codes 1 and 13 of type 3
  // are both unreachable but have different messages. The pointer reaches the message of type 12
  // alone.
  const Case cases[] = {
      {11, 0, 0, rsErrorTTLExceeded, "time to live exceeded in transit"},
      {3, 1, 0, rsErrorUnreachable, "host unreachable;"},
      {3, 13, 0, rsErrorUnreachable, "Communication Administratively Prohibited"},
      {12, 0, 9, rsErrorParameter, "Parameter Problem (offset 9)"},
      {5, 1, 0, rsRedirect, "Redirect datagrams for the Host."},
  };
  for (const auto& c : cases) {
    // A fresh status for each row, so that values left by the row before cannot satisfy the
    // checks.
    TReplyStatus error;
    const TOvBytes packet = RouterError(c.type, c.code, QuotedRequest(), c.pointer);
    ASSERT_TRUE(Decode4(packet, error)) << int(c.type);
    EXPECT_EQ(error.ReplyStatusType(), c.status) << int(c.type);
    EXPECT_EQ(error.Msg(), c.msg);
    EXPECT_EQ(error.FromIpAddress(), "192.0.2.2");
    EXPECT_EQ(error.MsgCode(), c.code);
    // For an error the count is what follows the IPv4 and ICMP headers, that is the quote: 68 - 28
    // = 40.
    EXPECT_EQ(error.BytesReceived(), static_cast<int32_t>(packet.size()) - 28);
  }
}

// Each row must be skipped: decoding reports no match and leaves the status as it was.
TEST(IcmpReplyDecoder, SkipsMalformedTruncatedAndForeignPackets) {
  // The packet is taken by value, so the shared samples stay intact from row to row; at() throws
  // if a row names an offset outside its packet.
  auto withByte = [](TOvBytes APacket, size_t AIndex, uint8_t AValue) {
    APacket.at(AIndex) = AValue;
    return APacket;
  };
  auto cut = [](TOvBytes APacket, size_t ALength) {
    APacket.resize(ALength);
    return APacket;
  };
  // The rows below damage these samples of 40, 40 and 68 bytes by offset, so their sizes and
  // layouts must stay in step with the rows.
  const TOvBytes reply = EchoReply();
  const TOvBytes quoted = QuotedRequest();
  const TOvBytes exceeded = RouterError(11, 0, quoted);
  struct Case { const char* what; TOvBytes packet; };
  // The low half of byte 0 counts 4-byte words: 0x44 claims a 16-byte header, under the minimum of
  // 20, and 0x4F claims 60 bytes where 40 exist. Cutting the reply to 26 leaves 6 of its 8 ICMP
  // header bytes, and cutting a quote to 24 leaves 4. In a quote, offset 9 is the protocol and
  // offset 20 the type of the quoted ICMP message.
  const Case cases[] = {
      {"empty", {}},
      {"truncated IP header", cut(reply, 12)},
      {"IP header only", cut(reply, 20)},
      {"shorter than an ICMP header", cut(reply, 26)},
      {"header length below 20", withByte(reply, 0, 0x44)},
      {"header length past the datagram", withByte(reply, 0, 0x4F)},
      {"not IPv4", withByte(reply, 0, 0x65)},
      {"echo reply of another process", EchoReply(0x4321, CSeq)},
      {"right identifier, wrong sequence", EchoReply(CId, CSeq + 1)},
      {"our own request", Datagram(Addr(198, 51, 100, 2), Request4Bytes())},
      {"router advertisement", Datagram(Addr(192, 0, 2, 2), TOvBytes{9, 0, 0, 0, 1, 30, 0, 0})},
      {"timestamp reply", Datagram(Addr(192, 0, 2, 2), Request4Bytes(CId, CSeq, 14))},
      {"error quoting a truncated header", RouterError(11, 0, cut(quoted, 16))},
      {"error quoting no ICMP header", RouterError(11, 0, cut(quoted, 24))},
      {"error without a quote", cut(exceeded, 28)},
      {"quoted header length past the quote", RouterError(11, 0, withByte(quoted, 0, 0x4F))},
      {"quoted header length below 20", RouterError(11, 0, withByte(quoted, 0, 0x43))},
      {"quoted version 6", RouterError(11, 0, withByte(quoted, 0, 0x65))},
      {"quoted protocol UDP", RouterError(11, 0, withByte(quoted, 9, 17))},
      {"quote of another destination", RouterError(11, 0, QuotedRequest(Addr(203, 0, 113, 9)))},
      {"quote of another process", RouterError(3, 1, QuotedRequest(Addr(203, 0, 113, 2), 0x4321))},
      {"quote of another sequence", RouterError(3, 1, QuotedRequest(Addr(203, 0, 113, 2), CId, CSeq - 1))},
      {"quote of an echo reply", RouterError(3, 1, withByte(quoted, 20, 0))},
  };
  for (const auto& c : cases) {
    TReplyStatus status;
    // Marker values in the status and the data reveal a decoder that writes to its outputs before
    // it has decided that the packet matches.
    status.SetMsg("untouched");
    std::string data = "untouched";
    EXPECT_FALSE(DecodeIcmpReplyIPv4(c.packet, true, TOvPacketInfo(), Request4(), status, data)) << c.what;
    EXPECT_EQ(status.Msg(), "untouched") << c.what;
    EXPECT_EQ(data, "untouched") << c.what;
  }
  // Every cut of a matching error before its quoted echo header ends is skipped (ASan watches
  // the reads); the IPv6 decoder and the queued-error decoder get the same treatment.
  for (size_t length = 0; length < 20 + 8 + 20 + 8; ++length) {
    TReplyStatus status;
    // The lengths run from 0 to 55, one byte short of the 56 at which the quoted echo header is
    // complete. The cut leaves the IPv4 length field at 68, so the decoder has to go by the bytes
    // it was given.
    EXPECT_FALSE(Decode4(cut(exceeded, length), status)) << length;
  }
}

TEST(IcmpReplyDecoder, ThePingSocketFormHasNoIPHeaderAndTakesAddressesFromThePacketInformation) {
  TOvPacketInfo info;
  info.SetSourceIP("203.0.113.2");
  info.SetDestIP("198.51.100.2");
  info.SetHopLimit(62);
  TOvEchoRequest request = Request4();
  request.CheckIdentifier = false;  // the system set its own
  TReplyStatus status;
  std::string data;
  // Here the packet starts at the ICMP type, as the false says. The identifier 0x7777 differs from
  // the request's, and the match still holds because CheckIdentifier is off; the sequence is then
  // what tells replies apart, as the next call shows.
  ASSERT_TRUE(DecodeIcmpReplyIPv4(Request4Bytes(0x7777, CSeq, 0), false, info, request, status, data));
  EXPECT_EQ(status.FromIpAddress(), "203.0.113.2");
  EXPECT_EQ(status.TimeToLive(), 62);
  EXPECT_FALSE(DecodeIcmpReplyIPv4(Request4Bytes(0x7777, CSeq + 1, 0), false, info, request, status, data));
  TOvBytes shortReply = Request4Bytes(0x7777, CSeq, 0);
  // One byte less than the ICMP header, which cuts the sequence in half.
  shortReply.resize(7);
  EXPECT_FALSE(DecodeIcmpReplyIPv4(shortReply, false, info, request, status, data));
}

// --- IPv6

TOvEchoRequest Request6() { return {TOvIPVersion::verIPv6, "2001:db8:3::2", CId, true, CSeq}; }

// AWord fills bytes 4 to 7, whose meaning depends on the type: the MTU of a packet too big, the
// offset of a parameter problem, or the identifier and sequence that Echo6 writes over it.
TOvBytes Icmp6(uint8_t AType, uint8_t ACode, uint32_t AWord, const TOvBytes& ABody = TOvBytes(12, 0xEE)) {
  TOvBytes packet(8, 0);
  packet[0] = AType;
  packet[1] = ACode;
  // The word goes out in network order, so an MTU of 1280 is stored as 00 00 05 00.
  CopyTOvUInt32(GStack->HostToNet32(AWord), packet, 4);
  packet.insert(packet.end(), ABody.begin(), ABody.end());
  return packet;
}

TOvBytes Echo6(uint8_t AType, uint16_t AId = CId, uint16_t ASeq = CSeq) {
  TOvBytes packet = Icmp6(AType, 0, 0);
  // Identifier and sequence are stored without conversion, as the client does, unlike the word
  // that Icmp6 has just put there.
  CopyTOvUInt16(AId, packet, 4);
  CopyTOvUInt16(ASeq, packet, 6);
  return packet;
}

// Our request as a router quotes it: the IPv6 header to 2001:db8:3::2, then the echo request.
TOvBytes Quoted6(uint16_t ASeq = CSeq, uint8_t ALastByte = 2) {
  // Just the fields a match can need are filled: version 6, next header 58 (ICMPv6), hop limit 1
  // and the destination at offset 24. Payload length and source stay 0. With the 20 bytes of Echo6
  // the quote has 60 bytes.
  TOvBytes header(40, 0);
  header[0] = 0x60;
  header[6] = 58;
  header[7] = 1;
  const uint8_t dest[16] = {0x20, 0x01, 0x0d, 0xb8, 0, 3, 0, 0, 0, 0, 0, 0, 0, 0, 0, ALastByte};
  std::copy(std::begin(dest), std::end(dest), header.begin() + 24);
  const TOvBytes echo = Echo6(128, CId, ASeq);
  header.insert(header.end(), echo.begin(), echo.end());
  return header;
}

TEST(IcmpReplyDecoder, IPv6ConsidersOnlyEchoRepliesAndErrorsQuotingTheRequest) {
  // The IPv6 decoder gets packets without their IPv6 header, so the sender's address and the hop
  // limit can come from here alone.
  TOvPacketInfo info;
  info.SetSourceIP("2001:db8:2::2");
  info.SetDestIP("2001:db8:1::2");
  info.SetHopLimit(63);
  struct Case { const char* what; TOvBytes packet; bool match; TReplyStatusTypes status; const char* msg; };
  auto cut = [](TOvBytes APacket, size_t ALength) {
    APacket.resize(ALength);
    return APacket;
  };
  // Rows with match false carry rsEcho just to fill the field; their status is not compared. A
  // quote cut to 30 ends inside the 40-byte IPv6 header, and one cut to 44 holds 4 of the 8 echo
  // header bytes.
  const Case cases[] = {
      {"echo reply", Echo6(129), true, rsEcho, "Echo"},
      {"packet too big", Icmp6(2, 0, 1280, Quoted6()), true, rsErrorPacketTooBig, "Packet Too Big (MTU = 1280)"},
      {"hop limit", Icmp6(3, 0, 0, Quoted6()), true, rsErrorTTLExceeded, "hop limit exceeded in transit"},
      {"parameter", Icmp6(4, 1, 6, Quoted6()), true, rsErrorParameter,
       "unrecognized Next Header type encountered (offset 6)"},
      {"unreachable", Icmp6(1, 4, 0, Quoted6()), true, rsErrorUnreachable, "Port Unreachable"},
      {"echo request", Echo6(128), false, rsEcho, ""},
      {"neighbour solicitation", Icmp6(135, 0, 0, TOvBytes(16, 0)), false, rsEcho, ""},
      {"router advertisement", Icmp6(134, 0, 0x0DA90000), false, rsEcho, ""},
      {"MLD report", Icmp6(143, 0, 1), false, rsEcho, ""},
      {"wrong sequence", Echo6(129, CId, CSeq + 1), false, rsEcho, ""},
      {"other process", Echo6(129, 0x4321), false, rsEcho, ""},
      {"shorter than a header", cut(Echo6(129), 7), false, rsEcho, ""},
      {"error quoting a truncated header", Icmp6(3, 0, 0, cut(Quoted6(), 30)), false, rsEcho, ""},
      {"error quoting no echo header", Icmp6(3, 0, 0, cut(Quoted6(), 44)), false, rsEcho, ""},
      {"error quoting another destination", Icmp6(3, 0, 0, Quoted6(CSeq, 9)), false, rsEcho, ""},
      {"error quoting another sequence", Icmp6(3, 0, 0, Quoted6(CSeq + 2)), false, rsEcho, ""},
  };
  for (const auto& c : cases) {
    TReplyStatus status;
    // Starting from an empty text lets one comparison after the call serve both kinds of row: a
    // skipped packet must leave it empty, a match must replace it.
    status.SetMsg("");
    EXPECT_EQ(DecodeIcmpReplyIPv6(c.packet, info, Request6(), status), c.match) << c.what;
    if (c.match) {
      EXPECT_EQ(status.ReplyStatusType(), c.status) << c.what;
      EXPECT_EQ(status.FromIpAddress(), "2001:db8:2::2") << c.what;
      EXPECT_EQ(status.TimeToLive(), 63) << c.what;
      EXPECT_GE(status.BytesReceived(), 0) << c.what;
    }
    EXPECT_EQ(status.Msg(), c.msg) << c.what;
  }
}

TEST(IcmpReplyDecoder, QueuedErrorsMatchTheQuotedRequestBySequence) {
  TOvEchoRequest request = Request4();
  request.CheckIdentifier = false;
  // The error arrives apart from the quoted bytes: a flag that it came from ICMP, then type 11 and
  // code 0, and last the address of the reporting node, which ends up as FromIpAddress.
  TOvQueuedError error{true, 11, 0, 0, "198.51.100.1"};
  TReplyStatus status;
  // The quote starts at the echo header, without an IPv4 header before it, and its identifier
  // 0x9999 is ignored because CheckIdentifier is off.
  ASSERT_TRUE(DecodeQueuedIcmpError(Request4Bytes(0x9999), error, request, status));
  EXPECT_EQ(status.ReplyStatusType(), rsErrorTTLExceeded);
  EXPECT_EQ(status.FromIpAddress(), "198.51.100.1");
  EXPECT_EQ(status.Msg(), "time to live exceeded in transit");

  TOvBytes shortQuote = Request4Bytes();
  // Six bytes end just before the sequence at offsets 6 and 7, so there is nothing left to match
  // by.
  shortQuote.resize(6);
  const TOvQueuedError local{false, 0, 0, 0, ""};
  EXPECT_FALSE(DecodeQueuedIcmpError(Request4Bytes(), local, request, status));  // not from ICMP
  EXPECT_FALSE(DecodeQueuedIcmpError(shortQuote, error, request, status));
  EXPECT_FALSE(DecodeQueuedIcmpError(Request4Bytes(CId, CSeq + 1), error, request, status));
  // Type 9 is the router advertisement of the table above, not an error about a request, so it is
  // refused although the quoted request itself would match.
  const TOvQueuedError redirect{true, 9, 0, 0, "198.51.100.1"};
  EXPECT_FALSE(DecodeQueuedIcmpError(Request4Bytes(), redirect, request, status));
}

}  // namespace
}  // namespace ovry
