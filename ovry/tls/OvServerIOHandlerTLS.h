#pragma once

#include <memory>

#include "ovry/servers/OvServerIOHandlerStack.h"
#include "ovry/tls/OvTLSContext.h"

namespace ovry {

// The server I/O handler that serves TLS: every accepted connection gets a TOvIOHandlerTLS that
// shares one server context built from Options (certificate, key, versions, ALPN, client
// certificates). The handshake runs on the connection's own thread at its first read or write,
// bounded by Options().HandshakeTimeout, so a client that never completes it holds only its own
// thread. With PassThrough on, connections start plain and the server's code upgrades them with
// the handler's StartTLS (SMTP STARTTLS).
//
// Threads: Options and PassThrough are set before the server starts; Init (at every start) builds
// the context and raises EOvTLSError when the certificate or key cannot be loaded, so the server
// does not start. Accept runs on the listener threads, concurrently.
class TOvServerIOHandlerTLS : public TOvServerIOHandlerStack {
public:
  explicit TOvServerIOHandlerTLS(TComponent* AOwner = nullptr);

  // Builds the context from Options.
  void Init() override;
  // As TOvServerIOHandlerStack, handing the context and PassThrough to the new handler.
  std::unique_ptr<TOvIOHandler> Accept(TOvSocketHandle* ASocket, TOvThread* AListenerThread, TOvYarn* AYarn) override;

  // Server defaults: no client certificate asked for (VerifyPeer off), TLS 1.2 at least, a
  // handshake time-out of 10000 ms.
  const TOvTLSOptions& Options() const { return FOptions; }
  void SetOptions(const TOvTLSOptions& AValue) { FOptions = AValue; }
  bool PassThrough() const { return FPassThrough; }
  void SetPassThrough(bool AValue) { FPassThrough = AValue; }
  // The context of the last Init; null before.
  const std::shared_ptr<TOvTLSContext>& Context() const { return FContext; }

private:
  TOvTLSOptions FOptions;
  bool FPassThrough = false;
  std::shared_ptr<TOvTLSContext> FContext;
};

}  // namespace ovry
