#include "ovry/tls/OvIOHandlerTLS.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <chrono>
#include <exception>

#include "ovry/core/OvResourceStringsCore.h"
#include "ovry/platform/OvException.h"
#include "ovry/platform/OvIPAddressText.h"
#include "ovry/platform/OvSocketErrors.h"
#include "ovry/platform/OvStack.h"
#include "ovry/platform/OvStackConsts.h"
#include "ovry/rtl/Exception.h"
#include "ovry/sockets/OvSocketHandle.h"
#include "ovry/tls/OvTLSErrors.h"

namespace ovry {

namespace {

int64_t NowMS() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// How long Close may spend sending close_notify to a peer that does not read.
constexpr int32_t CloseNotifyTimeoutMS = 1000;

int BioRead(BIO* ABio, char* VData, int ALength);
int BioWrite(BIO* ABio, const char* AData, int ALength);

long BioCtrl(BIO* ABio, int ACommand, long /*ANumber*/, void* /*APointer*/);

int BioCreate(BIO* ABio) {
  BIO_set_init(ABio, 1);
  return 1;
}

// The one BIO method of the library: OpenSSL's records go through the binding's Receive and
// Send, so that every descriptor use is counted by the binding, a close from another thread
// wakes a blocked receive, and sends never raise SIGPIPE. Made once; it lives as long as the
// process.
BIO_METHOD* BindingBioMethod() {
  static BIO_METHOD* const method = [] {
    BIO_METHOD* made = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "ovry binding");
    BIO_meth_set_read(made, &BioRead);
    BIO_meth_set_write(made, &BioWrite);
    BIO_meth_set_ctrl(made, &BioCtrl);
    BIO_meth_set_create(made, &BioCreate);
    return made;
  }();
  return method;
}

bool IsAddressLiteral(const std::string& AName) {
  return GStack->IsIP(AName) || !MakeCanonicalIPv6Address(AName).empty();
}

}  // namespace

// The TLS state of one connection: the SSL object, its BIO over the binding, the deadline the
// BIO's receives keep, and what the BIO saw (OpenSSL's own results cannot tell a close from
// another thread from a peer's reset).
class TOvIOHandlerTLS::TSession {
public:
  TSession(TOvSocketHandle* ABinding, const std::shared_ptr<TOvTLSContext>& AContext)
      : Binding(ABinding), Context(AContext) {
    ERR_clear_error();
    SSL = SSL_new(AContext->Handle());
    BIO* bio = SSL != nullptr ? BIO_new(BindingBioMethod()) : nullptr;
    if (bio == nullptr) {
      SSL_free(SSL);
      throw EOvTLSError(LoadResFormat(RSTLSError, {TOvTLSContext::TakeErrorText("SSL_new")}));
    }
    BIO_set_data(bio, this);
    SSL_set_bio(SSL, bio, bio);  // the SSL object owns the BIO now
    SSL_set_app_data(SSL, this);
    SSL_set_info_callback(SSL, &Info);
  }
  ~TSession() { SSL_free(SSL); }
  TSession(const TSession&) = delete;
  TSession& operator=(const TSession&) = delete;

  // Receives keep ATimeout ms from now (-1, -2: no limit; 0: one poll).
  void SetReceiveTimeout(int32_t ATimeout) { DeadlineMS = ATimeout >= 0 ? NowMS() + ATimeout : -1; }
  void ClearDeadline() { DeadlineMS = -1; }

  int Receive(BIO* ABio, uint8_t* VData, int ALength) {
    try {
      if (DeadlineMS >= 0 && !Binding->Readable(static_cast<int32_t>(std::max<int64_t>(DeadlineMS - NowMS(), 0)))) {
        TimedOut = true;
        BIO_set_retry_read(ABio);
        return -1;
      }
      const int32_t received = Binding->Receive(VData, ALength);
      if (received <= 0 && !Binding->HandleAllocated()) {
        ClosedHere = true;
        return 0;
      }
      PeerEnded = received == 0;
      return received;
    } catch (const EOvConnClosedGracefully&) {
      ClosedHere = true;  // the wait found the binding closed by another thread
      return 0;
    } catch (...) {
      CallbackError = std::current_exception();
      return -1;
    }
  }

