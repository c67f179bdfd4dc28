/*
 * Checks the byte-array helpers: numbers, addresses and text written into an array and read back,
 * copies, and range checks. Numbers go in and out in the host's byte order, so round trips hold on
 * every host, while checks on single bytes need a known order. Two kinds of range handling are
 * kept apart: the length helpers cut a too large count down to what is there, while the fixed-size
 * reads, the writes and the array copies raise. A negative index raises in both kinds.
 */
#include "ovry/platform/OvBytes.h"

#include <gtest/gtest.h>

#include <bit>
#include <functional>
#include <string>

#include "ovry/platform/OvException.h"

namespace ovry {
namespace {

constexpr bool kLittleEndianHost = std::endian::native == std::endian::little;

TEST(Bytes, NumbersAreStoredInHostOrderAtAnIndex) {
  // The fill value marks untouched bytes. The three writes cover 1 to 2, 3 to 6 and 7 to 14, so
  // bytes 0 and 15 must keep 0xAA.
  TOvBytes bytes(16, 0xAA);
  CopyTOvUInt16(0x1122, bytes, 1);
  CopyTOvUInt32(0x33445566, bytes, 3);
  CopyTOvUInt64(0x0102030405060708ull, bytes, 7);
  EXPECT_EQ(bytes[0], 0xAA);
  EXPECT_EQ(bytes[15], 0xAA);
  EXPECT_EQ(BytesToUInt16(bytes, 1), 0x1122);
  EXPECT_EQ(BytesToUInt32(bytes, 3), 0x33445566u);
  EXPECT_EQ(BytesToUInt64(bytes, 7), 0x0102030405060708ull);
  if (kLittleEndianHost) {
    EXPECT_EQ(bytes[1], 0x22);  // least significant byte first
    EXPECT_EQ(bytes[3], 0x66);
    EXPECT_EQ(bytes[7], 0x08);
  }
  EXPECT_EQ(ToBytes(uint32_t{0x33445566}), TOvBytes(bytes.begin() + 3, bytes.begin() + 7));
  EXPECT_EQ(ToBytes(uint8_t{7}), TOvBytes{7});
  EXPECT_EQ(ToBytes(int16_t{-1}), (TOvBytes{0xFF, 0xFF}));
  EXPECT_EQ(ToBytes(int64_t{1}).size(), 8u);
}

TEST(Bytes, TicksAndIPv6AddressesRoundTrip) {
  TOvBytes bytes(24);
  CopyTOvTicks(123456789012345ull, bytes, 0);
  EXPECT_EQ(BytesToTicks(bytes, 0), 123456789012345ull);
  // Eight groups of two bytes fill positions 8 to 23, so the last group is read back at 8 + 7 * 2
  // = 22.
  const TOvIPv6Address address{0x2001, 0x0db8, 0, 0, 0, 0, 0xff00, 1};
  CopyTOvIPV6Address(address, bytes, 8);
  EXPECT_EQ(BytesToIPv6(bytes, 8), address);
  EXPECT_EQ(BytesToUInt16(bytes, 8), 0x2001);  // each group in host order, first group first
  EXPECT_EQ(BytesToUInt16(bytes, 22), 1);
}

TEST(Bytes, RangesAreClampedToTheArray) {
  const TOvBytes bytes{1, 2, 3, 4, 5};
  EXPECT_EQ(OvryLength(bytes), 5);
  // A length of -1 means everything from the index on: 5 - 2 = 3. Asking for 10 from index 2 also
  // gives 3, and an index at or past the end gives 0 and not a negative length.
  EXPECT_EQ(OvryLength(bytes, -1, 2), 3);
  EXPECT_EQ(OvryLength(bytes, 2, 2), 2);
  EXPECT_EQ(OvryLength(bytes, 10, 2), 3);
  EXPECT_EQ(OvryLength(bytes, -1, 5), 0);
  EXPECT_EQ(OvryLength(bytes, -1, 9), 0);
  // The count comes before the index here: two bytes from index 1 are 2 and 3.
  EXPECT_EQ(ToBytes(bytes, 2, 1), (TOvBytes{2, 3}));
  EXPECT_EQ(ToBytes(bytes, -1, 3), (TOvBytes{4, 5}));
  EXPECT_EQ(ToBytes(bytes, 3, 9), TOvBytes{});
}

TEST(Bytes, TextThroughEncodings) {
  EXPECT_EQ(ToBytes("caf\xC3\xA9"), (TOvBytes{'c', 'a', 'f', 0xC3, 0xA9}));  // null: UTF-8
  EXPECT_EQ(ToBytes("caf\xC3\xA9", OvryTextEncoding_8Bit()), (TOvBytes{'c', 'a', 'f', 0xE9}));
  EXPECT_EQ(ToBytes(u'\x20AC', OvryTextEncoding_UTF16LE()), (TOvBytes{0xAC, 0x20}));
  const TOvBytes latin{'x', 'c', 'a', 'f', 0xE9, 'y'};
  // The raw form turns each byte into the character of the same number, so 0xE9 comes out as the
  // two UTF-8 bytes C3 A9.
  EXPECT_EQ(BytesToStringRaw(latin), "xcaf\xC3\xA9y");
  EXPECT_EQ(BytesToStringRaw(latin, 1, 4), "caf\xC3\xA9");
  EXPECT_EQ(BytesToString(latin, 1, 3), "caf");
  // An index equal to the length is still accepted and gives empty text.
  EXPECT_EQ(BytesToString(latin, 6), "");
  EXPECT_EQ(BytesToString(TOvBytes{0xC3, 0xA9}), "\xC3\xA9");
  // 0xE9 lies outside ASCII, so the decoder puts a question mark in its place.
  EXPECT_EQ(BytesToString(latin, 4, 1, OvryTextEncoding_ASCII()), "?");
}

TEST(Bytes, CopiesBetweenAndWithinArrays) {
  const TOvBytes source{1, 2, 3, 4};
  TOvBytes dest(6, 0);
  CopyTOvBytes(source, 1, dest, 2, 3);
  EXPECT_EQ(dest, (TOvBytes{0, 0, 2, 3, 4, 0}));
  TOvBytes same{1, 2, 3, 4, 5};
  // A plain forward loop would overwrite its own source and leave 1, 1, 1, 1, 1.
  CopyTOvBytes(same, 0, same, 1, 4);  // overlapping ranges of one array
  EXPECT_EQ(same, (TOvBytes{1, 1, 2, 3, 4}));
  TOvBytes empty;
  CopyTOvBytes(empty, 0, empty, 0, 0);  // nothing to copy, nothing to check
  FillBytes(dest, 4, 9);
  EXPECT_EQ(dest, (TOvBytes{9, 9, 9, 9, 4, 0}));
  EXPECT_EQ(BytesToIPv4Str(TOvBytes{0, 192, 168, 0, 1}, 1), "192.168.0.1");
}

// Every index or count outside the array raises before a byte is touched.
TEST(Bytes, OutOfRangeRaisesRangeError) {
  TOvBytes three{1, 2, 3};
  const TOvBytes before = three;
  // The rows sit just past a limit: two bytes at index 2 of three need one too many, and INT32_MAX
  // plus 4 must not wrap round to a small number. A negative source index raises even when the
  // count is 0.
  const std::function<void()> cases[] = {
      [&] { BytesToUInt16(three, 2); },
      [&] { BytesToUInt16(three, -1); },
      [&] { BytesToUInt32(three, 0); },
      [&] { BytesToUInt64(three); },
      [&] { BytesToTicks(three); },
      [&] { BytesToIPv6(three); },
      [&] { BytesToIPv4Str(three); },
      [&] { CopyTOvUInt16(1, three, 2); },
      [&] { CopyTOvUInt32(1, three, INT32_MAX); },
      [&] { CopyTOvUInt64(1, three, 0); },
      [&] { CopyTOvTicks(1, three, 0); },
      [&] { CopyTOvIPV6Address(TOvIPv6Address{}, three, 0); },
      [&] { CopyTOvBytes(three, 1, three, 0, 3); },
      [&] { CopyTOvBytes(three, 0, three, 1, 3); },
      [&] { CopyTOvBytes(three, 0, three, 0, -1); },
      [&] { CopyTOvBytes(three, -1, three, 0, 0); },
      [&] { FillBytes(three, 4, 0); },
      [&] { FillBytes(three, -1, 0); },
      [&] { OvryLength(three, -1, -1); },
      [&] { ToBytes(three, 1, -1); },
      [&] { BytesToString(three, -2); },
  };
  int row = 0;
  for (const auto& call : cases) {
    EXPECT_THROW(call(), EOvRangeError) << "row " << row;
    ++row;
  }
  EXPECT_EQ(three, before);
  try {
    // Four bytes from index 1 would end at 5, past the length of 3, and the message names all
    // three numbers.
    BytesToUInt32(three, 1);
  } catch (const EOvException& E) {
    EXPECT_EQ(E.Message(), "Byte range out of bounds (index 1, count 4, length 3).");
  }
}

TEST(Bytes, HostToLittleEndianIsTheLittleEndianForm) {
  const uint32_t value = HostToLittleEndian(uint32_t{0x11223344});
  TOvBytes bytes = ToBytes(value);
  EXPECT_EQ(bytes, (TOvBytes{0x44, 0x33, 0x22, 0x11}));
  EXPECT_EQ(ToBytes(HostToLittleEndian(uint16_t{0x0102})), (TOvBytes{0x02, 0x01}));
  // In two's complement -2 is 0xFFFFFFFE, so its lowest byte, FE, comes first.
  EXPECT_EQ(ToBytes(HostToLittleEndian(int32_t{-2})), (TOvBytes{0xFE, 0xFF, 0xFF, 0xFF}));
}

}  // namespace
}  // namespace ovry
