#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "ovry/core/OvBufferErrors.h"
#include "ovry/platform/OvGlobal.h"
#include "ovry/platform/OvTextEncoding.h"
#include "ovry/rtl/Object.h"

namespace ovry {

class TStream;

// Told after bytes were removed from the head of a buffer: the buffer and the count asked for.
using TOvBufferBytesRemoved = std::function<void(TObject* ASender, int32_t ABytes)>;

// A growable first-in-first-out byte store. Bytes, text (through an encoding), numbers in network
// byte order and stream contents are appended at the tail and extracted from the head.
//
// Extraction only advances a head index; the live bytes are moved to the front lazily (once the
// head has passed GrowthFactor bytes, or before an append), and the storage grows by GrowthFactor
// spare bytes at a time, so a stream of small appends does not reallocate each time.
//
// Positions: a negative index means the head (extractions read and remove the first stored bytes,
// writes append at the tail). A non-negative index counts from the first stored byte; indexed
// extractions never remove bytes, and an indexed write grows the buffer when it reaches past Size
// (zero-filling any gap).
//
// Every operation checks before it changes anything, so one that raises leaves the buffer as it
// was. Not thread-safe: a buffer belongs to one owner.
class TOvBuffer : public TObject {
public:
  TOvBuffer();
  explicit TOvBuffer(int32_t AGrowthFactor);
  explicit TOvBuffer(TOvBufferBytesRemoved AOnBytesRemoved);
  // With ALength < 0 the buffer takes ABytes whole as its storage (pass it with std::move to avoid
  // a copy; the bytes are moved, never shared). Otherwise it stores the first ALength bytes of
  // ABytes, or all of them when ABytes is shorter.
  TOvBuffer(TOvBytes ABytes, int32_t ALength);
  ~TOvBuffer() override;
  TOvBuffer(const TOvBuffer&) = delete;
  TOvBuffer& operator=(const TOvBuffer&) = delete;

  // --- Extraction. A count of -1 means every stored byte (from AIndex on, for an indexed one).
  // Asking for more than is stored raises EOvNotEnoughDataInBuffer and leaves the buffer unchanged.

  // Copies AByteCount bytes into VBytes: behind its old content with AAppend, else at its start
  // (lengthening it only when it is shorter). A count of 0 does nothing at all.
  void ExtractToBytes(TOvBytes& VBytes, int32_t AByteCount = -1, bool AAppend = true, int32_t AIndex = -1);
  // AByteCount bytes from the head, decoded with AByteEncoding, else Encoding, else the library
  // default. A count of 0 (or an empty buffer with -1) gives the empty string and changes nothing.
  std::string ExtractToString(int32_t AByteCount = -1, const std::shared_ptr<IOvTextEncoding>& AByteEncoding = nullptr);
  std::string Extract(int32_t AByteCount = -1, const std::shared_ptr<IOvTextEncoding>& AByteEncoding = nullptr);
  // Writes AByteCount bytes to AStream (at its position).
  void ExtractToStream(TStream* AStream, int32_t AByteCount = -1, int32_t AIndex = -1);
  // Appends AByteCount bytes to ABuffer.
  void ExtractToOvBuffer(TOvBuffer* ABuffer, int32_t AByteCount = -1, int32_t AIndex = -1);
  // Typed values: 1, 2, 4, 8 or 16 bytes. AConvert converts from network to host byte order; the
  // IPv6 address is always converted. Fewer stored bytes than the width raise
  // EOvNotEnoughDataInBuffer.
  uint8_t ExtractToUInt8(int32_t AIndex = -1);
  uint8_t ExtractToByte(int32_t AIndex = -1) { return ExtractToUInt8(AIndex); }
  uint16_t ExtractToUInt16(int32_t AIndex = -1, bool AConvert = true);
  uint32_t ExtractToUInt32(int32_t AIndex = -1, bool AConvert = true);
  uint64_t ExtractToUInt64(int32_t AIndex = -1, bool AConvert = true);
  uint16_t ExtractToWord(int32_t AIndex = -1) { return ExtractToUInt16(AIndex, true); }
  uint32_t ExtractToLongWord(int32_t AIndex = -1) { return ExtractToUInt32(AIndex, true); }
  void ExtractToIPv6(int32_t AIndex, TOvIPv6Address& VAddress);

  // --- Appending and writing. Adding past 2147483647 bytes raises EOvTooMuchDataInBuffer.

  // ALength bytes of ABytes from AOffset (-1: up to its end; never more than it holds) appended
  // (ADestIndex < 0) or written at ADestIndex.
  void Write(const TOvBytes& ABytes, int32_t ALength, int32_t AOffset, int32_t ADestIndex = -1);
  void Write(const TOvBytes& ABytes, int32_t ADestIndex = -1);
  // AString in AByteEncoding, else Encoding, else the library default.
  void Write(const std::string& AString, const std::shared_ptr<IOvTextEncoding>& AByteEncoding = nullptr,
             int32_t ADestIndex = -1);
  // Appends stream contents: AByteCount < 0 from the stream's position to its end, 0 the whole
  // stream (rewound first), > 0 at most that many bytes from its position.
  void Write(TStream* AStream, int32_t AByteCount = 0);
  // Typed values, stored in network byte order (a single byte unchanged).
  void Write(uint8_t AValue, int32_t ADestIndex = -1);
  void Write(uint16_t AValue, int32_t ADestIndex = -1);
  void Write(uint32_t AValue, int32_t ADestIndex = -1);
  void Write(uint64_t AValue, int32_t ADestIndex = -1);
  void Write(const TOvIPv6Address& AValue, int32_t ADestIndex = -1);

