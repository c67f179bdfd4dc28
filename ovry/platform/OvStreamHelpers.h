#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "ovry/platform/OvGlobal.h"
#include "ovry/platform/OvTextEncoding.h"
#include "ovry/rtl/Streams.h"

namespace ovry {

// A stream built on four byte-array operations that a descendant supplies (a stream over a
// connection, for example). Read and Write pass through a temporary array, always at offset 0,
// in pieces of at most 2147483647 bytes. Blocking and errors are those of the descendant.
class TOvBaseStream : public TStream {
public:
  int64_t Read(void* ABuffer, int64_t ACount) override;
  int64_t Write(const void* ABuffer, int64_t ACount) override;
  int64_t Seek(int64_t AOffset, TSeekOrigin AOrigin) override;
  void SetSize(int64_t ASize) override;

protected:
  // Reads up to ACount bytes into VBuffer at AOffset (VBuffer holds at least AOffset + ACount
  // bytes); returns the count read, 0 at the end.
  virtual int32_t OvRead(TOvBytes& VBuffer, int32_t AOffset, int32_t ACount) = 0;
  // Writes ACount bytes of ABuffer from AOffset; returns the count written.
  virtual int32_t OvWrite(const TOvBytes& ABuffer, int32_t AOffset, int32_t ACount) = 0;
  virtual int64_t OvSeek(int64_t AOffset, TSeekOrigin AOrigin) = 0;
  virtual void OvSetSize(int64_t ASize) = 0;
};

// Moves bytes between byte arrays and streams.
class TOvStreamHelperVCL {
public:
  // Reads ACount bytes (ACount < 0: from the position to the end) from AStream into VBytes at
  // AOffset, lengthening VBytes when it is too short (never shortening it). Makes one Read call,
  // so a stream that delivers bytes as they come (a connection) may return fewer; returns the
  // count read (0 at the end). Raises EOvRangeError for a negative AOffset.
  static int32_t ReadBytes(TStream& AStream, TOvBytes& VBytes, int32_t ACount = -1, int32_t AOffset = 0);
  // Writes ASize bytes of ABytes from AIndex (ASize < 0: the rest; clamped to the array) to
  // AStream; returns the count the stream took. Raises EOvRangeError for a negative AIndex.
  static int32_t Write(TStream& AStream, const TOvBytes& ABytes, int32_t ASize = -1, int32_t AIndex = 0);
};

// Writes AText encoded in AByteEncoding (null: the library default) to AStream. Raises
// EStreamError when the stream takes fewer bytes.
void WriteStringToStream(TStream& AStream, std::string_view AText,
                         const std::shared_ptr<IOvTextEncoding>& AByteEncoding = nullptr);

// An existing file opened for reading. (Linux has no mandatory sharing locks: other processes may
// still write to it.) Raises EFOpenError when it cannot be opened.
class TOvReadFileExclusiveStream : public TFileStream {
public:
  explicit TOvReadFileExclusiveStream(const std::string& AFileName) : TFileStream(AFileName, fmOpenRead | fmShareDenyWrite) {}
};

// A file opened for reading and writing, positioned at its end, so that what is written is
// appended; a missing file is created with the permission bits ARights (before the umask).
// Raises EFOpenError when it cannot be opened or created.
class TOvAppendFileStream : public TFileStream {
public:
  explicit TOvAppendFileStream(const std::string& AFileName, uint32_t ARights = 0666);
};

// A file created anew (an existing file of that name is emptied), with the permission bits ARights
// when it is new. Raises EFOpenError on failure.
class TOvFileCreateStream : public TFileStream {
public:
  explicit TOvFileCreateStream(const std::string& AFileName, uint32_t ARights = 0666)
      : TFileStream(AFileName, fmCreate, ARights) {}
};

// Sends the file AFileName, or its first AByteCount bytes (< 0: all of it), over the connected
// socket ASocket by operating-system means (sendfile) and returns the number of bytes sent.
// Raises on failure.
using TOvServeFileProc = int64_t (*)(int32_t ASocket, const std::string& AFileName, int64_t AByteCount);

// The optional file sender: null until the socket I/O handler installs one. Read it with load();
// it may be set and read from different threads.
extern std::atomic<TOvServeFileProc> GServeFileProc;

}  // namespace ovry
