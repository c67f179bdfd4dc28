/*
 * Builds the test certificates by running the openssl program repeatedly in a temporary directory.
 * The first Get() runs the constructor, which passes one command after another to Openssl(). The
 * first failure stays in FError and turns later Openssl() calls into no-ops, so the constructor
 * need not check each result. The directory goes away with the static object at program exit.
 */
#include "tests/support/TLSCertificates.h"

#include <filesystem>
#include <sstream>
#include <vector>

#include "tests/support/PeerProcess.h"

namespace ovry::test {

namespace {

constexpr const char* KOpenssl = "/usr/bin/openssl";
constexpr const char* KNewKey = "-newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes";

}  // namespace

const TTLSCertificates& TTLSCertificates::Get() {
  static const TTLSCertificates certificates;
  return certificates;
}

// Splits AArguments at whitespace with no quoting, so no single argument may contain a space.
bool TTLSCertificates::Openssl(const std::string& AArguments) {
  if (!FError.empty()) {
    return false;
  }
  std::vector<std::string> argv{KOpenssl};
  std::istringstream words(AArguments);
  for (std::string word; words >> word;) {
    argv.push_back(word);
  }
  TPeerProcess openssl;
  if (!openssl.Run(argv)) {
    FError = openssl.Error();
    return false;
  }
  return true;
}

TTLSCertificates::TTLSCertificates() {
  if (!TPeerProcess::Installed(KOpenssl)) {
    FError = "openssl not installed";
    return;
  }
  const std::string d = FDir.Path() + "/";
  const std::string names = "-addext subjectAltName=DNS:localhost,IP:127.0.0.1,IP:::1";
  Openssl(std::string("req -x509 ") + KNewKey + " -keyout " + d + "ca.key -out " + d + "ca.pem -days 2 -subj /CN=OvryTestCA");
  Openssl(std::string("req -x509 ") + KNewKey + " -keyout " + d + "other.key -out " + d +
          "other.pem -days 2 -subj /CN=NobodyTrustsThisCA");
  Openssl(std::string("req -new ") + KNewKey + " -keyout " + d + "leaf.key -out " + d + "leaf.csr -subj /CN=localhost " +
          names);
  // x509 -req drops the request's extensions unless told to copy them; the certificates would then
  // lack the subject alternative names.
  const std::string sign = "x509 -req -in " + d + "leaf.csr -copy_extensions copy ";
  Openssl(sign + "-CA " + d + "ca.pem -CAkey " + d + "ca.key -days 2 -out " + d + "server.pem");
  Openssl(sign + "-CA " + d + "ca.pem -CAkey " + d + "ca.key -days -1 -out " + d + "expired.pem");
  Openssl(sign + "-CA " + d + "other.pem -CAkey " + d + "other.key -days 2 -out " + d + "foreign.pem");
  Openssl(sign + "-CA " + d + "ca.pem -CAkey " + d + "ca.key -days 2 -out " + d + "client.pem");
  // The CA once more as a hashed directory (what CADirectory takes).
  std::error_code error;
  std::filesystem::create_directory(d + "cadir", error);
  std::filesystem::copy_file(d + "ca.pem", d + "cadir/ca.pem", error);
  // OpenSSL looks up a CA in a directory by file names derived from the subject hash, which rehash
  // creates.
  Openssl("rehash " + d + "cadir");
}

}  // namespace ovry::test
