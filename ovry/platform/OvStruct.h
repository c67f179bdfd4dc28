#pragma once

#include <cstdint>

#include "ovry/platform/OvGlobal.h"
#include "ovry/rtl/Object.h"

namespace ovry {

// The base of the wire records (packet headers): a record knows its size on the wire and copies
// itself from or to a byte array at a moving index. Descendants override the three operations,
// call the inherited one first with the same arguments, and then handle their own fields.
// Multi-byte fields are loaded and stored in host order (BytesToUInt16 / CopyTOvUInt16 ...), so
// they hold the wire bytes as they are; callers convert network-order values themselves.
//
// Reading or writing past the end of the array raises EOvRangeError (the byte helpers check
// every field); the caller sizes the array for a write. A record is used by one thread at a time.
class TOvStruct : public TObject {
public:
  // The record's size on the wire: the inherited size plus the record's own; 0 for the base.
  virtual uint32_t GetBytesLen() const;
  // Loads the record from ABytes at VIndex and leaves VIndex just past it. The base loads nothing
  // and raises EOvRangeError when VIndex lies beyond the end of ABytes.
  virtual void ReadStruct(const TOvBytes& ABytes, uint32_t& VIndex);
  // Stores the record into VBytes at VIndex and leaves VIndex just past it. The base stores
  // nothing and raises EOvRangeError when VIndex lies beyond the end of VBytes.
  virtual void WriteStruct(TOvBytes& VBytes, uint32_t& VIndex);
};

// A record whose fields are views into one byte array of a length fixed at construction
// (SetBytesLen in the descendant's constructor). Several views may name the same bytes. Reading
// and writing copy exactly those bytes and advance the index by their count.
class TOvUnion : public TOvStruct {
public:
  uint32_t GetBytesLen() const override;
  void ReadStruct(const TOvBytes& ABytes, uint32_t& VIndex) override;
  void WriteStruct(TOvBytes& VBytes, uint32_t& VIndex) override;

  // The union's bytes as they would go on the wire.
  const TOvBytes& Bytes() const { return FBuffer; }

protected:
  // Sets the length of the array (new bytes are zero).
  void SetBytesLen(uint32_t ALength) { FBuffer.resize(ALength); }

  // Views at a byte offset into the array, in host order; an offset outside the array raises
  // EOvRangeError.
  uint8_t GetUInt8(int32_t AOffset) const;
  void SetUInt8(int32_t AOffset, uint8_t AValue);
  uint16_t GetUInt16(int32_t AOffset) const;
  void SetUInt16(int32_t AOffset, uint16_t AValue);
  uint32_t GetUInt32(int32_t AOffset) const;
  void SetUInt32(int32_t AOffset, uint32_t AValue);

  TOvBytes FBuffer;
};

// A 4-byte union: the whole word (Get_l / Set_l), its two 16-bit halves and its four bytes.
class TOvLongWord : public TOvUnion {
public:
  TOvLongWord() { SetBytesLen(4); }

  uint32_t Get_l() const { return GetUInt32(0); }
  void Set_l(uint32_t AValue) { SetUInt32(0, AValue); }
  uint16_t s_w1() const { return GetUInt16(0); }
  void Set_s_w1(uint16_t AValue) { SetUInt16(0, AValue); }
  uint16_t s_w2() const { return GetUInt16(2); }
  void Set_s_w2(uint16_t AValue) { SetUInt16(2, AValue); }
  uint8_t s_b1() const { return GetUInt8(0); }
  void Set_s_b1(uint8_t AValue) { SetUInt8(0, AValue); }
  uint8_t s_b2() const { return GetUInt8(1); }
  void Set_s_b2(uint8_t AValue) { SetUInt8(1, AValue); }
  uint8_t s_b3() const { return GetUInt8(2); }
  void Set_s_b3(uint8_t AValue) { SetUInt8(2, AValue); }
  uint8_t s_b4() const { return GetUInt8(3); }
  void Set_s_b4(uint8_t AValue) { SetUInt8(3, AValue); }
};

}  // namespace ovry
