// The I/O handler's output side: writes through the intercepts to the transport, and write
// buffering.
#include "ovry/iohandlers/OvIOHandler.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <limits>
#include <mutex>
#include <string>

#include "ovry/core/OvExceptionCore.h"
#include "ovry/core/OvResourceStringsCore.h"
#include "ovry/platform/OvAntiFreeze.h"
#include "ovry/platform/OvBytes.h"
#include "ovry/platform/OvResourceStrings.h"
#include "ovry/platform/OvStack.h"
#include "ovry/platform/OvStackConsts.h"
#include "ovry/platform/OvStreamHelpers.h"
#include "ovry/rtl/Exception.h"
#include "ovry/rtl/RTLConsts.h"
#include "ovry/rtl/Streams.h"
#include "ovry/rtl/Strings.h"
#include "ovry/rtl/TryFinally.h"

namespace ovry {

namespace {

// The most storage a flush keeps for the next one, of the write buffer and of the array it sends
// from: a connection that writes small replies over and over allocates nothing per reply, and
// one that once sent a lot does not hold on to it.
constexpr int32_t KeptFlushStorage = 4096;

}  // namespace

// --- Output

void TOvIOHandler::Write(const TOvBytes& ABuffer, int32_t ALength, int32_t AOffset) {
  // The lock has to be recursive: the list and stream overloads hold it while they call this one,
  // and so does the flush below.
  const std::lock_guard guard(FWriteLock);
  const int32_t length = OvryLength(ABuffer, ALength, AOffset);
  if (length <= 0) {
    return;
  }
  if (FWriteBuffer == nullptr) {
    SendLocked(ABuffer, length, AOffset);
    return;
  }
  FWriteBuffer->Write(ABuffer, length, AOffset);
  if (FWriteBufferThreshold > 0) {
    // Sends blocks of exactly the threshold and keeps the rest: 2500 buffered bytes with a
    // threshold of 1000 make two sends and leave 500. The pointer is tested each time because code
    // run by a send may end the buffering. With a threshold of 0 or less, bytes wait for an
    // explicit flush.
    while (FWriteBuffer != nullptr && FWriteBuffer->Size() >= FWriteBufferThreshold) {
      WriteBufferFlush(FWriteBufferThreshold);
    }
  }
}

// Goes past the write buffer, so bytes buffered earlier are sent after these unless they were
// flushed first.
void TOvIOHandler::WriteDirect(const TOvBytes& ABuffer, int32_t ALength, int32_t AOffset) {
  const std::lock_guard guard(FWriteLock);
  SendLocked(ABuffer, OvryLength(ABuffer, ALength, AOffset), AOffset);
}

// Expects FWriteLock to be held, and repeats until the transport has taken everything.
void TOvIOHandler::SendLocked(const TOvBytes& ABuffer, int32_t ALength, int32_t AOffset) {
  // Both checks leave the input buffer alone: it may be another thread's, which reads meanwhile.
  CheckForDisconnect(/*ARaiseExceptionIfDisconnected=*/true, /*AIgnoreBuffer=*/true);
  TOvBytes intercepted;
  const TOvBytes* data = &ABuffer;
  int32_t pos = AOffset;
  int32_t remaining = ALength;
  if (FIntercept != nullptr) {
    // The intercept works on a copy, so the caller's array stays as it was. It may change the
    // length, so position and count start again from its result; if it leaves nothing, nothing is
    // sent.
    intercepted.assign(ABuffer.begin() + AOffset, ABuffer.begin() + AOffset + ALength);
    FIntercept->Send(intercepted);
    data = &intercepted;
    pos = 0;
    remaining = static_cast<int32_t>(std::min<size_t>(intercepted.size(), std::numeric_limits<int32_t>::max()));
  }
  while (remaining > 0) {
    const int32_t sent = WriteDataToTarget(*data, pos, remaining);
    if (sent < 0) {
      const int32_t code = CheckForError(sent);
      // After a time-out the connection stays open. Any other error is recorded and closes it
      // before the exception goes out.
      if (code != Ov_WSAETIMEDOUT) {
        FCloseError = code;
        FClosedGracefully = true;
        Close();
      }
      RaiseError(code);
      return;  // a transport whose RaiseError returns has nothing more to send either
    }
    TOvAntiFreezeBase::DoProcess(/*AIdle=*/false, /*AOverride=*/false);
    if (sent == 0) {
      FClosedGracefully = true;
      CheckForDisconnect(/*ARaiseExceptionIfDisconnected=*/true, /*AIgnoreBuffer=*/true);
      RaiseConnClosedGracefully();  // a transport whose check stays quiet cannot send either
    }
    // Progress counts the bytes handed to the transport, after the intercept. If 600 of 1000 were
    // taken, the next pass sends 400 from 600 bytes further on.
    DoWork(TWorkMode::wkWrite, sent);
    pos += sent;
    remaining -= sent;
    if (remaining > 0) {
      // Another thread may have closed the connection while this part went out.
      CheckForDisconnect(/*ARaiseExceptionIfDisconnected=*/true, /*AIgnoreBuffer=*/true);
    }
  }
}

void TOvIOHandler::Write(const std::string& AOut, const std::shared_ptr<IOvTextEncoding>& AByteEncoding) {
  if (AOut.empty()) {
    return;
  }
  Write(Encoding(AByteEncoding)->GetBytes(AOut), -1, 0);
}

void TOvIOHandler::Write(char16_t AValue, const std::shared_ptr<IOvTextEncoding>& AByteEncoding) {
  Write(Encoding(AByteEncoding)->GetBytes(std::u16string_view(&AValue, 1)), -1, 0);
}

void TOvIOHandler::Write(uint8_t AValue) { Write(TOvBytes{AValue}, -1, 0); }

void TOvIOHandler::Write(uint16_t AValue, bool AConvert) {
  // With AConvert the value goes out in network order, 1234 hex as 12 34.
  Write(ToBytes(AConvert ? GStack->HostToNet16(AValue) : AValue), -1, 0);
}

void TOvIOHandler::Write(int16_t AValue, bool AConvert) { Write(static_cast<uint16_t>(AValue), AConvert); }

void TOvIOHandler::Write(uint32_t AValue, bool AConvert) {
  Write(ToBytes(AConvert ? GStack->HostToNet32(AValue) : AValue), -1, 0);
}

void TOvIOHandler::Write(int32_t AValue, bool AConvert) { Write(static_cast<uint32_t>(AValue), AConvert); }

void TOvIOHandler::Write(uint64_t AValue, bool AConvert) {
  Write(ToBytes(AConvert ? GStack->HostToNet64(AValue) : AValue), -1, 0);
}

void TOvIOHandler::Write(int64_t AValue, bool AConvert) { Write(static_cast<uint64_t>(AValue), AConvert); }

void TOvIOHandler::WriteLn(const std::string& AOut, const std::shared_ptr<IOvTextEncoding>& AByteEncoding) {
  // Text and line end go in a single Write, so no other thread's bytes can come between them.
  Write(AOut + "\r\n", AByteEncoding);
}

void TOvIOHandler::WriteLn(const std::shared_ptr<IOvTextEncoding>& AByteEncoding) { WriteLn(std::string(), AByteEncoding); }

void TOvIOHandler::Write(TStrings* AValue, bool AWriteLinesCount, const std::shared_ptr<IOvTextEncoding>& AByteEncoding) {
  const std::lock_guard guard(FWriteLock);  // the list goes out whole, between other threads' writes
  // Buffering that the caller started is left alone, since WriteBufferOpen would clear what it
  // holds.
  const bool openedHere = !WriteBufferingActive();
  if (openedHere) {
    WriteBufferOpen(-1);
  }
  try {
    if (AWriteLinesCount) {
      // The count goes first, in network order, where ReadStrings looks for it when called with a
      // negative count.
      Write(AValue->Count(), true);
    }
    for (int32_t i = 0; i < AValue->Count(); ++i) {
      WriteLn(AValue->Strings(i), AByteEncoding);
    }
    if (openedHere) {
      WriteBufferClose();
    }
  } catch (...) {
    // Drops the lines collected here, which the threshold of -1 kept from being sent. If the close
    // itself failed, the buffer is already gone and this has no effect. Lines put in a caller's
    // buffer stay there.
    if (openedHere) {
      WriteBufferCancel();
    }
    throw;
  }
}

void TOvIOHandler::Write(TStream* AStream, int64_t ASize, bool AWriteByteCount) {
  const std::lock_guard guard(FWriteLock);
  int64_t size = ASize;
  // A negative size sends from the current position to the end, 0 the whole stream from its start,
  // and a positive size that many bytes from the current position. For 100 bytes at position 40,
  // -1 sends 60 and 0 sends 100.
  if (ASize < 0) {
    const int64_t position = AStream->Position();
    size = AStream->Size() - position;
    AStream->SetPosition(position);
  } else if (ASize == 0) {
    size = AStream->Size();
    AStream->SetPosition(0);
  }
  if (AWriteByteCount) {
    if (FLargeStream) {
      Write(size, true);
    } else if (size > std::numeric_limits<int32_t>::max()) {
      throw EOvIOHandlerRequiresLargeStream(LoadResString(RSRequiresLargeStream));
    } else {
      Write(static_cast<int32_t>(size), true);
    }
  }
  BeginWork(TWorkMode::wkWrite, size);
  TryFinally([&] {
    // At least one byte, because an empty chunk would read nothing and look like the end of the
    // stream.
    TOvBytes chunk(static_cast<size_t>(std::max(FSendBufferSize, 1)));
    int64_t remaining = size;
    while (remaining > 0) {
      const auto wanted = static_cast<int32_t>(std::min<int64_t>(remaining, static_cast<int64_t>(chunk.size())));
      const int32_t read = TOvStreamHelperVCL::ReadBytes(*AStream, chunk, wanted, 0);
      // The stream ended before the size was reached, and the peer may have been told that size
      // already.
      if (read < 1) {
        throw EOvNoDataToRead(LoadResString(RSOvNoDataToRead));
      }
      Write(chunk, read, 0);
      remaining -= read;
    }
  }, [this] { EndWork(TWorkMode::wkWrite); });
}

namespace {

[[noreturn]] void RaiseCannotOpen(const std::string& AFileName, const std::string& AReason) {
  throw EFOpenError(LoadResFormat(SFOpenErrorEx, {AFileName, AReason}));
}

}  // namespace

void RaiseFileOpenError(const std::string& AFileName, int AErrno) {
  if (AErrno == ENOENT || AErrno == ENOTDIR) {
    throw EOvFileNotFound(LoadResFormat(RSFileNotFound, {AFileName}));
  }
  RaiseCannotOpen(AFileName, std::system_category().message(AErrno));
}

bool FileToSendExists(const std::string& AFileName) {
  struct stat info {};
  if (::stat(AFileName.c_str(), &info) != 0) {
    // Saved at once, because later calls may change errno.
    const int error = errno;
    if (error == ENOENT || error == ENOTDIR) {
      return false;
    }
    RaiseFileOpenError(AFileName, error);
  }
  if (S_ISDIR(info.st_mode)) {
    // The stat call succeeds for a folder, so the error code is supplied here.
    RaiseFileOpenError(AFileName, EISDIR);
  }
  if (!S_ISREG(info.st_mode)) {
    RaiseCannotOpen(AFileName, "Not a regular file");  // a pipe or device has no end to send up to
  }
  return true;
}

int64_t TOvIOHandler::WriteFile(const std::string& AFile, bool /*AEnableTransferFile*/, int64_t AByteCount) {
  if (!FileToSendExists(AFile)) {
    RaiseFileOpenError(AFile, ENOENT);
  }
  return StreamFile(AFile, AByteCount);
}

int64_t TOvIOHandler::StreamFile(const std::string& AFile, int64_t AByteCount) {
  TOvReadFileExclusiveStream stream(AFile);
  const int64_t size = stream.Size();
  // A count beyond the file is cut to its size, and the result tells how much was sent. The 0
  // passed to Write stands for the whole stream.
  if (AByteCount < 0 || AByteCount >= size) {
    Write(&stream, 0, /*AWriteByteCount=*/false);
    return size;
  }
  // A count of 0 must not reach Write, which would send the whole file.
  if (AByteCount > 0) {
    Write(&stream, AByteCount, /*AWriteByteCount=*/false);
  }
  return AByteCount;
}

// --- Write buffering

void TOvIOHandler::WriteBufferOpen(int32_t AThreshold) {
  const std::lock_guard guard(FWriteLock);
  // Opening again while buffering is active discards what has not been flushed.
  if (FWriteBuffer != nullptr) {
    FWriteBuffer->Clear();
  } else {
    FWriteBuffer = std::make_unique<TOvBuffer>();
  }
  FWriteBuffer->SetKeepStorage(true);  // bounded by WriteBufferFlush
  FWriteBufferThreshold = AThreshold;
}

void TOvIOHandler::WriteBufferFlush(int32_t AByteCount) {
  const std::lock_guard guard(FWriteLock);
  if (FWriteBuffer == nullptr || FWriteBuffer->Size() == 0) {
    return;
  }
  const int32_t count = AByteCount < 0 ? FWriteBuffer->Size() : AByteCount;
  // Taken out of the member while it is sent, so that a flush an intercept makes meanwhile
  // cannot overwrite it.
  TOvBytes bytes = std::move(FFlushBytes);
  // The bytes leave the buffer before they are sent, so a failed send is not repeated by the next
  // flush.
  FWriteBuffer->ExtractToBytes(bytes, count, /*AAppend=*/false);
  SendLocked(bytes, OvryLength(bytes, count, 0), 0);
  if (bytes.capacity() <= static_cast<size_t>(KeptFlushStorage)) {
    FFlushBytes = std::move(bytes);
  }
  // Buffering may have ended during the send, hence the null test. Only an empty buffer gives up
  // its storage, as Clear would lose bytes added meanwhile.
  if (FWriteBuffer != nullptr && FWriteBuffer->Size() == 0 && FWriteBuffer->Capacity() > KeptFlushStorage) {
    FWriteBuffer->Clear();
  }
}

void TOvIOHandler::WriteBufferClose() {
  const std::lock_guard guard(FWriteLock);
  // The buffer goes away even if the flush raises: its unsent bytes are lost, and later writes go
  // straight to the transport.
  TryFinally([this] { WriteBufferFlush(-1); }, [this] { FWriteBuffer.reset(); });
}

void TOvIOHandler::WriteBufferCancel() {
  const std::lock_guard guard(FWriteLock);
  // Has to come first, because closing would send whatever is still buffered.
  WriteBufferClear();
  WriteBufferClose();
}

// Discards the buffered bytes but leaves buffering on.
void TOvIOHandler::WriteBufferClear() {
  const std::lock_guard guard(FWriteLock);
  if (FWriteBuffer != nullptr) {
    FWriteBuffer->Clear();
  }
}

}  // namespace ovry
