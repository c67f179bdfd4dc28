/*
 * Waits for one incoming connection and turns its own binding from a listener into that
 * connection. BeginListen clears an earlier abort, then StartListening opens the handler and
 * binds, or asks the proxy to; Listen waits in slices, accepts and drops the listening socket.
 * FListenHandle and FListenHandleTaken, both under FListenLock, record which socket listens and
 * who has to close it, while the atomic FAbortedRequested carries an Abort to the waiting thread.
 */
#include "ovry/servers/OvSimpleServer.h"

#include <algorithm>
#include <chrono>
#include <mutex>

#include "ovry/core/OvExceptionCore.h"
#include "ovry/core/OvResourceStringsCore.h"
#include "ovry/iohandlers/OvIOHandlerSocket.h"
#include "ovry/platform/OvStack.h"
#include "ovry/proxies/OvCustomTransparentProxy.h"
#include "ovry/servers/OvServerErrors.h"
#include "ovry/sockets/OvSocketHandle.h"

namespace ovry {

namespace {

using TClock = std::chrono::steady_clock;

[[noreturn]] void RaiseAcceptTimeout() { throw EOvAcceptTimeout(LoadResString(RSAcceptTimeout)); }

}  // namespace

TOvSimpleServer::TOvSimpleServer(TComponent* AOwner) : TOvTCPConnection(AOwner) {}

// Has to run while the base class part still exists, because a socket the binding owns is closed
// through Binding().
TOvSimpleServer::~TOvSimpleServer() { EndListenSocket(); }

void TOvSimpleServer::SetIOHandler(TOvIOHandler* AValue) {
  if (AValue != nullptr && dynamic_cast<TOvIOHandlerSocket*>(AValue) == nullptr) {
    throw EOvCannotUseNonSocketIOHandler(LoadResString(RSCannotUseNonSocketIOHandler));
  }
  TOvTCPConnection::SetIOHandler(AValue);
}

void TOvSimpleServer::SetIPVersion(TOvIPVersion AValue) {
  FIPVersion = AValue;
  // Without a handler the version is only remembered; Bind passes it to the binding later.
  if (Socket() != nullptr) {
    Socket()->SetIPVersion(AValue);
  }
}

TOvSocketHandle* TOvSimpleServer::Binding() const { return Socket() != nullptr ? Socket()->Binding() : nullptr; }

void TOvSimpleServer::CreateBinding() {
  if (IOHandler() == nullptr) {
    CreateIOHandler();
  }
  IOHandler()->Open();
}

void TOvSimpleServer::DoBeforeBind() {
  if (OnBeforeBind) {
    OnBeforeBind(this);
  }
}

void TOvSimpleServer::DoAfterBind() {
  if (OnAfterBind) {
    OnAfterBind(this);
  }
}

void TOvSimpleServer::Abort() {
  // Set before the shutdown, so that the thread it wakes already finds the request.
  FAbortedRequested = true;
  const std::lock_guard guard(FListenLock);
  if (ListenHandleOpen()) {
    GStack->Disconnect(FListenHandle);  // wakes the wait; the listening thread closes it
  }
}

bool TOvSimpleServer::ListenHandleOpen() const {
  if (FListenHandle == Ov_INVALID_SOCKET) {
    return false;
  }
  // Until the accept takes it over, the binding owns the listening socket and may have closed
  // it (a Disconnect): its number may then belong to someone else already.
  const TOvSocketHandle* binding = Binding();
  return FListenHandleTaken || (binding != nullptr && binding->Handle() == FListenHandle);
}

void TOvSimpleServer::BeginListen() {
  EndListen();
  StartListening();
}

void TOvSimpleServer::EndListen() {
  FAbortedRequested = false;
  FListening = false;
  EndListenSocket();
}

bool TOvSimpleServer::ProxyEnabled() const {
  TOvIOHandlerSocket* socket = Socket();
  return socket != nullptr && socket->TransparentProxy()->Enabled();
}

// Leaves FAbortedRequested alone, unlike EndListen. FListening becomes true only after every step
// has succeeded, so after an error the next Listen starts over.
void TOvSimpleServer::StartListening() {
  EndListenSocket();
  FListening = false;
  // The handler must exist before the proxy is asked about: ProxyEnabled answers false without
  // one.
  CreateBinding();
  if (ProxyEnabled()) {
    Socket()->TransparentProxy()->Bind(IOHandler(), FBoundIP.empty() ? "0.0.0.0" : FBoundIP, FBoundPort, FIPVersion);
  } else {
    Bind();
    Binding()->Listen(1);
  }
  FListening = true;
}

void TOvSimpleServer::Bind() {
  TOvSocketHandle& binding = *Binding();
  try {
    DoBeforeBind();
    // Must come before AllocateSocket, since the binding refuses to change its version once it has
    // a socket.
    binding.SetIPVersion(FIPVersion);
    binding.AllocateSocket(Ov_SOCK_STREAM, 0);
    {
      const std::lock_guard guard(FListenLock);
      FListenHandle = binding.Handle();
    }
    binding.SetIP(FBoundIP);
    // A nonzero port wins over the range: the binding looks at the two limits only when this port
    // is 0.
    binding.SetPort(FBoundPort);
    binding.SetClientPortMin(FBoundPortMin);
    binding.SetClientPortMax(FBoundPortMax);
    binding.Bind();
    DoAfterBind();
  } catch (...) {
    EndListenSocket();
    throw;
  }
}

// Empties both fields under the lock and closes afterwards, so Abort no longer finds the handle
// and a second call has nothing to do.
void TOvSimpleServer::EndListenSocket() {
  TOvStackSocketHandle handle = Ov_INVALID_SOCKET;
  bool taken = false;
  {
    const std::lock_guard guard(FListenLock);
    std::swap(handle, FListenHandle);
    std::swap(taken, FListenHandleTaken);
  }
  if (handle == Ov_INVALID_SOCKET) {
    return;
  }
  if (taken) {
    GStack->Disconnect(handle);
    GStack->Close(handle);
    return;
  }
  TOvSocketHandle* binding = Binding();
  if (binding != nullptr && binding->Handle() == handle) {
    binding->CloseSocket();  // still the binding's own socket: it shuts down and closes it
  }
  // otherwise the binding has closed it already
}

bool TOvSimpleServer::WaitOnce(int32_t AMSec) {
  if (ProxyEnabled()) {
    return Socket()->TransparentProxy()->Listen(IOHandler(), AMSec);
  }
  return Binding()->Readable(AMSec);
}

// With an AcceptWait of 1000 and ATimeout 2500 the waits are about 1000, 1000 and 500 ms; ATimeout
// 0 polls once. The abort flag is looked at before each slice.
bool TOvSimpleServer::WaitForPeer(int32_t ATimeout) {
  const int32_t slice = std::max(FAcceptWait, 1);
  const bool limited = ATimeout >= 0;
  const auto deadline = TClock::now() + std::chrono::milliseconds(limited ? ATimeout : 0);
  for (;;) {
    if (FAbortedRequested) {
      return false;
    }
    int32_t wait = slice;
    if (limited) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - TClock::now()).count();
      wait = static_cast<int32_t>(std::clamp<int64_t>(left, 0, slice));
    }
    if (WaitOnce(wait)) {
      // The shutdown made by Abort can end the wait just as a peer does, so the flag decides which
      // of the two it was.
      return !FAbortedRequested;
    }
    if (limited && TClock::now() >= deadline) {
      return false;
    }
  }
}

