/*
 * Gives accepted sockets a TLS handler. Init must run before Accept: it loads the certificate and
 * key once into a shared context, and Accept only passes that pointer on, so no file is read per
 * connection.
 */
#include "ovry/tls/OvServerIOHandlerTLS.h"

#include "ovry/rtl/Exception.h"
#include "ovry/tls/OvIOHandlerTLS.h"

namespace ovry {

TOvServerIOHandlerTLS::TOvServerIOHandlerTLS(TComponent* AOwner) : TOvServerIOHandlerStack(AOwner) {
  SetIOHandlerSocketClass(TOvIOHandlerSocketClass::Of<TOvIOHandlerTLS>());
  FOptions.VerifyPeer = false;
  FOptions.HandshakeTimeout = 10000;
}

void TOvServerIOHandlerTLS::Init() {
  TOvServerIOHandlerStack::Init();
  FContext = std::make_shared<TOvTLSContext>(TOvTLSContext::TSide::Server, FOptions);
}

std::unique_ptr<TOvIOHandler> TOvServerIOHandlerTLS::Accept(TOvSocketHandle* ASocket, TOvThread* AListenerThread,
                                                            TOvYarn* AYarn) {
  std::unique_ptr<TOvIOHandler> handler = TOvServerIOHandlerStack::Accept(ASocket, AListenerThread, AYarn);
  if (handler == nullptr) {
    return handler;
  }
  auto* tls = dynamic_cast<TOvIOHandlerTLS*>(handler.get());
  // The cast relies on the constructor having set TOvIOHandlerTLS as the handler class; a null
  // handler was already returned above.
  Assert(tls != nullptr && FContext != nullptr, "TOvServerIOHandlerTLS: no TLS handler or no context (Init not run)");
  tls->SetContext(FContext);
  tls->SetPassThrough(FPassThrough);
  return handler;
}

}  // namespace ovry
