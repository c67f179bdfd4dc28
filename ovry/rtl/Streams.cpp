/*
 * Implements byte streams over memory and over POSIX file descriptors, with whole-buffer
 * operations shared by both. The base class turns Read and Write, which may handle fewer bytes
 * than asked, into calls that finish the count or raise EStreamError; copying and the memory
 * stream's load and save build on those. Reads and writes start at the current position and
 * advance it, so callers seek first to work elsewhere. Failed opens, reads, writes, seeks and
 * resizes of a file raise exceptions with its name and the system's reason.
 */
#include "ovry/rtl/Streams.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>
#include <new>
#include <stdexcept>
#include <system_error>

#include "ovry/rtl/Exception.h"
#include "ovry/rtl/RTLConsts.h"

namespace ovry {

namespace {

constexpr int64_t CopyChunkSize = 64 * 1024;
constexpr int64_t MaxInt64 = std::numeric_limits<int64_t>::max();

// The position AOffset away from ABase; raises EStreamError before the start or on overflow.
int64_t SeekTarget(int64_t ABase, int64_t AOffset) {
  int64_t target = 0;
  if (__builtin_add_overflow(ABase, AOffset, &target) || target < 0) {
    throw EStreamError(LoadResFormat(SSeekError, {target < 0 ? target : AOffset}));
  }
  return target;
}

// The largest count a single system read or write is given.
size_t SystemChunk(int64_t ACount) {
  return static_cast<size_t>(std::min<int64_t>(ACount, std::numeric_limits<ssize_t>::max()));
}

}  // namespace

// --- TStream

int64_t TStream::Size() {
  // The size is found by seeking to the end, so the position is saved first and put back
  // afterwards; the stream must be seekable.
  const int64_t position = Seek(0, TSeekOrigin::soFromCurrent);
  const int64_t size = Seek(0, TSeekOrigin::soFromEnd);
  Seek(position, TSeekOrigin::soFromBeginning);
  return size;
}

void TStream::ReadBuffer(void* ABuffer, int64_t ACount) {
  auto* out = static_cast<uint8_t*>(ABuffer);
  int64_t done = 0;
  while (done < ACount) {
    const int64_t count = Read(out + done, ACount - done);
    // A short read is no error, and the loop asks for the rest; 0 or less ends it. Bytes read
    // until then stay consumed when the call raises.
    if (count <= 0) {
      break;
    }
    done += count;
  }
  if (ACount < 0 || done != ACount) {
    throw EStreamError(LoadResString(SReadError));
  }
}

void TStream::WriteBuffer(const void* ABuffer, int64_t ACount) {
  const auto* in = static_cast<const uint8_t*>(ABuffer);
  int64_t done = 0;
  while (done < ACount) {
    const int64_t count = Write(in + done, ACount - done);
    if (count <= 0) {
      break;
    }
    done += count;
  }
  if (ACount < 0 || done != ACount) {
    throw EStreamError(LoadResString(SWriteError));
  }
}

int64_t TStream::CopyFrom(TStream& ASource, int64_t ACount) {
  // Zero or less means the whole source from its start; a positive count copies from the source's
  // current position. 150000 bytes go as 65536, 65536 and 18928.
  if (ACount <= 0) {
    ASource.SetPosition(0);
    ACount = ASource.Size();
  }
  std::vector<uint8_t> buffer(static_cast<size_t>(std::min(ACount, CopyChunkSize)));
  int64_t remaining = ACount;
  while (remaining > 0) {
    const int64_t count = std::min(remaining, CopyChunkSize);
    ASource.ReadBuffer(buffer.data(), count);
    WriteBuffer(buffer.data(), count);
    remaining -= count;
  }
  return ACount;
}

// --- TMemoryStream

int64_t TMemoryStream::Read(void* ABuffer, int64_t ACount) {
  // Negative when a seek went past the end, which reads as end of data. With 10 bytes and position
  // 8, a request for 5 returns 2.
  const int64_t available = Size() - FPosition;
  if (ACount <= 0 || available <= 0) {
    return 0;
  }
  const int64_t count = std::min(ACount, available);
  std::memcpy(ABuffer, FData.data() + FPosition, static_cast<size_t>(count));
  FPosition += count;
  return count;
}

int64_t TMemoryStream::Write(const void* ABuffer, int64_t ACount) {
  if (ACount <= 0) {
    return 0;
  }
  // Compares by subtraction because FPosition + ACount could itself overflow; seeks keep FPosition
  // at zero or above.
  if (ACount > MaxInt64 - FPosition) {
    throw EStreamError(LoadResString(SMemoryStreamError));
  }
  const int64_t end = FPosition + ACount;
  // Growing comes before the copy and the move of the position, so a failed allocation leaves the
  // position where it was.
  if (end > Size()) {
    SetSize(end);
  }
  std::memcpy(FData.data() + FPosition, ABuffer, static_cast<size_t>(ACount));
  FPosition = end;
  return ACount;
}

int64_t TMemoryStream::Seek(int64_t AOffset, TSeekOrigin AOrigin) {
  switch (AOrigin) {
    case TSeekOrigin::soFromBeginning:
      FPosition = SeekTarget(0, AOffset);
      break;
    case TSeekOrigin::soFromCurrent:
      FPosition = SeekTarget(FPosition, AOffset);
      break;
    case TSeekOrigin::soFromEnd:
      FPosition = SeekTarget(Size(), AOffset);
      break;
  }
  return FPosition;
}

void TMemoryStream::SetSize(int64_t ASize) {
  if (ASize < 0) {
    throw EStreamError(LoadResFormat(SSeekError, {ASize}));
  }
  try {
    FData.resize(static_cast<size_t>(ASize));
  } catch (const std::bad_alloc&) {
    throw EStreamError(LoadResString(SMemoryStreamError));
  } catch (const std::length_error&) {
    throw EStreamError(LoadResString(SMemoryStreamError));
  }
  // Cutting 10 bytes to 4 with the position at 8 pulls the position back to 4.
  FPosition = std::min(FPosition, ASize);
}

void TMemoryStream::Clear() {
  FData.clear();
  FData.shrink_to_fit();
  FPosition = 0;
}

void TMemoryStream::SaveToStream(TStream& AStream) const {
  AStream.WriteBuffer(FData.data(), static_cast<int64_t>(FData.size()));
}

void TMemoryStream::LoadFromStream(TStream& AStream) {
  // Takes the whole source from its start, replacing the present contents, and leaves this stream
  // at position 0.
  AStream.SetPosition(0);
  const int64_t size = AStream.Size();
  SetSize(size);
  FPosition = 0;
  AStream.ReadBuffer(FData.data(), size);
}

void TMemoryStream::SaveToFile(const std::string& AFileName) const {
  TFileStream file(AFileName, fmCreate);
  SaveToStream(file);
}

void TMemoryStream::LoadFromFile(const std::string& AFileName) {
  TFileStream file(AFileName, fmOpenRead | fmShareDenyWrite);
  LoadFromStream(file);
}

// --- TFileStream

TFileStream::TFileStream(const std::string& AFileName, uint16_t AMode, uint32_t ARights) : FFileName(AFileName) {
  const bool create = (AMode & fmCreate) == fmCreate;
  int flags = O_CLOEXEC;
  if (create) {
    // Creating empties a file that already exists and opens it for reading as well as writing.
    flags |= O_RDWR | O_CREAT | O_TRUNC;
  } else if ((AMode & 0x3) == fmOpenWrite) {
    flags |= O_WRONLY;
  } else if ((AMode & 0x3) == fmOpenReadWrite) {
    flags |= O_RDWR;
  } else {
    flags |= O_RDONLY;
  }
  do {
    FHandle = ::open(AFileName.c_str(), flags, static_cast<mode_t>(ARights));
  } while (FHandle < 0 && errno == EINTR);
  if (FHandle < 0) {
    // errno is read first because building the message can make calls that change it.
    const std::string reason = std::system_category().message(errno);
    throw EFOpenError(LoadResFormat(create ? SFCreateErrorEx : SFOpenErrorEx, {AFileName, reason}));
  }
}

TFileStream::~TFileStream() {
  if (FHandle >= 0) {
    ::close(FHandle);
  }
}

void TFileStream::RaiseSystemError(const TResourceString& AMessage, int AError) const {
  throw EStreamError(LoadResFormat(AMessage, {FFileName, std::system_category().message(AError)}));
}

int64_t TFileStream::Read(void* ABuffer, int64_t ACount) {
  if (ACount <= 0) {
    return 0;
  }
  ssize_t count = 0;
  do {
    // Repeated only when a signal interrupts it. One successful call may return fewer bytes than
    // asked, or 0 at the end of the file; ReadBuffer loops for the rest.
    count = ::read(FHandle, ABuffer, SystemChunk(ACount));
  } while (count < 0 && errno == EINTR);
  if (count < 0) {
    RaiseSystemError(SFileReadError, errno);
  }
  return count;
}

int64_t TFileStream::Write(const void* ABuffer, int64_t ACount) {
  const auto* in = static_cast<const uint8_t*>(ABuffer);
  int64_t done = 0;
  // Unlike Read, this carries on after a partial transfer. An error raises even when earlier bytes
  // have already been written.
  while (done < ACount) {
    const ssize_t count = ::write(FHandle, in + done, SystemChunk(ACount - done));
    if (count < 0 && errno == EINTR) {
      continue;
    }
    if (count < 0) {
      RaiseSystemError(SFileWriteError, errno);
    }
    if (count == 0) {
      break;
    }
    done += count;
  }
  return done;
}

int64_t TFileStream::Seek(int64_t AOffset, TSeekOrigin AOrigin) {
  int whence = SEEK_SET;
  if (AOrigin == TSeekOrigin::soFromCurrent) {
    whence = SEEK_CUR;
  } else if (AOrigin == TSeekOrigin::soFromEnd) {
    whence = SEEK_END;
  }
  const off_t position = ::lseek(FHandle, static_cast<off_t>(AOffset), whence);
  if (position < 0) {
    RaiseSystemError(SFileSeekError, errno);
  }
  return position;
}

void TFileStream::SetSize(int64_t ASize) {
  int result = 0;
  do {
    // ftruncate does not move the file position, so after a cut it can lie beyond the end, unlike
    // in the memory stream.
    result = ::ftruncate(FHandle, static_cast<off_t>(ASize));
  } while (result < 0 && errno == EINTR);
  if (result < 0) {
    RaiseSystemError(SFileSizeError, errno);
  }
}

int64_t TFileStream::Size() {
  struct stat info {};
  if (::fstat(FHandle, &info) < 0) {
    RaiseSystemError(SFileSeekError, errno);
  }
  // A regular file gives its size without moving the position; other kinds fall back to seeking to
  // the end and back.
  if (S_ISREG(info.st_mode)) {
    return info.st_size;
  }
  return TStream::Size();
}

}  // namespace ovry
