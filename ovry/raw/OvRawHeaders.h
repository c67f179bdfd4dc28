#pragma once

#include <cstdint>

#include "ovry/platform/OvGlobal.h"
#include "ovry/platform/OvStruct.h"

namespace ovry {

// Wire records of the protocol headers that raw-socket code builds and parses: IPv4, ICMP,
// ICMPv6, TCP, UDP, IGMP, Ethernet, ARP, DNS and RIP, with the small sub-records they are made of.
// Each record knows its size on the wire and copies itself from or to a byte array at a moving
// index (TOvStruct).
//
// Byte order: multi-byte fields hold the wire bytes as they are (loaded and stored least
// significant byte first on this little-endian platform), so a value the wire carries in network
// order reads byte-swapped; callers convert with GStack->NetToHost16/32 after reading and
// HostToNet16/32 before writing. No record computes a checksum.
//
// Bounds: every ReadStruct and WriteStruct checks that the whole record fits the array at the
// index before it touches a field, and raises EOvRangeError (an EOvException) when it does not, so
// a truncated packet from the wire is reported, never read past. TOvIPHdr also refuses a header
// length below 20 bytes and checks the length it reads against the array. Indexed views raise
// EAssertionFailed ("Out of range") for an index outside their range.
//
// Sub-records are members, owned by the record; the accessors return references to them. A
// record is used by one thread at a time.

// Raises EOvRangeError unless ACount bytes fit ABytes from AIndex: the check every record makes
// before it touches the bytes, for records built on these.
void OvRequireRecordFits(const TOvBytes& ABytes, uint32_t AIndex, uint32_t ACount);

// Four bytes of an IPv4 address viewed one by one.
class TOvSunB : public TOvStruct {
public:
  uint32_t GetBytesLen() const override;
  void ReadStruct(const TOvBytes& ABytes, uint32_t& VIndex) override;
  void WriteStruct(TOvBytes& VBytes, uint32_t& VIndex) override;

  uint8_t s_b1() const { return Fs_b1; }
  void Set_s_b1(uint8_t AValue) { Fs_b1 = AValue; }
  uint8_t s_b2() const { return Fs_b2; }
  void Set_s_b2(uint8_t AValue) { Fs_b2 = AValue; }
  uint8_t s_b3() const { return Fs_b3; }
  void Set_s_b3(uint8_t AValue) { Fs_b3 = AValue; }
  uint8_t s_b4() const { return Fs_b4; }
  void Set_s_b4(uint8_t AValue) { Fs_b4 = AValue; }

private:
  uint8_t Fs_b1 = 0;
  uint8_t Fs_b2 = 0;
  uint8_t Fs_b3 = 0;
  uint8_t Fs_b4 = 0;
};

// Four bytes of an IPv4 address viewed as two 16-bit words.
class TOvSunW : public TOvStruct {
public:
  uint32_t GetBytesLen() const override;
  void ReadStruct(const TOvBytes& ABytes, uint32_t& VIndex) override;
  void WriteStruct(TOvBytes& VBytes, uint32_t& VIndex) override;

  uint16_t s_w1() const { return Fs_w1; }
  void Set_s_w1(uint16_t AValue) { Fs_w1 = AValue; }
  uint16_t s_w2() const { return Fs_w2; }
  void Set_s_w2(uint16_t AValue) { Fs_w2 = AValue; }

private:
  uint16_t Fs_w1 = 0;
  uint16_t Fs_w2 = 0;
};

// An IPv4 address: the 32-bit view (Get_l / Set_l) of its four wire bytes.
class TOvInAddr : public TOvLongWord {
public:
  void CopyFrom(const TOvInAddr& ASource) { Set_l(ASource.Get_l()); }
};

// The identifier and sequence number of an echo message.
class TOvICMPEcho : public TOvStruct {
public:
  uint32_t GetBytesLen() const override;
  void ReadStruct(const TOvBytes& ABytes, uint32_t& VIndex) override;
  void WriteStruct(TOvBytes& VBytes, uint32_t& VIndex) override;

