/*
 * Builds packets in a byte array, one protocol header and its payload at a time. The builders
 * share one course: PrepareOutput checks the length, sizes the array and places the payload, then
 * a header record is filled, as a rule with multi-byte numbers in network order, and WriteAt lays
 * it in front of the payload. Sizing has to come first, because writing a record demands that all
 * of it fits. The ICMP error builders go through BuildQuotingError, which has the IP builder place
 * the quoted header behind eight bytes kept for the ICMP header.
 */
#include "ovry/raw/OvRawFunctions.h"

#include <algorithm>

#include "ovry/core/OvResourceStringsCore.h"
#include "ovry/platform/OvBytes.h"
#include "ovry/platform/OvException.h"
#include "ovry/platform/OvStack.h"

namespace ovry {

namespace {

// Limits the whole packet and not just the payload, since PrepareOutput takes the start and the
// header off it. It is the largest int32_t, the type this code casts byte indexes to.
constexpr size_t CMaxPayload = 0x7FFFFFFF;

// Sizes VBuffer to AStart + AHeader + the payload, keeping the bytes before AStart, and copies the
// payload behind the header.
void PrepareOutput(TOvBytes& VBuffer, size_t AStart, size_t AHeader, const TOvBytes& APayload) {
  // Comparing with the room left, instead of adding up the sizes, keeps a huge payload size from
  // wrapping the sum. The check precedes the resize, so a refused payload does not change the
  // array here.
  if (APayload.size() > CMaxPayload - AStart - AHeader) {
    throw EOvRangeError(LoadResFormat(RSRawLengthTooLarge, {static_cast<uint64_t>(APayload.size()),
                                                            static_cast<uint64_t>(CMaxPayload - AStart - AHeader)}));
  }
  // With start 8, a 20-byte header and 4 payload bytes the size becomes 32 and the payload begins
  // at 28; bytes 8 to 27 are left for the header, which the caller writes afterwards.
  VBuffer.resize(AStart + AHeader + APayload.size());
  std::copy(APayload.begin(), APayload.end(), VBuffer.begin() + static_cast<std::ptrdiff_t>(AStart + AHeader));
}

void RequireLength(size_t ALength, size_t AMax) {
  if (ALength > AMax) {
    throw EOvRangeError(LoadResFormat(RSRawLengthTooLarge, {static_cast<uint64_t>(ALength), static_cast<uint64_t>(AMax)}));
  }
}

// WriteStruct advances the index it is given. Taking AIndex by value gives it a local copy, so
// builders can pass a literal such as 0.
void WriteAt(TOvStruct& ARecord, TOvBytes& VBuffer, uint32_t AIndex) { ARecord.WriteStruct(VBuffer, AIndex); }

uint16_t Net16(uint16_t AValue) { return GStack->HostToNet16(AValue); }
uint32_t Net32(uint32_t AValue) { return GStack->HostToNet32(AValue); }

// Fills the part that echo, mask and timestamp messages have in common; the derived records are
// passed as their TOvICMPHdr base. Type and code are single bytes and need no conversion.
void FillEcho(TOvICMPHdr& VHeader, uint8_t AType, uint8_t ACode, uint16_t AId, uint16_t ASeq) {
  VHeader.Set_icmp_type(AType);
  VHeader.Set_icmp_code(ACode);
  VHeader.Set_icmp_sum(0);
  VHeader.icmp_hun().Set_echo_id(Net16(AId));
  VHeader.icmp_hun().Set_echo_seq(Net16(ASeq));
}

// The ICMP error header at 0 and the quoted IPv4 header with AQuoted behind it at 8.
void BuildQuotingError(uint8_t AType, uint8_t ACode, uint32_t AGateway, uint8_t AOrigTos, uint16_t AOrigId,
                       uint16_t AOrigFrag, uint8_t AOrigTTL, uint8_t AOrigProtocol, const TOvInAddr& AOrigSource,
                       const TOvInAddr& AOrigDest, const TOvBytes& AQuoted, TOvBytes& VBuffer) {
  // This call must come before the ICMP header is written: it grows VBuffer to at least 8 bytes
  // and then sizes it for the quoted packet. Bytes 0 to 7 may hold old data until WriteAt
  // overwrites them below.
  OvRawBuildIp(0, AOrigTos, AOrigId, AOrigFrag, AOrigTTL, AOrigProtocol, AOrigSource, AOrigDest, AQuoted, VBuffer, 8);
  TOvICMPHdr header;
  header.Set_icmp_type(AType);
  header.Set_icmp_code(ACode);
  // Stored without Net32: a redirect passes the address as TOvInAddr holds it, and the other
  // errors pass 0, which reads the same in either byte order.
  header.icmp_hun().Set_gateway_s_l(AGateway);
  WriteAt(header, VBuffer, 0);
}

}  // namespace

// --- Records of this unit

uint32_t TOvICMPMask::GetBytesLen() const { return TOvICMPHdr::GetBytesLen() + 4; }

void TOvICMPMask::ReadStruct(const TOvBytes& ABytes, uint32_t& VIndex) {
  // Checks for all 12 bytes up front, so that a short array is refused before the base class has
  // read its part and moved VIndex.
  OvRequireRecordFits(ABytes, VIndex, GetBytesLen());
  TOvICMPHdr::ReadStruct(ABytes, VIndex);
  // The base call has moved VIndex past the 8 header bytes, so this reads at offset 8 of the
  // record. No byte order is converted here.
  Ficmp_mask = BytesToUInt32(ABytes, static_cast<int32_t>(VIndex));
  VIndex += 4;
}

void TOvICMPMask::WriteStruct(TOvBytes& VBytes, uint32_t& VIndex) {
  OvRequireRecordFits(VBytes, VIndex, GetBytesLen());
  TOvICMPHdr::WriteStruct(VBytes, VIndex);
  // The mask goes out as it is held, which is why OvRawBuildIcmpMask sets it through Net32.
  CopyTOvUInt32(Ficmp_mask, VBytes, static_cast<int32_t>(VIndex));
  VIndex += 4;
}

// 8 header bytes and 12 timestamp bytes give 20. The builder sizes its output with this value, so
// it must match what WriteStruct writes.
uint32_t TOvIcmpTS::GetBytesLen() const { return TOvICMPHdr::GetBytesLen() + Ficmp_dun.GetBytesLen(); }

void TOvIcmpTS::ReadStruct(const TOvBytes& ABytes, uint32_t& VIndex) {
  OvRequireRecordFits(ABytes, VIndex, GetBytesLen());
  TOvICMPHdr::ReadStruct(ABytes, VIndex);
  Ficmp_dun.ReadStruct(ABytes, VIndex);
}

void TOvIcmpTS::WriteStruct(TOvBytes& VBytes, uint32_t& VIndex) {
  OvRequireRecordFits(VBytes, VIndex, GetBytesLen());
  TOvICMPHdr::WriteStruct(VBytes, VIndex);
  // Both parts advance the same VIndex, so the timestamps land directly behind the header.
  Ficmp_dun.WriteStruct(VBytes, VIndex);
}

// --- Builders

void OvRawBuildArp(uint16_t AHwAddressFormat, uint16_t AProtocolFormat, uint8_t AHwAddressLen,
                   uint8_t AProtocolAddressLen, uint16_t AOpType, const TOvEtherAddr& ASenderHw,
                   const TOvInAddr& ASenderIP, const TOvEtherAddr& ATargetHw, const TOvInAddr& ATargetIP,
                   const TOvBytes& APayload, TOvBytes& VBuffer) {
  TOvARPHdr header;
  PrepareOutput(VBuffer, 0, header.GetBytesLen(), APayload);
  header.Set_arp_hrd(Net16(AHwAddressFormat));
  header.Set_arp_pro(Net16(AProtocolFormat));
  // The two address lengths are only recorded in the header. They do not change the layout, which
  // is fixed by the record and its address types.
  header.Set_arp_hln(AHwAddressLen);
  header.Set_arp_pln(AProtocolAddressLen);
  header.Set_arp_op(Net16(AOpType));
  header.arp_sha().CopyFrom(ASenderHw);
  header.arp_spa().CopyFrom(ASenderIP);
  header.arp_tha().CopyFrom(ATargetHw);
  header.arp_tpa().CopyFrom(ATargetIP);
  WriteAt(header, VBuffer, 0);
}

void OvRawBuildDns(uint16_t AId, uint16_t AFlags, uint16_t ANumQuestions, uint16_t ANumAnswerRecs,
                   uint16_t ANumAuthRecs, uint16_t ANumAddRecs, const TOvBytes& APayload, TOvBytes& VBuffer) {
  TOvDNSHdr header;
  PrepareOutput(VBuffer, 0, header.GetBytesLen(), APayload);
  header.Set_dns_id(Net16(AId));
  header.Set_dns_flags(Net16(AFlags));
  // The four counts are taken as given and not compared with the records in APayload.
  header.Set_dns_num_q(Net16(ANumQuestions));
  header.Set_dns_num_answ_rr(Net16(ANumAnswerRecs));
  header.Set_dns_num_auth_rr(Net16(ANumAuthRecs));
  header.Set_dns_num_addi_rr(Net16(ANumAddRecs));
  WriteAt(header, VBuffer, 0);
}

void OvRawBuildEthernet(const TOvEtherAddr& ADestHw, const TOvEtherAddr& ASourceHw, uint16_t AType,
                        const TOvBytes& APayload, TOvBytes& VBuffer) {
  TOvEthernetHdr header;
  PrepareOutput(VBuffer, 0, header.GetBytesLen(), APayload);
  // The addresses are byte sequences and are copied as they are; only the type is a number that
  // needs network order. A short payload is not padded, and no frame check sequence is added.
  header.ether_dhost().CopyFrom(ADestHw);
  header.ether_shost().CopyFrom(ASourceHw);
  header.Set_ether_type(Net16(AType));
  WriteAt(header, VBuffer, 0);
}

void OvRawBuildIp(uint16_t ALen, uint8_t ATos, uint16_t AId, uint16_t AFrag, uint8_t ATTL, uint8_t AProtocol,
                  const TOvInAddr& ASource, const TOvInAddr& ADest, const TOvBytes& APayload, TOvBytes& VBuffer,
                  int32_t AIndex) {
  // Must precede the cast to size_t below, which would turn -1 into a huge start index.
  if (AIndex < 0) {
    throw EOvRangeError(LoadResFormat(RSRawNegativeIndex, {AIndex}));
  }
  // The total-length field has 16 bits and counts the 20 header bytes too, which leaves 65535 - 20
  // = 65515 for the payload.
  constexpr size_t CMaxIPPayload = 0xFFFF - 20;
  RequireLength(ALen, CMaxIPPayload);
  RequireLength(APayload.size(), CMaxIPPayload);
  const auto start = static_cast<size_t>(AIndex);
  // A buffer shorter than the start index is first filled up with zero bytes; one that is long
  // enough keeps its contents before the index.
  if (VBuffer.size() < start) {
    VBuffer.resize(start);
  }
  PrepareOutput(VBuffer, start, 20, APayload);
  TOvIPHdr header;
  // Version 4 in the high half and a header length of 5 words of 4 bytes in the low half: 20
  // bytes, so no options.
  header.Set_ip_verlen(0x45);
  header.Set_ip_tos(ATos);
  // Derived from ALen and not from the size of APayload: 100 gives 120. The limit on ALen above
  // keeps the sum within 65535, so the cast loses nothing.
  header.Set_ip_len(Net16(static_cast<uint16_t>(ALen + 20)));
  header.Set_ip_id(Net16(AId));
  header.Set_ip_off(Net16(AFrag));
  header.Set_ip_ttl(ATTL);
  header.Set_ip_p(AProtocol);
  header.Set_ip_sum(0);
  header.ip_src().CopyFrom(ASource);
  header.ip_dst().CopyFrom(ADest);
  WriteAt(header, VBuffer, static_cast<uint32_t>(start));
}

void OvRawBuildIcmpEcho(uint8_t AType, uint8_t ACode, uint16_t AId, uint16_t ASeq, const TOvBytes& APayload,
                        TOvBytes& VBuffer) {
  TOvICMPHdr header;
  PrepareOutput(VBuffer, 0, header.GetBytesLen(), APayload);
  FillEcho(header, AType, ACode, AId, ASeq);
  WriteAt(header, VBuffer, 0);
}

void OvRawBuildIcmpMask(uint8_t AType, uint8_t ACode, uint16_t AId, uint16_t ASeq, uint32_t AMask,
                        const TOvBytes& APayload, TOvBytes& VBuffer) {
  TOvICMPMask header;
  PrepareOutput(VBuffer, 0, header.GetBytesLen(), APayload);
  FillEcho(header, AType, ACode, AId, ASeq);
  header.Set_icmp_mask(Net32(AMask));
  WriteAt(header, VBuffer, 0);
}

void OvRawBuildIcmpUnreach(uint8_t AType, uint8_t ACode, uint16_t /*AOtherArg*/, uint8_t AOrigTos, uint16_t AOrigId,
                           uint16_t AOrigFrag, uint8_t AOrigTTL, uint8_t AOrigProtocol, const TOvInAddr& AOrigSource,
                           const TOvInAddr& AOrigDest, int32_t AOrigData, int32_t /*AReserved*/, TOvBytes& VBuffer) {
  // The integer becomes the 4 quoted bytes without Net32. They end up at offset 28, behind 8 bytes
  // of ICMP header and 20 of quoted IP header.
  const TOvBytes quoted = ToBytes(AOrigData);
  BuildQuotingError(AType, ACode, 0, AOrigTos, AOrigId, AOrigFrag, AOrigTTL, AOrigProtocol, AOrigSource, AOrigDest,
                    quoted, VBuffer);
}

void OvRawBuildIcmpTimeExceed(uint8_t AType, uint8_t ACode, uint16_t /*AOtherArg*/, uint8_t AOrigTos,
                              uint16_t AOrigId, uint16_t AOrigFrag, uint8_t AOrigTTL, uint8_t AOrigProtocol,
                              const TOvInAddr& AOrigSource, const TOvInAddr& AOrigDest, const TOvBytes& APayload,
                              TOvBytes& VBuffer) {
  BuildQuotingError(AType, ACode, 0, AOrigTos, AOrigId, AOrigFrag, AOrigTTL, AOrigProtocol, AOrigSource, AOrigDest,
                    APayload, VBuffer);
}

void OvRawBuildIcmpTimestamp(uint8_t AType, uint8_t ACode, uint16_t AId, uint16_t ASeq, uint32_t AOriginate,
                             uint32_t AReceive, uint32_t ATransmit, const TOvBytes& APayload, TOvBytes& VBuffer) {
  TOvIcmpTS header;
  PrepareOutput(VBuffer, 0, header.GetBytesLen(), APayload);
  FillEcho(header, AType, ACode, AId, ASeq);
  // The three times are converted like other numbers, but not checked for order or range.
  header.icmp_dun().Set_ts_otime(Net32(AOriginate));
  header.icmp_dun().Set_ts_rtime(Net32(AReceive));
  header.icmp_dun().Set_ts_ttime(Net32(ATransmit));
  WriteAt(header, VBuffer, 0);
}

void OvRawBuildIcmpRedirect(uint8_t AType, uint8_t ACode, const TOvInAddr& AGateway, uint16_t /*AOtherArg*/,
                            uint8_t AOrigTos, uint16_t AOrigId, uint16_t AOrigFrag, uint8_t AOrigTTL,
                            uint8_t AOrigProtocol, const TOvInAddr& AOrigSource, const TOvInAddr& AOrigDest,
                            const TOvBytes& APayload, TOvBytes& VBuffer) {
  // The gateway takes the 4 bytes at offset 4 of the ICMP header, for which the other error
  // builders pass 0.
  BuildQuotingError(AType, ACode, AGateway.Get_l(), AOrigTos, AOrigId, AOrigFrag, AOrigTTL, AOrigProtocol,
                    AOrigSource, AOrigDest, APayload, VBuffer);
}

void OvRawBuildIgmp(uint8_t AType, uint8_t ACode, const TOvInAddr& AGroup, uint16_t AValue, TOvBytes& VBuffer) {
  TOvIGMPHdr header;
  // There is no payload; the 2 extra bytes make room for AValue, which is not part of the header
  // record and is written separately below.
  PrepareOutput(VBuffer, 0, header.GetBytesLen() + 2, {});
  header.Set_igmp_type(AType);
  header.Set_igmp_code(ACode);
  header.igmp_group().CopyFrom(AGroup);
  WriteAt(header, VBuffer, 0);
  // The exception to network order: 0x1234 is stored as 34 12. Net16 here would swap the two
  // bytes.
  CopyTOvUInt16(HostToLittleEndian(AValue), VBuffer, 8);
}

void OvRawBuildRip(uint8_t ACommand, uint8_t AVersion, uint16_t ARoutingDomain, uint16_t AAddressFamily,
                   uint16_t ARoutingTag, uint32_t AAddr, uint32_t AMask, uint32_t ANextHop, uint32_t AMetric,
                   const TOvBytes& APayload, TOvBytes& VBuffer) {
  TOvRIPHdr header;
  PrepareOutput(VBuffer, 0, header.GetBytesLen(), APayload);
  header.Set_rip_cmd(ACommand);
  header.Set_rip_ver(AVersion);
  header.Set_rip_rd(Net16(ARoutingDomain));
  header.Set_rip_af(Net16(AAddressFamily));
  header.Set_rip_rt(Net16(ARoutingTag));
  header.Set_rip_addr(Net32(AAddr));
  header.Set_rip_mask(Net32(AMask));
  header.Set_rip_next_hop(Net32(ANextHop));
  header.Set_rip_metric(Net32(AMetric));
  WriteAt(header, VBuffer, 0);
}

void OvRawBuildTcp(uint16_t ASourcePort, uint16_t ADestPort, uint32_t ASeq, uint32_t AAck, uint8_t AControl,
                   uint16_t AWindowSize, uint16_t AUrgent, const TOvBytes& APayload, TOvBytes& VBuffer) {
  TOvTCPHdr header;
  PrepareOutput(VBuffer, 0, header.GetBytesLen(), APayload);
  header.Set_tcp_sport(Net16(ASourcePort));
  header.Set_tcp_dport(Net16(ADestPort));
  header.Set_tcp_seq(Net32(ASeq));
  header.Set_tcp_ack(Net32(AAck));
  // The high half is the header length in words of 4 bytes: 5 words, or 20 bytes, so the payload
  // starts right behind the fixed header.
  header.Set_tcp_x2off(0x50);
  header.Set_tcp_flags(AControl);
  header.Set_tcp_win(Net16(AWindowSize));
  header.Set_tcp_urp(Net16(AUrgent));
  WriteAt(header, VBuffer, 0);
}

void OvRawBuildUdp(uint16_t ASourcePort, uint16_t ADestPort, const TOvBytes& APayload, TOvBytes& VBuffer) {
  // Checked before the array is touched. The largest payload, 65527 bytes, gives a length field of
  // exactly 65535, so the cast below cannot cut it off.
  RequireLength(APayload.size(), 0xFFFF - 8);
  TOvUDPHdr header;
  PrepareOutput(VBuffer, 0, header.GetBytesLen(), APayload);
  header.Set_udp_sport(Net16(ASourcePort));
  header.Set_udp_dport(Net16(ADestPort));
  header.Set_udp_ulen(Net16(static_cast<uint16_t>(APayload.size() + 8)));
  WriteAt(header, VBuffer, 0);
}

}  // namespace ovry
