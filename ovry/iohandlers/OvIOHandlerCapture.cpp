// The I/O handler's line protocols: dot-terminated captures, RFC lines and replies, WaitFor and
// the echoing line editor InputLn.
#include "ovry/iohandlers/OvIOHandler.h"

#include <algorithm>
#include <string>

#include "ovry/core/OvExceptionCore.h"
#include "ovry/core/OvResourceStringsCore.h"
#include "ovry/platform/OvResourceStrings.h"
#include "ovry/platform/OvStreamHelpers.h"
#include "ovry/rtl/Streams.h"
#include "ovry/rtl/Strings.h"
#include "ovry/rtl/TryFinally.h"

namespace ovry {

namespace {

constexpr char16_t CharBS = 8;
constexpr char16_t CharTAB = 9;
constexpr char16_t CharLF = 10;
constexpr char16_t CharCR = 13;
constexpr char16_t CharESC = 27;

bool IsHighSurrogate(char16_t AUnit) { return AUnit >= 0xD800 && AUnit <= 0xDBFF; }

std::string ToUTF8(std::u16string_view AChars) {
  const TOvBytes bytes = OvryTextEncoding_UTF8()->GetBytes(AChars);
  return std::string(bytes.begin(), bytes.end());
}

}  // namespace

// --- Captures and line protocols

void TOvIOHandler::PerformCapture(TObject* ADest, int32_t& VLineCount, const std::string& ADelim,
                                  bool AUsesDotTransparency, const std::shared_ptr<IOvTextEncoding>& AByteEncoding) {
  // Zeroed before the destination is checked, so the caller's counter holds no stale value even
  // when the type is refused. VLineCount is a reference and grows line by line, so after an
  // exception it still shows how far the capture got.
  VLineCount = 0;
  // ADest comes as a plain TObject so that one loop can serve both kinds of destination. Exactly
  // one of the two casts is expected to succeed, and the rest of the method takes strings first,
  // then stream.
  auto* strings = dynamic_cast<TStrings*>(ADest);
  auto* stream = dynamic_cast<TStream*>(ADest);
  if (strings == nullptr && stream == nullptr) {
    throw EOvObjectTypeNotSupported(LoadResString(RSObjectTypeNotSupported));
  }
  const auto& encoding = Encoding(AByteEncoding);
  auto capture = [&] {
    for (;;) {
      // ReadBodyLine raises on a read timeout. With a plain ReadLn a silent peer would yield empty
      // lines, and this loop would store them as text.
      std::string line = ReadBodyLine(encoding);
      // The delimiter is compared before the dots are undone. With "." as delimiter, a body line
      // of one dot arrives as "..", fails this test, loses one dot below and is stored as "."; the
      // other order would end the capture there.
      if (line == ADelim) {
        return;
      }
      if (FMaxCapturedLines > 0 && VLineCount > FMaxCapturedLines) {
        throw EOvMaxCaptureLineExceeded(LoadResString(RSMaximumNumberOfCaptureLineExceeded));
      }
      // Only a doubled leading dot is shortened: "..end" becomes ".end", while ".end" is stored as
      // it came.
      if (AUsesDotTransparency && line.starts_with("..")) {
        line.erase(0, 1);
      }
      ++VLineCount;
      if (strings != nullptr) {
        strings->Add(line);
      } else {
        // Lines reach the stream with CR LF whatever ended them on the wire, in the encoding they
        // were read with.
        WriteStringToStream(*stream, line + "\r\n", encoding);
      }
    }
  };
  // The total is 0 because the length of a dot-terminated body is not known beforehand. The nested
  // TryFinally blocks undo in reverse order: EndUpdate first, then EndWork, also when a read
  // raises.
  BeginWork(TWorkMode::wkRead, 0);
  TryFinally([&] {
    if (strings != nullptr) {
      strings->BeginUpdate();
      TryFinally(capture, [strings] { strings->EndUpdate(); });
    } else {
      capture();
    }
  }, [this] { EndWork(TWorkMode::wkRead); });
}

void TOvIOHandler::Capture(TStream* ADest, const std::shared_ptr<IOvTextEncoding>& AByteEncoding) {
  int32_t lineCount = 0;
  // The short form fixes the mail and news convention: a lone dot ends the text and leading dots
  // are undone. The line count is dropped.
  PerformCapture(ADest, lineCount, ".", true, AByteEncoding);
}

void TOvIOHandler::Capture(TStream* ADest, const std::string& ADelim, bool AUsesDotTransparency,
                           const std::shared_ptr<IOvTextEncoding>& AByteEncoding) {
  int32_t lineCount = 0;
  PerformCapture(ADest, lineCount, ADelim, AUsesDotTransparency, AByteEncoding);
}

void TOvIOHandler::Capture(TStream* ADest, int32_t& VLineCount, const std::string& ADelim, bool AUsesDotTransparency,
                           const std::shared_ptr<IOvTextEncoding>& AByteEncoding) {
  PerformCapture(ADest, VLineCount, ADelim, AUsesDotTransparency, AByteEncoding);
}

void TOvIOHandler::Capture(TStrings* ADest, const std::shared_ptr<IOvTextEncoding>& AByteEncoding) {
  int32_t lineCount = 0;
  PerformCapture(ADest, lineCount, ".", true, AByteEncoding);
}

void TOvIOHandler::Capture(TStrings* ADest, const std::string& ADelim, bool AUsesDotTransparency,
                           const std::shared_ptr<IOvTextEncoding>& AByteEncoding) {
  int32_t lineCount = 0;
  PerformCapture(ADest, lineCount, ADelim, AUsesDotTransparency, AByteEncoding);
}

void TOvIOHandler::Capture(TStrings* ADest, int32_t& VLineCount, const std::string& ADelim, bool AUsesDotTransparency,
                           const std::shared_ptr<IOvTextEncoding>& AByteEncoding) {
  PerformCapture(ADest, VLineCount, ADelim, AUsesDotTransparency, AByteEncoding);
}

std::string TOvIOHandler::ReadLnRFC(bool& VMsgEnd, const std::string& ALineTerminator, const std::string& ADelim,
                                    const std::shared_ptr<IOvTextEncoding>& AByteEncoding) {
  // One step of a capture for callers that loop themselves. The delimiter line is returned
  // unchanged with VMsgEnd set, so test VMsgEnd before using the text: a data line sent as ".."
  // also comes back as ".", but with VMsgEnd false.
  std::string line = ReadBodyLine(AByteEncoding, ALineTerminator);
  VMsgEnd = line == ADelim;
  if (!VMsgEnd && line.starts_with("..")) {
    line.erase(0, 1);
  }
  return line;
}

std::string TOvIOHandler::ReadLnRFC(bool& VMsgEnd, const std::shared_ptr<IOvTextEncoding>& AByteEncoding) {
  return ReadLnRFC(VMsgEnd, "\n", ".", AByteEncoding);
}

void TOvIOHandler::WriteLnRFC(const std::string& AOut, const std::shared_ptr<IOvTextEncoding>& AByteEncoding) {
  // The counterpart of ReadLnRFC: ".end" goes out as "..end" and "." as "..", so no data line can
  // be taken for the closing dot.
  WriteLn(AOut.starts_with('.') ? "." + AOut : AOut, AByteEncoding);
}

void TOvIOHandler::WriteRFCStrings(TStrings* AStrings, bool AWriteTerminator,
                                   const std::shared_ptr<IOvTextEncoding>& AByteEncoding) {
  for (int32_t i = 0; i < AStrings->Count(); ++i) {
    WriteLnRFC(AStrings->Strings(i), AByteEncoding);
  }
  if (AWriteTerminator) {
    // Written with WriteLn, not WriteLnRFC, which would double the dot and leave the receiver
    // waiting for the end.
    WriteLn(".", AByteEncoding);
  }
}

std::string TOvIOHandler::WaitFor(const std::string& AString, bool ARemoveFromBuffer, bool AInclusive,
                                  const std::shared_ptr<IOvTextEncoding>& AByteEncoding, int32_t ATimeout) {
  const auto& encoding = Encoding(AByteEncoding);
  // The search compares encoded bytes, so the buffer is not decoded while waiting.
  const TOvBytes pattern = encoding->GetBytes(AString);
  const auto patternLength = static_cast<int32_t>(pattern.size());
  const auto unit = static_cast<int32_t>(encoding->CodeUnitSize());
  int32_t start = 0;
  int32_t pos = -1;
  for (;;) {
    const int32_t size = FInputBuffer->Size();
    // With a one-byte pattern a failed search leaves start equal to size; the search is then
    // skipped until more bytes have come.
    pos = (size == 0 || start < size) ? FindAligned(pattern, start, unit) : -1;
    if (pos >= 0) {
      break;
    }
    // The last patternLength - 1 bytes may be the beginning of a match that is still arriving, so
    // the next search takes them in again. With 10 bytes queued and a pattern of 4, start becomes
    // 7, and with two-byte code units it is rounded down to 6.
    start = std::max(0, size - patternLength + 1);
    start -= start % unit;
    if (FMaxLineLength > 0 && start > FMaxLineLength) {
      throw EOvReadLnMaxLineLengthExceeded(LoadResString(RSReadLnMaxLineLengthExceeded));
    }
    // ATimeout applies to each receive, not to the whole wait, so a peer that keeps sending other
    // text can hold the caller longer than ATimeout. A timeout raises, and the bytes received stay
    // in the buffer.
    if (ReadFromSource(true, ATimeout, true) == 0) {
      CheckForDisconnect(/*ARaiseExceptionIfDisconnected=*/true, /*AIgnoreBuffer=*/true);
    }
  }
  if (ARemoveFromBuffer && AInclusive) {
    return FInputBuffer->ExtractToString(pos + patternLength, encoding);
  }
  // The text before the match leaves the buffer in every case; ARemoveFromBuffer decides only
  // about the match itself. When it stays, the next read starts with it, even if AInclusive also
  // added it to the result.
  std::string result = FInputBuffer->ExtractToString(pos, encoding);
  if (ARemoveFromBuffer) {
    FInputBuffer->Remove(patternLength);
  }
  if (AInclusive) {
    result += AString;
  }
  return result;
}

std::string TOvIOHandler::InputLn(const std::string& AMask, bool AEcho, int32_t ATabWidth, int32_t AMaxLineLength,
                                  const std::shared_ptr<IOvTextEncoding>& AByteEncoding) {
  if (AMaxLineLength < 0) {
    AMaxLineLength = FMaxLineLength;
  }
  std::u16string line;
  char16_t key = 0;
  do {
    key = ReadChar(AByteEncoding);
    // A character outside the Basic Multilingual Plane is one key of two code units.
    std::u16string typed(1, key);
    // ReadChar hands out a surrogate pair in two calls. The second half is fetched before the
    // full-line test, or it would come back as a key of its own on the next round.
    if (IsHighSurrogate(key)) {
      typed.push_back(ReadChar(AByteEncoding));
    }
    if (AMaxLineLength > 0 && line.size() > static_cast<size_t>(AMaxLineLength)) {
      continue;  // the line is full: further keys are ignored, but LF still ends it
    }
    switch (key) {
      case CharBS:
        if (!line.empty()) {
          // Backspace removes a whole character, so a surrogate pair loses both units; half a pair
          // could not be encoded.
          const bool pair = line.size() >= 2 && IsHighSurrogate(line[line.size() - 2]);
          line.resize(line.size() - (pair ? 2 : 1));
          if (AEcho) {
            // Step back, overwrite with a space, step back again: this is how the character
            // disappears from the peer's screen.
            Write(std::string("\b \b"), AByteEncoding);
          }
        }
        break;
      case CharTAB:
        if (ATabWidth > 0) {
          // Spaces up to the next tab stop, counted in UTF-16 units. With a width of 8, a line of
          // 3 gets 5 spaces, and a line of 8 gets 8, so a tab adds at least one.
          const size_t spaces = size_t(ATabWidth) - line.size() % size_t(ATabWidth);
          line.append(spaces, u' ');
          if (AEcho) {
            Write(std::string(spaces, ' '), AByteEncoding);
          }
        } else {
          line.push_back(key);
          if (AEcho) {
            Write(key, AByteEncoding);
          }
        }
        break;
      case CharLF:
      // CR and ESC are dropped and LF ends the loop, so a CR LF pair from the peer leaves nothing
      // in the line.
      case CharCR:
      case CharESC:
        break;
      default:
        line += typed;
        if (AEcho) {
          // The mask hides what is echoed, as for a password; the line itself keeps the typed
          // characters.
          Write(AMask.empty() ? ToUTF8(typed) : AMask, AByteEncoding);
        }
        break;
    }
  } while (key != CharLF);
  if (AEcho) {
    WriteLn(AByteEncoding);
  }
  return ToUTF8(line);
}

}  // namespace ovry
