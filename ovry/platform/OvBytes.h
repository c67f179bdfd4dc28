#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "ovry/platform/OvGlobal.h"
#include "ovry/platform/OvTextEncoding.h"

namespace ovry {

// Byte-array helpers. Numbers are stored and loaded in host byte order at a byte index (no
// network-order conversion: that is the socket stack's HostToNet/NetToHost). Indexes and counts
// are 32-bit signed, as everywhere in the library.
//
// Every helper checks its range before touching a byte: an index or count that does not fit the
// array raises EOvRangeError (RSByteRangeError). Helpers that take a length clamp it to what the
// array holds after the index (see OvryLength); a negative index always raises.
// Arrays are never resized by the copy helpers: the caller sizes the destination.

// --- Producing arrays

// AText encoded in AByteEncoding (null: the library default).
TOvBytes ToBytes(std::string_view AText, const std::shared_ptr<IOvTextEncoding>& AByteEncoding = nullptr);
// One UTF-16 code unit encoded in AByteEncoding (null: the library default).
TOvBytes ToBytes(char16_t AChar, const std::shared_ptr<IOvTextEncoding>& AByteEncoding = nullptr);
// A number's bytes in host order (1, 2, 4 or 8 bytes).
TOvBytes ToBytes(uint8_t AValue);
TOvBytes ToBytes(uint16_t AValue);
TOvBytes ToBytes(uint32_t AValue);
TOvBytes ToBytes(uint64_t AValue);
TOvBytes ToBytes(int16_t AValue);
TOvBytes ToBytes(int32_t AValue);
TOvBytes ToBytes(int64_t AValue);
// A copy of ASize bytes of ABytes from AIndex (ASize < 0: all of them), clamped to what ABytes
// holds. Raises EOvRangeError for a negative AIndex.
TOvBytes ToBytes(const TOvBytes& ABytes, int32_t ASize, int32_t AIndex = 0);

// --- Text from arrays

// ABytes decoded with AByteEncoding (null: the library default).
std::string BytesToString(const TOvBytes& ABytes, const std::shared_ptr<IOvTextEncoding>& AByteEncoding = nullptr);
// ALength bytes from AStartIndex (ALength < 0: the rest), clamped as OvryLength, decoded.
std::string BytesToString(const TOvBytes& ABytes, int32_t AStartIndex, int32_t ALength = -1,
                          const std::shared_ptr<IOvTextEncoding>& AByteEncoding = nullptr);
// The same bytes taken one byte to one character (the 8-bit encoding: byte 0xE9 gives "é").
std::string BytesToStringRaw(const TOvBytes& ABytes, int32_t AStartIndex = 0, int32_t ALength = -1);

// --- Lengths and filling

// The number of bytes available in ABuffer from AIndex, limited to ALength when ALength >= 0.
// 0 when AIndex is at or past the end. Raises EOvRangeError for a negative AIndex.
int32_t OvryLength(const TOvBytes& ABuffer, int32_t ALength = -1, int32_t AIndex = 0);
// Sets the first ACount bytes of VBytes to AValue.
void FillBytes(TOvBytes& VBytes, int32_t ACount, uint8_t AValue);

// --- Copying into arrays (host order)

// Copies ALength bytes of ASource at ASourceIndex to VDest at ADestIndex. Both ranges must lie
// inside their arrays; they may overlap (same array). ALength 0 copies nothing and checks only
// that the indexes are not negative.
void CopyTOvBytes(const TOvBytes& ASource, int32_t ASourceIndex, TOvBytes& VDest, int32_t ADestIndex, int32_t ALength);
void CopyTOvUInt8(uint8_t ASource, TOvBytes& VDest, int32_t ADestIndex);
void CopyTOvUInt16(uint16_t ASource, TOvBytes& VDest, int32_t ADestIndex);
void CopyTOvUInt32(uint32_t ASource, TOvBytes& VDest, int32_t ADestIndex);
void CopyTOvUInt64(uint64_t ASource, TOvBytes& VDest, int32_t ADestIndex);
void CopyTOvTicks(TOvTicks ASource, TOvBytes& VDest, int32_t ADestIndex);
// 16 bytes: the eight groups in order, each in host order.
void CopyTOvIPV6Address(const TOvIPv6Address& ASource, TOvBytes& VDest, int32_t ADestIndex);

// --- Loading from arrays (host order)

uint8_t BytesToUInt8(const TOvBytes& ABytes, int32_t AIndex = 0);
uint16_t BytesToUInt16(const TOvBytes& ABytes, int32_t AIndex = 0);
uint32_t BytesToUInt32(const TOvBytes& ABytes, int32_t AIndex = 0);
uint64_t BytesToUInt64(const TOvBytes& ABytes, int32_t AIndex = 0);
TOvTicks BytesToTicks(const TOvBytes& ABytes, int32_t AIndex = 0);
// 16 bytes as eight groups, each in host order (the mirror of CopyTOvIPV6Address).
TOvIPv6Address BytesToIPv6(const TOvBytes& ABytes, int32_t AIndex = 0);
// Four bytes as dotted-decimal text ("192.168.0.1"), first byte first.
std::string BytesToIPv4Str(const TOvBytes& ABytes, int32_t AIndex = 0);

// --- Byte order

// AValue with its bytes in little-endian order (unchanged on a little-endian host).
uint16_t HostToLittleEndian(uint16_t AValue);
uint32_t HostToLittleEndian(uint32_t AValue);
int32_t HostToLittleEndian(int32_t AValue);
uint64_t HostToLittleEndian(uint64_t AValue);

}  // namespace ovry
