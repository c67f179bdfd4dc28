/*
 * Converts numbers, text and addresses to and from byte arrays through a few shared templates,
 * with the public functions mostly one-line wrappers around them. Fixed-size stores and loads go
 * through CheckRange, which demands that the whole range fits and throws before a byte moves.
 * Calls that take an optional length go through OvryLength instead, which shortens the length to
 * what is there and rejects only a negative index. Text conversions resolve their encoding with
 * EnsureEncoding first and then leave the work to it. No state is kept between calls.
 */
#include "ovry/platform/OvBytes.h"

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstring>

#include "ovry/platform/OvException.h"
#include "ovry/platform/OvResourceStrings.h"

namespace ovry {

namespace {

[[noreturn]] void RaiseRangeError(int64_t AIndex, int64_t ACount, size_t ALength) {
  throw EOvRangeError(LoadResFormat(RSByteRangeError, {AIndex, ACount, static_cast<uint64_t>(ALength)}));
}

// Checks that ACount bytes from AIndex lie inside an array of ALength bytes.
void CheckRange(size_t ALength, int64_t AIndex, int64_t ACount) {
  // The signs are tested first because the casts would turn a negative value into a huge one. Both
  // operands then fit in 63 bits, so the unsigned sum cannot wrap. With 8 bytes, index 6 and count
  // 4 give 10 and raise, while index 8 and count 0 pass.
  if (AIndex < 0 || ACount < 0 || static_cast<uint64_t>(AIndex) + static_cast<uint64_t>(ACount) > ALength) {
    RaiseRangeError(AIndex, ACount, ALength);
  }
}

// Copies the value's memory as it stands, so the layout follows the host: uint16_t 0x0102 becomes
// 02 01 on a little-endian machine and 01 02 on a big-endian one.
template <class T>
TOvBytes ValueToBytes(T AValue) {
  TOvBytes out(sizeof(T));
  std::memcpy(out.data(), &AValue, sizeof(T));
  return out;
}

template <class T>
void CopyValue(T AValue, TOvBytes& VDest, int32_t ADestIndex) {
  // The destination must already have room for sizeof(T) bytes at the index; nothing here grows
  // it.
  CheckRange(VDest.size(), ADestIndex, sizeof(T));
  std::memcpy(VDest.data() + ADestIndex, &AValue, sizeof(T));
}

template <class T>
T LoadValue(const TOvBytes& ABytes, int32_t AIndex) {
  CheckRange(ABytes.size(), AIndex, sizeof(T));
  T value;
  // memcpy rather than a pointer cast, because AIndex may be any offset and need not suit the
  // alignment of T.
  std::memcpy(&value, ABytes.data() + AIndex, sizeof(T));
  return value;
}

// The branch is picked at compile time. Swaps run on the unsigned type of the same width, so a
// sign bit moves like any other bit. The last branch takes T to be eight bytes wide; the callers
// below use 2, 4 and 8 only.
template <class T>
T ToLittleEndian(T AValue) {
  if constexpr (std::endian::native == std::endian::little) {
    return AValue;
  } else if constexpr (sizeof(T) == 2) {
    return static_cast<T>(__builtin_bswap16(static_cast<uint16_t>(AValue)));
  } else if constexpr (sizeof(T) == 4) {
    return static_cast<T>(__builtin_bswap32(static_cast<uint32_t>(AValue)));
  } else {
    return static_cast<T>(__builtin_bswap64(static_cast<uint64_t>(AValue)));
  }
}

}  // namespace

TOvBytes ToBytes(std::string_view AText, const std::shared_ptr<IOvTextEncoding>& AByteEncoding) {
  return EnsureEncoding(AByteEncoding)->GetBytes(AText);
}

TOvBytes ToBytes(char16_t AChar, const std::shared_ptr<IOvTextEncoding>& AByteEncoding) {
  // The view points at the parameter itself, which lives until the call returns. A character that
  // needs a surrogate pair is two units and cannot pass through here whole.
  return EnsureEncoding(AByteEncoding)->GetBytes(std::u16string_view(&AChar, 1));
}

TOvBytes ToBytes(uint8_t AValue) { return ValueToBytes(AValue); }
TOvBytes ToBytes(uint16_t AValue) { return ValueToBytes(AValue); }
TOvBytes ToBytes(uint32_t AValue) { return ValueToBytes(AValue); }
TOvBytes ToBytes(uint64_t AValue) { return ValueToBytes(AValue); }
// Signed values keep their two's complement bits: int16_t -2 gives FE FF on a little-endian host.
TOvBytes ToBytes(int16_t AValue) { return ValueToBytes(AValue); }
TOvBytes ToBytes(int32_t AValue) { return ValueToBytes(AValue); }
TOvBytes ToBytes(int64_t AValue) { return ValueToBytes(AValue); }

TOvBytes ToBytes(const TOvBytes& ABytes, int32_t ASize, int32_t AIndex) {
  const int32_t length = OvryLength(ABytes, ASize, AIndex);
  // Leaving early matters when AIndex lies past the end: OvryLength then gives 0, and begin() +
  // AIndex would not be a valid iterator.
  if (length == 0) {
    return {};
  }
  return TOvBytes(ABytes.begin() + AIndex, ABytes.begin() + AIndex + length);
}

std::string BytesToString(const TOvBytes& ABytes, const std::shared_ptr<IOvTextEncoding>& AByteEncoding) {
  return EnsureEncoding(AByteEncoding)->GetString(ABytes.data(), ABytes.size());
}

std::string BytesToString(const TOvBytes& ABytes, int32_t AStartIndex, int32_t ALength,
                          const std::shared_ptr<IOvTextEncoding>& AByteEncoding) {
  const int32_t length = OvryLength(ABytes, ALength, AStartIndex);
  // As in ToBytes, no pointer is formed from an index past the end. The encoding is not consulted
  // either.
  if (length == 0) {
    return {};
  }
  return EnsureEncoding(AByteEncoding)->GetString(ABytes.data() + AStartIndex, static_cast<size_t>(length));
}

std::string BytesToStringRaw(const TOvBytes& ABytes, int32_t AStartIndex, int32_t ALength) {
  return BytesToString(ABytes, AStartIndex, ALength, OvryTextEncoding_8Bit());
}

// For a 10-byte buffer and index 4, ALength -1 gives 6, 3 gives 3 and 20 gives 6; index 12 gives
// 0.
int32_t OvryLength(const TOvBytes& ABuffer, int32_t ALength, int32_t AIndex) {
  if (AIndex < 0) {
    RaiseRangeError(AIndex, ALength, ABuffer.size());
  }
  const size_t index = static_cast<size_t>(AIndex);
  const size_t available = index < ABuffer.size() ? ABuffer.size() - index : 0;
  // A negative ALength means no limit, so it has to be sorted out before the cast to size_t.
  const size_t limited = ALength < 0 ? available : std::min(available, static_cast<size_t>(ALength));
  // The result is 32-bit, so a longer remainder is cut to INT32_MAX instead of wrapping to a
  // negative length.
  return static_cast<int32_t>(std::min<size_t>(limited, INT32_MAX));
}

void FillBytes(TOvBytes& VBytes, int32_t ACount, uint8_t AValue) {
  // ACount is not clamped here: a negative count, or one above the array's size, raises.
  CheckRange(VBytes.size(), 0, ACount);
  std::memset(VBytes.data(), AValue, static_cast<size_t>(ACount));
}

void CopyTOvBytes(const TOvBytes& ASource, int32_t ASourceIndex, TOvBytes& VDest, int32_t ADestIndex, int32_t ALength) {
  // An empty copy is accepted even with indexes past the end. A negative index falls through, so
  // that the checks below raise for it.
  if (ALength == 0 && ASourceIndex >= 0 && ADestIndex >= 0) {
    return;
  }
  CheckRange(ASource.size(), ASourceIndex, ALength);
  CheckRange(VDest.size(), ADestIndex, ALength);
  // memmove, since source and destination may be the same array. Both ranges were checked before
  // this point, so a refused copy leaves VDest as it was.
  std::memmove(VDest.data() + ADestIndex, ASource.data() + ASourceIndex, static_cast<size_t>(ALength));
}

void CopyTOvUInt8(uint8_t ASource, TOvBytes& VDest, int32_t ADestIndex) { CopyValue(ASource, VDest, ADestIndex); }
void CopyTOvUInt16(uint16_t ASource, TOvBytes& VDest, int32_t ADestIndex) { CopyValue(ASource, VDest, ADestIndex); }
void CopyTOvUInt32(uint32_t ASource, TOvBytes& VDest, int32_t ADestIndex) { CopyValue(ASource, VDest, ADestIndex); }
void CopyTOvUInt64(uint64_t ASource, TOvBytes& VDest, int32_t ADestIndex) { CopyValue(ASource, VDest, ADestIndex); }
void CopyTOvTicks(TOvTicks ASource, TOvBytes& VDest, int32_t ADestIndex) { CopyValue(ASource, VDest, ADestIndex); }

void CopyTOvIPV6Address(const TOvIPv6Address& ASource, TOvBytes& VDest, int32_t ADestIndex) {
  CheckRange(VDest.size(), ADestIndex, sizeof(ASource));
  std::memcpy(VDest.data() + ADestIndex, ASource.data(), sizeof(ASource));
}

uint8_t BytesToUInt8(const TOvBytes& ABytes, int32_t AIndex) { return LoadValue<uint8_t>(ABytes, AIndex); }
uint16_t BytesToUInt16(const TOvBytes& ABytes, int32_t AIndex) { return LoadValue<uint16_t>(ABytes, AIndex); }
uint32_t BytesToUInt32(const TOvBytes& ABytes, int32_t AIndex) { return LoadValue<uint32_t>(ABytes, AIndex); }
uint64_t BytesToUInt64(const TOvBytes& ABytes, int32_t AIndex) { return LoadValue<uint64_t>(ABytes, AIndex); }
TOvTicks BytesToTicks(const TOvBytes& ABytes, int32_t AIndex) { return LoadValue<TOvTicks>(ABytes, AIndex); }

TOvIPv6Address BytesToIPv6(const TOvBytes& ABytes, int32_t AIndex) {
  TOvIPv6Address address;
  CheckRange(ABytes.size(), AIndex, sizeof(address));
  std::memcpy(address.data(), ABytes.data() + AIndex, sizeof(address));
  return address;
}

std::string BytesToIPv4Str(const TOvBytes& ABytes, int32_t AIndex) {
  CheckRange(ABytes.size(), AIndex, 4);
  std::string text;
  for (int32_t i = 0; i < 4; ++i) {
    if (i > 0) {
      text.push_back('.');
    }
    text += std::to_string(ABytes[static_cast<size_t>(AIndex + i)]);
  }
  return text;
}

// The same call also converts back, since a second swap undoes the first.
uint16_t HostToLittleEndian(uint16_t AValue) { return ToLittleEndian(AValue); }
uint32_t HostToLittleEndian(uint32_t AValue) { return ToLittleEndian(AValue); }
int32_t HostToLittleEndian(int32_t AValue) { return ToLittleEndian(AValue); }
uint64_t HostToLittleEndian(uint64_t AValue) { return ToLittleEndian(AValue); }

}  // namespace ovry