  uint16_t id() const { return Fid; }
  void Set_id(uint16_t AValue) { Fid = AValue; }
  uint16_t seq() const { return Fseq; }
  void Set_seq(uint16_t AValue) { Fseq = AValue; }

private:
  uint16_t Fid = 0;
  uint16_t Fseq = 0;
};

// The rest-of-header word of a fragmentation-needed message.
class TOvICMPFrag : public TOvStruct {
public:
  uint32_t GetBytesLen() const override;
  void ReadStruct(const TOvBytes& ABytes, uint32_t& VIndex) override;
  void WriteStruct(TOvBytes& VBytes, uint32_t& VIndex) override;

  uint16_t pad() const { return Fpad; }
  void Set_pad(uint16_t AValue) { Fpad = AValue; }
  uint16_t mtu() const { return Fmtu; }
  void Set_mtu(uint16_t AValue) { Fmtu = AValue; }

private:
  uint16_t Fpad = 0;
  uint16_t Fmtu = 0;
};

// The three timestamps of a timestamp message.
class TOvICMPTs : public TOvStruct {
public:
  uint32_t GetBytesLen() const override;
  void ReadStruct(const TOvBytes& ABytes, uint32_t& VIndex) override;
  void WriteStruct(TOvBytes& VBytes, uint32_t& VIndex) override;

  uint32_t otime() const { return Fotime; }
  void Set_otime(uint32_t AValue) { Fotime = AValue; }
  uint32_t rtime() const { return Frtime; }
  void Set_rtime(uint32_t AValue) { Frtime = AValue; }
  uint32_t ttime() const { return Fttime; }
  void Set_ttime(uint32_t AValue) { Fttime = AValue; }

private:
  uint32_t Fotime = 0;
  uint32_t Frtime = 0;
  uint32_t Fttime = 0;
};

// The ICMP rest-of-header word (4 bytes): echo identifier and sequence, a redirect's gateway, the
// MTU of a fragmentation-needed message, a parameter problem's pointer (gateway_s_b1).
class TOvicmp_hun : public TOvUnion {
public:
  TOvicmp_hun() { SetBytesLen(4); }

  uint16_t echo_id() const { return GetUInt16(0); }
  void Set_echo_id(uint16_t AValue) { SetUInt16(0, AValue); }
  uint16_t echo_seq() const { return GetUInt16(2); }
  void Set_echo_seq(uint16_t AValue) { SetUInt16(2, AValue); }
  uint16_t gateway_s_w1() const { return GetUInt16(0); }
  void Set_gateway_s_w1(uint16_t AValue) { SetUInt16(0, AValue); }
  uint16_t gateway_s_w2() const { return GetUInt16(2); }
  void Set_gateway_s_w2(uint16_t AValue) { SetUInt16(2, AValue); }
  uint8_t gateway_s_b1() const { return GetUInt8(0); }
  void Set_gateway_s_b1(uint8_t AValue) { SetUInt8(0, AValue); }
  uint8_t gateway_s_b2() const { return GetUInt8(1); }
  void Set_gateway_s_b2(uint8_t AValue) { SetUInt8(1, AValue); }
  uint8_t gateway_s_b3() const { return GetUInt8(2); }
  void Set_gateway_s_b3(uint8_t AValue) { SetUInt8(2, AValue); }
  uint8_t gateway_s_b4() const { return GetUInt8(3); }
  void Set_gateway_s_b4(uint8_t AValue) { SetUInt8(3, AValue); }
  uint32_t gateway_s_l() const { return GetUInt32(0); }
  void Set_gateway_s_l(uint32_t AValue) { SetUInt32(0, AValue); }
  uint16_t frag_pad() const { return GetUInt16(0); }
  void Set_frag_pad(uint16_t AValue) { SetUInt16(0, AValue); }
  uint16_t frag_mtu() const { return GetUInt16(2); }
  void Set_frag_mtu(uint16_t AValue) { SetUInt16(2, AValue); }
};

// The 12-byte data area of timestamp and address-mask messages.
class TOvicmp_dun : public TOvUnion {
public:
  TOvicmp_dun() { SetBytesLen(12); }

