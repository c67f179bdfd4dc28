/*
 * Builds an OpenSSL context from a copy of the options and keeps it until destruction. The
 * constructor applies versions, trust store, own certificate and ALPN in turn, then the
 * verification mode; a step that throws ends the construction, so a finished object has passed
 * them all. TakeErrorText turns the calling thread's OpenSSL error queue into the text of these
 * exceptions, which is why stale entries are cleared along the way.
 */
#include "ovry/tls/OvTLSContext.h"

#include <openssl/err.h>
#include <openssl/ssl.h>

#include "ovry/core/OvResourceStringsCore.h"
#include "ovry/tls/OvTLSErrors.h"

namespace ovry {

namespace {

int ProtocolNumber(TOvTLSVersion AVersion) {
  switch (AVersion) {
    case TOvTLSVersion::tlsv1_0: return TLS1_VERSION;
    case TOvTLSVersion::tlsv1_1: return TLS1_1_VERSION;
    case TOvTLSVersion::tlsv1_2: return TLS1_2_VERSION;
    case TOvTLSVersion::tlsv1_3: return TLS1_3_VERSION;
  }
  // Reached only by a value outside the four enumerators.
  return TLS1_2_VERSION;
}

[[noreturn]] void RaiseBadSetting(const std::string& AWhat) {
  throw EOvTLSError(LoadResFormat(RSTLSBadSetting, {AWhat}));
}

// The server's ALPN choice: its own most preferred protocol that the client offers; none when they
// share none (the handshake then goes on without ALPN, as RFC 7301 allows).
int SelectALPN(SSL* /*ASSL*/, const unsigned char** VOut, unsigned char* VOutLength, const unsigned char* AIn,
               unsigned int AInLength, void* AArg) {
  // AArg is the address of the context's FALPNWire, so the context must outlive the handshakes
  // that use it. The server's list goes in first and its order wins: with h2, http/1.1 here and
  // http/1.1, h2 from the client, h2 is chosen.
  const auto* wire = static_cast<const std::vector<unsigned char>*>(AArg);
  unsigned char* out = nullptr;
  if (SSL_select_next_proto(&out, VOutLength, wire->data(), static_cast<unsigned int>(wire->size()), AIn,
                            AInLength) != OPENSSL_NPN_NEGOTIATED) {
    return SSL_TLSEXT_ERR_NOACK;
  }
  *VOut = out;
  return SSL_TLSEXT_ERR_OK;
}

}  // namespace

TOvTLSContext::TOvTLSContext(TSide ASide, const TOvTLSOptions& AOptions) : FSide(ASide), FOptions(AOptions) {
  // Errors left by earlier calls on this thread would otherwise be reported as this constructor's
  // reasons.
  ERR_clear_error();
  FContext = SSL_CTX_new(ASide == TSide::Client ? TLS_client_method() : TLS_server_method());
  if (FContext == nullptr) {
    throw EOvTLSError(LoadResFormat(RSTLSError, {TakeErrorText("SSL_CTX_new")}));
  }
  // A constructor that throws gets no destructor call, so the catch below has to free FContext.
  try {
    // Renegotiation is refused: it is the old way to a downgrade or a denial of service, and no
    // protocol here needs it.
    SSL_CTX_set_options(FContext, SSL_OP_NO_RENEGOTIATION | SSL_OP_NO_COMPRESSION);
    // Lets a blocking SSL_read carry on after a record without application data, such as a session
    // ticket, instead of returning a retry.
    SSL_CTX_set_mode(FContext, SSL_MODE_AUTO_RETRY);
    SetVersions();
    LoadTrustStore();
    LoadOwnCertificate();
    SetALPN();
    if (FSide == TSide::Server) {
      static const unsigned char sessionContext[] = "ovry";
      // OpenSSL needs this id to resume sessions when client certificates are verified. The length
      // leaves out the terminating zero: 5 - 1 = 4 bytes.
      SSL_CTX_set_session_id_context(FContext, sessionContext, sizeof(sessionContext) - 1);
      if (FOptions.VerifyPeer || FOptions.RequirePeerCertificate) {
        // VerifyPeer alone accepts a client that sends no certificate but rejects a bad one;
        // RequirePeerCertificate also ends the handshake when none comes. With neither set, no
        // certificate is requested.
        SSL_CTX_set_verify(FContext,
                           SSL_VERIFY_PEER | (FOptions.RequirePeerCertificate ? SSL_VERIFY_FAIL_IF_NO_PEER_CERT : 0),
                           nullptr);
      }
    } else {
      SSL_CTX_set_verify(FContext, FOptions.VerifyPeer ? SSL_VERIFY_PEER : SSL_VERIFY_NONE, nullptr);
    }
  } catch (...) {
    SSL_CTX_free(FContext);
    throw;
  }
}

TOvTLSContext::~TOvTLSContext() { SSL_CTX_free(FContext); }

void TOvTLSContext::SetVersions() {
  // Relies on the enumerators rising from oldest to newest; equal bounds pin a single version.
  if (FOptions.MaxVersion < FOptions.MinVersion) {
    RaiseBadSetting("the highest TLS version is below the lowest");
  }
  if (SSL_CTX_set_min_proto_version(FContext, ProtocolNumber(FOptions.MinVersion)) != 1 ||
      SSL_CTX_set_max_proto_version(FContext, ProtocolNumber(FOptions.MaxVersion)) != 1) {
    RaiseBadSetting(TakeErrorText("protocol versions"));
  }
}

void TOvTLSContext::LoadTrustStore() {
  const bool own = !FOptions.CAFile.empty() || !FOptions.CADirectory.empty();
  if (!own) {
    if (FSide == TSide::Client || FOptions.VerifyPeer || FOptions.RequirePeerCertificate) {
      SSL_CTX_set_default_verify_paths(FContext);  // a missing system store shows at verification
    }
    ERR_clear_error();
    return;
  }
  // Null tells OpenSSL that a source is not given; both null would fail, but that case returned
  // above.
  if (SSL_CTX_load_verify_locations(FContext, FOptions.CAFile.empty() ? nullptr : FOptions.CAFile.c_str(),
                                    FOptions.CADirectory.empty() ? nullptr : FOptions.CADirectory.c_str()) != 1) {
    const std::string& name = FOptions.CAFile.empty() ? FOptions.CADirectory : FOptions.CAFile;
    throw EOvTLSError(LoadResFormat(RSTLSCannotLoadTrustStore, {name, TakeErrorText("unreadable")}));
  }
  if (FSide == TSide::Server && !FOptions.CAFile.empty()) {
    // Tell clients which authorities a client certificate may come from.
    if (STACK_OF(X509_NAME)* names = SSL_load_client_CA_file(FOptions.CAFile.c_str())) {
      // The context takes ownership of the list, so it is not freed here.
      SSL_CTX_set_client_CA_list(FContext, names);
    }
    ERR_clear_error();
  }
}

void TOvTLSContext::LoadOwnCertificate() {
  if (FOptions.CertFile.empty() && FOptions.KeyFile.empty()) {
    if (FSide == TSide::Server) {
      throw EOvTLSError(LoadResString(RSTLSCertificateRequired));
    }
    return;
  }
  // Exactly one of the two is set here; a client may leave out both.
  if (FOptions.CertFile.empty() || FOptions.KeyFile.empty()) {
    throw EOvTLSError(LoadResString(RSTLSCertificateRequired));
  }
  if (SSL_CTX_use_certificate_chain_file(FContext, FOptions.CertFile.c_str()) != 1) {
    throw EOvTLSError(LoadResFormat(RSTLSCannotLoadCertificate, {FOptions.CertFile, TakeErrorText("unreadable")}));
  }
  // OpenSSL's reasons for a key name what failed (a bad decrypt, no start line), never key bytes.
  if (SSL_CTX_use_PrivateKey_file(FContext, FOptions.KeyFile.c_str(), SSL_FILETYPE_PEM) != 1 ||
      SSL_CTX_check_private_key(FContext) != 1) {
    throw EOvTLSError(LoadResFormat(RSTLSCannotLoadKey, {FOptions.KeyFile, TakeErrorText("unusable")}));
  }
}

void TOvTLSContext::SetALPN() {
  FALPNWire.clear();
  for (const std::string& protocol : FOptions.ALPN) {
    if (protocol.empty() || protocol.size() > 255) {
      RaiseBadSetting("an ALPN protocol name must have 1 to 255 bytes");
    }
    // Wire format: one length byte, then the name, so h2 becomes 02 68 32. A single byte cannot
    // hold more than 255.
    FALPNWire.push_back(static_cast<unsigned char>(protocol.size()));
    FALPNWire.insert(FALPNWire.end(), protocol.begin(), protocol.end());
  }
  if (FALPNWire.empty()) {
    return;
  }
  if (FSide == TSide::Client) {
    // Unlike nearly every other call, 0 is success here.
    if (SSL_CTX_set_alpn_protos(FContext, FALPNWire.data(), static_cast<unsigned int>(FALPNWire.size())) != 0) {
      RaiseBadSetting(TakeErrorText("ALPN"));
    }
  } else {
    // OpenSSL keeps this pointer and copies nothing, so FALPNWire must stay unchanged while the
    // context is in use.
    SSL_CTX_set_alpn_select_cb(FContext, &SelectALPN, &FALPNWire);
  }
}

// Empties the queue, oldest entry first, and joins the reasons with "; ". A reason already
// contained in the collected text is dropped, and AFallback is returned when nothing was
// collected.
std::string TOvTLSContext::TakeErrorText(const std::string& AFallback) {
  std::string text;
  while (const unsigned long code = ERR_get_error()) {
    const char* reason = ERR_reason_error_string(code);
    std::string part = reason != nullptr ? reason : "";
    // Codes without a reason string, such as system errors, get OpenSSL's general formatting
    // instead.
    if (part.empty()) {
      char buffer[256];
      ERR_error_string_n(code, buffer, sizeof(buffer));
      part = buffer;
    }
    if (part == "system lib" || text.find(part) != std::string::npos) {
      continue;  // the system's own reason is queued as well
    }
    text += (text.empty() ? "" : "; ") + part;
  }
  return text.empty() ? AFallback : text;
}

}  // namespace ovry