void TOvSimpleServer::Listen(int32_t ATimeout) {
  if (!FListening) {
    StartListening();  // keeps an Abort that came before
  }
  if (ProxyEnabled()) {
    bool connected = false;
    try {
      connected = WaitForPeer(ATimeout);
    } catch (...) {
      FListening = false;  // the proxy closed the handler: a new BeginListen starts over
      throw;
    }
    if (!connected) {
      RaiseAcceptTimeout();  // the bind stays pending at the proxy for another Listen
    }
    FListening = false;  // the proxy's listen completed the connection
    return;
  }
  bool ready = false;
  bool accepted = false;
  try {
    ready = WaitForPeer(ATimeout);
    if (ready) {
      TOvStackSocketHandle listener = Ov_INVALID_SOCKET;
      {
        const std::lock_guard guard(FListenLock);
        listener = FListenHandle;
        // The accept into the same binding hands the listening socket over to this server.
        FListenHandleTaken = true;
      }
      accepted = Binding()->Accept(listener);
    }
  } catch (...) {
    FListening = false;
    EndListenSocket();
    throw;
  }
  // Read before EndListenSocket, whose own socket calls may replace the last error.
  const int32_t error = GStack->LastError();
  FListening = false;
  EndListenSocket();
  // A connection that was accepted is kept even when an Abort arrived in the meantime.
  if (!ready || (!accepted && FAbortedRequested)) {
    RaiseAcceptTimeout();
  }
  if (!accepted) {
    GStack->RaiseSocketError(error != 0 ? error : Ov_WSAECONNABORTED);
  }
  IOHandler()->AfterAccept();
}

}  // namespace ovry