  int Send(const uint8_t* AData, int ALength) {
    int sent = 0;
    while (sent < ALength) {
      const int32_t count = Binding->Send(AData + sent, ALength - sent);
      if (count <= 0) {
        return sent > 0 ? sent : -1;
      }
      sent += count;
    }
    return sent;
  }

  // Raises what a BIO callback caught (it could not pass through OpenSSL's frames).
  void RaiseCallbackError() {
    if (CallbackError != nullptr) {
      std::exception_ptr error = std::move(CallbackError);
      CallbackError = nullptr;
      std::rethrow_exception(error);
    }
  }

  // Readies the flags for one OpenSSL call.
  void BeginCall() {
    TimedOut = false;
    ERR_clear_error();
  }

  TOvSocketHandle* Binding;
  std::shared_ptr<TOvTLSContext> Context;  // kept alive while the SSL object uses it
  ::SSL* SSL = nullptr;
  int64_t DeadlineMS = -1;
  bool TimedOut = false;
  bool PeerEnded = false;     // the peer ended the TCP stream
  bool ClosedHere = false;    // the binding was closed on this side (another thread)
  bool Failed = false;        // a fatal error: no close_notify may follow
  bool Established = false;
  bool Renegotiation = false;
  bool CloseNotifySent = false;
  std::exception_ptr CallbackError;

private:
  // A handshake that starts after the first one ended is a renegotiation (TLS 1.3 has none;
  // its tickets and key updates report handshake starts too and are left alone).
  static void Info(const ::SSL* ASSL, int AWhere, int /*ARet*/) {
    auto* session = static_cast<TSession*>(SSL_get_app_data(ASSL));
    if ((AWhere & SSL_CB_HANDSHAKE_START) != 0 && session != nullptr && session->Established &&
        SSL_version(ASSL) < TLS1_3_VERSION) {
      session->Renegotiation = true;
    }
  }
};

namespace {

TOvIOHandlerTLS::TSession* SessionOf(BIO* ABio) { return static_cast<TOvIOHandlerTLS::TSession*>(BIO_get_data(ABio)); }

int BioRead(BIO* ABio, char* VData, int ALength) {
  BIO_clear_retry_flags(ABio);
  return SessionOf(ABio)->Receive(ABio, reinterpret_cast<uint8_t*>(VData), ALength);
}

int BioWrite(BIO* ABio, const char* AData, int ALength) {
  BIO_clear_retry_flags(ABio);
  return SessionOf(ABio)->Send(reinterpret_cast<const uint8_t*>(AData), ALength);
}

long BioCtrl(BIO* ABio, int ACommand, long /*ANumber*/, void* /*APointer*/) {
  switch (ACommand) {
    case BIO_CTRL_FLUSH:
      return 1;
    case BIO_CTRL_EOF: {
      const auto* session = SessionOf(ABio);
      return session->PeerEnded || session->ClosedHere ? 1 : 0;
    }
    default:
      return 0;
  }
}

}  // namespace

TOvIOHandlerTLS::TOvIOHandlerTLS(TComponent* AOwner) : TOvIOHandlerStack(AOwner) {}

TOvIOHandlerTLS::~TOvIOHandlerTLS() {
  try {
    if (Opened()) {
      Close();
    }
  } catch (...) {
    // a destructor reports nothing; the socket is closed by the binding's destructor
  }
  EndSession(false);
}

void TOvIOHandlerTLS::SetOptions(const TOvTLSOptions& AValue) {
  FOptions = AValue;
  FOwnContext.reset();
}