  uint32_t ts_otime() const { return GetUInt32(0); }
  void Set_ts_otime(uint32_t AValue) { SetUInt32(0, AValue); }
  uint32_t ts_rtime() const { return GetUInt32(4); }
  void Set_ts_rtime(uint32_t AValue) { SetUInt32(4, AValue); }
  uint32_t ts_ttime() const { return GetUInt32(8); }
  void Set_ts_ttime(uint32_t AValue) { SetUInt32(8, AValue); }
  uint32_t mask() const { return GetUInt32(0); }
  void Set_mask(uint32_t AValue) { SetUInt32(0, AValue); }
  uint8_t data() const { return GetUInt8(0); }
  void Set_data(uint8_t AValue) { SetUInt8(0, AValue); }
};

// The 8-byte ICMP header: type, code, checksum and the rest-of-header word.
class TOvICMPHdr : public TOvStruct {
public:
  uint32_t GetBytesLen() const override;
  void ReadStruct(const TOvBytes& ABytes, uint32_t& VIndex) override;
  void WriteStruct(TOvBytes& VBytes, uint32_t& VIndex) override;

  uint8_t icmp_type() const { return Ficmp_type; }
  void Set_icmp_type(uint8_t AValue) { Ficmp_type = AValue; }
  uint8_t icmp_code() const { return Ficmp_code; }
  void Set_icmp_code(uint8_t AValue) { Ficmp_code = AValue; }
  uint16_t icmp_sum() const { return Ficmp_sum; }
  void Set_icmp_sum(uint16_t AValue) { Ficmp_sum = AValue; }
  TOvicmp_hun& icmp_hun() { return Ficmp_hun; }
  const TOvicmp_hun& icmp_hun() const { return Ficmp_hun; }

private:
  uint8_t Ficmp_type = 0;
  uint8_t Ficmp_code = 0;
  uint16_t Ficmp_sum = 0;
  TOvicmp_hun Ficmp_hun;
};

// The ICMPv6 message-body word (4 bytes): echo identifier and sequence, a packet-too-big MTU, a
// parameter problem's pointer.
class TOvicmp6_un : public TOvUnion {
public:
  TOvicmp6_un() { SetBytesLen(4); }

  uint32_t icmp6_un_data32() const { return GetUInt32(0); }
  void Set_icmp6_un_data32(uint32_t AValue) { SetUInt32(0, AValue); }
  // Index 0 or 1; any other index reads 0 and ignores writes.
  uint16_t icmp6_un_data16(int32_t AIndex) const;
  void Set_icmp6_un_data16(int32_t AIndex, uint16_t AValue);
  // Index 0 to 3; any other index raises EAssertionFailed.
  uint8_t icmp6_un_data8(int32_t AIndex) const;
  void Set_icmp6_un_data8(int32_t AIndex, uint8_t AValue);
  uint32_t icmp6_data32() const { return GetUInt32(0); }
  void Set_icmp6_data32(uint32_t AValue) { SetUInt32(0, AValue); }
  uint16_t icmp6_data16() const { return GetUInt16(0); }
  void Set_icmp6_data16(uint16_t AValue) { SetUInt16(0, AValue); }
  uint8_t icmp6_data8() const { return GetUInt8(0); }
  void Set_icmp6_data8(uint8_t AValue) { SetUInt8(0, AValue); }
  uint32_t icmp6_pptr() const { return GetUInt32(0); }
  void Set_icmp6_pptr(uint32_t AValue) { SetUInt32(0, AValue); }
  uint32_t icmp6_mtu() const { return GetUInt32(0); }
  void Set_icmp6_mtu(uint32_t AValue) { SetUInt32(0, AValue); }
  uint16_t icmp6_id() const { return GetUInt16(0); }
  void Set_icmp6_id(uint16_t AValue) { SetUInt16(0, AValue); }
  uint16_t icmp6_seq() const { return GetUInt16(2); }
  void Set_icmp6_seq(uint16_t AValue) { SetUInt16(2, AValue); }
  uint16_t icmp6_maxdelay() const { return GetUInt16(0); }
  void Set_icmp6_maxdelay(uint16_t AValue) { SetUInt16(0, AValue); }
};

// The 8-byte ICMPv6 header: type, code, checksum and the message-body word.
class TOvicmp6_hdr : public TOvStruct {
public:
  uint32_t GetBytesLen() const override;
  void ReadStruct(const TOvBytes& ABytes, uint32_t& VIndex) override;
  void WriteStruct(TOvBytes& VBytes, uint32_t& VIndex) override;

