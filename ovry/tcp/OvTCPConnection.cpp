#include "ovry/tcp/OvTCPConnection.h"

#include <climits>

#include "ovry/core/OvExceptionCore.h"
#include "ovry/core/OvResourceStringsCore.h"
#include "ovry/intercepts/OvIntercept.h"
#include "ovry/iohandlers/OvIOHandlerSocket.h"
#include "ovry/iohandlers/OvIOHandlerStack.h"
#include "ovry/platform/OvGlobal.h"
#include "ovry/rtl/Strings.h"
#include "ovry/tcp/OvReplyRFC.h"

namespace ovry {

TOvTCPConnection::TOvTCPConnection(TComponent* AOwner) : TOvComponent(AOwner) {}

TOvTCPConnection::~TOvTCPConnection() {
  if (FIOHandler != nullptr) {
    try {
      FIOHandler->Close();
    } catch (...) {
      // an intercept that fails to disconnect must not keep the connection alive
    }
    // Inside a destructor this virtual call reaches this class's own version. It deletes a managed
    // handler and detaches an unmanaged one, which would otherwise keep a work target that no
    // longer exists.
    SetIOHandler(nullptr);
  }
}

void TOvTCPConnection::SetIOHandler(TOvIOHandler* AValue) {
  if (AValue == FIOHandler) {
    return;
  }
  // Checked before anything is changed, so a refused handler leaves the old one in place. A
  // conflict needs two non-null intercepts that differ; if either side has none, the assignment
  // goes ahead.
  if (AValue != nullptr && FIntercept != nullptr && AValue->Intercept() != nullptr && AValue->Intercept() != FIntercept) {
    throw EOvException(LoadResString(RSInterceptIsDifferent));
  }
  TOvIOHandler* old = FIOHandler;
  FSocket = nullptr;
  if (FManagedIOHandler) {
    // Cleared before the delete, so that a removal notification arriving while the handler is
    // destroyed finds no pointer to match.
    FIOHandler = nullptr;
    FManagedIOHandler = false;
    delete old;
    old = nullptr;
  }
  // Reached with a non-null pointer only for an unmanaged handler, which outlives the link and so
  // must forget this connection.
  if (old != nullptr) {
    old->SetWorkTarget(nullptr);
    RemoveFreeNotification(old);
  }
  if (AValue != nullptr) {
    FreeNotification(AValue);
    AValue->SetWorkTarget(this);
    // Without an intercept of its own the connection leaves the handler's in place; GetIntercept
    // then reports that one, though FIntercept stays null.
    if (FIntercept != nullptr) {
      AValue->SetIntercept(FIntercept);
    }
    FSocket = dynamic_cast<TOvIOHandlerSocket*>(AValue);
  }
  FIOHandler = AValue;
}

void TOvTCPConnection::CreateIOHandler(const TOvIOHandlerClass* ABaseType) {
  if (Connected()) {
    throw EOvException(LoadResString(RSIOHandlerCannotChange));
  }
  TOvIOHandlerStack::RegisterAsDefault();
  SetIOHandler(ABaseType != nullptr ? TOvIOHandler::MakeIOHandler(ABaseType, this)
                                    : TOvIOHandler::MakeDefaultIOHandler(this));
  // Set after SetIOHandler: setting it earlier would make that call delete a caller's unmanaged
  // handler and then clear the flag again.
  FManagedIOHandler = true;
}

void TOvTCPConnection::SetIntercept(TOvConnectionIntercept* AValue) {
  if (AValue == FIntercept) {
    return;
  }
  if (FIOHandler != nullptr && AValue != nullptr && FIOHandler->Intercept() != nullptr &&
      FIOHandler->Intercept() != AValue) {
    throw EOvException(LoadResString(RSInterceptIsDifferent));
  }
  ReplaceReference(FIntercept, AValue);
  if (FIOHandler != nullptr) {
    FIOHandler->SetIntercept(AValue);
  }
}

TOvConnectionIntercept* TOvTCPConnection::GetIntercept() const {
  // An assigned handler decides even when it has no intercept, in which case the result is null.
  return FIOHandler != nullptr ? FIOHandler->Intercept() : FIntercept;
}

void TOvTCPConnection::CreateReplies() const {
  if (FReplyClass != nullptr) {
    return;
  }
  const TOvReplyClass* replyClass = GetReplyClass();
  FGreeting = CreateReply(replyClass);
  FLastCmdResult = CreateReply(replyClass);
  // Stored last because it marks both replies as created: if creating either one raises, the next
  // call starts over.
  FReplyClass = replyClass;
}

TOvReply* TOvTCPConnection::Greeting() const {
  CreateReplies();
  return FGreeting.get();
}

void TOvTCPConnection::SetGreeting(TOvReply* AValue) { Greeting()->Assign(AValue); }

TOvReply* TOvTCPConnection::LastCmdResult() const {
  CreateReplies();
  return FLastCmdResult.get();
}

const TOvReplyClass* TOvTCPConnection::GetReplyClass() const { return TOvReplyClass::Of<TOvReplyRFC>(); }

void TOvTCPConnection::CheckConnected() const {
  if (FIOHandler == nullptr) {
    throw EOvNotConnected(LoadResString(RSNotConnected));
  }
}

bool TOvTCPConnection::Connected() { return FIOHandler != nullptr && FIOHandler->Connected(); }

void TOvTCPConnection::Disconnect(bool ANotifyPeer) {
  if (ANotifyPeer) {
    try {
      if (Connected()) {
        DisconnectNotifyPeer();
      }
    } catch (...) {
      // the goodbye is a courtesy: the connection is closed all the same
    }
  }
  // Tested afresh because the goodbye may have closed or removed the handler. Opened is asked
  // rather than Connected, so that a handler whose peer has already gone is still closed and
  // reported.
  if (FIOHandler == nullptr || !FIOHandler->Opened()) {
    return;
  }
  DoStatus(TOvStatus::ostDisconnecting);
  FIOHandler->Close();
  DoOnDisconnected();
  DoStatus(TOvStatus::ostDisconnected);
}

void TOvTCPConnection::CheckForGracefulDisconnect(bool ARaiseExceptionIfDisconnected) {
  if (FIOHandler != nullptr) {
    FIOHandler->CheckForDisconnect(ARaiseExceptionIfDisconnected, /*AIgnoreBuffer=*/false);
    return;
  }
  if (ARaiseExceptionIfDisconnected) {
    throw EOvException(LoadResString(RSNotConnected));
  }
}

void TOvTCPConnection::GetInternalResponse(const std::shared_ptr<IOvTextEncoding>& AEncoding) {
  CheckConnected();
  TStringList lines;
  TOvReply* reply = LastCmdResult();
  // A peer that keeps sending continuation lines would otherwise grow the reply without end:
  // the handler's MaxCapturedLines, when set, bounds a reply as it bounds a capture.
  const int32_t maxLines = FIOHandler->MaxCapturedLines();
  do {
    if (maxLines > 0 && lines.Count() > maxLines) {
      throw EOvMaxCaptureLineExceeded(LoadResString(RSMaximumNumberOfCaptureLineExceeded));
    }
    // Blank lines, which ReadLnWait skips, are bounded the same way.
    lines.Add(FIOHandler->ReadLnWait(maxLines > 0 ? maxLines : INT32_MAX, AEncoding));
  } while (!reply->EndsReply(lines));
  reply->SetFormattedReply(&lines);
}

int16_t TOvTCPConnection::GetResponse(const TCodes& AAllowedResponses, const std::shared_ptr<IOvTextEncoding>& AEncoding) {
  GetInternalResponse(AEncoding);
  return CheckResponse(static_cast<int16_t>(LastCmdResult()->NumericCode()), AAllowedResponses);
}

int16_t TOvTCPConnection::GetResponse(int16_t AAllowedResponse, const std::shared_ptr<IOvTextEncoding>& AEncoding) {
  // A negative code becomes an empty list, which CheckResponse takes as "accept anything".
  return GetResponse(AAllowedResponse < 0 ? TCodes{} : TCodes{AAllowedResponse}, AEncoding);
}

std::string TOvTCPConnection::GetResponse(const std::string& AAllowedResponse,
                                          const std::shared_ptr<IOvTextEncoding>& AEncoding) {
  GetInternalResponse(AEncoding);
  return CheckResponse(LastCmdResult()->Code(), AAllowedResponse);
}

int16_t TOvTCPConnection::CheckResponse(int16_t AResponse, const TCodes& AAllowedResponses) {
  // For example, 550 against {250, 251} raises, while 550 against an empty list is simply
  // returned.
  if (!AAllowedResponses.empty() && PosInSmallIntArray(AResponse, AAllowedResponses) == -1) {
    RaiseExceptionForLastCmdResult();
  }
  return AResponse;
}

std::string TOvTCPConnection::CheckResponse(const std::string& AResponse, const std::string& AAllowedResponse) {
  if (!AAllowedResponse.empty() && !TextIsSame(AResponse, AAllowedResponse)) {
    RaiseExceptionForLastCmdResult();
  }
  return AResponse;
}

void TOvTCPConnection::RaiseExceptionForLastCmdResult() { LastCmdResult()->RaiseReplyError(); }

void TOvTCPConnection::RaiseExceptionForLastCmdResult(const TOvExceptionClass* AException) {
  AException->Raise(LastCmdResult()->ErrorMessage());
}

int16_t TOvTCPConnection::SendCmd(std::string AOut, const TCodes& AResponse,
                                  const std::shared_ptr<IOvTextEncoding>& AEncoding) {
  CheckConnected();
  // AOut is a by-value copy, so PrepareCmd can rewrite it without touching the caller's string.
  PrepareCmd(AOut);
  FIOHandler->WriteLn(AOut, AEncoding);
  return GetResponse(AResponse, AEncoding);
}

int16_t TOvTCPConnection::SendCmd(const std::string& AOut, int16_t AResponse,
                                  const std::shared_ptr<IOvTextEncoding>& AEncoding) {
  return SendCmd(AOut, AResponse < 0 ? TCodes{} : TCodes{AResponse}, AEncoding);
}

std::string TOvTCPConnection::SendCmd(std::string AOut, const std::string& AResponse,
                                      const std::shared_ptr<IOvTextEncoding>& AEncoding) {
  CheckConnected();
  PrepareCmd(AOut);
  FIOHandler->WriteLn(AOut, AEncoding);
  return GetResponse(AResponse, AEncoding);
}

void TOvTCPConnection::WriteHeader(TStrings* AHeader) {
  CheckConnected();
  // Buffering opened by a caller is neither closed nor cancelled here; only the code that opened
  // it may end it.
  const bool opened = !FIOHandler->WriteBufferingActive();
  if (opened) {
    FIOHandler->WriteBufferOpen(-1);
  }
  try {
    for (int32_t i = 0; i < AHeader->Count(); ++i) {
      // "Subject=a=b" goes out as "Subject: a=b": later equals signs belong to the value.
      FIOHandler->WriteLn(ReplaceOnlyFirst(AHeader->Strings(i), "=", ": "));
    }
    FIOHandler->WriteLn();
    if (opened) {
      // Still inside the try block, so a failure while closing the buffer also leads to the cancel
      // below.
      FIOHandler->WriteBufferClose();
    }
  } catch (...) {
    if (opened) {
      FIOHandler->WriteBufferCancel();
    }
    throw;
  }
}

void TOvTCPConnection::WriteRFCStrings(TStrings* AStrings) {
  CheckConnected();
  FIOHandler->WriteRFCStrings(AStrings, /*AWriteTerminator=*/true, nullptr);
}

void TOvTCPConnection::WorkBeginEvent(TObject* /*ASender*/, TWorkMode AWorkMode, int64_t AWorkCountMax) {
  // Passes the handler's progress on as this connection's own, so listeners see the connection as
  // the source.
  BeginWork(AWorkMode, AWorkCountMax);
}

void TOvTCPConnection::WorkEvent(TObject* /*ASender*/, TWorkMode AWorkMode, int64_t AWorkCount) {
  DoWork(AWorkMode, AWorkCount);
}

void TOvTCPConnection::WorkEndEvent(TObject* /*ASender*/, TWorkMode AWorkMode) { EndWork(AWorkMode); }

void TOvTCPConnection::DoOnDisconnected() {
  if (OnDisconnected) {
    OnDisconnected(this);
  }
}

void TOvTCPConnection::PrepareCmd(std::string& /*ACmd*/) {}

void TOvTCPConnection::DisconnectNotifyPeer() {}

void TOvTCPConnection::Notification(TComponent* AComponent, TOperation AOperation) {
  if (AOperation == TOperation::opRemove) {
    if (AComponent == FIntercept) {
      FIntercept = nullptr;
    } else if (AComponent == FIOHandler) {
      // The handler is already being destroyed, so it is only forgotten, not deleted. FSocket
      // points to the same object and has to go with it.
      FIOHandler = nullptr;
      FSocket = nullptr;
      FManagedIOHandler = false;
    }
  }
  TOvComponent::Notification(AComponent, AOperation);
}

bool TOvTCPConnection::TransportClosed() {
  if (FIOHandler == nullptr || !FIOHandler->Opened()) {
    return true;
  }
  // An open handler that is not a socket handler counts as not closed, since it has no binding to
  // ask.
  return FSocket != nullptr && !FSocket->BindingAllocated();
}

}  // namespace ovry