  // --- Inspection and maintenance. Positions count from the first stored byte.

  // Position of the first occurrence at or after AStartPos, or -1. On an empty buffer -1 at once;
  // otherwise an empty pattern raises EOvException (RSBufferMissingTerminator) and a start outside
  // 0..Size-1 raises EOvException (RSBufferInvalidStartPos).
  int32_t IndexOf(uint8_t AByte, int32_t AStartPos = 0) const;
  int32_t IndexOf(const TOvBytes& ABytes, int32_t AStartPos = 0) const;
  int32_t IndexOf(const std::string& AString, int32_t AStartPos = 0,
                  const std::shared_ptr<IOvTextEncoding>& AByteEncoding = nullptr) const;
  // The byte at AIndex. Raises EOvException on an empty buffer or an index outside the bytes.
  uint8_t PeekByte(int32_t AIndex) const;
  // Drops AByteCount bytes at the head (all of them when AByteCount >= Size; nothing when it is
  // <= 0) and tells the removal handler the count asked for. Dropping every byte frees the
  // storage, unless KeepStorage is set.
  void Remove(int32_t AByteCount);
  // Drops everything and frees the storage (also with KeepStorage); the removal handler is not told.
  void Clear();
  // Moves the stored bytes to the front of the storage; with ACanShrink, also cuts spare room
  // above GrowthFactor.
  void CompactHead(bool ACanShrink = true);
  // Writes every stored byte to AStream without removing any.
  void SaveToStream(TStream* AStream);

  // The storage length. SetCapacity below Size raises EOvException.
  int32_t Capacity() const { return static_cast<int32_t>(FBytes.size()); }
  void SetCapacity(int32_t AValue);
  const std::shared_ptr<IOvTextEncoding>& Encoding() const { return FByteEncoding; }
  void SetEncoding(const std::shared_ptr<IOvTextEncoding>& AValue) { FByteEncoding = AValue; }
  int32_t GrowthFactor() const { return FGrowthFactor; }
  void SetGrowthFactor(int32_t AValue) { FGrowthFactor = AValue; }
  int32_t Size() const { return FSize; }
  // While set, a buffer that a Remove empties keeps its storage, and appends to it reuse that
  // storage when it is large enough: for a buffer that is filled and drained over and over (an
  // I/O handler's input). Off after construction.
  bool KeepStorage() const { return FKeepStorage; }
  void SetKeepStorage(bool AValue) { FKeepStorage = AValue; }
  // The stored bytes decoded with Encoding (or the library default); nothing is removed.
  std::string AsString() const;

  // Direct read access to the stored bytes (Size of them), valid until the next change. For
  // callers that decode or scan in place.
  const uint8_t* Data() const { return FBytes.data() + FHeadIndex; }

  // Appending in place, for callers that produce bytes straight into the buffer (a receive):
  // PrepareAppend makes room for AByteCount bytes behind the stored ones, compacting and growing
  // as an append of that many bytes does, and returns where they go (valid until the next change);
  // CommitAppend then stores the first AByteCount bytes written there. Nothing is stored until the
  // commit. PrepareAppend raises EOvTooMuchDataInBuffer as an append would; CommitAppend raises
  // EAssertionFailed for a count above the room behind the stored bytes and ignores a count <= 0.
  uint8_t* PrepareAppend(int32_t AByteCount);
  void CommitAppend(int32_t AByteCount);

protected:
  // Raises EOvTooMuchDataInBuffer when Size + AIndex + AByteCount would pass 2147483647.
  void CheckAdd(int32_t AByteCount, int32_t AIndex) const;
  // Resolves a count of -1 (what is stored from AIndex on) and raises EOvNotEnoughDataInBuffer
  // when more is asked for than is stored there.
  void CheckByteCount(int32_t& VByteCount, int32_t AIndex) const;

private:
  void WriteRaw(const uint8_t* AData, int32_t ALength, int32_t ADestIndex);
  void Append(const uint8_t* AData, int32_t ALength);
  void WriteAt(const uint8_t* AData, int32_t ALength, int32_t ADestIndex);
  // The bytes of a typed value at the head or at AIndex (removed at the head).
  void ExtractRaw(uint8_t* AData, int32_t AWidth, int32_t AIndex);
  int32_t Spare() const { return FGrowthFactor > 0 ? FGrowthFactor : 0; }

  TOvBytes FBytes;
  std::shared_ptr<IOvTextEncoding> FByteEncoding;
  int32_t FGrowthFactor = 2048;
  int32_t FHeadIndex = 0;
  TOvBufferBytesRemoved FOnBytesRemoved;
  int32_t FSize = 0;
  bool FKeepStorage = false;
};

}  // namespace ovry