  uint8_t icmp6_type() const { return Ficmp6_type; }
  void Set_icmp6_type(uint8_t AValue) { Ficmp6_type = AValue; }
  uint8_t icmp6_code() const { return Ficmp6_code; }
  void Set_icmp6_code(uint8_t AValue) { Ficmp6_code = AValue; }
  uint16_t icmp6_cksum() const { return Ficmp6_cksum; }
  void Set_icmp6_cksum(uint16_t AValue) { Ficmp6_cksum = AValue; }
  TOvicmp6_un& data() { return Fdata; }
  const TOvicmp6_un& data() const { return Fdata; }

private:
  uint8_t Ficmp6_type = 0;
  uint8_t Ficmp6_code = 0;
  uint16_t Ficmp6_cksum = 0;
  TOvicmp6_un Fdata;
};

// The 40 option bytes of an IPv4 header.
class TOvIPOptions : public TOvUnion {
public:
  TOvIPOptions() { SetBytesLen(40); }

  // Index 0 to 39; any other index raises EAssertionFailed.
  uint8_t ipopt_list(int32_t AIndex) const;
  void Set_ipopt_list(int32_t AIndex, uint8_t AValue);
};

// The IPv4 header: 20 fixed bytes and, when the header length says so, the first option word.
// GetBytesLen is 24 (the fixed part and one option word); a read leaves the index where the
// payload begins (start + header length), whatever options the header carries.
class TOvIPHdr : public TOvStruct {
public:
  uint32_t GetBytesLen() const override;
  // Raises EOvRangeError when the 20 fixed bytes do not fit, when the header length in ip_verlen
  // is below 20 bytes, or when that length does not fit the array.
  void ReadStruct(const TOvBytes& ABytes, uint32_t& VIndex) override;
  // Writes 20 bytes, and the option word too when ip_verlen gives a header longer than 20.
  void WriteStruct(TOvBytes& VBytes, uint32_t& VIndex) override;
  // Copies every field; the addresses by value.
  void CopyFrom(const TOvIPHdr& ASource);

  // The header length in bytes that ip_verlen gives.
  uint32_t HeaderLength() const { return (Fip_verlen & 0x0Fu) * 4u; }

  uint8_t ip_verlen() const { return Fip_verlen; }
  void Set_ip_verlen(uint8_t AValue) { Fip_verlen = AValue; }
  uint8_t ip_tos() const { return Fip_tos; }
  void Set_ip_tos(uint8_t AValue) { Fip_tos = AValue; }
  uint16_t ip_len() const { return Fip_len; }
  void Set_ip_len(uint16_t AValue) { Fip_len = AValue; }
  uint16_t ip_id() const { return Fip_id; }
  void Set_ip_id(uint16_t AValue) { Fip_id = AValue; }
  uint16_t ip_off() const { return Fip_off; }
  void Set_ip_off(uint16_t AValue) { Fip_off = AValue; }
  uint8_t ip_ttl() const { return Fip_ttl; }
  void Set_ip_ttl(uint8_t AValue) { Fip_ttl = AValue; }
  uint8_t ip_p() const { return Fip_p; }
  void Set_ip_p(uint8_t AValue) { Fip_p = AValue; }
  uint16_t ip_sum() const { return Fip_sum; }
  void Set_ip_sum(uint16_t AValue) { Fip_sum = AValue; }
  TOvInAddr& ip_src() { return Fip_src; }
  const TOvInAddr& ip_src() const { return Fip_src; }
  TOvInAddr& ip_dst() { return Fip_dst; }
  const TOvInAddr& ip_dst() const { return Fip_dst; }
  uint32_t ip_options() const { return Fip_options; }
  void Set_ip_options(uint32_t AValue) { Fip_options = AValue; }

private:
  uint8_t Fip_verlen = 0;
  uint8_t Fip_tos = 0;
  uint16_t Fip_len = 0;
  uint16_t Fip_id = 0;
  uint16_t Fip_off = 0;
  uint8_t Fip_ttl = 0;
  uint8_t Fip_p = 0;
  uint16_t Fip_sum = 0;
  TOvInAddr Fip_src;
  TOvInAddr Fip_dst;
  uint32_t Fip_options = 0;
};

// The 40 option bytes of a TCP header.
class TOvTCPOptions : public TOvUnion {
public:
  TOvTCPOptions() { SetBytesLen(40); }

