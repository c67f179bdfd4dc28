/*
 * Appends log lines to a file whose stream exists only between Open and Close. Status, data and
 * formatted lines all end in LogWriteString, which encodes the text and writes it under FLock. The
 * file name shares that lock, so it cannot change while a stream is open.
 */
#include "ovry/intercepts/OvLogFile.h"

#include "ovry/core/OvResourceStringsCore.h"
#include "ovry/platform/OvStreamHelpers.h"
#include "ovry/platform/OvTextEncoding.h"

namespace ovry {

namespace {

// What the log holds is whatever the connection carried: only its owner may read it.
constexpr uint32_t LogFileRights = 0600;

}  // namespace

TOvLogFile::~TOvLogFile() {
  // A destructor is noexcept by default, so an exception leaving it would terminate the process.
  try {
    SetActive(false);
  } catch (...) {
  }
}

void TOvLogFile::Open() {
  const std::lock_guard guard(FLock);
  if (FFileStream == nullptr) {
    FFileStream = std::make_unique<TOvAppendFileStream>(FFilename, LogFileRights);
  }
}

void TOvLogFile::Close() {
  const std::lock_guard guard(FLock);
  FFileStream.reset();
}

std::string TOvLogFile::Filename() const {
  const std::lock_guard guard(FLock);
  return FFilename;
}

void TOvLogFile::SetFilename(const std::string& AValue) {
  const std::lock_guard guard(FLock);
  if (FFileStream != nullptr) {
    throw EOvException(LoadResString(RSLogFileAlreadyOpen));
  }
  FFilename = AValue;
}

void TOvLogFile::LogFormat(std::string_view AFormat, std::initializer_list<TFormatArg> AArgs) {
  // Formatting comes before switching on, so arguments that do not fit raise without opening the
  // file.
  std::string text = OvryFormat(AFormat, AArgs);
  if (!Active()) {
    SetActive(true);
  }
  if (ReplaceCRLF()) {
    text = ReplaceCR(text);
  }
  // The closing CR LF is added after ReplaceCR has run, so it stays a real line end.
  LogWriteString((LogTime() ? TimeText() + " " : std::string()) + text + "\r\n");
}

void TOvLogFile::LogWriteString(const std::string& AText) {
  const TOvBytes bytes = OvryTextEncoding_8Bit()->GetBytes(AText);
  const std::lock_guard guard(FLock);
  // Active is read without this lock, so another thread may have closed the file by now; the line
  // is then dropped.
  if (FFileStream != nullptr && !bytes.empty()) {
    FFileStream->WriteBuffer(bytes.data(), static_cast<int64_t>(bytes.size()));
  }
}

void TOvLogFile::LogStatus(const std::string& AText) { LogWriteString(LoadResString(RSLogStat) + AText + "\r\n"); }

void TOvLogFile::LogReceivedData(const std::string& ATime, const std::string& AData) {
  LogWriteString(LoadResString(RSLogRecv) + ATime + ": " + AData + "\r\n");
}

void TOvLogFile::LogSentData(const std::string& ATime, const std::string& AData) {
  LogWriteString(LoadResString(RSLogSent) + ATime + ": " + AData + "\r\n");
}

}  // namespace ovry
