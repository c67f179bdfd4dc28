/*
 * Turns numeric IP address text into numbers and back without any system call. ParseIPv4 and
 * ParseIPv6 do the checking; the public validators and converters wrap them and differ in how they
 * report bad text: a bool, an error flag, an exception or an empty string. IPv6 parsing splits the
 * text at "::", reads both sides into group lists and places them at opposite ends of a zeroed
 * address. Printing works from the numbers alone, so parsing and then printing yields the
 * canonical form.
 */
#include "ovry/platform/OvIPAddressText.h"

#include <algorithm>
#include <cstddef>
#include <vector>

#include "ovry/platform/OvException.h"
#include "ovry/platform/OvResourceStrings.h"

namespace ovry {

namespace {

bool IsDigit(char AChar) { return AChar >= '0' && AChar <= '9'; }

int HexValue(char AChar) {
  if (IsDigit(AChar)) {
    return AChar - '0';
  }
  if (AChar >= 'a' && AChar <= 'f') {
    return AChar - 'a' + 10;
  }
  if (AChar >= 'A' && AChar <= 'F') {
    return AChar - 'A' + 10;
  }
  return -1;
}

// One decimal octet: 1 to 3 digits, no leading zero, at most 255.
bool ParseOctet(std::string_view AText, uint32_t& VValue) {
  // Three digits at most keep the sum below 1000, so it cannot overflow. "0" passes; "00" and "01"
  // do not.
  if (AText.empty() || AText.size() > 3 || (AText.size() > 1 && AText[0] == '0')) {
    return false;
  }
  uint32_t value = 0;
  for (const char c : AText) {
    if (!IsDigit(c)) {
      return false;
    }
    value = value * 10 + static_cast<uint32_t>(c - '0');
  }
  // Written even for 256 to 999, so the result has to be tested before the value is used.
  VValue = value;
  return value <= 255;
}

bool ParseIPv4(std::string_view AText, uint32_t& VValue) {
  uint32_t value = 0;
  for (int part = 0; part < 4; ++part) {
    const size_t dot = AText.find('.');
    const bool last = part == 3;
    // Only the fourth part may have no dot after it: "1.2.3" fails at its third part, "1.2.3.4.5"
    // at its fourth.
    if (last != (dot == std::string_view::npos)) {
      return false;  // too few or too many parts
    }
    uint32_t octet = 0;
    if (!ParseOctet(AText.substr(0, dot), octet)) {
      return false;
    }
    value = (value << 8) | octet;
    AText = last ? std::string_view() : AText.substr(dot + 1);
  }
  VValue = value;
  return true;
}

// One group: 1 to 4 hex digits.
bool ParseGroup(std::string_view AText, uint16_t& VValue) {
  if (AText.empty() || AText.size() > 4) {
    return false;
  }
  uint32_t value = 0;
  for (const char c : AText) {
    const int digit = HexValue(c);
    if (digit < 0) {
      return false;
    }
    value = (value << 4) | static_cast<uint32_t>(digit);
  }
  VValue = static_cast<uint16_t>(value);
  return true;
}

// The ':'-separated groups of one side of a "::" (or of a whole address without one). An empty
// side has no groups. With AIPv4AtEnd the last piece may be a dotted IPv4 address (two groups).
bool ParseGroups(std::string_view AText, bool AIPv4AtEnd, std::vector<uint16_t>& VGroups) {
  if (AText.empty()) {
    return true;
  }
  while (true) {
    const size_t colon = AText.find(':');
    const std::string_view piece = AText.substr(0, colon);
    const bool last = colon == std::string_view::npos;
    if (piece.find('.') != std::string_view::npos) {
      uint32_t ipv4 = 0;
      if (!last || !AIPv4AtEnd || !ParseIPv4(piece, ipv4)) {
        return false;
      }
      VGroups.push_back(static_cast<uint16_t>(ipv4 >> 16));
      VGroups.push_back(static_cast<uint16_t>(ipv4 & 0xFFFF));
      return true;
    }
    uint16_t group = 0;
    if (!ParseGroup(piece, group)) {
      return false;  // also an empty piece: a stray ':' at either end or ":::"
    }
    VGroups.push_back(group);
    if (last) {
      return true;
    }
    AText = AText.substr(colon + 1);
  }
}

bool ParseIPv6(std::string_view AText, TOvIPv6Address& VAddress) {
  // Zeroed first and filled only after all checks have passed, so a failure leaves an all-zero
  // address.
  VAddress.fill(0);
  if (AText.empty()) {
    return false;
  }
  const size_t gap = AText.find("::");
  // The second search starts one character further, not two, so the overlapping pair in ":::" is
  // also found and refused.
  if (gap != std::string_view::npos && AText.find("::", gap + 1) != std::string_view::npos) {
    return false;
  }
  std::vector<uint16_t> head;
  std::vector<uint16_t> tail;
  if (gap == std::string_view::npos) {
    if (!ParseGroups(AText, /*AIPv4AtEnd=*/true, head) || head.size() != 8) {
      return false;
    }
  } else if (!ParseGroups(AText.substr(0, gap), /*AIPv4AtEnd=*/false, head) || !ParseGroups(AText.substr(gap + 2), /*AIPv4AtEnd=*/true, tail) ||
             head.size() + tail.size() > 7) {
    return false;
  }
  // Head groups fill from the front, tail groups from the back, and the zeros between them are the
  // "::". For "fe80::1" group 0 becomes 0xfe80 and group 7 becomes 1. The limit of 7 written
  // groups leaves at least one for the gap and keeps the two copies apart.
  std::copy(head.begin(), head.end(), VAddress.begin());
  std::copy(tail.begin(), tail.end(), VAddress.end() - static_cast<std::ptrdiff_t>(tail.size()));
  return true;
}

std::string GroupToHex(uint16_t AGroup) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string text;
  bool started = false;
  for (int shift = 12; shift >= 0; shift -= 4) {
    const int digit = (AGroup >> shift) & 0xF;
    // The last digit is written in any case, so 0x0db8 gives "db8" and 0 gives "0".
    started = started || digit != 0 || shift == 0;
    if (started) {
      text.push_back(kDigits[digit]);
    }
  }
  return text;
}

bool IsIPv4Mapped(const TOvIPv6Address& AAddress) {
  for (int i = 0; i < 5; ++i) {
    if (AAddress[static_cast<size_t>(i)] != 0) {
      return false;
    }
  }
  return AAddress[5] == 0xFFFF;
}

}  // namespace