void TOvIOHandlerTLS::Open() {
  EndSession(false);
  FServerHandshakeDue = false;
  FAccepted = false;
  TOvIOHandlerStack::Open();
}

void TOvIOHandlerTLS::ConnectClient() {
  TOvIOHandlerStack::ConnectClient();
  if (!FPassThrough) {
    Handshake(TOvTLSContext::TSide::Client);
  }
}

void TOvIOHandlerTLS::AfterAccept() {
  TOvIOHandlerStack::AfterAccept();
  FAccepted = true;
  FServerHandshakeDue = !FPassThrough;
}

void TOvIOHandlerTLS::SetPassThrough(bool AValue) {
  FPassThrough = AValue;
  FServerHandshakeDue = FAccepted && !AValue && FSession == nullptr;
}

void TOvIOHandlerTLS::Close() {
  EndSession(true);
  TOvIOHandlerStack::Close();
}

void TOvIOHandlerTLS::StartTLS() {
  if (FSession != nullptr) {
    throw EOvTLSError(LoadResString(RSTLSAlreadyActive));
  }
  FInputBuffer->Clear();
  FServerHandshakeDue = false;
  Handshake(FAccepted ? TOvTLSContext::TSide::Server : TOvTLSContext::TSide::Client);
}

bool TOvIOHandlerTLS::TLSActive() const { return FSession != nullptr && FSession->Established; }

void TOvIOHandlerTLS::HandshakeIfDue() {
  if (FServerHandshakeDue) {
    FServerHandshakeDue = false;
    Handshake(TOvTLSContext::TSide::Server);
  }
}

void TOvIOHandlerTLS::Handshake(TOvTLSContext::TSide ASide) {
  if (!BindingAllocated()) {
    RaiseConnClosedGracefully();
  }
  std::shared_ptr<TOvTLSContext> context = FContext;
  if (context == nullptr) {
    if (FOwnContext == nullptr || FOwnContext->Side() != ASide) {
      FOwnContext = std::make_shared<TOvTLSContext>(ASide, FOptions);
    }
    context = FOwnContext;
  }
  // TLS sends whole records, each wanted by the peer at once: Nagle's wait for an ACK only
  // delays them (the handshake's last flight or the session tickets, then the first reply, meet
  // the peer's delayed ACK: 40 ms per connection). UseNagle itself is kept.
  FBinding->SetNagleOpt(false);
  FSession = std::make_unique<TSession>(FBinding.get(), context);
  TSession& session = *FSession;
  const TOvTLSOptions& options = context->Options();
  if (ASide == TOvTLSContext::TSide::Client) {
    const std::string name = WithoutIPv6Brackets(options.ServerName.empty() ? Host() : options.ServerName);
    if (!name.empty() && IsAddressLiteral(name)) {
      if (options.VerifyPeer) {
        X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(session.SSL), name.c_str());
      }
    } else if (!name.empty()) {
      SSL_set_tlsext_host_name(session.SSL, name.c_str());
      if (options.VerifyPeer) {
        SSL_set1_host(session.SSL, name.c_str());
      }
    }
  }
  session.BeginCall();
  session.SetReceiveTimeout(options.HandshakeTimeout > 0 ? options.HandshakeTimeout : -1);
  const int result = ASide == TOvTLSContext::TSide::Client ? SSL_connect(session.SSL) : SSL_accept(session.SSL);
  session.ClearDeadline();
  if (result == 1) {
    session.Established = true;
    return;
  }
  const int error = SSL_get_error(session.SSL, result);
  session.Failed = true;
  const long verify = SSL_get_verify_result(session.SSL);
  const std::string reason = TOvTLSContext::TakeErrorText();
  const bool timedOut = session.TimedOut;
  const bool closedHere = session.ClosedHere;
  const bool peerEnded = session.PeerEnded;
  std::exception_ptr callbackError = std::move(session.CallbackError);
  FBinding->CloseSocket();
  EndSession(false);
  if (callbackError != nullptr) {
    std::rethrow_exception(callbackError);
  }
  if (timedOut) {
    throw EOvTLSHandshakeTimeout(LoadResString(RSTLSHandshakeTimeout));
  }
  if (verify != X509_V_OK) {
    throw EOvTLSVerifyError(LoadResFormat(RSTLSVerifyFailed, {X509_verify_cert_error_string(verify)}));
  }
  if (closedHere) {
    RaiseConnClosedGracefully();
  }
  std::string text = reason;
  if (text.empty()) {
    text = peerEnded ? "the peer closed the connection"
           : error == SSL_ERROR_SYSCALL ? SocketErrorMessage(GStack->LastError())
                                        : "SSL error " + std::to_string(error);
  }
  throw EOvTLSError(LoadResFormat(RSTLSHandshakeFailed, {text}));
}

