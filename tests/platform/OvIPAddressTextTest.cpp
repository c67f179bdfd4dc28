/*
 * Checks the conversion between IP address text and its binary form, in both directions, with
 * tables of accepted and rejected text. Each table row also goes to the system's inet_pton, so the
 * parsers under test must agree with the platform on which text is valid, and for accepted IPv6
 * text on its value too. Between them the IPv6 tests cover the parser that reports through a flag
 * and the overload that raises instead.
 */
#include "ovry/platform/OvIPAddressText.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <string>

#include "ovry/platform/OvException.h"

namespace ovry {
namespace {

// What the system's own parser makes of the text, as eight host-order groups.
bool SystemParseIPv6(const std::string& AText, TOvIPv6Address& VAddress) {
  in6_addr raw{};
  // inet_pton returns 1 only for text it accepts. On rejection VAddress keeps what the caller put
  // there.
  if (inet_pton(AF_INET6, AText.c_str(), &raw) != 1) {
    return false;
  }
  for (size_t i = 0; i < 8; ++i) {
    // The system gives the address in network order, high byte first: the bytes 0x20 and 0x01
    // become the group 0x2001 on a host of either byte order.
    VAddress[i] = static_cast<uint16_t>((raw.s6_addr[2 * i] << 8) | raw.s6_addr[2 * i + 1]);
  }
  return true;
}

TEST(IPv6Text, CanonicalFormsOfValidText) {
  struct Case {
    const char* text;
    const char* canonical;
  };
  const Case cases[] = {
      {"::", "::"},
      {"::1", "::1"},
      {"0:0:0:0:0:0:0:1", "::1"},
      {"1::", "1::"},
      {"2001:DB8:0:0:0:0:2:1", "2001:db8::2:1"},                   // upper case in, lower case out
      {"2001:0db8:0000:0000:0000:ff00:0042:8329", "2001:db8::ff00:42:8329"},
      {"2001:db8:0:0:1:0:0:1", "2001:db8::1:0:0:1"},               // equal runs: the first one
      {"1:0:0:2:0:0:0:3", "1:0:0:2::3"},                           // the longest run
      {"2001:db8:0:1:1:1:1:1", "2001:db8:0:1:1:1:1:1"},            // a single zero group stays
      {"1:2:3:4:5:6:7::", "1:2:3:4:5:6:7:0"},                      // "::" for one group on input
      {"fe80::", "fe80::"},
      {"::ffff:192.0.2.1", "::ffff:192.0.2.1"},                    // IPv4-mapped keeps dotted form
      {"::FFFF:C000:0201", "::ffff:192.0.2.1"},
      {"64:ff9b::192.0.2.33", "64:ff9b::c000:221"},
      {"1:2:3:4:5:6:1.2.3.4", "1:2:3:4:5:6:102:304"},
      {"::0.0.0.0", "::"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(MakeCanonicalIPv6Address(c.text), c.canonical) << c.text;
    EXPECT_TRUE(IsValidIPv6(c.text)) << c.text;
    TOvIPv6Address ours{};
    // Starts as the opposite of the expected result, so a parser that forgets to write the flag
    // fails the test.
    bool err = true;
    IPv6ToOvIPv6Address(c.text, ours, err);
    EXPECT_FALSE(err) << c.text;
    TOvIPv6Address system{};
    ASSERT_TRUE(SystemParseIPv6(c.text, system)) << c.text;
    EXPECT_EQ(ours, system) << c.text;
    EXPECT_EQ(MakeCanonicalIPv6Address(c.canonical), c.canonical) << c.text;  // canonical is a fixed point
  }
}

TEST(IPv6Text, MalformedTextIsRejected) {
  const char* cases[] = {
      "",         ":::",          "1::2::3",  ":1::2",     "1::2:",           "1:2:3:4:5:6:7:8:9",
      "1:2:3:4:5:6:7", "12345::", "g::1",     "::1.2.3.256", "::01.2.3.4",    "1.2.3.4::",
      "::1.2.3.4:5", "1:2:3:4:5:6:7:8::", "fe80::1%eth0", "[::1]", " ::1", "::1 ",
      "10.0.0.1", "localhost", "::1.2.3", "1:2:3:4:5:6:7:1.2.3.4", ":", "1:", "::ffff:1.2.3.4.5",
  };
  for (const char* text : cases) {
    EXPECT_EQ(MakeCanonicalIPv6Address(text), "") << text;
    EXPECT_FALSE(IsValidIPv6(text)) << text;
    // Filled with non-zero groups, because a failed parse must clear the address and not leave old
    // or half-parsed groups behind.
    TOvIPv6Address address{1, 2, 3, 4, 5, 6, 7, 8};
    bool err = false;
    IPv6ToOvIPv6Address(text, address, err);
    EXPECT_TRUE(err) << text;
    EXPECT_EQ(address, TOvIPv6Address{}) << text;
    EXPECT_THROW(IPv6ToOvIPv6Address(text, address), EOvInvalidIPv6Address) << text;
    TOvIPv6Address system{};
    EXPECT_FALSE(SystemParseIPv6(text, system)) << text;  // the system's parser agrees
  }
}

TEST(IPv6Text, RaisingParserNamesTheText) {
  TOvIPv6Address address{};
  IPv6ToOvIPv6Address("2001:db8::1", address);
  EXPECT_EQ(address, (TOvIPv6Address{0x2001, 0xdb8, 0, 0, 0, 0, 0, 1}));
  try {
    IPv6ToOvIPv6Address("1::2::3", address);
    FAIL() << "no exception";
  } catch (const EOvException& E) {
    EXPECT_EQ(E.Message(), "Invalid IPv6 address: 1::2::3");
  }
  // The groups 0x7f00 and 1 are the bytes 127, 0, 0, 1, and the 0xffff before them selects the
  // dotted form.
  EXPECT_EQ(IPv6AddressToStr(TOvIPv6Address{0, 0, 0, 0, 0, 0xffff, 0x7f00, 1}), "::ffff:127.0.0.1");
}

TEST(IPv4Text, ParsesStrictDottedDecimal) {
  struct Case {
    const char* text;
    bool valid;
    uint32_t value;
  };
  const Case cases[] = {
      {"0.0.0.0", true, 0},
      {"10.0.0.1", true, 0x0A000001},
      {"192.168.0.1", true, 0xC0A80001},
      {"100.99.109.9", true, 0x64636D09},  // a zero inside an octet, and each octet length
      {"255.255.255.255", true, 0xFFFFFFFF},
      {"1.2.3.256", false, 0},
      {"01.2.3.4", false, 0},  // leading zero: octal to some parsers, rejected
      {"1.2.3", false, 0},
      {"1.2.3.4.5", false, 0},
      {"", false, 0},
      {"1..2.3", false, 0},
      {"1.2.3.4.", false, 0},
      {"1.2.3.4 ", false, 0},
      {"a.b.c.d", false, 0},
      {"1.2.3.-1", false, 0},
      {"+1.2.3.4", false, 0},
      {"1234.1.1.1", false, 0},
      {"::1", false, 0},
  };
  for (const auto& c : cases) {
    // Preset to the wrong answer, so that both outcomes need the parser to write it. Rejected text
    // must also give the value 0.
    bool err = !c.valid;
    EXPECT_EQ(IPv4ToUInt32(c.text, err), c.value) << c.text;
    EXPECT_EQ(err, !c.valid) << c.text;
    EXPECT_EQ(IsValidIPv4(c.text), c.valid) << c.text;
    in_addr system{};
    EXPECT_EQ(inet_pton(AF_INET, c.text, &system) == 1, c.valid) << c.text;
    if (c.valid) {
      // The way back yields the very same text because the strict form has one spelling for each
      // value: leading zeros are not accepted.
      EXPECT_EQ(MakeUInt32IntoIPv4Address(c.value), c.text);
    }
  }
}

}  // namespace
}  // namespace ovry
