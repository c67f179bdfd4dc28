/*
 * Keeps a byte queue in one array, where FHeadIndex marks the first live byte and FSize counts the
 * live ones; what lies before is consumed and what lies behind is spare room. Extractions resolve
 * and check the count, copy from the head or an index, and call Remove last, only when the index
 * was negative. Writes of bytes, text and numbers meet in WriteRaw, which appends or overwrites,
 * while stream contents are read straight into the tail. FHeadIndex + FSize must stay within the
 * storage, and code that addresses the tail as FBytes.data() + FSize must first bring the head to
 * 0.
 */
#include "ovry/core/OvBuffer.h"

#include <algorithm>
#include <cstring>
#include <limits>

#include "ovry/core/OvResourceStringsCore.h"
#include "ovry/platform/OvBytes.h"
#include "ovry/platform/OvStack.h"
#include "ovry/rtl/Exception.h"
#include "ovry/rtl/Streams.h"

namespace ovry {

namespace {

// Held as a 64-bit value so that sums and stream sizes are compared before they are narrowed to
// the 32-bit Size.
constexpr int64_t MaxBufferSize = std::numeric_limits<int32_t>::max();

const std::shared_ptr<IOvTextEncoding>& ChooseEncoding(const std::shared_ptr<IOvTextEncoding>& AGiven,
                                                       const std::shared_ptr<IOvTextEncoding>& AOwn) {
  if (AGiven) {
    return AGiven;
  }
  return AOwn ? AOwn : OvryTextEncoding_Default();
}

}  // namespace

// The other constructors delegate here, so the usage count is taken once per buffer. If a
// delegating body then throws, the destructor still runs and gives it back.
TOvBuffer::TOvBuffer() { TOvStack::IncUsage(); }

TOvBuffer::TOvBuffer(int32_t AGrowthFactor) : TOvBuffer() { FGrowthFactor = AGrowthFactor; }

TOvBuffer::TOvBuffer(TOvBufferBytesRemoved AOnBytesRemoved) : TOvBuffer() {
  FOnBytesRemoved = std::move(AOnBytesRemoved);
}

TOvBuffer::TOvBuffer(TOvBytes ABytes, int32_t ALength) : TOvBuffer() {
  if (ALength >= 0 && static_cast<size_t>(ALength) < ABytes.size()) {
    ABytes.resize(static_cast<size_t>(ALength));
  }
  // Checked after the cut, so an oversized array is accepted when ALength keeps few enough of its
  // bytes.
  if (ABytes.size() > static_cast<size_t>(MaxBufferSize)) {
    throw EOvTooMuchDataInBuffer(LoadResString(RSTooMuchDataInBuffer));
  }
  FBytes = std::move(ABytes);
  FSize = static_cast<int32_t>(FBytes.size());
}

TOvBuffer::~TOvBuffer() {
  Clear();
  TOvStack::DecUsage();
}

// --- Limits

void TOvBuffer::CheckAdd(int32_t AByteCount, int32_t AIndex) const {
  // The sum is made in 64 bits: 2147483000 stored plus 1000 new gives 2147484000 and raises, where
  // a 32-bit sum would overflow.
  if (int64_t(FSize) + AIndex + AByteCount > MaxBufferSize) {
    throw EOvTooMuchDataInBuffer(LoadResString(RSTooMuchDataInBuffer));
  }
}

void TOvBuffer::CheckByteCount(int32_t& VByteCount, int32_t AIndex) const {
  // The clamp makes an index past the end see 0 available bytes. With 10 stored and index 4, a
  // count of -1 becomes 6 and a count of 7 raises. With index 12, -1 becomes 0 but an explicit
  // count raises, even 0.
  const int32_t available = FSize - std::clamp(AIndex, 0, FSize);
  if (VByteCount < 0) {
    VByteCount = available;
    return;
  }
  if (AIndex > FSize || VByteCount > available) {
    throw EOvNotEnoughDataInBuffer(LoadResFormat(RSNotEnoughDataInBuffer, {VByteCount, FSize}));
  }
}

// --- Extraction

void TOvBuffer::ExtractToBytes(TOvBytes& VBytes, int32_t AByteCount, bool AAppend, int32_t AIndex) {
  // Returns before the index is looked at, so a count of 0 does not raise for an index past the
  // end.
  if (AByteCount == 0 || (AByteCount < 0 && FSize == 0)) {
    return;
  }
  const int32_t index = AIndex < 0 ? 0 : AIndex;
  CheckByteCount(AByteCount, index);
  // Reached when a count of -1 resolved to nothing because the index is at or past the end.
  if (AByteCount == 0) {
    return;
  }
  size_t dest = 0;
  if (AAppend) {
    dest = VBytes.size();
    VBytes.resize(dest + static_cast<size_t>(AByteCount));
  } else if (VBytes.size() < static_cast<size_t>(AByteCount)) {
    VBytes.resize(static_cast<size_t>(AByteCount));
  }
  std::memcpy(VBytes.data() + dest, Data() + index, static_cast<size_t>(AByteCount));
  // Removal comes after the copy, because Remove may move or free the bytes being read. The
  // original AIndex decides it, since index has already turned a negative value into 0.
  if (AIndex < 0) {
    Remove(AByteCount);
  }
}

std::string TOvBuffer::ExtractToString(int32_t AByteCount, const std::shared_ptr<IOvTextEncoding>& AByteEncoding) {
  if (AByteCount < 0) {
    AByteCount = FSize;
  }
  if (AByteCount <= 0) {
    return {};
  }
  CheckByteCount(AByteCount, 0);
  // Decoding precedes the removal, so the bytes stay stored if the encoding raises.
  std::string result =
      ChooseEncoding(AByteEncoding, FByteEncoding)->GetString(Data(), static_cast<size_t>(AByteCount));
  Remove(AByteCount);
  return result;
}

std::string TOvBuffer::Extract(int32_t AByteCount, const std::shared_ptr<IOvTextEncoding>& AByteEncoding) {
  return ExtractToString(AByteCount, AByteEncoding);
}

void TOvBuffer::ExtractToStream(TStream* AStream, int32_t AByteCount, int32_t AIndex) {
  const int32_t index = AIndex < 0 ? 0 : AIndex;
  CheckByteCount(AByteCount, index);
  if (AByteCount == 0) {
    return;
  }
  // The stream is written first, so a write that raises leaves the bytes in this buffer.
  AStream->WriteBuffer(Data() + index, AByteCount);
  if (AIndex < 0) {
    Remove(AByteCount);
  }
}

void TOvBuffer::ExtractToOvBuffer(TOvBuffer* ABuffer, int32_t AByteCount, int32_t AIndex) {
  const int32_t index = AIndex < 0 ? 0 : AIndex;
  CheckByteCount(AByteCount, index);
  if (AByteCount == 0) {
    return;
  }
  if (ABuffer == this) {
    // Appending to itself: the source bytes move when the storage grows, so copy them first.
    TOvBytes bytes(Data() + index, Data() + index + AByteCount);
    ABuffer->WriteRaw(bytes.data(), AByteCount, -1);
  } else {
    ABuffer->WriteRaw(Data() + index, AByteCount, -1);
  }
  // When the buffer extracts to itself, this removal turns the append into a rotation: taking 2
  // bytes of "abcd" gives "abcdab", then "cdab".
  if (AIndex < 0) {
    Remove(AByteCount);
  }
}

void TOvBuffer::ExtractRaw(uint8_t* AData, int32_t AWidth, int32_t AIndex) {
  const int32_t index = AIndex < 0 ? 0 : AIndex;
  CheckByteCount(AWidth, index);
  std::memcpy(AData, Data() + index, static_cast<size_t>(AWidth));
  if (AIndex < 0) {
    Remove(AWidth);
  }
}

uint8_t TOvBuffer::ExtractToUInt8(int32_t AIndex) {
  uint8_t value = 0;
  ExtractRaw(&value, 1, AIndex);
  return value;
}

uint16_t TOvBuffer::ExtractToUInt16(int32_t AIndex, bool AConvert) {
  uint16_t value = 0;
  ExtractRaw(reinterpret_cast<uint8_t*>(&value), sizeof(value), AIndex);
  // The bytes were copied in stored order, so only the conversion makes the value independent of
  // the host: 01 02 gives 258, but 513 unconverted on a little-endian machine.
  return AConvert ? GStack->NetToHost16(value) : value;
}

uint32_t TOvBuffer::ExtractToUInt32(int32_t AIndex, bool AConvert) {
  uint32_t value = 0;
  ExtractRaw(reinterpret_cast<uint8_t*>(&value), sizeof(value), AIndex);
  return AConvert ? GStack->NetToHost32(value) : value;
}

uint64_t TOvBuffer::ExtractToUInt64(int32_t AIndex, bool AConvert) {
  uint64_t value = 0;
  ExtractRaw(reinterpret_cast<uint8_t*>(&value), sizeof(value), AIndex);
  return AConvert ? GStack->NetToHost64(value) : value;
}

void TOvBuffer::ExtractToIPv6(int32_t AIndex, TOvIPv6Address& VAddress) {
  // Read into a local first, so VAddress keeps its value when too few bytes are stored.
  TOvIPv6Address value{};
  ExtractRaw(reinterpret_cast<uint8_t*>(value.data()), sizeof(value), AIndex);
  VAddress = GStack->NetToHostIPv6(value);
}

// --- Appending and writing

void TOvBuffer::Write(const TOvBytes& ABytes, int32_t ALength, int32_t AOffset, int32_t ADestIndex) {
  const int32_t length = OvryLength(ABytes, ALength, AOffset);
  if (length == 0) {
    return;
  }
  WriteRaw(ABytes.data() + AOffset, length, ADestIndex);
}

void TOvBuffer::Write(const TOvBytes& ABytes, int32_t ADestIndex) { Write(ABytes, -1, 0, ADestIndex); }

void TOvBuffer::Write(const std::string& AString, const std::shared_ptr<IOvTextEncoding>& AByteEncoding,
                      int32_t ADestIndex) {
  Write(ChooseEncoding(AByteEncoding, FByteEncoding)->GetBytes(AString), ADestIndex);
}

void TOvBuffer::Write(TStream* AStream, int32_t AByteCount) {
  int64_t count = 0;
  // For a stream of 100 bytes at position 30, a count of 0 takes 100, -1 takes 70, 50 takes 50 and
  // 90 takes 70.
  if (AByteCount == 0) {
    AStream->SetPosition(0);
    count = AStream->Size();
  } else {
    count = AStream->Size() - AStream->Position();
    if (AByteCount > 0) {
      count = std::min<int64_t>(count, AByteCount);
    }
  }
  if (count < 1) {
    return;
  }
  // Must come before the cast below, which would otherwise narrow a size that does not fit in 32
  // bits.
  if (count > MaxBufferSize) {
    throw EOvTooMuchDataInBuffer(LoadResString(RSTooMuchDataInBuffer));
  }
  const auto length = static_cast<int32_t>(count);
  CheckAdd(length, 0);
  // Brings the head to 0, so that the resize and the read below can use FSize as the offset of the
  // tail.
  CompactHead(/*ACanShrink=*/true);
  FBytes.resize(static_cast<size_t>(FSize) + static_cast<size_t>(length));
  try {
    AStream->ReadBuffer(FBytes.data() + FSize, length);
  } catch (...) {
    // FSize has not been raised yet, so cutting the storage back to it drops whatever part the
    // stream delivered.
    FBytes.resize(static_cast<size_t>(FSize));
    throw;
  }
  FSize += length;
}

void TOvBuffer::Write(uint8_t AValue, int32_t ADestIndex) { WriteRaw(&AValue, 1, ADestIndex); }

void TOvBuffer::Write(uint16_t AValue, int32_t ADestIndex) {
  const uint16_t value = GStack->HostToNet16(AValue);
  WriteRaw(reinterpret_cast<const uint8_t*>(&value), sizeof(value), ADestIndex);
}

void TOvBuffer::Write(uint32_t AValue, int32_t ADestIndex) {
  const uint32_t value = GStack->HostToNet32(AValue);
  WriteRaw(reinterpret_cast<const uint8_t*>(&value), sizeof(value), ADestIndex);
}

void TOvBuffer::Write(uint64_t AValue, int32_t ADestIndex) {
  const uint64_t value = GStack->HostToNet64(AValue);
  WriteRaw(reinterpret_cast<const uint8_t*>(&value), sizeof(value), ADestIndex);
}

void TOvBuffer::Write(const TOvIPv6Address& AValue, int32_t ADestIndex) {
  const TOvIPv6Address value = GStack->HostToNetIPv6(AValue);
  WriteRaw(reinterpret_cast<const uint8_t*>(value.data()), sizeof(value), ADestIndex);
}

void TOvBuffer::WriteRaw(const uint8_t* AData, int32_t ALength, int32_t ADestIndex) {
  if (ALength <= 0) {
    return;
  }
  if (ADestIndex < 0) {
    Append(AData, ALength);
  } else {
    WriteAt(AData, ALength, ADestIndex);
  }
}

// AData must not point into this buffer's own storage, which PrepareAppend can shift or reallocate
// before the copy. ExtractToOvBuffer makes a temporary copy for that reason.
void TOvBuffer::Append(const uint8_t* AData, int32_t ALength) {
  CheckAdd(ALength, 0);
  if (FSize == 0 && !FKeepStorage) {
    // An empty buffer takes exactly the new bytes, without spare room.
    FHeadIndex = 0;
    FBytes.assign(AData, AData + ALength);
    FSize = ALength;
    return;
  }
  std::memcpy(PrepareAppend(ALength), AData, static_cast<size_t>(ALength));
  FSize += ALength;
}

uint8_t* TOvBuffer::PrepareAppend(int32_t AByteCount) {
  if (AByteCount <= 0) {
    return FBytes.data() + FHeadIndex + FSize;
  }
  CheckAdd(AByteCount, 0);
  if (FSize == 0) {
    FHeadIndex = 0;
    if (!FKeepStorage || Capacity() < AByteCount) {
      // An empty buffer takes exactly room for the new bytes, without spare room.
      TOvBytes(static_cast<size_t>(AByteCount)).swap(FBytes);
    }
    return FBytes.data();
  }
  // Does not shrink, so the room gained by moving the bytes forward counts in the test below and
  // may spare a reallocation.
  CompactHead(/*ACanShrink=*/false);
  if (Capacity() - FSize < AByteCount) {
    // With 100 bytes stored, a storage of 150 and 60 more wanted, only 50 are free, so the storage
    // becomes 100 + 60 + 2048 = 2208 under the default growth factor.
    FBytes.resize(static_cast<size_t>(FSize) + static_cast<size_t>(AByteCount) + static_cast<size_t>(Spare()));
  }
  return FBytes.data() + FSize;
}

void TOvBuffer::CommitAppend(int32_t AByteCount) {
  if (AByteCount <= 0) {
    return;
  }
  // Measures the real room behind the stored bytes, not the count last given to PrepareAppend. The
  // head is subtracted because PrepareAppend does not compact for a count of 0 or less.
  if (AByteCount > Capacity() - FHeadIndex - FSize) {
    throw EAssertionFailed("CommitAppend: more bytes than PrepareAppend made room for");
  }
  FSize += AByteCount;
}

void TOvBuffer::WriteAt(const uint8_t* AData, int32_t ALength, int32_t ADestIndex) {
  // Also keeps the 32-bit sum for end below from overflowing.
  CheckAdd(ALength, ADestIndex);
  const int32_t end = ADestIndex + ALength;
  if (FSize == 0) {
    FHeadIndex = 0;
    // Zeroes everything up to end, so 2 bytes written at index 3 of an empty buffer give 3 zeros,
    // the 2 bytes and a Size of 5.
    FBytes.assign(static_cast<size_t>(end), 0);
  } else {
    CompactHead(/*ACanShrink=*/false);
    if (Capacity() < end) {
      FBytes.resize(static_cast<size_t>(end));
    }
    if (ADestIndex > FSize) {
      // The storage past Size may hold bytes that were consumed earlier: the gap reads as zeros.
      std::fill(FBytes.begin() + FSize, FBytes.begin() + ADestIndex, uint8_t(0));
    }
  }
  std::memcpy(FBytes.data() + ADestIndex, AData, static_cast<size_t>(ALength));
  // An overwrite inside the stored bytes keeps Size: with 10 stored, 2 bytes at index 4 leave 10,
  // and at index 9 give 11.
  FSize = std::max(FSize, end);
}

// --- Inspection and maintenance

int32_t TOvBuffer::IndexOf(uint8_t AByte, int32_t AStartPos) const {
  if (FSize == 0) {
    return -1;
  }
  if (AStartPos < 0 || AStartPos >= FSize) {
    throw EOvException(LoadResString(RSBufferInvalidStartPos));
  }
  const auto* found = static_cast<const uint8_t*>(std::memchr(Data() + AStartPos, AByte, size_t(FSize - AStartPos)));
  return found ? static_cast<int32_t>(found - Data()) : -1;
}

int32_t TOvBuffer::IndexOf(const TOvBytes& ABytes, int32_t AStartPos) const {
  if (FSize == 0) {
    return -1;
  }
  if (ABytes.empty()) {
    throw EOvException(LoadResString(RSBufferMissingTerminator));
  }
  if (AStartPos < 0 || AStartPos >= FSize) {
    throw EOvException(LoadResString(RSBufferInvalidStartPos));
  }
  if (ABytes.size() == 1) {
    return IndexOf(ABytes[0], AStartPos);
  }
  // The limit keeps the cast in range. A pattern longer than the stored bytes makes last negative,
  // so the loop is skipped and the result is -1.
  const auto patternLength = static_cast<int32_t>(std::min<size_t>(ABytes.size(), MaxBufferSize));
  const int32_t last = FSize - patternLength;  // the last start position where the pattern fits
  const uint8_t* data = Data();
  int32_t pos = AStartPos;
  while (pos <= last) {
    // Searches only positions where the whole pattern still fits, so the memcmp below cannot read
    // past the stored bytes.
    const auto* found = static_cast<const uint8_t*>(std::memchr(data + pos, ABytes[0], size_t(last - pos + 1)));
    if (found == nullptr) {
      return -1;
    }
    pos = static_cast<int32_t>(found - data);
    if (std::memcmp(found + 1, ABytes.data() + 1, size_t(patternLength - 1)) == 0) {
      return pos;
    }
    // Moves on by one byte, not by the pattern length, so overlapping candidates are tried: "ab"
    // in "aab" fails at 0 and matches at 1.
    ++pos;
  }
  return -1;
}

int32_t TOvBuffer::IndexOf(const std::string& AString, int32_t AStartPos,
                           const std::shared_ptr<IOvTextEncoding>& AByteEncoding) const {
  return IndexOf(ChooseEncoding(AByteEncoding, FByteEncoding)->GetBytes(AString), AStartPos);
}

uint8_t TOvBuffer::PeekByte(int32_t AIndex) const {
  if (FSize == 0) {
    throw EOvException("No bytes in buffer.");
  }
  if (AIndex < 0 || AIndex >= FSize) {
    throw EOvException("Index out of bounds.");
  }
  return Data()[AIndex];
}

void TOvBuffer::Remove(int32_t AByteCount) {
  if (AByteCount <= 0) {
    return;
  }
  if (AByteCount < FSize) {
    FHeadIndex += AByteCount;
    FSize -= AByteCount;
    // Taking 1000 bytes three times from 5000 moves the head to 1000, 2000 and 3000; with a factor
    // of 2048 only the third step moves the remaining 2000 bytes. A factor of 0 or less compacts
    // on each partial removal.
    if (FHeadIndex > FGrowthFactor) {
      CompactHead(/*ACanShrink=*/true);
    }
  } else if (FKeepStorage) {
    FHeadIndex = 0;
    FSize = 0;
  } else {
    Clear();
  }
  // Called last, when Size and the head already show the new state. Extractions from the head
  // reach it too, and it also runs when the buffer was already empty.
  if (FOnBytesRemoved) {
    FOnBytesRemoved(this, AByteCount);
  }
}

void TOvBuffer::Clear() {
  // Swapping with an empty array gives the memory back, which clear() on a vector would not do.
  TOvBytes().swap(FBytes);
  FHeadIndex = 0;
  FSize = 0;
}

void TOvBuffer::CompactHead(bool ACanShrink) {
  if (FHeadIndex <= 0) {
    return;
  }
  // The old and new places can overlap, hence memmove. Pointers obtained from Data() or
  // PrepareAppend are no longer valid afterwards.
  std::memmove(FBytes.data(), FBytes.data() + FHeadIndex, static_cast<size_t>(FSize));
  FHeadIndex = 0;
  if (ACanShrink && Capacity() - FSize > Spare()) {
    FBytes.resize(static_cast<size_t>(FSize) + static_cast<size_t>(Spare()));
  }
}

void TOvBuffer::SaveToStream(TStream* AStream) {
  // Nothing is removed, but the bytes may move, so a pointer taken from Data() before this call
  // must not be used after it.
  CompactHead(/*ACanShrink=*/false);
  if (FSize > 0) {
    AStream->WriteBuffer(Data(), FSize);
  }
}

void TOvBuffer::SetCapacity(int32_t AValue) {
  if (AValue < FSize) {
    throw EOvException("Capacity cannot be smaller than Size");
  }
  // Needed before the resize: with the head at 100 and 50 bytes stored, setting 60 would otherwise
  // cut away the live bytes at 100 to 149.
  CompactHead(/*ACanShrink=*/true);
  FBytes.resize(static_cast<size_t>(AValue));
}

std::string TOvBuffer::AsString() const {
  return ChooseEncoding(nullptr, FByteEncoding)->GetString(Data(), static_cast<size_t>(FSize));
}

}  // namespace ovry
