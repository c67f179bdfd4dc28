/*
 * Bridges streams and byte arrays in both directions. TOvBaseStream turns the pointer-based stream
 * calls into its descendant's array operations through a temporary copy, while TOvStreamHelperVCL
 * runs a stream directly against a caller's array. Stream counts are 64-bit and array counts
 * 32-bit, so a larger request is cut to one piece and the caller must go by the returned count.
 */
#include "ovry/platform/OvStreamHelpers.h"

#include <algorithm>
#include <cstring>
#include <filesystem>

#include "ovry/platform/OvBytes.h"

namespace ovry {

std::atomic<TOvServeFileProc> GServeFileProc{nullptr};

namespace {

int32_t PieceOf(int64_t ACount) { return static_cast<int32_t>(std::min<int64_t>(ACount, INT32_MAX)); }

// Chosen before the base constructor opens the file, because fmCreate would empty an existing one.
uint16_t AppendMode(const std::string& AFileName) {
  std::error_code error;
  return std::filesystem::exists(AFileName, error) ? uint16_t(fmOpenReadWrite | fmShareDenyWrite) : fmCreate;
}

}  // namespace

int64_t TOvBaseStream::Read(void* ABuffer, int64_t ACount) {
  if (ACount <= 0) {
    return 0;
  }
  const int32_t count = PieceOf(ACount);
  TOvBytes bytes(static_cast<size_t>(count));
  // The clamp keeps a negative or oversized result of the descendant away from memcpy; a negative
  // one is returned as 0.
  const int32_t read = std::clamp(OvRead(bytes, 0, count), 0, count);
  if (read > 0) {
    std::memcpy(ABuffer, bytes.data(), static_cast<size_t>(read));
  }
  return read;
}

int64_t TOvBaseStream::Write(const void* ABuffer, int64_t ACount) {
  if (ACount <= 0) {
    return 0;
  }
  const int32_t count = PieceOf(ACount);
  const auto* in = static_cast<const uint8_t*>(ABuffer);
  const TOvBytes bytes(in, in + count);
  return OvWrite(bytes, 0, count);
}

int64_t TOvBaseStream::Seek(int64_t AOffset, TSeekOrigin AOrigin) { return OvSeek(AOffset, AOrigin); }

void TOvBaseStream::SetSize(int64_t ASize) { OvSetSize(ASize); }

int32_t TOvStreamHelperVCL::ReadBytes(TStream& AStream, TOvBytes& VBytes, int32_t ACount, int32_t AOffset) {
  OvryLength(VBytes, 0, AOffset);  // raises for a negative offset
  // With size 100 and position 30, a negative ACount asks for 70 bytes; a position past the end
  // asks for 0.
  const int64_t wanted = ACount >= 0 ? ACount : std::max<int64_t>(AStream.Size() - AStream.Position(), 0);
  const int32_t count = PieceOf(std::min<int64_t>(wanted, int64_t{INT32_MAX} - AOffset));
  if (count == 0) {
    return 0;
  }
  const size_t end = static_cast<size_t>(AOffset) + static_cast<size_t>(count);
  // The array grows before the read and is not cut back, so after a short read only the returned
  // count tells which bytes were filled.
  if (VBytes.size() < end) {
    VBytes.resize(end);
  }
  return static_cast<int32_t>(AStream.Read(VBytes.data() + AOffset, count));
}

int32_t TOvStreamHelperVCL::Write(TStream& AStream, const TOvBytes& ABytes, int32_t ASize, int32_t AIndex) {
  const int32_t count = OvryLength(ABytes, ASize, AIndex);
  if (count == 0) {
    return 0;
  }
  return static_cast<int32_t>(AStream.Write(ABytes.data() + AIndex, count));
}

void WriteStringToStream(TStream& AStream, std::string_view AText, const std::shared_ptr<IOvTextEncoding>& AByteEncoding) {
  const TOvBytes bytes = ToBytes(AText, AByteEncoding);
  if (!bytes.empty()) {
    AStream.WriteBuffer(bytes.data(), static_cast<int64_t>(bytes.size()));
  }
}

TOvAppendFileStream::TOvAppendFileStream(const std::string& AFileName, uint32_t ARights)
    : TFileStream(AFileName, AppendMode(AFileName), ARights) {
  Seek(0, TSeekOrigin::soFromEnd);
}

}  // namespace ovry
