/*
 * Checks how text becomes an address object and what that object reports. MakeAddressObject either
 * returns an object tagged with its version or null, so the tests look for null before reading any
 * value. The last two tests compare addresses by number and pin the state of a default-constructed
 * object.
 */
#include "ovry/sockets/OvIPAddress.h"

#include <gtest/gtest.h>

namespace ovry {
namespace {

TEST(IPAddress, ParsesIPv6FirstThenIPv4) {
  const auto v6 = TOvIPAddress::MakeAddressObject("0:0::0001");
  ASSERT_NE(v6, nullptr);
  EXPECT_EQ(v6->AddrType(), TOvIPVersion::verIPv6);
  EXPECT_EQ(v6->IPAsString(), "::1");
  EXPECT_EQ(v6->IPv4AsString(), "");
  EXPECT_EQ(v6->HToNBytes(), TOvBytes({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}));

  const auto v4 = TOvIPAddress::MakeAddressObject("10.0.0.1");
  ASSERT_NE(v4, nullptr);
  EXPECT_EQ(v4->AddrType(), TOvIPVersion::verIPv4);
  EXPECT_EQ(v4->IPv4(), 0x0A000001u);
  EXPECT_EQ(v4->HToNBytes(), TOvBytes({10, 0, 0, 1}));
  EXPECT_EQ(v4->IPAsString(), "10.0.0.1");
  EXPECT_EQ(v4->IPv6AsString(), "");

  const auto mapped = TOvIPAddress::MakeAddressObject("::ffff:192.0.2.1");
  ASSERT_NE(mapped, nullptr);
  EXPECT_EQ(mapped->AddrType(), TOvIPVersion::verIPv6);
  EXPECT_EQ(mapped->HToNBytes()[10], 0xFF);
  EXPECT_EQ(mapped->HToNBytes()[12], 192);
}

TEST(IPAddress, RejectsNamesAndTheWrongVersion) {
  for (const char* text : {"localhost", "", "10.0.0", "10.0.0.256", "::1::2", " 10.0.0.1"}) {
    EXPECT_EQ(TOvIPAddress::MakeAddressObject(text), nullptr) << text;
  }
  EXPECT_EQ(TOvIPAddress::MakeAddressObject("10.0.0.1", TOvIPVersion::verIPv6), nullptr);
  EXPECT_EQ(TOvIPAddress::MakeAddressObject("::1", TOvIPVersion::verIPv4), nullptr);
  EXPECT_NE(TOvIPAddress::MakeAddressObject("::1", TOvIPVersion::verIPv6), nullptr);
  // A version outside the enumeration gives null, even for text that is a valid address.
  EXPECT_EQ(TOvIPAddress::MakeAddressObject("::1", static_cast<TOvIPVersion>(7)), nullptr);
}

TEST(IPAddress, ComparesNumerically) {
  struct Case {
    const char* self;
    const char* other;
    int32_t result;
    bool err;
  };
  const Case cases[] = {
      {"10.0.0.2", "10.0.0.10", -1, false},  // numeric, not textual
      {"10.0.0.10", "10.0.0.2", 1, false},
      {"10.0.0.2", "10.0.0.2", 0, false},
      {"255.0.0.0", "1.0.0.0", 1, false},    // unsigned
      {"10.0.0.2", "::1", 0, true},
      {"10.0.0.2", "not an address", 0, true},
      {"::1", "::2", -1, false},
      {"ffff::", "1::", 1, false},           // unsigned groups, the first difference decides
      {"1::2", "1::2", 0, false},
      {"::1", "10.0.0.1", 0, true},
  };
  for (const auto& c : cases) {
    const auto address = TOvIPAddress::MakeAddressObject(c.self);
    ASSERT_NE(address, nullptr) << c.self;
    // Starting from the opposite value makes a comparison that leaves err unwritten fail the check
    // below.
    bool err = !c.err;
    EXPECT_EQ(address->CompareAddress(c.other, err), c.result) << c.self << " vs " << c.other;
    EXPECT_EQ(err, c.err) << c.self << " vs " << c.other;
  }
}

TEST(IPAddress, ANewObjectIsIPv4Zero) {
  const TOvIPAddress address;
  EXPECT_EQ(address.AddrType(), TOvIPVersion::verIPv4);
  EXPECT_EQ(address.IPAsString(), "0.0.0.0");
  EXPECT_EQ(address.IPv6, TOvIPv6Address{});
}

}  // namespace
}  // namespace ovry
