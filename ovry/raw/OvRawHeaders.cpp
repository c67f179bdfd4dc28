/*
 * Moves protocol headers between byte arrays and record fields, one field at a time in wire order.
 * ReadStruct and WriteStruct let the base class go first, then build a field reader or writer that
 * checks the space for the record and shares the caller's index. Each field call works at that
 * index and moves it on, so when a method returns the index stands behind the record and the next
 * header can follow. The order of the calls is therefore the wire layout, and the size given to
 * the reader or writer must equal the sum of the field widths. Arrays are not grown here; a caller
 * sizes them before writing.
 */
#include "ovry/raw/OvRawHeaders.h"

#include <algorithm>

#include "ovry/core/OvResourceStringsCore.h"
#include "ovry/platform/OvBytes.h"
#include "ovry/platform/OvException.h"
#include "ovry/platform/OvResourceStrings.h"
#include "ovry/rtl/Exception.h"

namespace ovry {

namespace {

void RequireFit(const TOvBytes& ABytes, uint32_t AIndex, uint32_t ACount) { OvRequireRecordFits(ABytes, AIndex, ACount); }

// AMax is the last valid index, not a count: a 4-byte view passes 3.
void CheckViewIndex(int32_t AIndex, int32_t AMax) {
  if (AIndex < 0 || AIndex > AMax) {
    throw EAssertionFailed("Out of range");
  }
}

// Loads fields one after another from a range that RequireFit has checked.
class TFieldReader {
public:
  // Keeps a reference to the caller's index, so each field read moves that variable directly.
  // ASize must cover all the fields read afterwards, sub-records included, because the calls below
  // make no check of their own. When the check fails the index has not moved and no field has been
  // loaded through this reader.
  TFieldReader(const TOvBytes& ABytes, uint32_t& VIndex, uint32_t ASize) : FBytes(ABytes), FIndex(VIndex) {
    RequireFit(ABytes, VIndex, ASize);
  }
  uint8_t U8() { return Advance(BytesToUInt8(FBytes, Pos()), 1); }
  uint16_t U16() { return Advance(BytesToUInt16(FBytes, Pos()), 2); }
  uint32_t U32() { return Advance(BytesToUInt32(FBytes, Pos()), 4); }
  // Hands the shared index to the sub-record, which moves it past its own bytes; adding its length
  // here as well would skip data.
  void Record(TOvStruct& ARecord) { ARecord.ReadStruct(FBytes, FIndex); }

private:
  int32_t Pos() const { return static_cast<int32_t>(FIndex); }
  // The value is an argument, so it is loaded at the old position before the body moves the index.
  // With the index at 4, U16 loads bytes 4 and 5 and leaves the index at 6.
  template <typename T>
  T Advance(T AValue, uint32_t ASize) {
    FIndex += ASize;
    return AValue;
  }
  const TOvBytes& FBytes;
  uint32_t& FIndex;
};

// Stores fields one after another into a range that RequireFit has checked.
class TFieldWriter {
public:
  // The array must already hold ASize bytes from the index. The check comes before the first
  // store, so a failure here leaves no half-written record behind.
  TFieldWriter(TOvBytes& VBytes, uint32_t& VIndex, uint32_t ASize) : FBytes(VBytes), FIndex(VIndex) {
    RequireFit(VBytes, VIndex, ASize);
  }
  void U8(uint8_t AValue) {
    CopyTOvUInt8(AValue, FBytes, Pos());
    FIndex += 1;
  }
  void U16(uint16_t AValue) {
    CopyTOvUInt16(AValue, FBytes, Pos());
    FIndex += 2;
  }
  void U32(uint32_t AValue) {
    CopyTOvUInt32(AValue, FBytes, Pos());
    FIndex += 4;
  }
  // The sub-record stores itself at the shared index and moves it on, as in TFieldReader::Record.
  void Record(TOvStruct& ARecord) { ARecord.WriteStruct(FBytes, FIndex); }

private:
  int32_t Pos() const { return static_cast<int32_t>(FIndex); }
  TOvBytes& FBytes;
  uint32_t& FIndex;
};

}  // namespace

// Compares by subtraction because the sum of two 32-bit values can wrap: index 0xFFFFFFFF plus
// count 8 would give 7 and seem to fit. The first test keeps the subtraction from going below
// zero, so the order of the two matters. With 20 bytes and index 14, 6 are left: a count of 6
// passes and 8 raises. An index equal to the size passes only with a count of 0.
void OvRequireRecordFits(const TOvBytes& ABytes, uint32_t AIndex, uint32_t ACount) {
  if (AIndex > ABytes.size() || ACount > ABytes.size() - AIndex) {
    throw EOvRangeError(LoadResFormat(RSByteRangeError, {AIndex, ACount, static_cast<uint64_t>(ABytes.size())}));
  }
}

// --- TOvSunB, TOvSunW

uint32_t TOvSunB::GetBytesLen() const { return TOvStruct::GetBytesLen() + 4; }

void TOvSunB::ReadStruct(const TOvBytes& ABytes, uint32_t& VIndex) {
  TOvStruct::ReadStruct(ABytes, VIndex);
  TFieldReader in(ABytes, VIndex, 4);
  Fs_b1 = in.U8();
  Fs_b2 = in.U8();
  Fs_b3 = in.U8();
  Fs_b4 = in.U8();
}

void TOvSunB::WriteStruct(TOvBytes& VBytes, uint32_t& VIndex) {
  TOvStruct::WriteStruct(VBytes, VIndex);
  TFieldWriter out(VBytes, VIndex, 4);
  out.U8(Fs_b1);
  out.U8(Fs_b2);
  out.U8(Fs_b3);
  out.U8(Fs_b4);
}

uint32_t TOvSunW::GetBytesLen() const { return TOvStruct::GetBytesLen() + 4; }

void TOvSunW::ReadStruct(const TOvBytes& ABytes, uint32_t& VIndex) {
  TOvStruct::ReadStruct(ABytes, VIndex);
  TFieldReader in(ABytes, VIndex, 4);
  Fs_w1 = in.U16();
  Fs_w2 = in.U16();
}

void TOvSunW::WriteStruct(TOvBytes& VBytes, uint32_t& VIndex) {
  TOvStruct::WriteStruct(VBytes, VIndex);
  TFieldWriter out(VBytes, VIndex, 4);
  out.U16(Fs_w1);
  out.U16(Fs_w2);
}

// --- ICMP sub-records

uint32_t TOvICMPEcho::GetBytesLen() const { return TOvStruct::GetBytesLen() + 4; }

// Covers the same four bytes as the echo_id and echo_seq views of TOvicmp_hun, at offsets 0 and 2.
void TOvICMPEcho::ReadStruct(const TOvBytes& ABytes, uint32_t& VIndex) {
  TOvStruct::ReadStruct(ABytes, VIndex);
  TFieldReader in(ABytes, VIndex, 4);
  Fid = in.U16();
  Fseq = in.U16();
}

void TOvICMPEcho::WriteStruct(TOvBytes& VBytes, uint32_t& VIndex) {
  TOvStruct::WriteStruct(VBytes, VIndex);
  TFieldWriter out(VBytes, VIndex, 4);
  out.U16(Fid);
  out.U16(Fseq);
}

uint32_t TOvICMPFrag::GetBytesLen() const { return TOvStruct::GetBytesLen() + 4; }

// An MTU of 1500 is 05 DC on the wire and reads here as 0xDC05 (56325) until the caller converts
// it.
void TOvICMPFrag::ReadStruct(const TOvBytes& ABytes, uint32_t& VIndex) {
  TOvStruct::ReadStruct(ABytes, VIndex);
  TFieldReader in(ABytes, VIndex, 4);
  Fpad = in.U16();
  Fmtu = in.U16();
}

void TOvICMPFrag::WriteStruct(TOvBytes& VBytes, uint32_t& VIndex) {
  TOvStruct::WriteStruct(VBytes, VIndex);
  TFieldWriter out(VBytes, VIndex, 4);
  out.U16(Fpad);
  out.U16(Fmtu);
}

uint32_t TOvICMPTs::GetBytesLen() const { return TOvStruct::GetBytesLen() + 12; }

void TOvICMPTs::ReadStruct(const TOvBytes& ABytes, uint32_t& VIndex) {
  TOvStruct::ReadStruct(ABytes, VIndex);
  TFieldReader in(ABytes, VIndex, 12);
  Fotime = in.U32();
  Frtime = in.U32();
  Fttime = in.U32();
}

void TOvICMPTs::WriteStruct(TOvBytes& VBytes, uint32_t& VIndex) {
  TOvStruct::WriteStruct(VBytes, VIndex);
  TFieldWriter out(VBytes, VIndex, 12);
  out.U32(Fotime);
  out.U32(Frtime);
  out.U32(Fttime);
}

// --- TOvICMPHdr

uint32_t TOvICMPHdr::GetBytesLen() const { return TOvStruct::GetBytesLen() + 4 + Ficmp_hun.GetBytesLen(); }

// The 8 bytes checked are 1 + 1 + 2 for the fields and 4 for the rest-of-header word, so the space
// for Ficmp_hun is verified before the type is loaded.
void TOvICMPHdr::ReadStruct(const TOvBytes& ABytes, uint32_t& VIndex) {
  TOvStruct::ReadStruct(ABytes, VIndex);
  TFieldReader in(ABytes, VIndex, 8);
  Ficmp_type = in.U8();
  Ficmp_code = in.U8();
  Ficmp_sum = in.U16();
  in.Record(Ficmp_hun);
}

void TOvICMPHdr::WriteStruct(TOvBytes& VBytes, uint32_t& VIndex) {
  TOvStruct::WriteStruct(VBytes, VIndex);
  TFieldWriter out(VBytes, VIndex, 8);
  out.U8(Ficmp_type);
  out.U8(Ficmp_code);
  out.U16(Ficmp_sum);
  out.Record(Ficmp_hun);
}

// --- ICMPv6

uint16_t TOvicmp6_un::icmp6_un_data16(int32_t AIndex) const {
  // The index counts 16-bit words, so it is doubled into a byte offset: index 1 reads bytes 2 and
  // 3. Unlike the 8-bit view, a bad index gives 0 here instead of raising, so a caller can't tell
  // it from a stored zero.
  return (AIndex == 0 || AIndex == 1) ? GetUInt16(AIndex * 2) : 0;
}

void TOvicmp6_un::Set_icmp6_un_data16(int32_t AIndex, uint16_t AValue) {
  if (AIndex == 0 || AIndex == 1) {
    SetUInt16(AIndex * 2, AValue);
  }
}

uint8_t TOvicmp6_un::icmp6_un_data8(int32_t AIndex) const {
  // Raises before the buffer is touched; the index is itself the byte offset, 0 to 3.
  CheckViewIndex(AIndex, 3);
  return GetUInt8(AIndex);
}

void TOvicmp6_un::Set_icmp6_un_data8(int32_t AIndex, uint8_t AValue) {
  CheckViewIndex(AIndex, 3);
  SetUInt8(AIndex, AValue);
}

uint32_t TOvicmp6_hdr::GetBytesLen() const { return TOvStruct::GetBytesLen() + 4 + Fdata.GetBytesLen(); }

// Same layout as TOvICMPHdr::ReadStruct: four bytes of type, code and checksum, then the 4-byte
// union, which is loaded raw whatever the type says.
void TOvicmp6_hdr::ReadStruct(const TOvBytes& ABytes, uint32_t& VIndex) {
  TOvStruct::ReadStruct(ABytes, VIndex);
  TFieldReader in(ABytes, VIndex, 8);
  Ficmp6_type = in.U8();
  Ficmp6_code = in.U8();
  Ficmp6_cksum = in.U16();
  in.Record(Fdata);
}

void TOvicmp6_hdr::WriteStruct(TOvBytes& VBytes, uint32_t& VIndex) {
  TOvStruct::WriteStruct(VBytes, VIndex);
  TFieldWriter out(VBytes, VIndex, 8);
  out.U8(Ficmp6_type);
  out.U8(Ficmp6_code);
  out.U16(Ficmp6_cksum);
  out.Record(Fdata);
}

// --- Option lists

uint8_t TOvIPOptions::ipopt_list(int32_t AIndex) const {
  // The limit follows from the IPv4 header length: at most 15 words of 4 bytes, 60 in all, less
  // the 20 fixed bytes leaves 40 option bytes, index 0 to 39.
  CheckViewIndex(AIndex, 39);
  return GetUInt8(AIndex);
}

void TOvIPOptions::Set_ipopt_list(int32_t AIndex, uint8_t AValue) {
  CheckViewIndex(AIndex, 39);
  SetUInt8(AIndex, AValue);
}

uint8_t TOvTCPOptions::tcpopt_list(int32_t AIndex) const {
  // TCP has the same ceiling as IPv4: a 4-bit word count allows 60 bytes, of which 20 are fixed.
  CheckViewIndex(AIndex, 39);
  return GetUInt8(AIndex);
}

void TOvTCPOptions::Set_tcpopt_list(int32_t AIndex, uint8_t AValue) {
  CheckViewIndex(AIndex, 39);
  SetUInt8(AIndex, AValue);
}

// --- TOvIPHdr

uint32_t TOvIPHdr::GetBytesLen() const {
  // 12 + 4 + 4 + 4 = 24 on top of the base length, whatever ip_verlen holds. A plain header writes
  // only 20 of them, so take the end of the header from the index after WriteStruct, not from this
  // value.
  return TOvStruct::GetBytesLen() + 12 + Fip_src.GetBytesLen() + Fip_dst.GetBytesLen() + 4;
}

void TOvIPHdr::ReadStruct(const TOvBytes& ABytes, uint32_t& VIndex) {
  TOvStruct::ReadStruct(ABytes, VIndex);
  // Kept apart because VIndex moves with each field, while the end of the header is counted from
  // its first byte.
  const uint32_t start = VIndex;
  // Must come before the length is taken from the first byte, since indexing the array does no
  // bounds check.
  RequireFit(ABytes, start, 20);
  // The low four bits count 32-bit words: 0x45 gives 5 * 4 = 20 bytes, 0x46 gives 24 and 0x4F
  // gives 60.
  const uint32_t length = (ABytes[start] & 0x0Fu) * 4u;
  if (length < 20) {
    throw EOvRangeError(LoadResFormat(RSRawIPHeaderLength, {length}));
  }
  // Checks again with the length the packet claims: a first byte of 0x4F in a 40-byte array passes
  // the 20-byte check but raises here, before a field is changed.
  TFieldReader in(ABytes, VIndex, length);
  Fip_verlen = in.U8();
  Fip_tos = in.U8();
  Fip_len = in.U16();
  Fip_id = in.U16();
  Fip_off = in.U16();
  Fip_ttl = in.U8();
  Fip_p = in.U8();
  Fip_sum = in.U16();
  in.Record(Fip_src);
  in.Record(Fip_dst);
  // A 20-byte header leaves Fip_options as it was, so a reused record can still hold the word of
  // an earlier packet; look at HeaderLength before using it.
  if (length > 20) {
    Fip_options = in.U32();
  }
  // Skips the option words that aren't loaded. With a length of 32 the fields end at start + 24,
  // and this moves the index on to start + 32, where the payload begins.
  VIndex = start + length;
}

// Set ip_verlen first, because it decides how much is written: 0x45 gives 20 bytes, 0x46 gives 24.
// A larger value such as 0x4F still writes 24, and the index stops there. A value whose low four
// bits are below 5, such as the initial 0, is written as 20 bytes that ReadStruct would refuse.
void TOvIPHdr::WriteStruct(TOvBytes& VBytes, uint32_t& VIndex) {
  TOvStruct::WriteStruct(VBytes, VIndex);
  const bool withOptions = HeaderLength() > 20;
  TFieldWriter out(VBytes, VIndex, withOptions ? 24 : 20);
  out.U8(Fip_verlen);
  out.U8(Fip_tos);
  out.U16(Fip_len);
  out.U16(Fip_id);
  out.U16(Fip_off);
  out.U8(Fip_ttl);
  out.U8(Fip_p);
  out.U16(Fip_sum);
  out.Record(Fip_src);
  out.Record(Fip_dst);
  if (withOptions) {
    out.U32(Fip_options);
  }
}

void TOvIPHdr::CopyFrom(const TOvIPHdr& ASource) {
  Fip_verlen = ASource.Fip_verlen;
  Fip_tos = ASource.Fip_tos;
  Fip_len = ASource.Fip_len;
  Fip_id = ASource.Fip_id;
  Fip_off = ASource.Fip_off;
  Fip_ttl = ASource.Fip_ttl;
  Fip_p = ASource.Fip_p;
  Fip_sum = ASource.Fip_sum;
  // The address goes across as a 32-bit value, so the two records share nothing afterwards.
  Fip_src.CopyFrom(ASource.Fip_src);
  Fip_dst.CopyFrom(ASource.Fip_dst);
  Fip_options = ASource.Fip_options;
}

// --- TCP, UDP, IGMP

uint32_t TOvTCPHdr::GetBytesLen() const { return TOvStruct::GetBytesLen() + 20; }

// Stops after the 20 fixed bytes even when options follow, unlike TOvIPHdr, so the index is not
// necessarily at the payload. The header length is in the high four bits of tcp_x2off, in 32-bit
// words: 0x50 means 20 bytes, while 0x80 means 32 and leaves 12 option bytes for the caller to
// skip.
void TOvTCPHdr::ReadStruct(const TOvBytes& ABytes, uint32_t& VIndex) {
  TOvStruct::ReadStruct(ABytes, VIndex);
  TFieldReader in(ABytes, VIndex, 20);
  Ftcp_sport = in.U16();
  Ftcp_dport = in.U16();
  Ftcp_seq = in.U32();
  Ftcp_ack = in.U32();
  Ftcp_x2off = in.U8();
  Ftcp_flags = in.U8();
  Ftcp_win = in.U16();
  Ftcp_sum = in.U16();
  Ftcp_urp = in.U16();
}

void TOvTCPHdr::WriteStruct(TOvBytes& VBytes, uint32_t& VIndex) {
  TOvStruct::WriteStruct(VBytes, VIndex);
  TFieldWriter out(VBytes, VIndex, 20);
  out.U16(Ftcp_sport);
  out.U16(Ftcp_dport);
  out.U32(Ftcp_seq);
  out.U32(Ftcp_ack);
  out.U8(Ftcp_x2off);
  out.U8(Ftcp_flags);
  out.U16(Ftcp_win);
  out.U16(Ftcp_sum);
  out.U16(Ftcp_urp);
}

uint32_t TOvUDPHdr::GetBytesLen() const { return TOvStruct::GetBytesLen() + 8; }

// udp_ulen is loaded as it stands and not compared with the bytes in the array. Port 80 is 00 50
// on the wire and reads as 0x5000 (20480) before conversion.
void TOvUDPHdr::ReadStruct(const TOvBytes& ABytes, uint32_t& VIndex) {
  TOvStruct::ReadStruct(ABytes, VIndex);
  TFieldReader in(ABytes, VIndex, 8);
  Fudp_sport = in.U16();
  Fudp_dport = in.U16();
  Fudp_ulen = in.U16();
  Fudp_sum = in.U16();
}

void TOvUDPHdr::WriteStruct(TOvBytes& VBytes, uint32_t& VIndex) {
  TOvStruct::WriteStruct(VBytes, VIndex);
  TFieldWriter out(VBytes, VIndex, 8);
  out.U16(Fudp_sport);
  out.U16(Fudp_dport);
  out.U16(Fudp_ulen);
  out.U16(Fudp_sum);
}

uint32_t TOvIGMPHdr::GetBytesLen() const { return TOvStruct::GetBytesLen() + 4 + Figmp_group.GetBytesLen(); }

// Four bytes of plain fields and the 4-byte group address make up the 8 checked.
void TOvIGMPHdr::ReadStruct(const TOvBytes& ABytes, uint32_t& VIndex) {
  TOvStruct::ReadStruct(ABytes, VIndex);
  TFieldReader in(ABytes, VIndex, 8);
  Figmp_type = in.U8();
  Figmp_code = in.U8();
  Figmp_sum = in.U16();
  in.Record(Figmp_group);
}

void TOvIGMPHdr::WriteStruct(TOvBytes& VBytes, uint32_t& VIndex) {
  TOvStruct::WriteStruct(VBytes, VIndex);
  TFieldWriter out(VBytes, VIndex, 8);
  out.U8(Figmp_type);
  out.U8(Figmp_code);
  out.U16(Figmp_sum);
  out.Record(Figmp_group);
}

// --- Ethernet and ARP

uint8_t TOvEtherAddr::ether_addr_octet(int32_t AIndex) const {
  CheckViewIndex(AIndex, 5);
  return GetUInt8(AIndex);
}

void TOvEtherAddr::Set_ether_addr_octet(int32_t AIndex, uint8_t AValue) {
  CheckViewIndex(AIndex, 5);
  SetUInt8(AIndex, AValue);
}

// Takes the smaller of the two sizes, so the buffer keeps its length of 6: eight bytes given set
// the first six, four given leave the last two octets as they were, and an empty array changes
// nothing.
void TOvEtherAddr::SetData(const TOvBytes& AValue) {
  const auto count = std::min(AValue.size(), FBuffer.size());
  std::copy_n(AValue.begin(), count, FBuffer.begin());
}

uint32_t TOvEthernetHdr::GetBytesLen() const {
  return TOvStruct::GetBytesLen() + Fether_dhost.GetBytesLen() + Fether_shost.GetBytesLen() + 2;
}

// 6 + 6 + 2 = 14 bytes, destination before source. The index then stands at the payload that
// ether_type describes.
void TOvEthernetHdr::ReadStruct(const TOvBytes& ABytes, uint32_t& VIndex) {
  TOvStruct::ReadStruct(ABytes, VIndex);
  TFieldReader in(ABytes, VIndex, 14);
  in.Record(Fether_dhost);
  in.Record(Fether_shost);
  Fether_type = in.U16();
}

void TOvEthernetHdr::WriteStruct(TOvBytes& VBytes, uint32_t& VIndex) {
  TOvStruct::WriteStruct(VBytes, VIndex);
  TFieldWriter out(VBytes, VIndex, 14);
  out.Record(Fether_dhost);
  out.Record(Fether_shost);
  out.U16(Fether_type);
}

void TOvEthernetHdr::CopyFrom(const TOvEthernetHdr& ASource) {
  Fether_dhost.CopyFrom(ASource.Fether_dhost);
  Fether_shost.CopyFrom(ASource.Fether_shost);
  Fether_type = ASource.Fether_type;
}

// 8 bytes of plain fields plus 6 + 4 + 6 + 4 for the addresses gives 28, the size that ReadStruct
// and WriteStruct check.
uint32_t TOvARPHdr::GetBytesLen() const {
  return TOvStruct::GetBytesLen() + 8 + Farp_sha.GetBytesLen() + Farp_spa.GetBytesLen() + Farp_tha.GetBytesLen() +
         Farp_tpa.GetBytesLen();
}

// The address sizes are fixed at 6 and 4 bytes; arp_hln and arp_pln are loaded but don't steer the
// read. A caller that may meet other hardware or protocol types has to look at them before using
// the addresses.
void TOvARPHdr::ReadStruct(const TOvBytes& ABytes, uint32_t& VIndex) {
  TOvStruct::ReadStruct(ABytes, VIndex);
  TFieldReader in(ABytes, VIndex, 28);
  Farp_hrd = in.U16();
  Farp_pro = in.U16();
  Farp_hln = in.U8();
  Farp_pln = in.U8();
  Farp_op = in.U16();
  in.Record(Farp_sha);
  in.Record(Farp_spa);
  in.Record(Farp_tha);
  in.Record(Farp_tpa);
}

void TOvARPHdr::WriteStruct(TOvBytes& VBytes, uint32_t& VIndex) {
  TOvStruct::WriteStruct(VBytes, VIndex);
  TFieldWriter out(VBytes, VIndex, 28);
  out.U16(Farp_hrd);
  out.U16(Farp_pro);
  out.U8(Farp_hln);
  out.U8(Farp_pln);
  out.U16(Farp_op);
  out.Record(Farp_sha);
  out.Record(Farp_spa);
  out.Record(Farp_tha);
  out.Record(Farp_tpa);
}

// --- DNS and RIP

uint32_t TOvDNSHdr::GetBytesLen() const { return TOvStruct::GetBytesLen() + 12; }

// The counts stay in wire order: a single question arrives as 00 01 and reads as 0x0100 (256), so
// convert dns_num_q before looping on it. The index ends at the first byte after the header, where
// the question section starts.
void TOvDNSHdr::ReadStruct(const TOvBytes& ABytes, uint32_t& VIndex) {
  TOvStruct::ReadStruct(ABytes, VIndex);
  TFieldReader in(ABytes, VIndex, 12);
  Fdns_id = in.U16();
  Fdns_flags = in.U16();
  Fdns_num_q = in.U16();
  Fdns_num_answ_rr = in.U16();
  Fdns_num_auth_rr = in.U16();
  Fdns_num_addi_rr = in.U16();
}

void TOvDNSHdr::WriteStruct(TOvBytes& VBytes, uint32_t& VIndex) {
  TOvStruct::WriteStruct(VBytes, VIndex);
  TFieldWriter out(VBytes, VIndex, 12);
  out.U16(Fdns_id);
  out.U16(Fdns_flags);
  out.U16(Fdns_num_q);
  out.U16(Fdns_num_answ_rr);
  out.U16(Fdns_num_auth_rr);
  out.U16(Fdns_num_addi_rr);
}

uint32_t TOvRIPHdr::GetBytesLen() const { return TOvStruct::GetBytesLen() + 24; }

// 4 bytes of header and one 20-byte route entry. Further entries in the same message aren't read;
// the index stops right behind the first.
void TOvRIPHdr::ReadStruct(const TOvBytes& ABytes, uint32_t& VIndex) {
  TOvStruct::ReadStruct(ABytes, VIndex);
  TFieldReader in(ABytes, VIndex, 24);
  Frip_cmd = in.U8();
  Frip_ver = in.U8();
  Frip_rd = in.U16();
  Frip_af = in.U16();
  Frip_rt = in.U16();
  Frip_addr = in.U32();
  Frip_mask = in.U32();
  Frip_next_hop = in.U32();
  Frip_metric = in.U32();
}

// The call order must match ReadStruct: swapping two fields of equal width would still pass the
// 24-byte check but exchange their values on the wire.
void TOvRIPHdr::WriteStruct(TOvBytes& VBytes, uint32_t& VIndex) {
  TOvStruct::WriteStruct(VBytes, VIndex);
  TFieldWriter out(VBytes, VIndex, 24);
  out.U8(Frip_cmd);
  out.U8(Frip_ver);
  out.U16(Frip_rd);
  out.U16(Frip_af);
  out.U16(Frip_rt);
  out.U32(Frip_addr);
  out.U32(Frip_mask);
  out.U32(Frip_next_hop);
  out.U32(Frip_metric);
}

}  // namespace ovry