void TOvIOHandlerTLS::ShutdownWrite() {
  if (FSession == nullptr) {
    return;
  }
  TSession& session = *FSession;
  if (session.Established && !session.Failed && !session.ClosedHere && !session.CloseNotifySent && BindingAllocated()) {
    session.BeginCall();
    session.SetReceiveTimeout(CloseNotifyTimeoutMS);
    try {
      FBinding->SetSendTimeout(CloseNotifyTimeoutMS);  // a peer that reads nothing cannot hold the close
    } catch (const EOvSocketError&) {
      // closed by another thread meanwhile: the send below fails at once
    }
    SSL_shutdown(session.SSL);  // sends close_notify; the peer's answer is not waited for
    session.ClearDeadline();
    session.CloseNotifySent = true;
    ERR_clear_error();
  }
}

void TOvIOHandlerTLS::EndSession(bool ANotifyPeer) {
  if (FSession == nullptr) {
    return;
  }
  if (ANotifyPeer) {
    ShutdownWrite();
  }
  FSession.reset();
}

void TOvIOHandlerTLS::FailSession(int32_t ASSLError) {
  TSession& session = *FSession;
  session.Failed = true;
  const bool renegotiation = session.Renegotiation;
  std::string reason = TOvTLSContext::TakeErrorText();
  if (reason.empty()) {
    reason = "SSL error " + std::to_string(ASSLError);
  }
  FClosedGracefully = true;
  Close();
  if (renegotiation) {
    throw EOvTLSError(LoadResString(RSTLSRenegotiationRefused));
  }
  throw EOvTLSError(LoadResFormat(RSTLSError, {reason}));
}

bool TOvIOHandlerTLS::ReceiveWaitsItself(int32_t ATimeout) {
  if (FSession == nullptr && !FServerHandshakeDue) {
    return TOvIOHandlerStack::ReceiveWaitsItself(ATimeout);
  }
  FReceiveTimeout = ATimeout;
  return true;
}

int32_t TOvIOHandlerTLS::ReadDataFromSource(TOvBytes& VBuffer) {
  return ReadDataFromSourceInto(VBuffer.data(), static_cast<int32_t>(std::min<size_t>(VBuffer.size(), INT32_MAX)));
}