  // Index 0 to 39; any other index raises EAssertionFailed.
  uint8_t tcpopt_list(int32_t AIndex) const;
  void Set_tcpopt_list(int32_t AIndex, uint8_t AValue);
};

// The 20-byte TCP header without options.
class TOvTCPHdr : public TOvStruct {
public:
  uint32_t GetBytesLen() const override;
  void ReadStruct(const TOvBytes& ABytes, uint32_t& VIndex) override;
  void WriteStruct(TOvBytes& VBytes, uint32_t& VIndex) override;

  uint16_t tcp_sport() const { return Ftcp_sport; }
  void Set_tcp_sport(uint16_t AValue) { Ftcp_sport = AValue; }
  uint16_t tcp_dport() const { return Ftcp_dport; }
  void Set_tcp_dport(uint16_t AValue) { Ftcp_dport = AValue; }
  uint32_t tcp_seq() const { return Ftcp_seq; }
  void Set_tcp_seq(uint32_t AValue) { Ftcp_seq = AValue; }
  uint32_t tcp_ack() const { return Ftcp_ack; }
  void Set_tcp_ack(uint32_t AValue) { Ftcp_ack = AValue; }
  uint8_t tcp_x2off() const { return Ftcp_x2off; }
  void Set_tcp_x2off(uint8_t AValue) { Ftcp_x2off = AValue; }
  uint8_t tcp_flags() const { return Ftcp_flags; }
  void Set_tcp_flags(uint8_t AValue) { Ftcp_flags = AValue; }
  uint16_t tcp_win() const { return Ftcp_win; }
  void Set_tcp_win(uint16_t AValue) { Ftcp_win = AValue; }
  uint16_t tcp_sum() const { return Ftcp_sum; }
  void Set_tcp_sum(uint16_t AValue) { Ftcp_sum = AValue; }
  uint16_t tcp_urp() const { return Ftcp_urp; }
  void Set_tcp_urp(uint16_t AValue) { Ftcp_urp = AValue; }

private:
  uint16_t Ftcp_sport = 0;
  uint16_t Ftcp_dport = 0;
  uint32_t Ftcp_seq = 0;
  uint32_t Ftcp_ack = 0;
  uint8_t Ftcp_x2off = 0;
  uint8_t Ftcp_flags = 0;
  uint16_t Ftcp_win = 0;
  uint16_t Ftcp_sum = 0;
  uint16_t Ftcp_urp = 0;
};

// The 8-byte UDP header.
class TOvUDPHdr : public TOvStruct {
public:
  uint32_t GetBytesLen() const override;
  void ReadStruct(const TOvBytes& ABytes, uint32_t& VIndex) override;
  void WriteStruct(TOvBytes& VBytes, uint32_t& VIndex) override;

  uint16_t udp_sport() const { return Fudp_sport; }
  void Set_udp_sport(uint16_t AValue) { Fudp_sport = AValue; }
  uint16_t udp_dport() const { return Fudp_dport; }
  void Set_udp_dport(uint16_t AValue) { Fudp_dport = AValue; }
  uint16_t udp_ulen() const { return Fudp_ulen; }
  void Set_udp_ulen(uint16_t AValue) { Fudp_ulen = AValue; }
  uint16_t udp_sum() const { return Fudp_sum; }
  void Set_udp_sum(uint16_t AValue) { Fudp_sum = AValue; }

private:
  uint16_t Fudp_sport = 0;
  uint16_t Fudp_dport = 0;
  uint16_t Fudp_ulen = 0;
  uint16_t Fudp_sum = 0;
};

// The 8-byte IGMP header.
class TOvIGMPHdr : public TOvStruct {
public:
  uint32_t GetBytesLen() const override;
  void ReadStruct(const TOvBytes& ABytes, uint32_t& VIndex) override;
  void WriteStruct(TOvBytes& VBytes, uint32_t& VIndex) override;

