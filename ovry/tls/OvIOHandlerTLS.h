#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "ovry/iohandlers/OvIOHandlerStack.h"
#include "ovry/tls/OvTLSContext.h"

namespace ovry {

// The socket I/O handler with TLS (OpenSSL 3) between the connection and the socket. As a client
// it connects as TOvIOHandlerStack does (through a transparent proxy too) and then runs the
// handshake: the server's chain and name are verified unless Options().VerifyPeer is off, the
// name is sent as SNI, and a failed verification raises EOvTLSVerifyError, never falling back to
// plain text. As a server's per-connection handler (TOvServerIOHandlerTLS makes them) it runs the
// handshake on the first read or write, that is on the connection's own thread.
//
// With PassThrough on, the handler is a plain socket handler until StartTLS upgrades the open
// connection (SMTP STARTTLS, FTP AUTH TLS).
//
// Every rule of the plain handler holds: reads honour their time-outs (a peer that sends a record
// slowly cannot stretch them), a close of the binding from another thread wakes a blocked read
// (which then sees a close), Close sends close_notify when the connection is still ours, a
// close_notify from the peer reads as a close (EOvConnClosedGracefully), and a peer that ends the
// TCP connection between records without close_notify is reported as a reset (EOvSocketError
// 10054). Any other TLS failure, a TCP end inside a record included, raises EOvTLSError naming
// OpenSSL's reason, after the socket was closed. A request for
// renegotiation is refused with EOvTLSError and the connection closed.
//
// While TLS is active the socket sends without Nagle's delay, whatever UseNagle says (records
// are whole messages; the delay cost 40 ms on the first reply of every connection).
//
// Threads: as the plain handler, used by one thread at a time; only the binding's CloseSocket may
// come from another thread. Reads and writes must not run on two threads at once (OpenSSL keeps
// one state per connection for both directions).
class TOvIOHandlerTLS : public TOvIOHandlerStack {
public:
  explicit TOvIOHandlerTLS(TComponent* AOwner = nullptr);
  ~TOvIOHandlerTLS() override;

  // Closes any TLS state of an earlier connection, then as TOvIOHandlerStack (connecting when
  // Host and Port are set, then the handshake unless PassThrough). Raises what connecting raises,
  // EOvTLSVerifyError, EOvTLSHandshakeTimeout or EOvTLSError; the socket is then closed.
  void Open() override;
  // Sends close_notify when TLS is up and the socket was neither closed by another thread nor
  // failed, without waiting for the peer's; then as TOvIOHandlerStack.
  void Close() override;
  // Marks a server-side handshake as due on the first read or write (unless PassThrough).
  void AfterAccept() override;
  // Runs the handshake now on the open connection, as a client (a handler that connected) or as
  // a server (an accepted one). Input received before it and not yet read is dropped, so that
  // plain text sent ahead cannot pass as protected. Raises EOvTLSError (RSTLSAlreadyActive) when
  // TLS is up already, and as Open otherwise. Blocks for at most HandshakeTimeout.
  void StartTLS();
  // The handshake has ended and the connection is protected.
  bool TLSActive() const;
  // Sends close_notify once: the peer learns that nothing more comes, and reading goes on until
  // it closes too (a half close). Nothing while the connection is plain. The socket's send
  // time-out becomes 1000 ms first, so a peer that reads nothing holds this for at most that.
  void ShutdownWrite();

  // The client settings, used at the next connect or StartTLS when no Context is set.
  const TOvTLSOptions& Options() const { return FOptions; }
  void SetOptions(const TOvTLSOptions& AValue);
  // A prepared context that connections share (a server's); null: one is built from Options.
  const std::shared_ptr<TOvTLSContext>& Context() const { return FContext; }
  void SetContext(const std::shared_ptr<TOvTLSContext>& AValue) { FContext = AValue; }
  // Plain until StartTLS. Off by default.
  bool PassThrough() const { return FPassThrough; }
  void SetPassThrough(bool AValue);

  // Of the protected connection (empty before the handshake): "TLSv1.3", the cipher suite, the
  // protocol chosen by ALPN, and the peer certificate's subject.
  std::string Protocol() const;
  std::string Cipher() const;
  std::string ALPNSelected() const;
  std::string PeerSubject() const;

  // Also true at once while decrypted input waits inside the TLS layer.
  bool Readable(int32_t AMSec = -1) override;
  // Over TLS the file is encrypted and streamed; the operating-system transfer is used only while
  // the connection is plain.
  int64_t WriteFile(const std::string& AFile, bool AEnableTransferFile = false, int64_t AByteCount = -1) override;

protected:
  int32_t ReadDataFromSource(TOvBytes& VBuffer) override;
  int32_t ReadDataFromSourceInto(uint8_t* VData, int32_t ALength) override;
  // Over TLS always true: the receive itself waits at most ATimeout ms, across every record it
  // needs, and reports a time-out as 10060.
  bool ReceiveWaitsItself(int32_t ATimeout) override;
  int32_t WriteDataToTarget(const TOvBytes& ABuffer, int32_t AOffset, int32_t ALength) override;
  // Connects as TOvIOHandlerStack, then runs the client handshake unless PassThrough.
  void ConnectClient() override;
  // A time-out (10060) or a peer that ended without close_notify (10054) is returned as the
  // plain handler returns those codes.
  int32_t CheckForError(int32_t AErrorCode) override;

public:
  // The TLS state of one connection; defined with the handler's code.
  class TSession;

private:

  void Handshake(TOvTLSContext::TSide ASide);
  void HandshakeIfDue();
  // Frees the TLS state; with ANotifyPeer sends close_notify first when that is still possible.
  void EndSession(bool ANotifyPeer);
  // Closes the socket and raises the failure of the last TLS call.
  [[noreturn]] void FailSession(int32_t ASSLError);

  TOvTLSOptions FOptions;
  std::shared_ptr<TOvTLSContext> FContext;
  std::shared_ptr<TOvTLSContext> FOwnContext;  // built from FOptions, rebuilt when they change
  std::unique_ptr<TSession> FSession;
  bool FPassThrough = false;
  bool FAccepted = false;
  bool FServerHandshakeDue = false;
  int32_t FReceiveTimeout = -1;
  int32_t FPendingError = 0;  // the code of the last failed receive, for CheckForError
};

}  // namespace ovry
