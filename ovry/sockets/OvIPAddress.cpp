/*
 * Converts literal address text to numbers and back, and compares addresses. Both
 * MakeAddressObject forms rely on ParseInto and drop the object when parsing fails, so a caller
 * gets a fully set address or null. The address type then decides which of the two stored forms
 * the comparison, the byte conversion and the text methods read.
 */
#include "ovry/sockets/OvIPAddress.h"

#include "ovry/platform/OvBytes.h"
#include "ovry/platform/OvIPAddressText.h"
#include "ovry/platform/OvStack.h"

namespace ovry {

namespace {

// The type is set only after a successful parse, although the numeric field may have been written
// by then. A version other than the two known ones fails.
bool ParseInto(TOvIPAddress& VAddress, const std::string& AIP, TOvIPVersion AIPVersion) {
  bool err = false;
  if (AIPVersion == TOvIPVersion::verIPv6) {
    IPv6ToOvIPv6Address(AIP, VAddress.IPv6, err);
  } else if (AIPVersion == TOvIPVersion::verIPv4) {
    VAddress.SetIPv4(IPv4ToUInt32(AIP, err));
  } else {
    return false;
  }
  if (!err) {
    VAddress.SetAddrType(AIPVersion);
  }
  return !err;
}

// Compares instead of subtracting, because a difference may not fit the result: 3000000000 minus 1
// exceeds the range of int32_t.
template <class T>
int32_t CompareNumbers(T ALeft, T ARight) {
  return ALeft > ARight ? 1 : (ALeft < ARight ? -1 : 0);
}

}  // namespace

std::unique_ptr<TOvIPAddress> TOvIPAddress::MakeAddressObject(const std::string& AIP) {
  auto address = MakeAddressObject(AIP, TOvIPVersion::verIPv6);
  return address ? std::move(address) : MakeAddressObject(AIP, TOvIPVersion::verIPv4);
}

std::unique_ptr<TOvIPAddress> TOvIPAddress::MakeAddressObject(const std::string& AIP, TOvIPVersion AIPVersion) {
  auto address = std::make_unique<TOvIPAddress>();
  return ParseInto(*address, AIP, AIPVersion) ? std::move(address) : nullptr;
}

int32_t TOvIPAddress::CompareAddress(const std::string& AIP, bool& VErr) const {
  const auto other = MakeAddressObject(AIP);
  VErr = other == nullptr || other->AddrType() != FAddrType;
  if (VErr) {
    return 0;
  }
  if (FAddrType == TOvIPVersion::verIPv4) {
    return CompareNumbers(FIPv4, other->IPv4());
  }
  // The first differing group decides, as it is the most significant: groups 1, 9 come before 2, 0
  // and give -1.
  for (size_t i = 0; i < IPv6.size(); ++i) {
    if (const int32_t result = CompareNumbers(IPv6[i], other->IPv6[i]); result != 0) {
      return result;
    }
  }
  return 0;
}

TOvBytes TOvIPAddress::HToNBytes() const {
  if (FAddrType == TOvIPVersion::verIPv6) {
    TOvBytes result(16);
    for (size_t i = 0; i < IPv6.size(); ++i) {
      // Group i fills bytes 2i and 2i + 1, so group 7 ends up in bytes 14 and 15.
      CopyTOvUInt16(GStack->HostToNet16(IPv6[i]), result, static_cast<int32_t>(2 * i));
    }
    return result;
  }
  TOvBytes result(4);
  CopyTOvUInt32(GStack->HostToNet32(FIPv4), result, 0);
  return result;
}

std::string TOvIPAddress::IPv4AsString() const {
  return FAddrType == TOvIPVersion::verIPv4 ? MakeUInt32IntoIPv4Address(FIPv4) : std::string();
}

std::string TOvIPAddress::IPv6AsString() const {
  return FAddrType == TOvIPVersion::verIPv6 ? IPv6AddressToStr(IPv6) : std::string();
}

std::string TOvIPAddress::IPAsString() const {
  return FAddrType == TOvIPVersion::verIPv6 ? IPv6AsString() : IPv4AsString();
}

}  // namespace ovry
