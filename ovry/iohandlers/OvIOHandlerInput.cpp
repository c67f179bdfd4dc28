// The I/O handler's input side: receiving through the transport and the intercepts into the
// input buffer, and reading bytes, numbers, characters, lines and streams out of it.
#include "ovry/iohandlers/OvIOHandler.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <string>
#include <utility>

#include "ovry/core/OvExceptionCore.h"
#include "ovry/core/OvResourceStringsCore.h"
#include "ovry/platform/OvAntiFreeze.h"
#include "ovry/platform/OvBytes.h"
#include "ovry/platform/OvResourceStrings.h"
#include "ovry/platform/OvStackConsts.h"
#include "ovry/platform/OvTime.h"
#include "ovry/rtl/Streams.h"
#include "ovry/rtl/Strings.h"
#include "ovry/rtl/TryFinally.h"

namespace ovry {

namespace {

// The empty terminator, which stands for LF: one constant, not a new string on every call.
const std::string DefaultTerminator;

// ReadTimedOut, ReadBodyLine and ReadLnWait all raise through here, so a time-out has the same
// exception type and text in each of them.
[[noreturn]] void RaiseReadTimeout() { throw EOvReadTimeout(LoadResString(RSReadTimeout)); }

// Whether the ALength bytes at AData end with ABytes (compared inline: they are one or two bytes).
bool EndsWith(const uint8_t* AData, int32_t ALength, const TOvBytes& ABytes) {
  // Without this test the unsigned subtraction below would wrap for a line shorter than the CR,
  // such as an empty one.
  if (static_cast<size_t>(ALength) < ABytes.size()) {
    return false;
  }
  const uint8_t* tail = AData + (static_cast<size_t>(ALength) - ABytes.size());
  for (size_t i = 0; i < ABytes.size(); ++i) {
    if (tail[i] != ABytes[i]) {
      return false;
    }
  }
  return true;
}

}  // namespace

// --- Receiving

int32_t TOvIOHandler::ResolveTimeout(int32_t ATimeout) const {
  // An explicit time-out passes unchanged and only the default marker is looked up: with
  // FReadTimeOut at 5000 the result is 5000, with 0 it is -2.
  if (ATimeout != Ov_TimeoutDefault) {
    return ATimeout;
  }
  // The default: a ReadTimeout of -1 or 0 means no limit.
  return (FReadTimeOut == -1 || FReadTimeOut == 0) ? -2 : FReadTimeOut;
}

// Either raises or gives -1, which ReadFromSource's callers tell apart from 0, a closed
// connection.
int32_t TOvIOHandler::ReadTimedOut(bool ARaise) {
  if (ARaise) {
    RaiseReadTimeout();
  }
  return -1;
}

// Receives into FRecvBuffer first and copies from there. The copy is cut to ALength, but the count
// is returned as the transport gave it, so the caller has to bound it too.
int32_t TOvIOHandler::ReadDataFromSourceInto(uint8_t* VData, int32_t ALength) {
  FRecvBuffer.resize(static_cast<size_t>(std::max(ALength, 0)));
  const int32_t received = ReadDataFromSource(FRecvBuffer);
  if (received > 0) {
    std::memcpy(VData, FRecvBuffer.data(), static_cast<size_t>(std::min(received, ALength)));
  }
  return received;
}

// With false, ReadFromSource waits in Readable before it receives. A handler that answers true
// must wait inside its receive, and reports a time-out there as Ov_WSAETIMEDOUT.
bool TOvIOHandler::ReceiveWaitsItself(int32_t /*ATimeout*/) { return false; }

// Returns the transport's count and sets VQueued to the bytes that reached the input buffer. The
// two differ when an intercept shortens, lengthens or holds back the data. Without an intercept
// the transport fills the input buffer's own storage.
int32_t TOvIOHandler::ReceiveIntoInput(int32_t& VQueued) {
  if (FIntercept == nullptr) {
    const int32_t room = std::min(FRecvReserve, FRecvBufferSize);
    const int32_t received = ReadDataFromSourceInto(FInputBuffer->PrepareAppend(room), room);
    // The count can be negative on an error, so it is brought into 0..room before that much of the
    // prepared space is committed.
    VQueued = std::max(std::min(received, room), 0);
    FInputBuffer->CommitAppend(VQueued);
    // A receive that filled the whole room suggests that more is waiting, so the next one gets
    // twice as much: 4096 becomes 8192, up to FRecvBufferSize. The product is taken in 64 bits so
    // that it cannot overflow.
    if (VQueued == room && room < FRecvBufferSize) {
      FRecvReserve = static_cast<int32_t>(std::min<int64_t>(int64_t(room) * 2, FRecvBufferSize));
    }
    return received;
  }
  // The chain works on whole arrays, and may change them.
  FRecvBuffer.resize(static_cast<size_t>(FRecvBufferSize));
  const int32_t received = ReadDataFromSource(FRecvBuffer);
  if (received > 0) {
    // The array was sized for the largest receive; the intercepts must see just the bytes that
    // came.
    FRecvBuffer.resize(static_cast<size_t>(std::min(received, FRecvBufferSize)));
    InterceptReceive(FRecvBuffer);
    FInputBuffer->Write(FRecvBuffer);
    VQueued = static_cast<int32_t>(std::min<size_t>(FRecvBuffer.size(), std::numeric_limits<int32_t>::max()));
  }
  return received;
}

// Makes one successful receive and returns the number of bytes queued, 0 when the connection is
// closed, or -1 on a time-out. The two flags turn the last two results into exceptions. Nearly
// every wait for input in the methods below ends up here.
int32_t TOvIOHandler::ReadFromSource(bool ARaiseExceptionIfDisconnected, int32_t ATimeout,
                                     bool ARaiseExceptionOnTimeout) {
  const int32_t timeout = ResolveTimeout(ATimeout);
  // The plain load keeps the costlier exchange out of the usual call. The exchange clears the flag
  // as it reads it, so one request leads to one release, done on the reading thread.
  if (FInputClosePending.load(std::memory_order_relaxed) && FInputClosePending.exchange(false)) {
    ReleaseInputStorage();  // another thread closed the handler under this reader
  }
  CheckForDisconnect(ARaiseExceptionIfDisconnected, /*AIgnoreBuffer=*/false);
  if (!SourceIsAvailable()) {
    if (ARaiseExceptionIfDisconnected) {
      throw EOvNotConnected(LoadResString(RSNotConnected));
    }
    return 0;
  }
  for (;;) {
    if (!ReceiveWaitsItself(timeout) && !Readable(timeout)) {
      return ReadTimedOut(ARaiseExceptionOnTimeout);
    }
    int32_t received = 0;  // the transport's own count: only 0 means the peer closed
    int32_t queued = 0;    // what the intercept chain left to queue
    // The state is tested again because the handler may have been closed during the wait. If the
    // caller wants no exception, received stays 0 and is treated below as a close.
    if (FOpened && SourceIsAvailable()) {
      received = ReceiveIntoInput(queued);
    } else if (ARaiseExceptionIfDisconnected) {
      if (FOpened) {
        throw EOvClosedSocket(LoadResString(RSStatusDisconnected));
      }
      throw EOvNotConnected(LoadResString(RSNotConnected));
    }
    if (received < 0) {
      const int32_t code = CheckForError(received);
      // A time-out reported by the receive itself leaves the connection open, unlike the other
      // errors.
      if (code == Ov_WSAETIMEDOUT) {
        return ReadTimedOut(ARaiseExceptionOnTimeout);
      }
      // The code is kept so that RaiseConnClosedGracefully can raise it later. It is raised at
      // once only if the input buffer is empty; otherwise the caller can still read what came
      // before the failure, and the error counts as a close from here on.
      FCloseError = code;
      FClosedGracefully = true;
      Close();
      if (ARaiseExceptionIfDisconnected && InputBufferIsEmpty()) {
        RaiseError(code);
      }
      received = 0;
    }
    if (received == 0) {
      FClosedGracefully = true;
    }
    if (queued > 0) {
      return queued;  // bytes came, so nothing changed that the check would see: the next call makes it
    }
    CheckForDisconnect(ARaiseExceptionIfDisconnected, /*AIgnoreBuffer=*/false);
    // Bytes arrived but the chain held them all back: the connection is fine, receive again.
    if (received == 0 && !SourceIsAvailable()) {
      return 0;
    }
  }
}

// A positive count waits until that many bytes are queued, and raises on a time-out or a close. A
// negative count makes one receive if the buffer is empty, and a time-out there is quiet, so the
// buffer may still be empty afterwards. Zero does nothing.
void TOvIOHandler::EnsureInputBytes(int32_t AByteCount) {
  if (AByteCount > 0) {
    while (FInputBuffer->Size() < AByteCount) {
      if (ReadFromSource(/*ARaiseExceptionIfDisconnected=*/false, Ov_TimeoutDefault, /*ARaiseExceptionOnTimeout=*/true) > 0 &&
          FInputBuffer->Size() >= AByteCount) {
        break;
      }
      // The buffered bytes are too few, so they must not hide a close: without a raise here the
      // loop would go on asking a closed connection for the rest.
      CheckForDisconnect(/*ARaiseExceptionIfDisconnected=*/true, /*AIgnoreBuffer=*/true);
    }
  } else if (AByteCount < 0 && InputBufferIsEmpty()) {
    ReadFromSource(/*ARaiseExceptionIfDisconnected=*/false, Ov_TimeoutDefault, /*ARaiseExceptionOnTimeout=*/false);
    CheckForDisconnect(/*ARaiseExceptionIfDisconnected=*/true, /*AIgnoreBuffer=*/true);
  }
}

void TOvIOHandler::InterceptReceive(TOvBytes& VBuffer) {
  if (FIntercept != nullptr) {
    FIntercept->Receive(VBuffer);
  }
}

// Turns the removal of bytes from a buffer into read progress. The reading loops below call just
// BeginWork and EndWork themselves.
void TOvIOHandler::BufferRemoveNotify(TObject* /*ASender*/, int32_t ABytes) { DoWork(TWorkMode::wkRead, ABytes); }

// A stored error code wins over the plain message, so a connection that was reset is reported with
// its own error. The throw at the end means that the method does not return even if RaiseError
// does.
void TOvIOHandler::RaiseConnClosedGracefully() {
  if (const int32_t code = FCloseError; code != 0) {
    RaiseError(code);
  }
  throw EOvConnClosedGracefully(LoadResString(RSConnectionClosedGracefully));
}

// --- Input

void TOvIOHandler::ReadBytes(TOvBytes& VBuffer, int32_t AByteCount, bool AAppend) {
  EnsureInputBytes(AByteCount);
  FInputBuffer->ExtractToBytes(VBuffer, AByteCount, AAppend, -1);
}

std::string TOvIOHandler::ReadString(int32_t ABytes, const std::shared_ptr<IOvTextEncoding>& AByteEncoding) {
  // A negative count must stop here, since ExtractToString takes -1 as the whole buffer. The count
  // is in bytes, not in characters.
  if (ABytes <= 0) {
    return {};
  }
  EnsureInputBytes(ABytes);
  return FInputBuffer->ExtractToString(ABytes, Encoding(AByteEncoding));
}

std::string TOvIOHandler::ReadBodyLine(const std::shared_ptr<IOvTextEncoding>& AEncoding,
                                       const std::string& ATerminator) {
  std::string line = ReadLn(ATerminator, Ov_TimeoutDefault, /*AMaxLineLength=*/-1, AEncoding);
  if (FReadLnTimedOut) {
    RaiseReadTimeout();  // an empty line here would be one the peer never sent
  }
  return line;
}

void TOvIOHandler::ReadStrings(TStrings* ADest, int32_t AReadLinesCount,
                               const std::shared_ptr<IOvTextEncoding>& AByteEncoding) {
  // A negative count means that the peer sends the number of lines first, as a 32-bit integer.
  // FMaxCapturedLines limits just that number, and a value of 0 or less sets no limit. A negative
  // number from the peer adds no lines.
  if (AReadLinesCount < 0) {
    AReadLinesCount = ReadInt32(/*AConvert=*/true);
    if (FMaxCapturedLines > 0 && AReadLinesCount > FMaxCapturedLines) {
      throw EOvMaxCaptureLineExceeded(LoadResString(RSMaximumNumberOfCaptureLineExceeded));
    }
  }
  ADest->BeginUpdate();
  // EndUpdate must match BeginUpdate even when a line fails to arrive; the lines added before that
  // stay in the list.
  TryFinally([&] {
    for (int32_t i = 0; i < AReadLinesCount; ++i) {
      ADest->Add(ReadBodyLine(AByteEncoding));
    }
  }, [ADest] { ADest->EndUpdate(); });
}

char16_t TOvIOHandler::ReadChar(const std::shared_ptr<IOvTextEncoding>& AByteEncoding) {
  // The second half of a character that the previous call took whole. F0 9F 98 80 in UTF-8 gives
  // D83D first, and DE00 here without touching the input buffer.
  if (FPendingLowSurrogate != 0) {
    return std::exchange(FPendingLowSurrogate, char16_t(0));
  }
  const auto& encoding = Encoding(AByteEncoding);
  // One sequence, as long as its lead byte (and the bytes after it) say: never a byte more.
  EnsureInputBytes(1);
  size_t length = 0;
  // A length of 0 means that the sequence is still incomplete, so one byte more than is buffered
  // is asked for. With just E2 of E2 82 AC at hand, the loop asks for 2 bytes, then for 3.
  while ((length = encoding->CharByteCount(FInputBuffer->Data(), static_cast<size_t>(FInputBuffer->Size()))) == 0) {
    EnsureInputBytes(FInputBuffer->Size() + 1);
  }
  const std::u16string chars = encoding->GetChars(FInputBuffer->Data(), length);
  // Removed after decoding, because GetChars reads the bytes in place.
  FInputBuffer->Remove(static_cast<int32_t>(length));
  Assert(chars.size() == 1 || chars.size() == 2,
         [&chars] { return "ReadChar: one sequence decoded to " + std::to_string(chars.size()) + " code units"; });
  if (chars.size() == 2) {
    FPendingLowSurrogate = chars[1];
  }
  return chars[0];
}

uint8_t TOvIOHandler::ReadByte() {
  EnsureInputBytes(1);
  return FInputBuffer->ExtractToUInt8(-1);
}

uint16_t TOvIOHandler::ReadUInt16(bool AConvert) {
  // Waiting for the whole value first means that nothing is taken out if the peer closes halfway
  // through it. The wider reads below work the same way.
  EnsureInputBytes(2);
  return FInputBuffer->ExtractToUInt16(-1, AConvert);
}

// The signed reads reuse the unsigned ones and keep the bits: FFFF becomes -1.
int16_t TOvIOHandler::ReadInt16(bool AConvert) { return static_cast<int16_t>(ReadUInt16(AConvert)); }

uint32_t TOvIOHandler::ReadUInt32(bool AConvert) {
  EnsureInputBytes(4);
  return FInputBuffer->ExtractToUInt32(-1, AConvert);
}

int32_t TOvIOHandler::ReadInt32(bool AConvert) { return static_cast<int32_t>(ReadUInt32(AConvert)); }

uint64_t TOvIOHandler::ReadUInt64(bool AConvert) {
  EnsureInputBytes(8);
  return FInputBuffer->ExtractToUInt64(-1, AConvert);
}

int64_t TOvIOHandler::ReadInt64(bool AConvert) { return static_cast<int64_t>(ReadUInt64(AConvert)); }

std::string TOvIOHandler::ReadLn(const std::shared_ptr<IOvTextEncoding>& AByteEncoding) {
  // The limit of -1 makes ReadLine use FMaxLineLength.
  return ReadLn(DefaultTerminator, Ov_TimeoutDefault, /*AMaxLineLength=*/-1, AByteEncoding);
}

std::string TOvIOHandler::ReadLn(const std::string& ATerminator, const std::shared_ptr<IOvTextEncoding>& AByteEncoding) {
  return ReadLn(ATerminator, Ov_TimeoutDefault, /*AMaxLineLength=*/-1, AByteEncoding);
}

// Remembers the last terminator in encoded form, so reading many lines alike encodes it once. The
// encoding is compared by pointer. The reference leads to the member itself, so a call with
// another terminator or encoding changes what an earlier caller holds.
const TOvIOHandler::TLineTerminator& TOvIOHandler::LineTerminator(const std::string& ATerminator,
                                                                 const std::shared_ptr<IOvTextEncoding>& AEncoding) {
  if (FLineTerminator.Encoding != AEncoding || FLineTerminator.Given != ATerminator) {
    EncodeLineTerminator(ATerminator, AEncoding);
  }
  return FLineTerminator;
}

void TOvIOHandler::EncodeLineTerminator(const std::string& ATerminator, const std::shared_ptr<IOvTextEncoding>& AEncoding) {
  // The terminator is searched for as bytes of the line's encoding: in UTF-16LE, LF is 0A 00 and
  // the unit is 2. A CR is dropped for LF alone; a line read up to another terminator keeps it.
  const std::string_view text = ATerminator.empty() ? std::string_view("\n") : std::string_view(ATerminator);
  FLineTerminator = {AEncoding, ATerminator, AEncoding->GetBytes(text), AEncoding->GetBytes(std::string_view("\r")),
                     text == "\n", static_cast<int32_t>(AEncoding->CodeUnitSize())};
}

// Accepts a match only at a multiple of AUnit from the front of the buffer. In UTF-16LE the bytes
// 41 0A 00 01 hold 0A 00 at index 1, across two characters, so the search goes on from 1 + 2 - 1 =
// 2.
int32_t TOvIOHandler::FindAligned(const TOvBytes& ABytes, int32_t AStart, int32_t AUnit) const {
  int32_t pos = FInputBuffer->IndexOf(ABytes, AStart);
  while (pos >= 0 && pos % AUnit != 0) {
    const int32_t next = pos + AUnit - pos % AUnit;
    pos = next < FInputBuffer->Size() ? FInputBuffer->IndexOf(ABytes, next) : -1;
  }
  return pos;
}

// Gives the largest number of bytes up to AMaxBytes that ends between two characters. For
// characters of 1, 3 and 3 bytes and a limit of 5 it is 4, because the third would end at 7. The
// single-byte shortcut relies on the caller having more than AMaxBytes buffered, which ReadLine
// has checked.
int32_t TOvIOHandler::CharacterCut(const IOvTextEncoding& AEncoding, int32_t AMaxBytes) const {
  if (AEncoding.IsSingleByte()) {
    return AMaxBytes;
  }
  const uint8_t* data = FInputBuffer->Data();
  const auto size = static_cast<size_t>(FInputBuffer->Size());
  const auto most = static_cast<size_t>(AMaxBytes);
  size_t cut = 0;
  while (cut < size) {
    const size_t length = AEncoding.CharByteCount(data + cut, size - cut);
    if (length == 0 || cut + length > most) {
      // A first character wider than the limit goes out whole: 3 bytes for a limit of 2. A result
      // of 0 would make no progress.
      if (cut == 0) {
        cut = length == 0 ? std::min(most, size) : length;  // a piece holds at least one character
      }
      break;
    }
    cut += length;
  }
  return static_cast<int32_t>(cut);
}

int32_t TOvIOHandler::FindTerminator(const TLineTerminator& ATerminator, int32_t AStart) const {
  if (ATerminator.Bytes.size() != 1) {
    return FindAligned(ATerminator.Bytes, AStart, ATerminator.Unit);
  }
  // One byte (LF in most encodings): straight to memchr, the start being known to be in range.
  const uint8_t* data = FInputBuffer->Data();
  const auto* found = static_cast<const uint8_t*>(
      std::memchr(data + AStart, ATerminator.Bytes[0], static_cast<size_t>(FInputBuffer->Size() - AStart)));
  // Counted from the front of the buffer, not from AStart, as ExtractLine expects.
  return found != nullptr ? static_cast<int32_t>(found - data) : -1;
}

// Inline: it runs once per line, and only ReadLn calls it.
inline std::string TOvIOHandler::ExtractLine(int32_t APos, const TLineTerminator& ATerminator) {
  int32_t length = APos;
  const uint8_t* data = FInputBuffer->Data();
  if (ATerminator.DropsCR && EndsWith(data, length, ATerminator.CR)) {
    length -= static_cast<int32_t>(ATerminator.CR.size());
  }
  std::string line = ATerminator.Encoding->GetString(data, static_cast<size_t>(length));
  // Counted from APos, not from the shortened length, so that the dropped CR goes too. For
  // "ab\r\n" APos is 3, the line has 2 bytes and 4 leave the buffer.
  FInputBuffer->Remove(APos + static_cast<int32_t>(ATerminator.Bytes.size()));
  return line;
}

std::string TOvIOHandler::ReadLn(const std::string& ATerminator, int32_t ATimeout, int32_t AMaxLineLength,
                                 const std::shared_ptr<IOvTextEncoding>& AByteEncoding) {
  return ReadLine(ATerminator, ATimeout, AMaxLineLength, AByteEncoding, /*AQuietClose=*/false);
}

// A close gives an empty string and sets FReadLnClosed instead of raising. The caller has to look
// at that flag and at FReadLnTimedOut to tell those results from a blank line.
std::string TOvIOHandler::ReadLnOrClose(const std::string& ATerminator, int32_t ATimeout, int32_t AMaxLineLength,
                                        const std::shared_ptr<IOvTextEncoding>& AByteEncoding) {
  return ReadLine(ATerminator, ATimeout, AMaxLineLength, AByteEncoding, /*AQuietClose=*/true);
}

// Each turn searches the buffer, applies the length limit, checks the deadline and then receives
// more. The three FReadLn flags describe the latest call. On a time-out or a close an unfinished
// line stays in the buffer, so a later call can still complete it.
std::string TOvIOHandler::ReadLine(const std::string& ATerminator, int32_t ATimeout, int32_t AMaxLineLength,
                                   const std::shared_ptr<IOvTextEncoding>& AByteEncoding, bool AQuietClose) {
  const auto& encoding = Encoding(AByteEncoding);
  // A negative limit takes the handler's own; a limit of 0 after that means none.
  if (AMaxLineLength < 0) {
    AMaxLineLength = FMaxLineLength;
  }
  const TLineTerminator& terminator = LineTerminator(ATerminator, encoding);
  const auto terminatorLength = static_cast<int32_t>(terminator.Bytes.size());
  FReadLnSplit = false;
  FReadLnTimedOut = false;
  FReadLnClosed = false;
  int32_t pos = -1;
  int32_t start = 0;  // where the next search begins: no byte is scanned twice
  // The clock is read at the first wait, not before: a line that is already buffered, the most
  // common case, costs no clock read.
  TOvTicks startTicks = 0;
  bool polled = false;
  for (;;) {
    const int32_t size = FInputBuffer->Size();
    if (size > 0) {
      pos = start < size ? FindTerminator(terminator, start) : -1;
      // A terminator may have started in the last bytes searched. With 10 bytes buffered and a
      // 2-byte terminator the next search starts at 9, which a unit of 2 lowers to 8.
      start = std::max(size - terminatorLength + 1, 0);
      start -= start % terminator.Unit;  // the next match can only begin at a code unit
    }
    // Without a match, start is the earliest place where a terminator could still appear. With a
    // limit of 5 and LF, 5 buffered bytes wait for more, since the LF may come next, while 6
    // exceed the limit. A CR before the LF counts as part of the line here.
    if (AMaxLineLength > 0 && (pos > AMaxLineLength || (pos == -1 && start > AMaxLineLength))) {
      if (FMaxLineAction == TOvMaxLineAction::mlaRaise) {
        throw EOvReadLnMaxLineLengthExceeded(LoadResString(RSReadLnMaxLineLengthExceeded));
      }
      // The piece is taken out without a terminator, and the next call goes on with the rest of
      // the line. When the action is to raise, the bytes stay buffered.
      FReadLnSplit = true;
      return FInputBuffer->ExtractToString(CharacterCut(*encoding, AMaxLineLength), encoding);
    }
    if (pos >= 0) {
      return ExtractLine(pos, terminator);
    }
    // The deadline is tested only after the bytes at hand were searched, and each wait gets only
    // the time that is left of it.
    int32_t wait = ATimeout;
    // The first wait gets the full time, later ones the rest: of 1000, with 300 gone, 700. A
    // time-out of 0 thus still makes one receive. Negative values go to ReadFromSource as they
    // are, without a deadline here.
    if (ATimeout >= 0 && !polled) {
      startTicks = Ticks64();
    } else if (ATimeout >= 0) {
      const int64_t left = int64_t(ATimeout) - int64_t(GetElapsedTicks(startTicks));
      if (left <= 0) {
        FReadLnTimedOut = true;
        return {};
      }
      wait = static_cast<int32_t>(left);
    }
    polled = true;
    if (AQuietClose) {
      const int32_t received = ReceiveOrClose(wait);
      FReadLnClosed = received == 0;
      FReadLnTimedOut = received == -1;
      if (received <= 0) {
        return {};
      }
      continue;
    }
    // Part of a line in the buffer is no use once the connection is closed, so the check ignores
    // it.
    CheckForDisconnect(/*ARaiseExceptionIfDisconnected=*/true, /*AIgnoreBuffer=*/true);
    if (ReadFromSource(/*ARaiseExceptionIfDisconnected=*/true, wait, /*ARaiseExceptionOnTimeout=*/false) == -1) {
      FReadLnTimedOut = true;
      return {};
    }
  }
}

int32_t TOvIOHandler::ReceiveOrClose(int32_t ATimeout) {
  if (!FOpened) {
    return 0;
  }
  // The receive checks for a close itself, and then returns 0.
  return ReadFromSource(/*ARaiseExceptionIfDisconnected=*/false, ATimeout, /*ARaiseExceptionOnTimeout=*/false);
}

std::string TOvIOHandler::ReadLnSplit(bool& AWasSplit, const std::string& ATerminator, int32_t ATimeout,
                                      int32_t AMaxLineLength, const std::shared_ptr<IOvTextEncoding>& AByteEncoding) {
  // The action is a member that ReadLine consults, so it is switched for this one call and put
  // back even if the read raises.
  const TOvMaxLineAction saved = FMaxLineAction;
  FMaxLineAction = TOvMaxLineAction::mlaSplit;
  std::string line = TryFinally([&] { return ReadLn(ATerminator, ATimeout, AMaxLineLength, AByteEncoding); },
                                [this, saved] { FMaxLineAction = saved; });
  AWasSplit = FReadLnSplit;
  return line;
}

std::string TOvIOHandler::ReadLnWait(int32_t AFailCount, const std::shared_ptr<IOvTextEncoding>& AByteEncoding) {
  // Each line must come whole within ReadTimeout: a peer sending a byte at a time cannot
  // stretch the wait (the default time-out would restart with every receive).
  const int32_t timeout = FReadTimeOut > 0 ? FReadTimeOut : Ov_TimeoutDefault;
  // Lines that are empty after trimming use up an attempt each: with AFailCount at 3, three blank
  // lines end in the exception. With 0 it is raised without reading.
  for (int32_t attempt = 0; attempt < AFailCount; ++attempt) {
    const std::string line(OvryTrim(ReadLn(DefaultTerminator, timeout, /*AMaxLineLength=*/-1, AByteEncoding)));
    if (!line.empty()) {
      return line;
    }
    if (FReadLnTimedOut) {
      RaiseReadTimeout();
    }
  }
  throw EOvReadLnWaitMaxAttemptsExceeded(LoadResString(RSReadLnWaitMaxAttemptsExceeded));
}

// Moves queued bytes to the stream, or drops them if there is none, and leaves what lies beyond
// VRemaining for the next read: of 250 queued bytes with 100 remaining, 150 stay. When reading
// until a disconnect VRemaining sets no bound, and its value is not used.
void TOvIOHandler::DrainTo(TStream* AStream, int64_t& VRemaining, bool AUntilDisconnect) {
  int32_t count = FInputBuffer->Size();
  if (!AUntilDisconnect) {
    count = static_cast<int32_t>(std::min<int64_t>(count, VRemaining));
  }
  if (count <= 0) {
    return;
  }
  if (AStream != nullptr) {
    FInputBuffer->ExtractToStream(AStream, count);
  } else {
    FInputBuffer->Remove(count);
  }
  VRemaining -= count;
}

void TOvIOHandler::ReadStream(TStream* AStream, int64_t AByteCount, bool AReadUntilDisconnect) {
  // Only -1 without the flag asks the peer for a length, of 8 bytes with FLargeStream and 4
  // without. Another negative count, such as -2, reads until the connection closes.
  const bool lengthFromPeer = AByteCount == -1 && !AReadUntilDisconnect;
  int64_t length = AByteCount;
  if (lengthFromPeer) {
    length = FLargeStream ? ReadInt64(/*AConvert=*/true) : int64_t(ReadInt32(/*AConvert=*/true));
    if (length < 0) {
      // A peer's length is never a request to read until it closes.
      throw EOvIOHandlerStreamDataTooLarge(LoadResString(RSDataTooLarge));
    }
  }
  bool presized = false;
  if (AStream != nullptr && length >= 0) {
    const int64_t position = AStream->Position();
    // Written as a subtraction because position + length could itself overflow.
    if (position > std::numeric_limits<int64_t>::max() - length) {
      throw EOvIOHandlerStreamDataTooLarge(LoadResString(RSDataTooLarge));
    }
    // Only the caller's own length sizes the stream in advance; a peer's grows it as data comes.
    if (!lengthFromPeer && length > 0) {
      AStream->SetSize(position + length);
      // Resizing may move the position, and the data must start where the caller left it.
      if (AStream->Position() != position) {
        AStream->SetPosition(position);
      }
      presized = true;
    }
  }
  ReadLengthPrefixedStream(AStream, length, AReadUntilDisconnect || length < 0, presized);
}

void TOvIOHandler::ReadLengthPrefixedStream(TStream* AStream, int64_t ALength, bool AUntilDisconnect, bool APresize) {
  int64_t remaining = ALength;
  const auto receiveAll = [&] {
    // Bytes queued earlier belong to the stream. If they are all of it, the loop below does not
    // wait for anything.
    DrainTo(AStream, remaining, AUntilDisconnect);
    while (AUntilDisconnect || remaining > 0) {
      // The drain runs even if the receive raises, so the stream gets whatever was queued before
      // the failure.
      const int32_t count = TryFinally(
          [&] {
            // With a known length a close comes too early and raises; when reading until a
            // disconnect it is the normal end.
            return ReadFromSource(/*ARaiseExceptionIfDisconnected=*/!AUntilDisconnect, Ov_TimeoutDefault,
                                  /*ARaiseExceptionOnTimeout=*/true);
          },
          [&] { DrainTo(AStream, remaining, AUntilDisconnect); });
      if (count < 1) {
        CheckForDisconnect(/*ARaiseExceptionIfDisconnected=*/false, /*AIgnoreBuffer=*/false);
        if (FCloseError != 0) {
          RaiseConnClosedGracefully();  // a reset is no end of the stream
        }
        break;
      }
      TOvAntiFreezeBase::DoProcess(/*AIdle=*/true, /*AOverride=*/false);
    }
  };
  const auto cutPresized = [&] {
    // Cuts the part that was sized in advance but not filled: a stream set to 1000 bytes that
    // received 300 ends up at 300.
    if (APresize && AStream->Size() > AStream->Position()) {
      AStream->SetSize(AStream->Position());
    }
  };
  TryFinally(
      [&] {
        BeginWork(TWorkMode::wkRead, AUntilDisconnect ? 0 : ALength);
        TryFinally(receiveAll, [this] { EndWork(TWorkMode::wkRead); });
      },
      cutPresized);
}

void TOvIOHandler::Discard(int64_t AByteCount) {
  Assert(AByteCount >= 0, "Discard: negative byte count");
  if (AByteCount == 0) {
    return;
  }
  BeginWork(TWorkMode::wkRead, AByteCount);
  TryFinally(
      [&] {
        int64_t remaining = AByteCount;
        for (;;) {
          // Removes bytes as they come instead of waiting for all of them, so a large count does
          // not need a large buffer. Bytes after the count stay queued.
          const auto count = static_cast<int32_t>(std::min<int64_t>(remaining, FInputBuffer->Size()));
          if (count > 0) {
            FInputBuffer->Remove(count);
            remaining -= count;
          }
          if (remaining == 0) {
            break;
          }
          if (ReadFromSource(/*ARaiseExceptionIfDisconnected=*/false, Ov_TimeoutDefault, /*ARaiseExceptionOnTimeout=*/true) <= 0) {
            CheckForDisconnect(/*ARaiseExceptionIfDisconnected=*/true, /*AIgnoreBuffer=*/true);
          }
        }
      },
      [this] { EndWork(TWorkMode::wkRead); });
}

void TOvIOHandler::DiscardAll() {
  BeginWork(TWorkMode::wkRead, 0);
  TryFinally(
      [&] {
        try {
          FInputBuffer->Clear();
          // The loop has no exit of its own: it ends when the check or the receive raises. A
          // graceful close is the expected end and is swallowed below, while a time-out or another
          // error reaches the caller.
          for (;;) {
            if (ReadFromSource(/*ARaiseExceptionIfDisconnected=*/false, Ov_TimeoutDefault, /*ARaiseExceptionOnTimeout=*/true) <= 0) {
              CheckForDisconnect(/*ARaiseExceptionIfDisconnected=*/true, /*AIgnoreBuffer=*/true);
            } else {
              FInputBuffer->Clear();
            }
            TOvAntiFreezeBase::DoProcess();
          }
        } catch (const EOvConnClosedGracefully&) {
          FInputBuffer->Clear();
        } catch (...) {
          FInputBuffer->Clear();
          throw;
        }
      },
      [this] { EndWork(TWorkMode::wkRead); });
}

std::string TOvIOHandler::AllData(const std::shared_ptr<IOvTextEncoding>& AByteEncoding) {
  // Declared outside the try, so that text already decoded is returned even if EndWork raises.
  std::string result;
  try {
    BeginWork(TWorkMode::wkRead, 0);
    TryFinally(
        [&] {
          if (Connected()) {
            try {
              // Only 0, a close, ends the loop. A time-out gives -1 and the loop receives again,
              // so the call lasts as long as the peer keeps the connection open.
              while (ReadFromSource(/*ARaiseExceptionIfDisconnected=*/false, 250, /*ARaiseExceptionOnTimeout=*/false) !=
                     0) {
              }
            } catch (...) {
              // What came before the failure is still returned.
            }
          }
          if (!InputBufferIsEmpty()) {
            result = InputBufferAsString(AByteEncoding);
          }
        },
        [this] { EndWork(TWorkMode::wkRead); });
  } catch (...) {
    // AllData never raises.
  }
  return result;
}

bool TOvIOHandler::CheckForDataOnSource(int32_t ATimeout) {
  // Taken before Connected(), so that bytes arriving during that call count as new. Bytes queued
  // earlier do not.
  const int32_t before = FInputBuffer->Size();
  if (!Connected()) {
    return false;
  }
  return FInputBuffer->Size() > before || ReadFromSource(false, ATimeout, false) > 0;
}

std::string TOvIOHandler::InputBufferAsString(const std::shared_ptr<IOvTextEncoding>& AByteEncoding) {
  // The -1 takes everything that is queued out of the buffer, so a second call finds just what
  // came in between.
  return FInputBuffer->ExtractToString(-1, Encoding(AByteEncoding));
}

void TOvIOHandler::InputBufferToStream(TStream* AStream, int32_t AByteCount) {
  // Does not receive anything: the bytes have to be queued already.
  FInputBuffer->ExtractToStream(AStream, AByteCount);
}

}  // namespace ovry
