#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "ovry/rtl/Object.h"

namespace ovry {

struct TResourceString;

// Where a Seek offset counts from.
enum class TSeekOrigin { soFromBeginning, soFromCurrent, soFromEnd };

// A sequence of bytes with a position: the common interface of memory, file and connection
// streams. Positions and sizes are 64-bit. A stream is used by one thread at a time.
class TStream : public TObject {
public:
  TStream() = default;
  TStream(const TStream&) = delete;
  TStream& operator=(const TStream&) = delete;

  // Reads up to ACount bytes into ABuffer at the position and advances it; returns how many were
  // read, 0 at the end of the stream. May return fewer than asked before the end (a pipe or a
  // connection); ReadBuffer insists on all of them.
  virtual int64_t Read(void* ABuffer, int64_t ACount) = 0;
  // Writes up to ACount bytes at the position and advances it; returns how many were written.
  virtual int64_t Write(const void* ABuffer, int64_t ACount) = 0;
  // Moves the position and returns the new one. Raises EStreamError for a position before the
  // start; a position past the end is allowed (a later Write fills the gap with zeros).
  virtual int64_t Seek(int64_t AOffset, TSeekOrigin AOrigin) = 0;
  // Cuts or extends the stream. Raises EStreamError when that is impossible.
  virtual void SetSize(int64_t ASize) = 0;
  // The number of bytes in the stream. The base finds it by seeking to the end and back.
  virtual int64_t Size();

  int64_t Position() { return Seek(0, TSeekOrigin::soFromCurrent); }
  void SetPosition(int64_t APosition) { Seek(APosition, TSeekOrigin::soFromBeginning); }

  // Reads exactly ACount bytes (calling Read as often as needed); raises EStreamError ("Stream
  // read error") when the stream ends first. The bytes read so far stay in ABuffer.
  void ReadBuffer(void* ABuffer, int64_t ACount);
  // Writes exactly ACount bytes; raises EStreamError ("Stream write error") when the stream
  // takes fewer.
  void WriteBuffer(const void* ABuffer, int64_t ACount);

  // Copies ACount bytes from ASource's position into this stream; ACount <= 0 copies the whole
  // of ASource from its start. Returns the number of bytes copied. Raises EStreamError when
  // ASource ends early or this stream takes fewer bytes.
  int64_t CopyFrom(TStream& ASource, int64_t ACount);
};

// A stream held in memory; it grows as it is written. Memory() stays valid until the next call
// that changes the size.
class TMemoryStream : public TStream {
public:
  int64_t Read(void* ABuffer, int64_t ACount) override;
  int64_t Write(const void* ABuffer, int64_t ACount) override;
  int64_t Seek(int64_t AOffset, TSeekOrigin AOrigin) override;
  // Raises EStreamError for a negative size or when memory runs out. A position past the new end
  // moves to the end.
  void SetSize(int64_t ASize) override;
  int64_t Size() override { return static_cast<int64_t>(FData.size()); }

  uint8_t* Memory() { return FData.data(); }
  const uint8_t* Memory() const { return FData.data(); }
  // Empties the stream and rewinds it.
  void Clear();

  // Writes the whole content (whatever the position) to AStream.
  void SaveToStream(TStream& AStream) const;
  // Replaces the content with the whole of AStream, read from its start; rewinds this stream.
  void LoadFromStream(TStream& AStream);
  // As SaveToStream / LoadFromStream with a file; raise EFOpenError when it cannot be opened.
  void SaveToFile(const std::string& AFileName) const;
  void LoadFromFile(const std::string& AFileName);

private:
  std::vector<uint8_t> FData;
  int64_t FPosition = 0;
};

// File stream modes: one access mode, optionally or-ed with a share mode; or fmCreate.
inline constexpr uint16_t fmOpenRead = 0x0000;
inline constexpr uint16_t fmOpenWrite = 0x0001;
inline constexpr uint16_t fmOpenReadWrite = 0x0002;
// Share modes are accepted and ignored: Linux has no mandatory file sharing locks.
inline constexpr uint16_t fmShareCompat = 0x0000;
inline constexpr uint16_t fmShareExclusive = 0x0010;
inline constexpr uint16_t fmShareDenyWrite = 0x0020;
inline constexpr uint16_t fmShareDenyRead = 0x0030;
inline constexpr uint16_t fmShareDenyNone = 0x0040;
// Creates the file (or empties an existing one) and opens it for reading and writing.
inline constexpr uint16_t fmCreate = 0xFF00;

// A stream over a file, reached through a POSIX descriptor (Handle()) that callers may also hand
// to calls such as sendfile. Reads and writes block on the file system; operating-system failures
// raise EStreamError with the file name and the system's reason.
class TFileStream : public TStream {
public:
  // Opens or creates AFileName. ARights are the permission bits of a created file (before the
  // umask). Raises EFOpenError ("Cannot open file ..." or "Cannot create file ...", with the
  // system's reason) when that fails.
  TFileStream(const std::string& AFileName, uint16_t AMode, uint32_t ARights = 0666);
  ~TFileStream() override;

  int64_t Read(void* ABuffer, int64_t ACount) override;
  // Writes all ACount bytes (retrying partial writes); raises EStreamError when the system fails.
  int64_t Write(const void* ABuffer, int64_t ACount) override;
  int64_t Seek(int64_t AOffset, TSeekOrigin AOrigin) override;
  // Cuts or extends the file; the position stays where it was.
  void SetSize(int64_t ASize) override;
  int64_t Size() override;

  int Handle() const { return FHandle; }
  const std::string& FileName() const { return FFileName; }

private:
  [[noreturn]] void RaiseSystemError(const TResourceString& AMessage, int AError) const;

  std::string FFileName;
  int FHandle = -1;
};

}  // namespace ovry
