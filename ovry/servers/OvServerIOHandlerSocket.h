#pragma once

#include "ovry/iohandlers/OvIOHandlerSocket.h"
#include "ovry/rtl/ClassRef.h"
#include "ovry/servers/OvServerIOHandler.h"

namespace ovry {

// Class reference of TOvIOHandlerSocket and its descendants, built from an owner.
using TOvIOHandlerSocketClass = TClassRef<TOvIOHandlerSocket, TComponent*>;

// The socket implementation of the server I/O handler: every accepted connection gets a new
// handler of IOHandlerSocketClass whose binding holds the accepted socket. A server's listener
// thread (TOvListenerThread) on ASocket waits in the accept itself, which its stop ends by
// closing the binding; for any other thread the wait is cut into slices of 250 ms, so that its
// stop is noticed within that time. Keeps no state besides IOHandlerSocketClass, so concurrent Accept calls on different
// bindings are safe.
class TOvServerIOHandlerSocket : public TOvServerIOHandler {
public:
  explicit TOvServerIOHandlerSocket(TComponent* AOwner = nullptr);

  // Opens a new handler of IOHandlerSocketClass (a binding without a socket), then, while
  // AListenerThread is not stopped, accepts from ASocket into the handler's binding (a thread
  // other than ASocket's listener waits up to 250 ms for a client before each try); returns the handler after its AfterAccept. Returns null once the
  // listener is stopped, also when a connection is pending then. Raises EAssertionFailed without
  // ASocket or AListenerThread, or when IOHandlerSocketClass cannot be instantiated (an abstract
  // class); socket errors of the wait or the accept propagate, and a listening binding that lost
  // its socket while the listener is not stopped raises EOvSocketError 10038. The handler is freed
  // whenever none is returned.
  std::unique_ptr<TOvIOHandler> Accept(TOvSocketHandle* ASocket, TOvThread* AListenerThread, TOvYarn* AYarn) override;

  // The class of the per-connection handlers; TOvIOHandlerSocket here (abstract: descendants
  // set a concrete class).
  const TOvIOHandlerSocketClass* IOHandlerSocketClass() const { return FIOHandlerSocketClass; }
  void SetIOHandlerSocketClass(const TOvIOHandlerSocketClass* AValue) { FIOHandlerSocketClass = AValue; }

protected:
  // A new handler of IOHandlerSocketClass without owner; raises EAssertionFailed when the class
  // cannot be instantiated.
  std::unique_ptr<TOvIOHandlerSocket> NewIOHandlerSocket() const;

private:
  const TOvIOHandlerSocketClass* FIOHandlerSocketClass;
};

}  // namespace ovry
