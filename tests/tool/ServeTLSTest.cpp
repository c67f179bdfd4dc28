// `ovry serve KIND --tls-cert F --tls-key F`: curl fetching files over HTTPS (streamed through TLS,
// never by sendfile), swaks sending mail after STARTTLS, and certificate files that cannot be
// used refused at start without a byte of the key in the error.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include "Serve.h"
#include "ovry/servers/OvTCPServer.h"
#include "ovry/sockets/OvSocketHandle.h"
#include "ovry/tls/OvIOHandlerTLS.h"
#include "ovry/tls/OvTLSErrors.h"
#include "tests/support/PeerProcess.h"
#include "tests/support/TLSCertificates.h"
#include "tests/support/TempDir.h"

namespace ovry::tool {
namespace {

namespace fs = std::filesystem;
using test::TPeerProcess;
using test::TTLSCertificates;

// Starts TLS servers inside the test process through the same option parsing as the serve
// subcommand, and lets outside programs be the clients. StartTLSServer adds the address and the
// shared test certificate to a test's own options and activates the server, after which PortOf
// tells the port to connect to. curl and swaks verify the server against the test CA, and the
// tests compare what was fetched or stored with what was sent. The last test builds its servers
// itself, because their activation has to fail.
const TTLSCertificates& Certs() { return TTLSCertificates::Get(); }

// An active `serve` server on 127.0.0.1 and a free port, with the test certificate.
std::unique_ptr<TOvTCPServer> StartTLSServer(TArgs AArgs) {
  // Port 0 leaves the choice to the system. Callers pass only the kind of server and its own
  // options; AArgs is a copy, so it can be extended here.
  AArgs.insert(AArgs.end(), {"--bind", "127.0.0.1:0", "--tls-cert", Certs().ServerCert(), "--tls-key", Certs().Key()});
  std::unique_ptr<TOvTCPServer> server = MakeServeServer(ParseServeOptions(AArgs));
  server->SetActive(true);
  return server;
}

// Call this only after the server is active: what was asked for is port 0, and the real number
// exists once the socket is bound.
uint16_t PortOf(const TOvTCPServer& AServer) { return AServer.Bindings()->Items(0)->Port(); }

// A file that cannot be opened gives an empty string, not an error, so a download that never
// arrived shows up as a failed comparison.
std::string ReadFile(const fs::path& APath) {
  std::ifstream in(APath, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

TEST(ServeTLS, CurlFetchesFilesOverHttps) {
  if (!Certs().Ok() || !TPeerProcess::Installed("/usr/bin/curl")) {
    GTEST_SKIP() << "needs openssl and curl";
  }
  test::TTempDir work;
  // The served files get a directory of their own, so the downloads written to the work directory
  // stay outside the root.
  fs::create_directories(work.File("www"));
  std::string big;
  // Counting numbers make the text differ from place to place, so a block that is lost, repeated
  // or out of order breaks the comparison, which a single repeated character might not.
  for (int i = 0; big.size() < 300000; ++i) {
    big += std::to_string(i) + ",";
  }
  std::ofstream(work.File("www/index.html")) << "<p>home</p>";
  std::ofstream(work.File("www/big.txt")) << big;
  const auto server = StartTLSServer({"http", "--root", work.File("www")});
  const std::string port = std::to_string(PortOf(*server));
  TPeerProcess curl;
  ASSERT_TRUE(curl.Run({"/usr/bin/curl", "-sS", "--max-time", "20", "--cacert", Certs().CA(), "--resolve",
                        "localhost:" + port + ":127.0.0.1", "-o", work.File("index"), "-o", work.File("big"),
                        "https://localhost:" + port + "/", "https://localhost:" + port + "/big.txt"}))
      << curl.Error();
  EXPECT_EQ(ReadFile(work.File("index")), "<p>home</p>");
  EXPECT_EQ(ReadFile(work.File("big")), big);
  // Plain HTTP to the TLS port gets no page.
  EXPECT_FALSE(curl.Run({"/usr/bin/curl", "-sS", "--max-time", "20", "http://127.0.0.1:" + port + "/"}));
}

TEST(ServeTLS, SwaksSendsMailAfterStartTLS) {
  if (!Certs().Ok() || !TPeerProcess::Installed("/usr/bin/swaks")) {
    GTEST_SKIP() << "needs openssl and swaks";
  }
  test::TTempDir maildir;
  const auto server = StartTLSServer({"smtp", "--maildir", maildir.Path()});
  TPeerProcess swaks;
  ASSERT_TRUE(swaks.Run({"/usr/bin/swaks", "--server", "127.0.0.1", "--port", std::to_string(PortOf(*server)), "--helo",
                         "client.example", "--from", "a@example.org", "--to", "b@example.org", "--tls",
                         "--tls-verify", "--tls-ca-path", Certs().CA(), "--tls-sni", "localhost", "--body",
                         "over TLS"}))
      << swaks.Error();
  EXPECT_NE(swaks.Log().find("250-STARTTLS"), std::string::npos) << swaks.Log();
  EXPECT_NE(swaks.Log().find("=== TLS started with cipher TLSv1.3"), std::string::npos) << swaks.Log();
  // swaks marks server lines with "<~" once the connection is encrypted, so this also shows that
  // the message was accepted inside TLS.
  EXPECT_NE(swaks.Log().find("<~  250 OK: stored as"), std::string::npos) << swaks.Log();
  int stored = 0;
  for (const auto& entry : fs::directory_iterator(maildir.Path())) {
    // The comparison adds 0 or 1, and files with another extension are not read. The total must be
    // exactly 1: the mail neither lost nor stored twice.
    stored += entry.path().extension() == ".eml" && ReadFile(entry.path()).find("over TLS") != std::string::npos;
  }
  EXPECT_EQ(stored, 1);
}

// A client handler for the test server, trusting the test CA.
std::unique_ptr<TOvIOHandlerTLS> TLSClientOf(const TOvTCPServer& AServer) {
  auto client = std::make_unique<TOvIOHandlerTLS>();
  client->SetHost("127.0.0.1");
  client->SetPort(PortOf(AServer));
  client->SetReadTimeout(10000);
  TOvTLSOptions options;
  options.CAFile = Certs().CA();
  options.ServerName = "localhost";
  options.HandshakeTimeout = 10000;
  client->SetOptions(options);
  return client;
}

// A connection past --max-connections is closed without a handshake: the listener that refuses
// it must not wait on the client (the handshake time-out for every refused one, a connection at a
// time), and the connections it keeps go on being served.
TEST(ServeTLS, ASurplusConnectionIsClosedWithoutAHandshake) {
  if (!Certs().Ok()) {
    GTEST_SKIP() << Certs().Error();
  }
  test::TTempDir www;
  std::ofstream(www.File("index.html")) << "<p>home</p>";
  const auto server = StartTLSServer({"http", "--root", www.Path(), "--max-connections", "1"});
  const auto kept = TLSClientOf(*server);
  // The status line of a HEAD request on the kept connection, its whole head read.
  const auto head = [&kept] {
    kept->Write("HEAD / HTTP/1.1\r\nHost: localhost\r\n\r\n");
    const std::string status = kept->ReadLn();
    for (int i = 0; i < 20 && !kept->ReadLn().empty(); ++i) {
    }
    return status;
  };
  kept->Open();
  EXPECT_EQ(head(), "HTTP/1.1 200 OK");
  for (int i = 0; i < 3; ++i) {
    const auto surplus = TLSClientOf(*server);
    EXPECT_ANY_THROW(surplus->Open()) << "a refused connection got a handshake";
  }
  EXPECT_EQ(head(), "HTTP/1.1 200 OK");
}

// A body sent with a GET is never read, and over TLS it is more than one record: the reply must
// still arrive whole, and end with close_notify, before the server closes a connection that it
// has not read to the end (which resets it and drops what is still to be sent).
TEST(ServeTLS, SendsTheWholeReplyBeforeEndingAConnectionWithUnreadInput) {
  if (!Certs().Ok()) {
    GTEST_SKIP() << Certs().Error();
  }
  test::TTempDir www;
  const std::string big(300000, 'z');
  std::ofstream(www.File("big.txt")) << big;
  const auto server = StartTLSServer({"http", "--root", www.Path()});
  const auto client = TLSClientOf(*server);
  client->Open();
  client->Binding()->SetSockOpt(Ov_SOL_SOCKET, Ov_SO_RCVBUF, 65536);  // less than the reply
  client->Write("GET /big.txt HTTP/1.1\r\nHost: localhost\r\nContent-Length: 50000\r\n\r\n" + std::string(50000, 'b'));
  EXPECT_EQ(client->ReadLn(), "HTTP/1.1 200 OK");
  for (int i = 0; i < 20 && !client->ReadLn().empty(); ++i) {
  }
  std::string body;
  EXPECT_NO_THROW(body = client->ReadString(static_cast<int32_t>(big.size())));
  EXPECT_TRUE(body == big) << body.size() << " bytes";
  EXPECT_EQ(client->ReadLnOrClose("\n", 10000), "");
  EXPECT_TRUE(client->ReadLnClosed());
}

TEST(ServeTLS, RefusesToStartWithUnusableFilesAndNamesNoKeyMaterial) {
  if (!Certs().Ok()) {
    GTEST_SKIP() << Certs().Error();
  }
  test::TTempDir www;
  const std::string key = ReadFile(Certs().Key());
  struct Case {
    std::string cert;
    std::string key;
    const char* message;
  };
  // Each case spoils one of the two files, and the message has to tell which one could not be
  // loaded.
  const Case cases[] = {
      {Certs().Key(), Certs().Key(), "Could not load the TLS certificate"},  // a key where the certificate belongs
      {Certs().ServerCert(), Certs().CA(), "Could not load the TLS private key"},
      {Certs().ServerCert(), www.File("missing.key"), "Could not load the TLS private key"},
  };
  for (const Case& c : cases) {
    const TArgs args{"http", "--root", www.Path(), "--bind", "127.0.0.1:0", "--tls-cert", c.cert, "--tls-key", c.key};
    // Building the server stays outside the try block because the files are expected to be
    // rejected only on activation.
    std::unique_ptr<TOvTCPServer> server = MakeServeServer(ParseServeOptions(args));
    try {
      server->SetActive(true);
      ADD_FAILURE() << c.message << ": started";
    } catch (const EOvTLSError& E) {
      EXPECT_NE(E.Message().find(c.message), std::string::npos) << E.Message();
      EXPECT_EQ(E.Message().find("PRIVATE KEY"), std::string::npos) << E.Message();
      std::istringstream lines(key);
      // The lines starting with dashes are the PEM frame, whose words the check above looks for.
      // Of each remaining line the first 16 characters are searched for, so quoting just the start
      // of a line is noticed too.
      for (std::string line; std::getline(lines, line);) {
        if (line.rfind("-----", 0) != 0) {
          EXPECT_EQ(E.Message().find(line.substr(0, 16)), std::string::npos) << "key bytes in: " << E.Message();
        }
      }
    }
    // A failed start must leave the server inactive, not half started.
    EXPECT_FALSE(server->Active());
  }
}

}  // namespace
}  // namespace ovry::tool
