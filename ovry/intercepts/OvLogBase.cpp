/*
 * Turns connection traffic into log texts and leaves the writing to the Log methods of a
 * descendant. The traffic methods consult Active before logging, while SetActive runs Open or
 * Close before it stores a changed flag. Failures to log in Receive and Disconnect end in
 * SwitchOffAfterFailure, which shares the kept error with its readers under FErrorLock.
 */
#include "ovry/intercepts/OvLogBase.h"

#include <sys/time.h>

#include <cstdio>
#include <ctime>

#include "ovry/core/OvResourceStringsCore.h"
#include "ovry/platform/OvBytes.h"

namespace ovry {

TOvLogBase::TOvLogBase(TComponent* AOwner) : TOvConnectionIntercept(AOwner) {}

void TOvLogBase::Connect(TComponent* AConnection) {
  TOvConnectionIntercept::Connect(AConnection);
  ++FOpenConnections;
  if (Active()) {
    LogStatus(LoadResString(RSLogConnected));
  }
}

void TOvLogBase::Disconnect() {
  // A connection is disconnected once: a second call (a client's close tells the chain, and so
  // does a server when the context ends) finds no connection left to close.
  int32_t open = FOpenConnections.load();
  // A failed exchange reloads open, so the count cannot drop below zero. After success open keeps
  // the old value: of two calls racing for a count of 1, one leaves with 1 and logs, the other
  // with 0 and stays silent.
  while (open > 0 && !FOpenConnections.compare_exchange_weak(open, open - 1)) {
  }
  if (Active() && open > 0) {
    try {
      LogStatus(LoadResString(RSLogDisconnected));
    } catch (...) {
      SwitchOffAfterFailure();
    }
  }
  TOvConnectionIntercept::Disconnect();
}

void TOvLogBase::Receive(TOvBytes& VBuffer) {
  TOvConnectionIntercept::Receive(VBuffer);
  if (Active()) {
    try {
      LogReceivedData(LineTime(), DataText(VBuffer));
    } catch (...) {
      SwitchOffAfterFailure();
    }
  }
}

void TOvLogBase::Send(TOvBytes& VBuffer) {
  if (Active()) {
    LogSentData(LineTime(), DataText(VBuffer));
  }
  TOvConnectionIntercept::Send(VBuffer);
}

void TOvLogBase::SetActive(bool AValue) {
  if (GetIsLoading()) {
    FActive = AValue;
    return;
  }
  if (AValue == Active()) {
    return;
  }
  if (AValue) {
    Open();
  } else {
    Close();
  }
  FActive = AValue;
}

void TOvLogBase::Loaded() {
  TOvConnectionIntercept::Loaded();
  const bool streamed = Active();
  // SetActive returns early on an unchanged value, so a true stored during loading must be cleared
  // first or Open would not run.
  FActive = false;
  SetActive(streamed);
}

std::string TOvLogBase::ReplaceCR(const std::string& AString) {
  return StringsReplace(AString, {"\r\n", "\r", "\n"},
                        {LoadResString(RSLogEOL), LoadResString(RSLogCR), LoadResString(RSLogLF)});
}

std::string TOvLogBase::LastError() const {
  const std::lock_guard guard(FErrorLock);
  return FLastError;
}

std::exception_ptr TOvLogBase::LastException() const {
  const std::lock_guard guard(FErrorLock);
  return FLastException;
}

void TOvLogBase::ClearLastError() {
  const std::lock_guard guard(FErrorLock);
  FLastException = nullptr;
  FLastError.clear();
}

std::string TOvLogBase::TimeText() {
  timeval now{};
  ::gettimeofday(&now, nullptr);
  tm local{};
  const time_t seconds = now.tv_sec;
  ::localtime_r(&seconds, &local);
  char text[40];
  // tm_year counts from 1900 and tm_mon from 0, so 126 and 11 print as 2026-12; 42000 microseconds
  // print as .042.
  std::snprintf(text, sizeof(text), "%04d-%02d-%02d %02d:%02d:%02d.%03d", local.tm_year + 1900, local.tm_mon + 1,
                local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec, static_cast<int>(now.tv_usec / 1000));
  return text;
}

std::string TOvLogBase::LineTime() const { return FLogTime ? TimeText() : std::string(); }

std::string TOvLogBase::DataText(const TOvBytes& ABuffer) const {
  const std::string text = BytesToStringRaw(ABuffer);
  return FReplaceCRLF ? ReplaceCR(text) : text;
}

void TOvLogBase::SwitchOffAfterFailure() {
  {
    // The lock ends with this block because SetActive calls the virtual Close; an override reading
    // LastError would otherwise lock the same mutex twice.
    const std::lock_guard guard(FErrorLock);
    FLastException = std::current_exception();
    try {
      throw;
    } catch (const std::exception& E) {
      FLastError = E.what();
    } catch (...) {
      FLastError = "Unknown exception";
    }
  }
  try {
    // SetActive stores false only after Close returns, so a Close that raises leaves the flag for
    // the handler below to clear.
    SetActive(false);
  } catch (...) {
    FActive = false;  // the log is broken anyway; what matters is that it stops
  }
}

}  // namespace ovry
