#include "ovry/tcp/OvCmdTCPClient.h"

#include "ovry/core/OvResourceStringsCore.h"
#include "ovry/platform/OvException.h"
#include "ovry/rtl/ResourceString.h"
#include "ovry/sockets/OvSocketHandle.h"

namespace ovry {

// --- TOvCmdClientContext

TOvCmdClientContext::TOvCmdClientContext(TOvCmdTCPClient* AClient)
    : TOvContext(AClient, nullptr, nullptr), FClient(AClient) {
  SetOwnsConnection(false);
}

// --- TOvCmdTCPClientListeningThread

namespace {

// The listening thread that runs on this system thread, if any. A client learns from it whether
// a call comes from its own listening thread without reading the host's reference to the thread,
// which the host may be writing at that moment.
thread_local TOvCmdTCPClientListeningThread* GCurrentListeningThread = nullptr;

bool ListensFor(const TOvCmdTCPClient* AClient) {
  return GCurrentListeningThread != nullptr && GCurrentListeningThread->Client() == AClient;
}

}  // namespace

TOvCmdTCPClientListeningThread::TOvCmdTCPClientListeningThread(TOvCmdTCPClient* AClient)
    : TOvThread(false, true, {}), FContext(std::make_unique<TOvCmdClientContext>(AClient)), FClient(AClient) {}

TOvCmdTCPClientListeningThread::~TOvCmdTCPClientListeningThread() { TerminateAndJoin(); }

void TOvCmdTCPClientListeningThread::Run() {
  TOvIOHandler* handler = FClient->IOHandler();
  FRecvData = handler->ReadLn("\n", ListenSlice, /*AMaxLineLength=*/-1, nullptr);
  // A slice without a line is no command.
  if (!handler->ReadLnTimedout() && !FClient->CommandHandlers()->HandleCommand(FContext.get(), FRecvData)) {
    FClient->DoReplyUnknownCommand(FContext.get(), FRecvData);
  }
  if (!Terminated() && FClient->IOHandler() != nullptr) {
    FClient->IOHandler()->CheckForDisconnect(true, false);
  }
}

void TOvCmdTCPClientListeningThread::BeforeExecute() {
  TOvThread::BeforeExecute();
  GCurrentListeningThread = this;
  FReadHandler = FClient->IOHandler();
  if (FReadHandler != nullptr) {
    FReadHandler->BeginReading();
  }
}

// Runs when the thread function ends, also for a thread terminated before it began to execute.
void TOvCmdTCPClientListeningThread::DoTerminate() {
  if (FReadHandler != nullptr) {
    FReadHandler->EndReading();
  }
  FEnded.SetEvent();
  TOvThread::DoTerminate();
}

bool TOvCmdTCPClientListeningThread::WaitForEnd(int32_t AMSec) {
  return FEnded.WaitFor(static_cast<uint32_t>(AMSec)) == TWaitResult::wrSignaled;
}

// --- TOvCmdTCPClient

TOvCmdTCPClient::TOvCmdTCPClient(TComponent* AOwner) : TOvTCPClient(AOwner) {}

TOvCmdTCPClient::~TOvCmdTCPClient() {
  try {
    Disconnect(true);
  } catch (...) {
    // a destructor cannot report a failed goodbye; the listening thread is gone all the same
  }
  StopListeningThread();
}

TOvCommandHandlers* TOvCmdTCPClient::CommandHandlers() {
  if (FCommandHandlers == nullptr) {
    FCommandHandlers = std::make_unique<TOvCommandHandlers>(this, GetReplyClass(), nullptr, ExceptionReply(),
                                                            GetCmdHandlerClass());
    FCommandHandlers->OnBeforeCommandHandler = [this](TOvCommandHandlers*, std::string& AData, TOvContext* AContext) {
      if (OnBeforeCommandHandler) {
        OnBeforeCommandHandler(this, AData, AContext);
      }
    };
    FCommandHandlers->OnAfterCommandHandler = [this](TOvCommandHandlers*, TOvContext* AContext) {
      if (OnAfterCommandHandler) {
        OnAfterCommandHandler(this, AContext);
      }
    };
  }
  return FCommandHandlers.get();
}

TOvReply* TOvCmdTCPClient::ExceptionReply() {
  if (FExceptionReply == nullptr) {
    FExceptionReply = CreateReply(GetReplyClass(), nullptr);
    FExceptionReply->SetReply(500, "Unknown Internal Error");
  }
  return FExceptionReply.get();
}

void TOvCmdTCPClient::DoReplyUnknownCommand(TOvContext* /*AContext*/, const std::string& /*ALine*/) {}

const TOvCommandHandlerClass* TOvCmdTCPClient::GetCmdHandlerClass() const {
  return TOvCommandHandlerClass::Of<TOvCommandHandler>();
}

bool TOvCmdTCPClient::Connected() {
  if (!ListensFor(this) && FListeningThread != nullptr) {
    return !FListeningThread->Terminated() && IOHandler() != nullptr;
  }
  return TOvTCPClient::Connected();
}

void TOvCmdTCPClient::StopListeningThread() {
  if (FListeningThread == nullptr || ListensFor(this)) {
    return;
  }
  FListeningThread->Terminate();
  // The thread sees the request within a slice; a handler that is busy on the socket is woken by
  // closing the socket under it.
  if (!FListeningThread->WaitForEnd(2 * TOvCmdTCPClientListeningThread::ListenSlice)) {
    TOvIOHandlerSocket* socket = Socket();
    if (socket != nullptr && socket->Binding() != nullptr) {
      socket->Binding()->CloseSocket();
    }
  }
  FListeningThread->WaitFor();
  FListeningThread.reset();
}

void TOvCmdTCPClient::Connect() {
  StopListeningThread();
  CommandHandlers();  // made here, before another thread can ask for it
  TOvTCPClient::Connect();
  try {
    FListeningThread = TThread::Make<TOvCmdTCPClientListeningThread>(this);
  } catch (const std::exception&) {
    FListeningThread.reset();
    Disconnect(true);
    OvryRaiseOuterException(EOvCmdTCPClientConnectError(LoadResString(RSNoCreateListeningThread)));
  }
}

void TOvCmdTCPClient::Disconnect(bool ANotifyPeer) {
  if (ListensFor(this)) {
    GCurrentListeningThread->Terminate();
  } else {
    StopListeningThread();
  }
  TOvTCPClient::Disconnect(ANotifyPeer);
}

}  // namespace ovry
