/*
 * Decides whether received bytes answer one particular echo request and, if they do, turns them
 * into a status record. Each decoder checks lengths before it parses, then matches either the echo
 * fields themselves or the request quoted inside an error. Only after a match does it write to the
 * caller's record, with FillMatch setting type, code, sequence and text, and the decoder setting
 * byte count, addresses and time to live. A false result therefore leaves the record untouched,
 * and the caller can go on waiting with it. The request and the record belong to the caller;
 * nothing is remembered between calls.
 */
#include "ovry/raw/OvIcmpReply.h"

#include <algorithm>
#include <initializer_list>

#include "ovry/core/OvResourceStringsCore.h"
#include "ovry/platform/OvBytes.h"
#include "ovry/platform/OvIPAddressText.h"
#include "ovry/raw/OvRawHeaders.h"

namespace ovry {

namespace {

constexpr uint8_t CIcmpEchoReply = 0;
constexpr uint8_t CIcmpEchoRequest = 8;
constexpr uint8_t CIcmp6EchoRequest = 128;
constexpr uint8_t CIcmp6EchoReply = 129;
constexpr uint8_t CProtocolICMP = 1;
constexpr uint8_t CProtocolICMPv6 = 58;
constexpr uint32_t CIPv6HeaderSize = 40;
constexpr uint32_t CIcmpHeaderSize = 8;

// IPv4 error messages that quote the datagram that caused them.
bool QuotesRequestIPv4(uint8_t AType) {
  for (const uint8_t type : {3, 4, 5, 11, 12, 31, 40}) {
    if (AType == type) {
      return true;
    }
  }
  return false;
}

// The same number means different things in the two protocols, so the version decides first: type
// 11 quotes a datagram in IPv4 but is refused for IPv6, where only 1 to 4 count.
bool QuotesRequest(TOvIPVersion AIPVersion, uint8_t AType) {
  return AIPVersion == TOvIPVersion::verIPv6 ? (AType >= 1 && AType <= 4) : QuotesRequestIPv4(AType);
}

// The header field is in network byte order and the formatter takes a host-order number; without
// the conversion the four parts would come out reversed on a little-endian machine.
std::string IPv4Text(const TOvInAddr& AAddr) { return MakeUInt32IntoIPv4Address(GStack->NetToHost32(AAddr.Get_l())); }

// The 16 address bytes at AIndex (checked by the caller) as text.
std::string IPv6Text(const TOvBytes& ABytes, uint32_t AIndex) {
  TOvIPv6Address groups{};
  for (size_t i = 0; i < groups.size(); ++i) {
    // Each group is two bytes, high byte first: 0x20 followed by 0x01 gives 0x2001.
    groups[i] = static_cast<uint16_t>((ABytes[AIndex + 2 * i] << 8) | ABytes[AIndex + 2 * i + 1]);
  }
  // The result is compared as text with the request's destination, so DestIP must be spelled the
  // way IPv6AddressToStr spells it.
  return IPv6AddressToStr(groups);
}

// The address without an interface zone ("fe80::1%eth0" -> "fe80::1").
std::string WithoutZone(const std::string& AIP) { return AIP.substr(0, AIP.find('%')); }

// The sequence number must always agree. The identifier counts only when CheckIdentifier is set,
// because on a ping socket the system puts its own identifier into the request and comparing it
// with the client's would reject genuine replies.
bool EchoMatches(uint16_t AId, uint16_t ASeq, const TOvEchoRequest& ARequest) {
  return (!ARequest.CheckIdentifier || AId == ARequest.Identifier) && ASeq == ARequest.Sequence;
}

// An IPv4 header at AIndex quoting our echo request: version 4, a header of 20 to 60 bytes, ICMP
// to the request's destination, and the request's echo header behind it.
bool QuoteMatchesIPv4(const TOvBytes& APacket, uint32_t AIndex, const TOvEchoRequest& ARequest) {
  const size_t size = APacket.size();
  // The size test comes first so that the version byte is read only when it exists.
  if (size < AIndex + 20 || (APacket[AIndex] >> 4) != 4) {
    return false;
  }
  // The low four bits count 32-bit words: 0x45 gives 5 * 4 = 20 bytes, 0x46 gives 24 bytes with
  // one word of options.
  const uint32_t length = (APacket[AIndex] & 0x0Fu) * 4u;
  // The echo header begins after any options, so the bound uses the computed length rather than
  // 20. With 24 bytes of IP header, at least 32 quoted bytes are needed.
  if (length < 20 || length > 60 || size < AIndex + length + CIcmpHeaderSize) {
    return false;
  }
  TOvIPHdr ip;
  ip.ReadStruct(APacket, AIndex);
  if (ip.ip_p() != CProtocolICMP || IPv4Text(ip.ip_dst()) != ARequest.DestIP) {
    return false;
  }
  TOvICMPHdr echo;
  // Relies on the IP header's ReadStruct having moved AIndex to the quoted echo header. AIndex is
  // this function's own copy, so the caller's index stays put.
  echo.ReadStruct(APacket, AIndex);
  return echo.icmp_type() == CIcmpEchoRequest && EchoMatches(echo.icmp_hun().echo_id(), echo.icmp_hun().echo_seq(), ARequest);
}

// An IPv6 header at AIndex quoting our echo request (no extension headers: the request has none).
bool QuoteMatchesIPv6(const TOvBytes& APacket, uint32_t AIndex, const TOvEchoRequest& ARequest) {
  // Needs 40 + 8 = 48 bytes from AIndex on. Within the fixed header, byte 6 names the next
  // protocol and bytes 24 to 39 hold the destination. A packet carries no interface zone, so the
  // zone is cut from DestIP before comparing; otherwise link-local destinations would never match.
  if (APacket.size() < AIndex + CIPv6HeaderSize + CIcmpHeaderSize || (APacket[AIndex] >> 4) != 6 ||
      APacket[AIndex + 6] != CProtocolICMPv6 || IPv6Text(APacket, AIndex + 24) != WithoutZone(ARequest.DestIP)) {
    return false;
  }
  uint32_t index = AIndex + CIPv6HeaderSize;
  TOvicmp6_hdr echo;
  echo.ReadStruct(APacket, index);
  return echo.icmp6_type() == CIcmp6EchoRequest && EchoMatches(echo.data().icmp6_id(), echo.data().icmp6_seq(), ARequest);
}

// Gives 0 when the packet ends at or before AIndex, which keeps the unsigned subtraction from
// wrapping, and caps the count so that the cast cannot overflow.
int32_t BytesAfter(size_t ASize, size_t AIndex) {
  return ASize > AIndex ? static_cast<int32_t>(std::min<size_t>(ASize - AIndex, INT32_MAX)) : 0;
}

// Call this only once a packet is known to belong to the request, since it overwrites the record.
// AParam matters just for the message types whose text includes a number.
void FillMatch(TOvIPVersion AIPVersion, uint8_t AType, uint8_t ACode, uint32_t AParam, uint16_t ASeq,
               TReplyStatus& VStatus) {
  VStatus.SetReplyStatusType(IcmpReplyStatusType(AIPVersion, AType));
  VStatus.SetMsgType(AType);
  VStatus.SetMsgCode(ACode);
  VStatus.SetSequenceId(ASeq);
  std::string text;
  // A type or code without a text leaves Msg as it was, while the class, type and code above are
  // still recorded.
  if (IcmpMessageText(AIPVersion, AType, ACode, AParam, text)) {
    VStatus.SetMsg(text);
  }
}

// Finds the text for a type and code, or nullptr when there is none. In the tables the position is
// the ICMP code, so entries must keep their order, and a new one belongs at the index equal to its
// code.
const TResourceString* IPv4Entry(uint8_t AType, uint8_t ACode) {
  static const TResourceString* const unreachable[] = {
      &RSICMPNetUnreachable,      &RSICMPHostUnreachable,     &RSICMPProtUnreachable,
      &RSICMPPortUnreachable,     &RSICMPFragmentNeeded,      &RSICMPSourceRouteFailed,
      &RSICMPDestNetUnknown,      &RSICMPDestHostUnknown,     &RSICMPSourceIsolated,
      &RSICMPDestNetProhibitted,  &RSICMPDestHostProhibitted, &RSICMPTOSNetUnreach,
      &RSICMPTOSHostUnreach,      &RSICMPAdminProhibitted,    &RSICMPHostPrecViolation,
      &RSICMPPrecedenceCutoffInEffect};
  static const TResourceString* const redirect[] = {&RSICMPRedirNet, &RSICMPRedirHost, &RSICMPRedirTOSNet,
                                                    &RSICMPRedirTOSHost};
  static const TResourceString* const conversion[] = {&RSICMPConvUnknownUnspecError,
                                                      &RSICMPConvDontConvOptPresent,
                                                      &RSICMPConvUnknownMandOptPresent,
                                                      &RSICMPConvKnownUnsupportedOptionPresent,
                                                      &RSICMPConvUnsupportedTransportProtocol,
                                                      &RSICMPConvOverallLengthExceeded,
                                                      &RSICMPConvIPHeaderLengthExceeded,
                                                      &RSICMPConvTransportProtocol_255,
                                                      &RSICMPConvPortConversionOutOfRange,
                                                      &RSICMPConvTransportHeaderLengthExceeded,
                                                      &RSICMPConv32BitRolloverMissingAndACKSet,
                                                      &RSICMPConvUnknownMandatoryTransportOptionPresent};
  static const TResourceString* const security[] = {&RSICMPSecBadSPI,
                                                    &RSICMPSecAuthenticationFailed,
                                                    &RSICMPSecDecompressionFailed,
                                                    &RSICMPSecDecryptionFailed,
                                                    &RSICMPSecNeedAuthentication,
                                                    &RSICMPSecNeedAuthorization};
  const auto pick = [ACode](const auto& ATable) -> const TResourceString* {
    // The code comes from the network and may be any byte. For a redirect with code 4, 4 < 4 fails
    // and the result is nullptr instead of a read past the table.
    return ACode < std::size(ATable) ? ATable[ACode] : nullptr;
  };
  switch (AType) {
    case 0:
    case 8: return &RSICMPEcho;
    case 3: return pick(unreachable);
    case 4: return &RSICMPSourceQuenchMsg;
    case 5: return pick(redirect);
    case 11: return ACode == 0 ? &RSICMPTTLExceeded : ACode == 1 ? &RSICMPFragAsmExceeded : nullptr;
    case 12: return &RSICMPParamError;
    case 13:
    case 14: return &RSICMPTimeStamp;
    case 15:
    case 16: return &RSICMPInfoRequest;
    case 17:
    case 18: return &RSICMPMaskRequest;
    case 30: return ACode == 0 ? &RSICMPTracePacketForwarded : ACode == 1 ? &RSICMPTraceNoRoute : nullptr;
    case 31: return pick(conversion);
    case 32: return &RSICMPMobileHostRedirect;
    case 33: return &RSICMPIPv6WhereAreYou;
    case 34: return &RSICMPIPv6IAmHere;
    case 35:
    case 36: return &RSICMPMobReg;
    case 39: return &RSICMPSKIP;
    case 40: return pick(security);
    default: return nullptr;
  }
}

// Kept apart from the IPv4 lookup because the numbers clash: type 3 is an unreachable destination
// there and an exceeded hop limit here.
const TResourceString* IPv6Entry(uint8_t AType, uint8_t ACode) {
  switch (AType) {
    case 1:
      switch (ACode) {
        case 0: return &RSICMPNoRouteToDest;
        case 1: return &RSICMPAdminProhibitted;
        case 3: return &RSICMPHostUnreachable;
        case 4: return &RSICMPPortUnreachable;
        case 5: return &RSICMPSourceFilterFailed;
        case 6: return &RSICMPRejectRoutToDest;
        default: return nullptr;
      }
    case 2: return &RSICMPPacketTooBig;
    case 3: return ACode == 0 ? &RSICMPHopLimitExceeded : ACode == 1 ? &RSICMPFragAsmExceeded : nullptr;
    case 4:
      switch (ACode) {
        case 0: return &RSICMPParamHeader;
        case 1: return &RSICMPParamNextHeader;
        case 2: return &RSICMPUnrecognizedOpt;
        default: return nullptr;
      }
    case 128:
    case 129: return &RSICMPEcho;
    default: return nullptr;
  }
}

}  // namespace

void TReplyStatus::Reset() {
  // Saved before the assignment below, which puts every field back to its default; the packet
  // number is the one value that survives.
  const int32_t packetNumber = FPacketNumber;
  *this = TReplyStatus();
  FPacketNumber = packetNumber;
}

// Classifies by type alone; the code refines only the text. An unlisted type becomes rsError, so a
// caller always gets a class.
TReplyStatusTypes IcmpReplyStatusType(TOvIPVersion AIPVersion, uint8_t AType) {
  using enum TReplyStatusTypes;
  if (AIPVersion == TOvIPVersion::verIPv6) {
    switch (AType) {
      case 1: return rsErrorUnreachable;
      case 2: return rsErrorPacketTooBig;
      case 3: return rsErrorTTLExceeded;
      case 4: return rsErrorParameter;
      case 128:
      case 129: return rsEcho;
      default: return rsError;
    }
  }
  switch (AType) {
    case 0:
    case 8: return rsEcho;
    case 3: return rsErrorUnreachable;
    case 4: return rsSourceQuench;
    case 5: return rsRedirect;
    case 11: return rsErrorTTLExceeded;
    case 12: return rsErrorParameter;
    case 13:
    case 14: return rsTimeStamp;
    case 15:
    case 16: return rsInfoRequest;
    case 17:
    case 18: return rsAddressMaskRequest;
    case 30: return rsTraceRoute;
    case 31: return rsErrorDatagramConversion;
    case 32: return rsMobileHostRedir;
    case 33: return rsIPv6WhereAreYou;
    case 34: return rsIPv6IAmHere;
    case 35:
    case 36: return rsMobileHostReg;
    case 39: return rsSKIP;
    case 40: return rsErrorSecurityFailure;
    default: return rsError;
  }
}

// Returns false and leaves VText unchanged when the type and code have no text.
bool IcmpMessageText(TOvIPVersion AIPVersion, uint8_t AType, uint8_t ACode, uint32_t AParam, std::string& VText) {
  const bool ipv6 = AIPVersion == TOvIPVersion::verIPv6;
  const TResourceString* entry = ipv6 ? IPv6Entry(AType, ACode) : IPv4Entry(AType, ACode);
  if (entry == nullptr) {
    return false;
  }
  // These messages carry a number that belongs in the text: the MTU for IPv6 type 2, and the
  // position of the offending byte for IPv6 type 4 and IPv4 type 12. For other types AParam is
  // ignored.
  const bool withParam = ipv6 ? (AType == 2 || AType == 4) : AType == 12;
  VText = withParam ? LoadResFormat(*entry, {AParam}) : LoadResString(*entry);
  return true;
}

// AHasIPHeader must reflect the socket: a raw IPv4 socket delivers the IP header in front of the
// ICMP message, a ping socket does not. A wrong value would make the parse start at the wrong
// byte.
bool DecodeIcmpReplyIPv4(const TOvBytes& APacket, bool AHasIPHeader, const TOvPacketInfo& APktInfo,
                         const TOvEchoRequest& ARequest, TReplyStatus& VStatus, std::string& VReplyData) {
  const size_t size = APacket.size();
  uint32_t index = 0;
  TOvIPHdr ip;
  if (AHasIPHeader) {
    if (size < 20 || (APacket[0] >> 4) != 4) {
      return false;
    }
    const uint32_t length = (APacket[0] & 0x0Fu) * 4u;
    if (length < 20 || size < length + CIcmpHeaderSize) {
      return false;
    }
    ip.ReadStruct(APacket, index);
  } else if (size < CIcmpHeaderSize) {
    return false;
  }
  // Remembered because reading the ICMP header moves index on; it is 0 without an IP header.
  const uint32_t icmpStart = index;
  TOvICMPHdr icmp;
  icmp.ReadStruct(APacket, index);
  const uint8_t type = icmp.icmp_type();
  uint16_t sequence = 0;
  if (type == CIcmpEchoReply) {
    if (!EchoMatches(icmp.icmp_hun().echo_id(), icmp.icmp_hun().echo_seq(), ARequest)) {
      return false;
    }
    sequence = icmp.icmp_hun().echo_seq();
    // Skips the 8-byte ICMP header and the 8-byte send time, leaving the caller's data. With 32
    // data bytes behind a 20-byte IP header the packet has 68 bytes, and 68 - (20 + 16) = 32.
    VStatus.SetBytesReceived(BytesAfter(size, icmpStart + 16));
    VReplyData = BytesToStringRaw(APacket, static_cast<int32_t>(index));
  } else if (QuotesRequestIPv4(type)) {
    // The quoted IP header starts directly behind the error's own ICMP header, where index now
    // stands.
    if (!QuoteMatchesIPv4(APacket, index, ARequest)) {
      return false;
    }
    // An error's own header holds no sequence number in that place; the quoted one has just been
    // found equal to the request's.
    sequence = ARequest.Sequence;
    VStatus.SetBytesReceived(BytesAfter(size, index));
  } else {
    // Other types end here, among them the echo request itself, which a raw socket can also see
    // when the host pings itself.
    return false;
  }
  FillMatch(TOvIPVersion::verIPv4, type, icmp.icmp_code(), icmp.icmp_hun().gateway_s_b1(), sequence, VStatus);
  if (AHasIPHeader) {
    VStatus.SetFromIpAddress(IPv4Text(ip.ip_src()));
    VStatus.SetToIpAddress(IPv4Text(ip.ip_dst()));
    VStatus.SetTimeToLive(ip.ip_ttl());
  } else {
    // Without an IP header in the data, addresses and time to live come from what the system
    // reported alongside the datagram.
    VStatus.SetFromIpAddress(APktInfo.SourceIP());
    VStatus.SetToIpAddress(APktInfo.DestIP());
    VStatus.SetTimeToLive(APktInfo.HopLimit());
  }
  // Only in a redirect does the second word of the ICMP header hold a gateway address; other types
  // use those bytes differently.
  if (type == 5) {
    VStatus.SetRedirectTo(MakeUInt32IntoIPv4Address(GStack->NetToHost32(icmp.icmp_hun().gateway_s_l())));
  }
  return true;
}

// The data starts at the ICMPv6 header on raw and ping sockets alike, so addresses and hop limit
// are taken from APktInfo.
bool DecodeIcmpReplyIPv6(const TOvBytes& APacket, const TOvPacketInfo& APktInfo, const TOvEchoRequest& ARequest,
                         TReplyStatus& VStatus) {
  const size_t size = APacket.size();
  if (size < CIcmpHeaderSize) {
    return false;
  }
  uint32_t index = 0;
  TOvicmp6_hdr icmp;
  icmp.ReadStruct(APacket, index);
  const uint8_t type = icmp.icmp6_type();
  if (type == CIcmp6EchoReply) {
    if (!EchoMatches(icmp.data().icmp6_id(), icmp.data().icmp6_seq(), ARequest)) {
      return false;
    }
    VStatus.SetBytesReceived(BytesAfter(size, 16));
  } else if (QuotesRequest(TOvIPVersion::verIPv6, type)) {
    if (!QuoteMatchesIPv6(APacket, index, ARequest)) {
      return false;
    }
    // Skips 8 bytes of error header, 40 of quoted IPv6 header and 16 of quoted echo header and
    // send time. A fully quoted request with 32 data bytes makes 96 bytes, and 96 - 64 = 32; a
    // shorter quote gives less, down to 0.
    VStatus.SetBytesReceived(BytesAfter(size, CIcmpHeaderSize + CIPv6HeaderSize + 16));
  } else {
    return false;
  }
  // The 32-bit field is converted before it goes into a text: an MTU of 1280 arrives as the bytes
  // 00 00 05 00. The request's sequence number serves both branches, since each has already
  // matched it.
  FillMatch(TOvIPVersion::verIPv6, type, icmp.icmp6_code(), GStack->NetToHost32(icmp.data().icmp6_data32()),
            ARequest.Sequence, VStatus);
  VStatus.SetFromIpAddress(APktInfo.SourceIP());
  VStatus.SetToIpAddress(APktInfo.DestIP());
  VStatus.SetTimeToLive(APktInfo.HopLimit());
  return true;
}

// Here the error's type, code and sender arrive separately in AError, and AQuoted begins at the
// request's echo header with no IP header before it. That is why no destination is compared,
// unlike in the other decoders.
bool DecodeQueuedIcmpError(const TOvBytes& AQuoted, const TOvQueuedError& AError, const TOvEchoRequest& ARequest,
                           TReplyStatus& VStatus) {
  // Errors that did not come from ICMP are refused, since their Type would have no meaning as an
  // ICMP type.
  if (!AError.FromIcmp || !QuotesRequest(ARequest.IPVersion, AError.Type) || AQuoted.size() < CIcmpHeaderSize) {
    return false;
  }
  const bool ipv6 = ARequest.IPVersion == TOvIPVersion::verIPv6;
  uint32_t index = 0;
  TOvICMPHdr echo;  // ICMP and ICMPv6 echo headers share their layout
  echo.ReadStruct(AQuoted, index);
  if (echo.icmp_type() != (ipv6 ? CIcmp6EchoRequest : CIcmpEchoRequest) ||
      !EchoMatches(echo.icmp_hun().echo_id(), echo.icmp_hun().echo_seq(), ARequest)) {
    return false;
  }
  FillMatch(ARequest.IPVersion, AError.Type, AError.Code, AError.Info, ARequest.Sequence, VStatus);
  // Counts the quoted bytes from the echo header on, so header and send time are included.
  VStatus.SetBytesReceived(BytesAfter(AQuoted.size(), 0));
  // The sender is the host that reported the error, often a router on the way rather than the
  // destination. The record's To address is not set here.
  VStatus.SetFromIpAddress(AError.OffenderIP);
  VStatus.SetTimeToLive(0);
  return true;
}

}  // namespace ovry