bool IsValidIPv4(std::string_view AText) {
  uint32_t value = 0;
  return ParseIPv4(AText, value);
}

bool IsValidIPv6(std::string_view AText) {
  TOvIPv6Address address;
  return ParseIPv6(AText, address);
}

uint32_t IPv4ToUInt32(std::string_view AIPAddress, bool& VErr) {
  uint32_t value = 0;
  VErr = !ParseIPv4(AIPAddress, value);
  return VErr ? 0 : value;
}

std::string MakeUInt32IntoIPv4Address(uint32_t AValue) {
  // Into one buffer: this runs twice for every accepted connection.
  char text[16];  // "255.255.255.255" and its end
  char* end = text;
  for (int shift = 24; shift >= 0; shift -= 8) {
    const unsigned octet = (AValue >> shift) & 0xFF;
    if (octet >= 100) {
      *end++ = static_cast<char>('0' + octet / 100);
    }
    // Tests the whole octet, not the tens digit, so 105 keeps its middle zero.
    if (octet >= 10) {
      *end++ = static_cast<char>('0' + octet / 10 % 10);
    }
    *end++ = static_cast<char>('0' + octet % 10);
    if (shift > 0) {
      *end++ = '.';
    }
  }
  return std::string(text, end);
}

void IPv6ToOvIPv6Address(std::string_view AIPAddress, TOvIPv6Address& VAddress, bool& VErr) {
  VErr = !ParseIPv6(AIPAddress, VAddress);
}

void IPv6ToOvIPv6Address(std::string_view AIPAddress, TOvIPv6Address& VAddress) {
  if (!ParseIPv6(AIPAddress, VAddress)) {
    throw EOvInvalidIPv6Address(LoadResFormat(RSInvalidIPv6Address, {std::string(AIPAddress)}));
  }
}

std::string IPv6AddressToStr(const TOvIPv6Address& AAddress) {
  if (IsIPv4Mapped(AAddress)) {
    return "::ffff:" + MakeUInt32IntoIPv4Address((uint32_t(AAddress[6]) << 16) | AAddress[7]);
  }
  // The longest run of at least two zero groups; the first one wins a tie.
  int bestStart = -1;
  // Starting at 1 with a strict comparison means a single zero group never qualifies and a later
  // run of equal length does not replace the first.
  int bestLength = 1;
  for (int i = 0; i < 8;) {
    int j = i;
    while (j < 8 && AAddress[static_cast<size_t>(j)] == 0) {
      ++j;
    }
    if (j - i > bestLength) {
      bestStart = i;
      bestLength = j - i;
    }
    // A non-zero group leaves j at i, so the step of one is what keeps the loop moving.
    i = j == i ? i + 1 : j;
  }
  std::string text;
  for (int i = 0; i < 8; ++i) {
    if (i == bestStart) {
      text += "::";
      // The loop's own increment adds the last step: a run of 3 at group 2 sets i to 4, and
      // printing resumes at group 5.
      i += bestLength - 1;
      continue;
    }
    if (!text.empty() && text.back() != ':') {
      text.push_back(':');
    }
    text += GroupToHex(AAddress[static_cast<size_t>(i)]);
  }
  return text;
}

std::string MakeCanonicalIPv6Address(std::string_view AIPAddress) {
  TOvIPv6Address address;
  return ParseIPv6(AIPAddress, address) ? IPv6AddressToStr(address) : std::string();
}

std::string WithoutIPv6Brackets(const std::string& AHost) {
  // "[]" is returned unchanged, not as empty text. What stands between the brackets is not
  // checked.
  return AHost.size() > 2 && AHost.front() == '[' && AHost.back() == ']' ? AHost.substr(1, AHost.size() - 2) : AHost;
}

}  // namespace ovry
