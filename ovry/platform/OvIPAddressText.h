#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "ovry/platform/OvGlobal.h"

namespace ovry {

// Parsing and printing of numeric IP address text. No name resolution happens here.
//
// IPv4 text is strict dotted decimal: exactly four parts, each 0..255 written with 1 to 3 digits
// and no leading zero ("01.2.3.4" is rejected, as the system's inet_pton does, because other
// parsers read it as octal). No blanks, no shortened forms ("127.1").
//
// IPv6 text follows RFC 4291: eight groups of 1 to 4 hex digits (either case), at most one "::"
// standing for one or more zero groups, and optionally a dotted IPv4 address in place of the last
// two groups ("::ffff:192.0.2.1"). Rejected: more than one "::", a single leading or trailing ':',
// too many or too few groups, a group of 5 digits, an embedded IPv4 part anywhere but at the end,
// zone suffixes ("fe80::1%eth0"), brackets and blanks.
//
// Printing follows RFC 5952: lower case, no leading zeros, the longest run of two or more zero
// groups (the first of equal runs) written as "::", and IPv4-mapped addresses (::ffff:a.b.c.d)
// with their IPv4 part in dotted form.

// True when AText is a valid IPv4 / IPv6 literal as described above.
bool IsValidIPv4(std::string_view AText);
bool IsValidIPv6(std::string_view AText);

// The IPv4 address in AIPAddress as a number, first octet most significant ("10.0.0.1" gives
// 0x0A000001). On invalid text VErr is set and the result is 0; on valid text VErr is cleared.
uint32_t IPv4ToUInt32(std::string_view AIPAddress, bool& VErr);
// The dotted-decimal text of AValue, first octet most significant.
std::string MakeUInt32IntoIPv4Address(uint32_t AValue);

// Parses IPv6 text into VAddress. On invalid text VErr is set and VAddress is all zero; on valid
// text VErr is cleared.
void IPv6ToOvIPv6Address(std::string_view AIPAddress, TOvIPv6Address& VAddress, bool& VErr);
// Parses IPv6 text into VAddress; raises EOvInvalidIPv6Address (RSInvalidIPv6Address, with the
// text) when it is not a valid literal.
void IPv6ToOvIPv6Address(std::string_view AIPAddress, TOvIPv6Address& VAddress);
// The canonical (RFC 5952) text of AAddress.
std::string IPv6AddressToStr(const TOvIPv6Address& AAddress);
// The canonical text of the IPv6 literal AIPAddress, or the empty string when AIPAddress is not
// one ("::1" for "0:0:0:0:0:0:0:0001", "" for "10.0.0.1" or a host name). Never raises.
std::string MakeCanonicalIPv6Address(std::string_view AIPAddress);
// AHost without the brackets of an IPv6 address written for a URL or a destination ("[::1]");
// any other text unchanged.
std::string WithoutIPv6Brackets(const std::string& AHost);

}  // namespace ovry
