/*
 * Plays a queue of steps to the base I/O handler in place of a socket. The Add methods append
 * steps; Readable uses up delays and time-outs at the front, and the receive methods take data,
 * closes and errors. A failing receive or send returns Ov_SOCKET_ERROR and leaves its code in
 * FLastError, from which CheckForError decides between returning and raising. Waits, receives and
 * sends are recorded along the way for the tests to compare.
 */
#include "tests/support/ScriptedIOHandler.h"

#include <algorithm>
#include <cstring>

#include "ovry/platform/OvStack.h"
#include "ovry/platform/OvStackConsts.h"
#include "ovry/platform/OvTime.h"

namespace ovry::test {

TScriptedIOHandler::~TScriptedIOHandler() {
  if (!Opened()) {
    return;
  }
  try {
    // Closing happens here because the overrides of this class are out of reach once the base
    // destructor runs.
    Close();
  } catch (...) {
    // A failing intercept must not stop the handler from going away.
  }
}

void TScriptedIOHandler::AddData(std::string_view AData) { AddData(TOvBytes(AData.begin(), AData.end())); }

void TScriptedIOHandler::AddData(const TOvBytes& AData) { FScript.push_back({TStepKind::Data, AData}); }

void TScriptedIOHandler::AddClose() { FScript.push_back({TStepKind::Close, {}}); }

void TScriptedIOHandler::AddTimeout() { FScript.push_back({TStepKind::Timeout, {}}); }

void TScriptedIOHandler::AddError(int32_t AErrorCode) { FScript.push_back({TStepKind::Error, {}, AErrorCode}); }

void TScriptedIOHandler::AddDelay(int32_t AMilliseconds) { FScript.push_back({TStepKind::Delay, {}, AMilliseconds}); }

void TScriptedIOHandler::ClearSent() {
  FSent.clear();
  FSendSizes.clear();
}

void TScriptedIOHandler::Open() {
  TOvIOHandler::Open();
  FSourceOpen = true;
}

void TScriptedIOHandler::Close() {
  // The flag drops first, so SourceIsAvailable already answers false while the base class closes.
  FSourceOpen = false;
  TOvIOHandler::Close();
}

void TScriptedIOHandler::CheckForDisconnect(bool ARaiseExceptionIfDisconnected, bool AIgnoreBuffer) {
  bool disconnected = !FSourceOpen;
  if (FClosedGracefully) {
    // The handler closes even when no exception is wanted or input is left; the flag keeps a
    // repeated check from closing it again.
    if (FSourceOpen) {
      Close();
    }
    disconnected = true;
  }
  if (disconnected && ARaiseExceptionIfDisconnected && (AIgnoreBuffer || InputBufferIsEmpty())) {
    RaiseConnClosedGracefully();
  }
}

bool TScriptedIOHandler::Readable(int32_t AMSec) {
  FReadableWaits.push_back(AMSec);
  // With a delay of 500, Readable(200) sleeps 200, leaves 300 and returns false; the next call
  // leaves 100, and the third sleeps those 100 and looks at the following step. A negative AMSec
  // sits out the whole delay.
  while (!FScript.empty() && FScript.front().Kind == TStepKind::Delay) {
    TStep& delay = FScript.front();
    if (AMSec >= 0 && AMSec < delay.Value) {
      OvrySleep(static_cast<uint32_t>(AMSec));
      delay.Value -= AMSec;
      return false;
    }
    OvrySleep(static_cast<uint32_t>(delay.Value));
    FScript.pop_front();
  }
  if (FScript.empty()) {
    return false;
  }
  if (FScript.front().Kind == TStepKind::Timeout) {
    FScript.pop_front();
    return false;
  }
  // A close or an error step counts as readable too, since only the receive that follows can
  // deliver it.
  return true;
}

int32_t TScriptedIOHandler::ReadDataFromSource(TOvBytes& VBuffer) {
  return ReadDataFromSourceInto(VBuffer.data(), static_cast<int32_t>(VBuffer.size()));
}

int32_t TScriptedIOHandler::ReadDataFromSourceInto(uint8_t* VData, int32_t ALength) {
  if (FScript.empty()) {
    return 0;
  }
  TStep& step = FScript.front();
  switch (step.Kind) {
    case TStepKind::Data: {
      // A negative ALength becomes 0 before the conversion to an unsigned type could make it huge.
      // Ten bytes read with ALength 4 arrive as 4, 4 and 2, and the step leaves the queue with the
      // last of them.
      const size_t count = std::min(step.Data.size(), static_cast<size_t>(std::max(ALength, 0)));
      std::memcpy(VData, step.Data.data(), count);
      step.Data.erase(step.Data.begin(), step.Data.begin() + static_cast<std::ptrdiff_t>(count));
      if (step.Data.empty()) {
        FScript.pop_front();
      }
      FReceiveSizes.push_back(static_cast<int32_t>(count));
      return static_cast<int32_t>(count);
    }
    case TStepKind::Error:
      FLastError = step.Value;
      FScript.pop_front();
      return Ov_SOCKET_ERROR;
    case TStepKind::Close:
    case TStepKind::Timeout:
    case TStepKind::Delay:
      FScript.pop_front();
      return 0;
  }
  return 0;
}

int32_t TScriptedIOHandler::WriteDataToTarget(const TOvBytes& ABuffer, int32_t AOffset, int32_t ALength) {
  // The failure is used up by one send and takes precedence over FSendsTakeNothing.
  if (FSendError != 0) {
    FLastError = FSendError;
    FSendError = 0;
    return Ov_SOCKET_ERROR;
  }
  if (FSendsTakeNothing) {
    return 0;
  }
  // With FMaxSend 4, an offer of 10 bytes records and returns 4, so the caller has to offer the
  // other 6 again.
  const int32_t count = FMaxSend > 0 ? std::min(ALength, FMaxSend) : ALength;
  FSent.insert(FSent.end(), ABuffer.begin() + AOffset, ABuffer.begin() + AOffset + count);
  FSendSizes.push_back(count);
  return count;
}

// The argument is ignored because the real code is in FLastError.
int32_t TScriptedIOHandler::CheckForError(int32_t /*AErrorCode*/) {
  switch (FLastError) {
    case Ov_WSAESHUTDOWN:
    case Ov_WSAECONNABORTED:
    case Ov_WSAECONNRESET:
    case Ov_WSAETIMEDOUT:
      return FLastError;
    default:
      GStack->RaiseSocketError(FLastError);
  }
}

void TScriptedIOHandler::RaiseError(int32_t AError) { GStack->RaiseSocketError(AError); }

}  // namespace ovry::test
