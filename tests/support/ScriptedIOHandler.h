#pragma once

#include <cstdint>
#include <deque>
#include <string>
#include <string_view>
#include <vector>

#include "ovry/iohandlers/OvIOHandler.h"

namespace ovry::test {

// An I/O handler whose transport is a script: each receive delivers the next scripted step, so a
// test can produce on purpose what a socket produces by chance (a terminator split across two
// receives, a close with data left, a time-out, a transport error). Sends are recorded.
//
// Receive side, consumed in order: a data step is delivered by as many receives as RecvBufferSize
// needs (straight into the memory the handler offers, as a socket's recv does, or into the receive
// array when an intercept is set); a close step makes the receive return 0; a time-out step makes
// one Readable call return false; a delay step lets time pass; an error step makes the receive
// fail with a Windows Sockets code. An exhausted script reads as a time-out, so no test can block.
//
// The connection closes as a socket handler's does: once the peer closed (or a fatal error), the
// next disconnect check closes the handler, and then it raises EOvConnClosedGracefully when asked
// to and no input is left (or the buffer is to be ignored). Errors 10053, 10054, 10058 and 10060
// are handed back to the handler; any other code raises EOvSocketError at once.
class TScriptedIOHandler : public TOvIOHandler {
public:
  using TOvIOHandler::TOvIOHandler;
  ~TScriptedIOHandler() override;

  void AddData(std::string_view AData);
  void AddData(const TOvBytes& AData);
  void AddClose();
  void AddTimeout();
  void AddError(int32_t AErrorCode);
  // A peer that sends nothing for AMilliseconds: Readable sleeps through it, or returns false
  // after its own time-out when that is shorter (the rest of the delay stays scripted).
  void AddDelay(int32_t AMilliseconds);
  bool ScriptDone() const { return FScript.empty(); }

  // Every send takes at most AMaxSend bytes (0: all it is offered).
  void SetMaxSend(int32_t AMaxSend) { FMaxSend = AMaxSend; }
  // The next send fails with AErrorCode (0: no failure).
  void FailNextSend(int32_t AErrorCode) { FSendError = AErrorCode; }
  // Sends take nothing (return 0), as a transport that was closed under the handler.
  void SetSendsTakeNothing(bool AValue) { FSendsTakeNothing = AValue; }

  // Everything sent, and the count each send took.
  const TOvBytes& Sent() const { return FSent; }
  std::string SentText() const { return std::string(FSent.begin(), FSent.end()); }
  const std::vector<int32_t>& SendSizes() const { return FSendSizes; }
  void ClearSent();
  // The time-out of every Readable call, and the size of every receive.
  const std::vector<int32_t>& ReadableWaits() const { return FReadableWaits; }
  const std::vector<int32_t>& ReceiveSizes() const { return FReceiveSizes; }

  void CheckForDisconnect(bool ARaiseExceptionIfDisconnected = true, bool AIgnoreBuffer = false) override;
  bool Readable(int32_t AMSec = -1) override;
  void Open() override;
  void Close() override;

  using TOvIOHandler::EnsureInputBytes;
  using TOvIOHandler::ReadFromSource;

protected:
  int32_t ReadDataFromSource(TOvBytes& VBuffer) override;
  int32_t ReadDataFromSourceInto(uint8_t* VData, int32_t ALength) override;
  int32_t WriteDataToTarget(const TOvBytes& ABuffer, int32_t AOffset, int32_t ALength) override;
  bool SourceIsAvailable() override { return FSourceOpen; }
  int32_t CheckForError(int32_t AErrorCode) override;
  void RaiseError(int32_t AError) override;

private:
  enum class TStepKind { Data, Close, Timeout, Delay, Error };
  struct TStep {
    TStepKind Kind;
    TOvBytes Data;
    int32_t Value = 0;  // the error code, or the delay in ms
  };

  std::deque<TStep> FScript;
  bool FSourceOpen = false;
  int32_t FLastError = 0;
  int32_t FMaxSend = 0;
  int32_t FSendError = 0;
  bool FSendsTakeNothing = false;
  TOvBytes FSent;
  std::vector<int32_t> FSendSizes;
  std::vector<int32_t> FReadableWaits;
  std::vector<int32_t> FReceiveSizes;
};

}  // namespace ovry::test
