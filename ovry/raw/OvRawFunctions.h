#pragma once

#include <cstdint>

#include "ovry/platform/OvGlobal.h"
#include "ovry/raw/OvRawHeaders.h"

namespace ovry {

// An ICMP address-mask message: the 8-byte ICMP header and the mask at offset 8 (12 bytes).
class TOvICMPMask : public TOvICMPHdr {
public:
  uint32_t GetBytesLen() const override;
  void ReadStruct(const TOvBytes& ABytes, uint32_t& VIndex) override;
  void WriteStruct(TOvBytes& VBytes, uint32_t& VIndex) override;

  uint32_t icmp_mask() const { return Ficmp_mask; }
  void Set_icmp_mask(uint32_t AValue) { Ficmp_mask = AValue; }

private:
  uint32_t Ficmp_mask = 0;
};

// An ICMP timestamp message: the 8-byte ICMP header and the 12-byte timestamp area (20 bytes).
class TOvIcmpTS : public TOvICMPHdr {
public:
  uint32_t GetBytesLen() const override;
  void ReadStruct(const TOvBytes& ABytes, uint32_t& VIndex) override;
  void WriteStruct(TOvBytes& VBytes, uint32_t& VIndex) override;

  TOvicmp_dun& icmp_dun() { return Ficmp_dun; }
  const TOvicmp_dun& icmp_dun() const { return Ficmp_dun; }

private:
  TOvicmp_dun Ficmp_dun;
};

// Packet builders for callers that send hand-made packets on a raw socket. Each fills VBuffer
// with one protocol header built from plain arguments, followed by the payload: multi-byte
// arguments are converted to network order, every checksum field is 0 (left to the caller or the
// system). VBuffer is sized to exactly what is built (bytes before a start index stay as they
// were), so that sending the whole array sends the packet and nothing left over from an earlier
// one. Raises EOvRangeError for a negative start index or a payload too long for the header's
// 16-bit length field (IP, UDP). Pure functions: any thread.

void OvRawBuildArp(uint16_t AHwAddressFormat, uint16_t AProtocolFormat, uint8_t AHwAddressLen,
                   uint8_t AProtocolAddressLen, uint16_t AOpType, const TOvEtherAddr& ASenderHw,
                   const TOvInAddr& ASenderIP, const TOvEtherAddr& ATargetHw, const TOvInAddr& ATargetIP,
                   const TOvBytes& APayload, TOvBytes& VBuffer);
void OvRawBuildDns(uint16_t AId, uint16_t AFlags, uint16_t ANumQuestions, uint16_t ANumAnswerRecs,
                   uint16_t ANumAuthRecs, uint16_t ANumAddRecs, const TOvBytes& APayload, TOvBytes& VBuffer);
void OvRawBuildEthernet(const TOvEtherAddr& ADestHw, const TOvEtherAddr& ASourceHw, uint16_t AType,
                        const TOvBytes& APayload, TOvBytes& VBuffer);
// The IPv4 header at AIndex, the payload behind it; ALen is the payload length that goes into the
// total-length field (with the 20 header bytes), at most 65515.
void OvRawBuildIp(uint16_t ALen, uint8_t ATos, uint16_t AId, uint16_t AFrag, uint8_t ATTL, uint8_t AProtocol,
                  const TOvInAddr& ASource, const TOvInAddr& ADest, const TOvBytes& APayload, TOvBytes& VBuffer,
                  int32_t AIndex = 0);
void OvRawBuildIcmpEcho(uint8_t AType, uint8_t ACode, uint16_t AId, uint16_t ASeq, const TOvBytes& APayload,
                        TOvBytes& VBuffer);
void OvRawBuildIcmpMask(uint8_t AType, uint8_t ACode, uint16_t AId, uint16_t ASeq, uint32_t AMask,
                        const TOvBytes& APayload, TOvBytes& VBuffer);
// A destination-unreachable message quoting an IPv4 header and the 4 bytes of AOrigData (host
// order): 32 bytes. AOtherArg and AReserved have no role here.
void OvRawBuildIcmpUnreach(uint8_t AType, uint8_t ACode, uint16_t AOtherArg, uint8_t AOrigTos, uint16_t AOrigId,
                           uint16_t AOrigFrag, uint8_t AOrigTTL, uint8_t AOrigProtocol, const TOvInAddr& AOrigSource,
                           const TOvInAddr& AOrigDest, int32_t AOrigData, int32_t AReserved, TOvBytes& VBuffer);
// A time-exceeded message quoting an IPv4 header and APayload: 28 bytes plus the payload.
void OvRawBuildIcmpTimeExceed(uint8_t AType, uint8_t ACode, uint16_t AOtherArg, uint8_t AOrigTos, uint16_t AOrigId,
                              uint16_t AOrigFrag, uint8_t AOrigTTL, uint8_t AOrigProtocol,
                              const TOvInAddr& AOrigSource, const TOvInAddr& AOrigDest, const TOvBytes& APayload,
                              TOvBytes& VBuffer);
void OvRawBuildIcmpTimestamp(uint8_t AType, uint8_t ACode, uint16_t AId, uint16_t ASeq, uint32_t AOriginate,
                             uint32_t AReceive, uint32_t ATransmit, const TOvBytes& APayload, TOvBytes& VBuffer);
// A redirect to AGateway quoting an IPv4 header and APayload: 28 bytes plus the payload.
void OvRawBuildIcmpRedirect(uint8_t AType, uint8_t ACode, const TOvInAddr& AGateway, uint16_t AOtherArg,
                            uint8_t AOrigTos, uint16_t AOrigId, uint16_t AOrigFrag, uint8_t AOrigTTL,
                            uint8_t AOrigProtocol, const TOvInAddr& AOrigSource, const TOvInAddr& AOrigDest,
                            const TOvBytes& APayload, TOvBytes& VBuffer);
// The IGMP header and AValue, least significant byte first, at bytes 8 and 9: 10 bytes.
void OvRawBuildIgmp(uint8_t AType, uint8_t ACode, const TOvInAddr& AGroup, uint16_t AValue, TOvBytes& VBuffer);
void OvRawBuildRip(uint8_t ACommand, uint8_t AVersion, uint16_t ARoutingDomain, uint16_t AAddressFamily,
                   uint16_t ARoutingTag, uint32_t AAddr, uint32_t AMask, uint32_t ANextHop, uint32_t AMetric,
                   const TOvBytes& APayload, TOvBytes& VBuffer);
// A TCP header of 5 words (no options).
void OvRawBuildTcp(uint16_t ASourcePort, uint16_t ADestPort, uint32_t ASeq, uint32_t AAck, uint8_t AControl,
                   uint16_t AWindowSize, uint16_t AUrgent, const TOvBytes& APayload, TOvBytes& VBuffer);
// A UDP header whose length field is the payload length + 8; the payload is at most 65527 bytes.
void OvRawBuildUdp(uint16_t ASourcePort, uint16_t ADestPort, const TOvBytes& APayload, TOvBytes& VBuffer);

}  // namespace ovry
