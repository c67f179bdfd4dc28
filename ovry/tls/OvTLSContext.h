#pragma once

#include <cstdint>
#include <string>
#include <vector>

struct ssl_ctx_st;

namespace ovry {

// TLS protocol versions, oldest first.
enum class TOvTLSVersion { tlsv1_0, tlsv1_1, tlsv1_2, tlsv1_3 };

// The settings of one side of TLS connections. A plain value: copy it, change it, hand it to a
// secured I/O handler (TOvIOHandlerTLS, TOvServerIOHandlerTLS), which builds a TOvTLSContext from
// it when it next connects or starts.
struct TOvTLSOptions {
  // Trusted certificates (PEM file and/or hashed directory). Both empty: the system's store.
  std::string CAFile;
  std::string CADirectory;
  // This side's certificate chain (PEM, own certificate first) and its private key (PEM). A
  // server needs both; a client sends them when the server asks.
  std::string CertFile;
  std::string KeyFile;
  // Client: verify the server's chain and name (on by default; off only for tests and
  // throw-away setups). Server: ask the client for a certificate and verify any it sends.
  bool VerifyPeer = true;
  // Server: refuse a client that sends no certificate (implies VerifyPeer).
  bool RequirePeerCertificate = false;
  TOvTLSVersion MinVersion = TOvTLSVersion::tlsv1_2;
  TOvTLSVersion MaxVersion = TOvTLSVersion::tlsv1_3;
  // Application protocols (ALPN), most preferred first; empty: none offered or chosen.
  std::vector<std::string> ALPN;
  // Client: the name sent as SNI and verified in the certificate; empty: the handler's Host. An
  // IP address is checked as an address and never sent as SNI.
  std::string ServerName;
  // Milliseconds the whole handshake may take; 0 or below: no limit.
  int32_t HandshakeTimeout = 30000;
};

// An OpenSSL context (SSL_CTX) built once from a side and its options: trust store, own
// certificate and key, versions, ALPN, peer verification. Connections of that side share it.
//
// Threads: once built it is only read, and any number of connections on any threads may use it
// at once (OpenSSL's contexts are safe for that).
class TOvTLSContext {
public:
  enum class TSide { Client, Server };

  // Raises EOvTLSError when a file cannot be loaded (RSTLSCannotLoad...), when a server has no
  // certificate or key (RSTLSCertificateRequired), when the key does not fit the certificate, or
  // for impossible versions (RSTLSBadSetting). The messages name the file and OpenSSL's reason.
  TOvTLSContext(TSide ASide, const TOvTLSOptions& AOptions);
  ~TOvTLSContext();
  TOvTLSContext(const TOvTLSContext&) = delete;
  TOvTLSContext& operator=(const TOvTLSContext&) = delete;

  TSide Side() const { return FSide; }
  const TOvTLSOptions& Options() const { return FOptions; }
  ssl_ctx_st* Handle() const { return FContext; }

  // OpenSSL's reasons for the errors queued on the calling thread (most recent last, joined with
  // "; "), or AFallback when none is queued. Empties the queue.
  static std::string TakeErrorText(const std::string& AFallback = "");

private:
  void LoadTrustStore();
  void LoadOwnCertificate();
  void SetVersions();
  void SetALPN();

  TSide FSide;
  TOvTLSOptions FOptions;
  ssl_ctx_st* FContext = nullptr;
  std::vector<unsigned char> FALPNWire;  // the ALPN list in wire form, read by the server's callback
};

}  // namespace ovry