  uint8_t igmp_type() const { return Figmp_type; }
  void Set_igmp_type(uint8_t AValue) { Figmp_type = AValue; }
  uint8_t igmp_code() const { return Figmp_code; }
  void Set_igmp_code(uint8_t AValue) { Figmp_code = AValue; }
  uint16_t igmp_sum() const { return Figmp_sum; }
  void Set_igmp_sum(uint16_t AValue) { Figmp_sum = AValue; }
  TOvInAddr& igmp_group() { return Figmp_group; }
  const TOvInAddr& igmp_group() const { return Figmp_group; }

private:
  uint8_t Figmp_type = 0;
  uint8_t Figmp_code = 0;
  uint16_t Figmp_sum = 0;
  TOvInAddr Figmp_group;
};

// A 6-byte hardware address.
class TOvEtherAddr : public TOvUnion {
public:
  TOvEtherAddr() { SetBytesLen(6); }

  // Index 0 to 5; any other index raises EAssertionFailed.
  uint8_t ether_addr_octet(int32_t AIndex) const;
  void Set_ether_addr_octet(int32_t AIndex, uint8_t AValue);
  const TOvBytes& Data() const { return FBuffer; }
  // Copies the first 6 bytes of AValue; a shorter array sets only the bytes it has.
  void SetData(const TOvBytes& AValue);
  void CopyFrom(const TOvEtherAddr& ASource) { SetData(ASource.Data()); }
};

// The 14-byte Ethernet header.
class TOvEthernetHdr : public TOvStruct {
public:
  uint32_t GetBytesLen() const override;
  void ReadStruct(const TOvBytes& ABytes, uint32_t& VIndex) override;
  void WriteStruct(TOvBytes& VBytes, uint32_t& VIndex) override;
  void CopyFrom(const TOvEthernetHdr& ASource);

  TOvEtherAddr& ether_dhost() { return Fether_dhost; }
  const TOvEtherAddr& ether_dhost() const { return Fether_dhost; }
  TOvEtherAddr& ether_shost() { return Fether_shost; }
  const TOvEtherAddr& ether_shost() const { return Fether_shost; }
  uint16_t ether_type() const { return Fether_type; }
  void Set_ether_type(uint16_t AValue) { Fether_type = AValue; }

private:
  TOvEtherAddr Fether_dhost;
  TOvEtherAddr Fether_shost;
  uint16_t Fether_type = 0;
};

// The 28-byte ARP message for Ethernet and IPv4.
class TOvARPHdr : public TOvStruct {
public:
  uint32_t GetBytesLen() const override;
  void ReadStruct(const TOvBytes& ABytes, uint32_t& VIndex) override;
  void WriteStruct(TOvBytes& VBytes, uint32_t& VIndex) override;

  uint16_t arp_hrd() const { return Farp_hrd; }
  void Set_arp_hrd(uint16_t AValue) { Farp_hrd = AValue; }
  uint16_t arp_pro() const { return Farp_pro; }
  void Set_arp_pro(uint16_t AValue) { Farp_pro = AValue; }
  uint8_t arp_hln() const { return Farp_hln; }
  void Set_arp_hln(uint8_t AValue) { Farp_hln = AValue; }
  uint8_t arp_pln() const { return Farp_pln; }
  void Set_arp_pln(uint8_t AValue) { Farp_pln = AValue; }
  uint16_t arp_op() const { return Farp_op; }
  void Set_arp_op(uint16_t AValue) { Farp_op = AValue; }
  TOvEtherAddr& arp_sha() { return Farp_sha; }
  const TOvEtherAddr& arp_sha() const { return Farp_sha; }
  TOvInAddr& arp_spa() { return Farp_spa; }
  const TOvInAddr& arp_spa() const { return Farp_spa; }
  TOvEtherAddr& arp_tha() { return Farp_tha; }
  const TOvEtherAddr& arp_tha() const { return Farp_tha; }
  TOvInAddr& arp_tpa() { return Farp_tpa; }
  const TOvInAddr& arp_tpa() const { return Farp_tpa; }

private:
  uint16_t Farp_hrd = 0;
  uint16_t Farp_pro = 0;
  uint8_t Farp_hln = 0;
  uint8_t Farp_pln = 0;
  uint16_t Farp_op = 0;
  TOvEtherAddr Farp_sha;
  TOvInAddr Farp_spa;
  TOvEtherAddr Farp_tha;
  TOvInAddr Farp_tpa;
};

// The 12-byte DNS message header.
class TOvDNSHdr : public TOvStruct {
public:
  uint32_t GetBytesLen() const override;
  void ReadStruct(const TOvBytes& ABytes, uint32_t& VIndex) override;
  void WriteStruct(TOvBytes& VBytes, uint32_t& VIndex) override;

