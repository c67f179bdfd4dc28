/*
 * Writes the blocks that pass this link to a file opened by Connect and closed by Disconnect. An
 * open FStream is what marks recording as active: WriteRecord does nothing without it. FLock
 * guards the stream, file name and last error, and is not held while the base class runs handlers
 * or inner links.
 */
#include "ovry/intercepts/OvInterceptSimLog.h"

#include <string>

#include "ovry/core/OvResourceStringsCore.h"
#include "ovry/platform/OvStreamHelpers.h"

namespace ovry {

namespace {

// A simulation log holds whatever the connection carried: only its owner may read it.
constexpr uint32_t SimLogFileRights = 0600;

// A lone CR LF counts as a text line, as the loop then has no bytes to check.
bool IsTextLine(const TOvBytes& ABlock) {
  const size_t size = ABlock.size();
  if (size < 2 || ABlock[size - 2] != '\r' || ABlock[size - 1] != '\n') {
    return false;
  }
  for (size_t i = 0; i + 2 < size; ++i) {
    if (ABlock[i] < 32 || ABlock[i] > 127) {
      return false;
    }
  }
  return true;
}

}  // namespace

TOvInterceptSimLog::~TOvInterceptSimLog() = default;

void TOvInterceptSimLog::Connect(TComponent* AConnection) {
  TOvConnectionIntercept::Connect(AConnection);
  const std::lock_guard guard(FLock);
  // The old file is closed before the new one is created, which may have the same name. If
  // creation throws, the stream stays null and nothing is recorded.
  FStream.reset();
  FStream = std::make_unique<TOvFileCreateStream>(FFilename, SimLogFileRights);
  FLastError.clear();
}

void TOvInterceptSimLog::Disconnect() {
  {
    // The inner scope releases FLock before the base call. The mutex is not re-entrant, so an
    // OnDisconnect handler that asked for Recording() would otherwise block itself.
    const std::lock_guard guard(FLock);
    FStream.reset();
  }
  TOvConnectionIntercept::Disconnect();
}

void TOvInterceptSimLog::Receive(TOvBytes& VBuffer) {
  TOvConnectionIntercept::Receive(VBuffer);
  try {
    WriteRecord("Recv", VBuffer);
  } catch (const std::exception& E) {
    // WriteRecord's own guard is gone once the exception arrives here, so locking again cannot
    // deadlock.
    const std::lock_guard guard(FLock);
    FLastError = E.what();
    FStream.reset();
  }
}

void TOvInterceptSimLog::Send(TOvBytes& VBuffer) {
  // Recorded before the base call, since OnSend and the inner links may replace the bytes.
  WriteRecord("Send", VBuffer);
  TOvConnectionIntercept::Send(VBuffer);
}

std::string TOvInterceptSimLog::Filename() const {
  const std::lock_guard guard(FLock);
  return FFilename;
}

void TOvInterceptSimLog::SetFilename(const std::string& AValue) {
  const std::lock_guard guard(FLock);
  if (FStream != nullptr) {
    throw EOvException(LoadResString(RSLogFileAlreadyOpen));
  }
  FFilename = AValue;
}

bool TOvInterceptSimLog::Recording() const {
  const std::lock_guard guard(FLock);
  return FStream != nullptr;
}

std::string TOvInterceptSimLog::LastError() const {
  const std::lock_guard guard(FLock);
  return FLastError;
}

// The block "Hi" CR LF tagged Recv gives "Recv:EOL" CR LF, "Hi" CR LF and one more CR LF. The
// closing pair is added even when the block ends in its own.
TOvBytes TOvInterceptSimLog::Record(const char* ATag, const TOvBytes& ABlock) {
  const std::string header =
      std::string(ATag) + (IsTextLine(ABlock) ? std::string(":EOL") : ":Bytes:" + std::to_string(ABlock.size())) + "\r\n";
  TOvBytes record;
  record.reserve(header.size() + ABlock.size() + 2);
  record.insert(record.end(), header.begin(), header.end());
  record.insert(record.end(), ABlock.begin(), ABlock.end());
  record.push_back('\r');
  record.push_back('\n');
  return record;
}

void TOvInterceptSimLog::WriteRecord(const char* ATag, const TOvBytes& ABlock) {
  const std::lock_guard guard(FLock);
  if (FStream != nullptr) {
    const TOvBytes record = Record(ATag, ABlock);
    FStream->WriteBuffer(record.data(), static_cast<int64_t>(record.size()));
  }
}

}  // namespace ovry
