#include "ovry/servers/OvServerIOHandlerSocket.h"

#include "ovry/platform/OvStack.h"
#include "ovry/platform/OvStackConsts.h"
#include "ovry/rtl/Exception.h"
#include "ovry/servers/OvCustomTCPServer.h"
#include "ovry/sockets/OvSocketHandle.h"
#include "ovry/threads/OvThread.h"

namespace ovry {

namespace {

// Raising this delays the reaction to a stopped listener thread; lowering it wakes idle listeners
// more often.
constexpr int32_t AcceptWaitSliceMS = 250;

}  // namespace

TOvServerIOHandlerSocket::TOvServerIOHandlerSocket(TComponent* AOwner)
    : TOvServerIOHandler(AOwner), FIOHandlerSocketClass(TOvIOHandlerSocketClass::Of<TOvIOHandlerSocket>()) {}

std::unique_ptr<TOvIOHandlerSocket> TOvServerIOHandlerSocket::NewIOHandlerSocket() const {
  Assert(FIOHandlerSocketClass != nullptr, "TOvServerIOHandlerSocket: no IOHandlerSocketClass");
  std::unique_ptr<TOvIOHandlerSocket> handler = FIOHandlerSocketClass->Create(nullptr);
  Assert(handler != nullptr,
         [this] { return "TOvServerIOHandlerSocket: cannot create a " + FIOHandlerSocketClass->ClassName(); });
  return handler;
}

std::unique_ptr<TOvIOHandler> TOvServerIOHandlerSocket::Accept(TOvSocketHandle* ASocket, TOvThread* AListenerThread,
                                                               TOvYarn* /*AYarn*/) {
  Assert(ASocket != nullptr, "TOvServerIOHandlerSocket.Accept: no listening binding");
  Assert(AListenerThread != nullptr, "TOvServerIOHandlerSocket.Accept: no listener thread");
  std::unique_ptr<TOvIOHandlerSocket> handler = NewIOHandlerSocket();
  handler->Open();
  // A server's listener thread closes this binding when it is stopped, which ends a blocking
  // accept at once: no wait before each accept. Any other thread is looked at between waits.
  const auto* listener = dynamic_cast<const TOvListenerThread*>(AListenerThread);
  const bool stopEndsAccept = listener != nullptr && listener->Binding() == ASocket;
  while (!AListenerThread->Stopped()) {
    if (!ASocket->HandleAllocated()) {
      // Closed from outside while the listener runs on: its wait would return at once, again and
      // again. The listener reports the failure and pauses before it tries again.
      GStack->RaiseSocketError(Ov_WSAENOTSOCK);
    }
    if ((stopEndsAccept || ASocket->Select(AcceptWaitSliceMS)) && !AListenerThread->Stopped() &&
        handler->Binding()->Accept(*ASocket)) {
      handler->AfterAccept();
      return handler;
    }
  }
  return nullptr;
}

}  // namespace ovry
