#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "ovry/platform/OvGlobal.h"
#include "ovry/rtl/Object.h"

namespace ovry {

// One IPv4 or IPv6 address in numeric form: parsed from literal address text (never from a host
// name; no lookup happens), compared numerically, rendered as text and as bytes in network order.
// A plain value object used by one thread at a time.
class TOvIPAddress : public TObject {
public:
  // An IPv4 address 0.0.0.0 (all IPv6 groups 0 as well).
  TOvIPAddress() = default;

  // A new object for the literal IPv6 or IPv4 address AIP (IPv6 is tried first), or null when
  // the text is neither. The caller owns the result.
  static std::unique_ptr<TOvIPAddress> MakeAddressObject(const std::string& AIP);
  // The same, accepting only a literal of AIPVersion.
  static std::unique_ptr<TOvIPAddress> MakeAddressObject(const std::string& AIP, TOvIPVersion AIPVersion);

  // Compares this address numerically with the literal in AIP: 1 when this one is greater, -1
  // when smaller, 0 when equal. VErr is set (and the result is 0) when AIP is no address or is of
  // the other version.
  int32_t CompareAddress(const std::string& AIP, bool& VErr) const;

  // The address in network byte order: 4 bytes for IPv4, 16 for IPv6, first octet first.
  TOvBytes HToNBytes() const;

  uint32_t IPv4() const { return FIPv4; }
  void SetIPv4(uint32_t AValue) { FIPv4 = AValue; }
  TOvIPVersion AddrType() const { return FAddrType; }
  void SetAddrType(TOvIPVersion AValue) { FAddrType = AValue; }
  // Dotted-decimal text of an IPv4 address; empty for an IPv6 one.
  std::string IPv4AsString() const;
  // Canonical text of an IPv6 address; empty for an IPv4 one.
  std::string IPv6AsString() const;
  // The text of whichever form the address has.
  std::string IPAsString() const;

  // The IPv6 address as eight 16-bit groups, first group first; meaningful when AddrType is IPv6.
  TOvIPv6Address IPv6{};

private:
  uint32_t FIPv4 = 0;  // first octet most significant; meaningful when AddrType is IPv4
  TOvIPVersion FAddrType = TOvIPVersion::verIPv4;
};

}  // namespace ovry