int32_t TOvIOHandlerTLS::ReadDataFromSourceInto(uint8_t* VData, int32_t ALength) {
  HandshakeIfDue();
  if (FSession == nullptr) {
    return TOvIOHandlerStack::ReadDataFromSourceInto(VData, ALength);
  }
  TSession& session = *FSession;
  session.BeginCall();
  session.SetReceiveTimeout(FReceiveTimeout);
  FReceiveTimeout = -1;
  const int received = SSL_read(session.SSL, VData, std::max(ALength, 0));
  session.ClearDeadline();
  if (received > 0) {
    return received;
  }
  const int error = SSL_get_error(session.SSL, received);
  session.RaiseCallbackError();
  if (session.ClosedHere) {
    session.Failed = true;
    ERR_clear_error();
    return 0;  // closed on this side, as the plain handler reports it
  }
  switch (error) {
    case SSL_ERROR_ZERO_RETURN:
      return 0;  // close_notify
    case SSL_ERROR_WANT_READ:
    case SSL_ERROR_WANT_WRITE:
      FPendingError = Ov_WSAETIMEDOUT;
      return Ov_SOCKET_ERROR;
    default:
      break;
  }
  if (session.PeerEnded && !session.Renegotiation && SSL_has_pending(session.SSL) == 0) {
    // The TCP stream ended between records without close_notify: reported as the plain handler
    // reports a reset. One that ends inside a record is a TLS error (below).
    session.Failed = true;
    ERR_clear_error();
    FPendingError = Ov_WSAECONNRESET;
    return Ov_SOCKET_ERROR;
  }
  if (error == SSL_ERROR_SYSCALL && ERR_peek_error() == 0) {
    session.Failed = true;  // the socket failed; its error is in the stack's last error
    return Ov_SOCKET_ERROR;
  }
  FailSession(error);
}

int32_t TOvIOHandlerTLS::WriteDataToTarget(const TOvBytes& ABuffer, int32_t AOffset, int32_t ALength) {
  HandshakeIfDue();
  if (FSession == nullptr) {
    return TOvIOHandlerStack::WriteDataToTarget(ABuffer, AOffset, ALength);
  }
  TSession& session = *FSession;
  session.BeginCall();
  const int sent = SSL_write(session.SSL, ABuffer.data() + AOffset, std::max(ALength, 0));
  if (sent > 0) {
    return sent;
  }
  const int error = SSL_get_error(session.SSL, sent);
  session.RaiseCallbackError();
  if (error == SSL_ERROR_ZERO_RETURN) {
    return 0;
  }
  if (error == SSL_ERROR_SYSCALL && ERR_peek_error() == 0) {
    session.Failed = true;
    return Ov_SOCKET_ERROR;
  }
  FailSession(error);
}

int32_t TOvIOHandlerTLS::CheckForError(int32_t AErrorCode) {
  if (AErrorCode < 0 && FPendingError != 0) {
    const int32_t code = FPendingError;
    FPendingError = 0;
    return code;
  }
  return TOvIOHandlerStack::CheckForError(AErrorCode);
}

bool TOvIOHandlerTLS::Readable(int32_t AMSec) {
  if (FSession != nullptr && SSL_pending(FSession->SSL) > 0) {
    return true;
  }
  return TOvIOHandlerStack::Readable(AMSec);
}

int64_t TOvIOHandlerTLS::WriteFile(const std::string& AFile, bool AEnableTransferFile, int64_t AByteCount) {
  const bool plain = FSession == nullptr && !FServerHandshakeDue;
  return TOvIOHandlerStack::WriteFile(AFile, AEnableTransferFile && plain, AByteCount);
}

std::string TOvIOHandlerTLS::Protocol() const { return TLSActive() ? SSL_get_version(FSession->SSL) : ""; }

std::string TOvIOHandlerTLS::Cipher() const { return TLSActive() ? SSL_get_cipher_name(FSession->SSL) : ""; }

std::string TOvIOHandlerTLS::ALPNSelected() const {
  if (!TLSActive()) {
    return "";
  }
  const unsigned char* data = nullptr;
  unsigned int length = 0;
  SSL_get0_alpn_selected(FSession->SSL, &data, &length);
  return data != nullptr ? std::string(reinterpret_cast<const char*>(data), length) : "";
}

std::string TOvIOHandlerTLS::PeerSubject() const {
  if (!TLSActive()) {
    return "";
  }
  X509* peer = SSL_get1_peer_certificate(FSession->SSL);
  if (peer == nullptr) {
    return "";
  }
  char buffer[512];
  X509_NAME_oneline(X509_get_subject_name(peer), buffer, sizeof(buffer));
  X509_free(peer);
  return buffer;
}

}  // namespace ovry