  uint16_t dns_id() const { return Fdns_id; }
  void Set_dns_id(uint16_t AValue) { Fdns_id = AValue; }
  uint16_t dns_flags() const { return Fdns_flags; }
  void Set_dns_flags(uint16_t AValue) { Fdns_flags = AValue; }
  uint16_t dns_num_q() const { return Fdns_num_q; }
  void Set_dns_num_q(uint16_t AValue) { Fdns_num_q = AValue; }
  uint16_t dns_num_answ_rr() const { return Fdns_num_answ_rr; }
  void Set_dns_num_answ_rr(uint16_t AValue) { Fdns_num_answ_rr = AValue; }
  uint16_t dns_num_auth_rr() const { return Fdns_num_auth_rr; }
  void Set_dns_num_auth_rr(uint16_t AValue) { Fdns_num_auth_rr = AValue; }
  uint16_t dns_num_addi_rr() const { return Fdns_num_addi_rr; }
  void Set_dns_num_addi_rr(uint16_t AValue) { Fdns_num_addi_rr = AValue; }

private:
  uint16_t Fdns_id = 0;
  uint16_t Fdns_flags = 0;
  uint16_t Fdns_num_q = 0;
  uint16_t Fdns_num_answ_rr = 0;
  uint16_t Fdns_num_auth_rr = 0;
  uint16_t Fdns_num_addi_rr = 0;
};

// The 24-byte RIP header with one route entry.
class TOvRIPHdr : public TOvStruct {
public:
  uint32_t GetBytesLen() const override;
  void ReadStruct(const TOvBytes& ABytes, uint32_t& VIndex) override;
  void WriteStruct(TOvBytes& VBytes, uint32_t& VIndex) override;

  uint8_t rip_cmd() const { return Frip_cmd; }
  void Set_rip_cmd(uint8_t AValue) { Frip_cmd = AValue; }
  uint8_t rip_ver() const { return Frip_ver; }
  void Set_rip_ver(uint8_t AValue) { Frip_ver = AValue; }
  uint16_t rip_rd() const { return Frip_rd; }
  void Set_rip_rd(uint16_t AValue) { Frip_rd = AValue; }
  uint16_t rip_af() const { return Frip_af; }
  void Set_rip_af(uint16_t AValue) { Frip_af = AValue; }
  uint16_t rip_rt() const { return Frip_rt; }
  void Set_rip_rt(uint16_t AValue) { Frip_rt = AValue; }
  uint32_t rip_addr() const { return Frip_addr; }
  void Set_rip_addr(uint32_t AValue) { Frip_addr = AValue; }
  uint32_t rip_mask() const { return Frip_mask; }
  void Set_rip_mask(uint32_t AValue) { Frip_mask = AValue; }
  uint32_t rip_next_hop() const { return Frip_next_hop; }
  void Set_rip_next_hop(uint32_t AValue) { Frip_next_hop = AValue; }
  uint32_t rip_metric() const { return Frip_metric; }
  void Set_rip_metric(uint32_t AValue) { Frip_metric = AValue; }

private:
  uint8_t Frip_cmd = 0;
  uint8_t Frip_ver = 0;
  uint16_t Frip_rd = 0;
  uint16_t Frip_af = 0;
  uint16_t Frip_rt = 0;
  uint32_t Frip_addr = 0;
  uint32_t Frip_mask = 0;
  uint32_t Frip_next_hop = 0;
  uint32_t Frip_metric = 0;
};

}  // namespace ovry
