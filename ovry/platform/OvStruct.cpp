/*
 * Copies wire records to and from byte arrays at an index the caller hands from one record to the
 * next. The base only checks that index; TOvUnion calls it first, then moves its whole FBuffer and
 * advances the index. The typed views work on the same FBuffer, so a value set through one shows
 * in overlapping views and goes out with the next WriteStruct.
 */
#include "ovry/platform/OvStruct.h"

#include "ovry/platform/OvBytes.h"
#include "ovry/platform/OvException.h"
#include "ovry/platform/OvResourceStrings.h"

namespace ovry {

namespace {

void CheckIndex(const TOvBytes& ABytes, uint32_t AIndex) {
  // An index equal to the size passes, so an empty record may stand at the very end: with 8 bytes,
  // 8 is accepted and 9 raises.
  if (AIndex > ABytes.size()) {
    throw EOvRangeError(LoadResFormat(RSByteRangeError, {AIndex, 0, static_cast<uint64_t>(ABytes.size())}));
  }
}

}  // namespace

uint32_t TOvStruct::GetBytesLen() const { return 0; }

void TOvStruct::ReadStruct(const TOvBytes& ABytes, uint32_t& VIndex) { CheckIndex(ABytes, VIndex); }

void TOvStruct::WriteStruct(TOvBytes& VBytes, uint32_t& VIndex) { CheckIndex(VBytes, VIndex); }

uint32_t TOvUnion::GetBytesLen() const { return TOvStruct::GetBytesLen() + static_cast<uint32_t>(FBuffer.size()); }

void TOvUnion::ReadStruct(const TOvBytes& ABytes, uint32_t& VIndex) {
  TOvStruct::ReadStruct(ABytes, VIndex);
  const auto length = static_cast<int32_t>(FBuffer.size());
  CopyTOvBytes(ABytes, static_cast<int32_t>(VIndex), FBuffer, 0, length);
  // Advanced only after the copy, so a range error leaves VIndex at the record's start.
  VIndex += static_cast<uint32_t>(length);
}

void TOvUnion::WriteStruct(TOvBytes& VBytes, uint32_t& VIndex) {
  TOvStruct::WriteStruct(VBytes, VIndex);
  const auto length = static_cast<int32_t>(FBuffer.size());
  CopyTOvBytes(FBuffer, 0, VBytes, static_cast<int32_t>(VIndex), length);
  VIndex += static_cast<uint32_t>(length);
}

uint8_t TOvUnion::GetUInt8(int32_t AOffset) const { return BytesToUInt8(FBuffer, AOffset); }
void TOvUnion::SetUInt8(int32_t AOffset, uint8_t AValue) { CopyTOvUInt8(AValue, FBuffer, AOffset); }
uint16_t TOvUnion::GetUInt16(int32_t AOffset) const { return BytesToUInt16(FBuffer, AOffset); }
void TOvUnion::SetUInt16(int32_t AOffset, uint16_t AValue) { CopyTOvUInt16(AValue, FBuffer, AOffset); }
uint32_t TOvUnion::GetUInt32(int32_t AOffset) const { return BytesToUInt32(FBuffer, AOffset); }
void TOvUnion::SetUInt32(int32_t AOffset, uint32_t AValue) { CopyTOvUInt32(AValue, FBuffer, AOffset); }

}  // namespace ovry
