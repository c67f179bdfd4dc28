#include "ovry/platform/OvStruct.h"

#include <gtest/gtest.h>

#include <bit>
#include <memory>

#include "ovry/platform/OvBytes.h"
#include "ovry/platform/OvException.h"

namespace ovry {
namespace {

// A record shaped like the packet headers built on these bases: a byte, a 16-bit field and an
// owned 4-byte sub-record.
class TTestHeader : public TOvStruct {
public:
  uint8_t FKind = 0;
  uint16_t FId = 0;
  TOvLongWord FAddress;

  uint32_t GetBytesLen() const override { return TOvStruct::GetBytesLen() + 3 + FAddress.GetBytesLen(); }

  void ReadStruct(const TOvBytes& ABytes, uint32_t& VIndex) override {
    TOvStruct::ReadStruct(ABytes, VIndex);
    FKind = BytesToUInt8(ABytes, static_cast<int32_t>(VIndex));
    FId = BytesToUInt16(ABytes, static_cast<int32_t>(VIndex + 1));
    VIndex += 3;
    FAddress.ReadStruct(ABytes, VIndex);
  }

  void WriteStruct(TOvBytes& VBytes, uint32_t& VIndex) override {
    TOvStruct::WriteStruct(VBytes, VIndex);
    CopyTOvUInt8(FKind, VBytes, static_cast<int32_t>(VIndex));
    CopyTOvUInt16(FId, VBytes, static_cast<int32_t>(VIndex + 1));
    VIndex += 3;
    FAddress.WriteStruct(VBytes, VIndex);
  }
};

TEST(WireRecords, WriteThenReadAtAMovingIndex) {
  TTestHeader header;
  EXPECT_EQ(header.GetBytesLen(), 7u);
  header.FKind = 8;
  header.FId = 0x1234;
  header.FAddress.Set_l(0xC0A80001);
  TOvBytes wire(2 + 7 + 1, 0xEE);
  uint32_t index = 2;
  header.WriteStruct(wire, index);
  EXPECT_EQ(index, 9u);
  EXPECT_EQ(wire[0], 0xEE);
  EXPECT_EQ(wire[9], 0xEE);
  TTestHeader copy;
  index = 2;
  copy.ReadStruct(wire, index);
  EXPECT_EQ(index, 9u);
  EXPECT_EQ(copy.FKind, 8);
  EXPECT_EQ(copy.FId, 0x1234);
  EXPECT_EQ(copy.FAddress.Get_l(), 0xC0A80001u);
}

TEST(WireRecords, UnionViewsNameTheSameBytes) {
  TOvLongWord word;
  EXPECT_EQ(word.GetBytesLen(), 4u);
  EXPECT_EQ(word.Get_l(), 0u);  // starts zeroed
  const TOvBytes wire{0xC0, 0xA8, 0x00, 0x01};
  uint32_t index = 0;
  word.ReadStruct(wire, index);
  EXPECT_EQ(index, 4u);
  EXPECT_EQ(word.Bytes(), wire);
  EXPECT_EQ(word.s_b1(), 0xC0);
  EXPECT_EQ(word.s_b4(), 0x01);
  if (std::endian::native == std::endian::little) {
    EXPECT_EQ(word.Get_l(), 0x0100A8C0u);  // the wire bytes as they are, least significant first
    EXPECT_EQ(word.s_w1(), 0xA8C0);
  }
  word.Set_s_w2(0xBEEF);  // a 16-bit view leaves the other half alone
  EXPECT_EQ(word.s_b1(), 0xC0);
  EXPECT_EQ(word.s_b2(), 0xA8);
  EXPECT_EQ(word.s_w2(), 0xBEEF);
  word.Set_s_b3(7);
  EXPECT_EQ(word.Bytes()[2], 7);
}

TEST(WireRecords, ReadingOrWritingPastTheEndRaises) {
  TTestHeader header;
  const TOvBytes shortWire(6, 0);  // one byte short of the record
  uint32_t index = 0;
  EXPECT_THROW(header.ReadStruct(shortWire, index), EOvRangeError);
  TOvBytes target(7);
  index = 1;
  EXPECT_THROW(header.WriteStruct(target, index), EOvRangeError);
  index = 8;
  TOvStruct base;
  EXPECT_THROW(base.ReadStruct(target, index), EOvRangeError);  // the index itself is beyond the end
  index = 7;
  base.ReadStruct(target, index);  // at the end is fine for an empty record
  EXPECT_EQ(index, 7u);
  TOvLongWord word;
  index = UINT32_MAX;
  EXPECT_THROW(word.ReadStruct(target, index), EOvRangeError);
}

}  // namespace
}  // namespace ovry
