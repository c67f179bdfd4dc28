#pragma once

#include <string>

#include "tests/support/TempDir.h"

namespace ovry::test {

// Throw-away certificates for TLS tests, made once per test program with `openssl req` and
// `openssl x509` in a temporary directory: a test CA, server certificates for localhost,
// 127.0.0.1 and ::1 (one valid, one expired, one issued by a CA nobody trusts) and a client
// certificate of the test CA, and the CA as a hashed directory. All leaf certificates share one key (EC P-256). Get() makes them on
// first use (thread-safe); Ok() is false with the reason in Error() when openssl failed.
class TTLSCertificates {
public:
  static const TTLSCertificates& Get();

  bool Ok() const { return FError.empty(); }
  const std::string& Error() const { return FError; }

  std::string CA() const { return FDir.File("ca.pem"); }
  // A hashed directory holding the CA.
  std::string CADirectory() const { return FDir.File("cadir"); }
  std::string ServerCert() const { return FDir.File("server.pem"); }
  std::string ExpiredCert() const { return FDir.File("expired.pem"); }
  std::string UnknownCACert() const { return FDir.File("foreign.pem"); }
  std::string ClientCert() const { return FDir.File("client.pem"); }
  // The key of every leaf certificate above.
  std::string Key() const { return FDir.File("leaf.key"); }
  std::string Dir() const { return FDir.Path(); }

private:
  TTLSCertificates();
  bool Openssl(const std::string& AArguments);

  TTempDir FDir;
  std::string FError;
};

}  // namespace ovry::test
