// The TLS server I/O handler in a TCP server: openssl s_client and the library's own client as
// peers, certificates and versions refused, handshakes that never end or are garbage, the
// close rules, STARTTLS, renegotiation, and a stop with 100 open TLS connections.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "ovry/core/OvExceptionCore.h"
#include "ovry/platform/OvException.h"
#include "ovry/servers/OvTCPServer.h"
#include "ovry/sockets/OvSocketHandle.h"
#include "ovry/tcp/OvTCPConnection.h"
#include "ovry/threads/OvContext.h"
#include "ovry/threads/OvThread.h"
#include "ovry/tls/OvIOHandlerTLS.h"
#include "ovry/tls/OvServerIOHandlerTLS.h"
#include "ovry/tls/OvTLSErrors.h"
#include "tests/support/LoopbackClient.h"
#include "tests/support/TLSCertificates.h"
#include "tests/support/ThreadsTestSupport.h"
#include "tests/tls/TLSTestSupport.h"

namespace ovry {
namespace {

using test::KOpenssl;
using test::KWaitMS;
using test::MakeTLSClient;
using test::TCallLog;
using test::TLoopbackClient;
using test::TPeerProcess;
using test::TTLSCertificates;

const TTLSCertificates& Certs() { return TTLSCertificates::Get(); }

// A TLS server on 127.0.0.1 speaking a small SMTP-like line protocol: a greeting, EHLO offering
// STARTTLS, STARTTLS (upgrading a plain connection), "quit" (answered "bye" before the server
// closes) and any other line echoed. Every exception that ends a connection is logged with its
// class: "closed", "reset", "tls: <message>" or "other: <message>".
class TTLSServer {
public:
  explicit TTLSServer(const TOvTLSOptions& AOptions, bool APassThrough = false) {
    FIOHandler.SetOptions(AOptions);
    FIOHandler.SetPassThrough(APassThrough);
    TOvSocketHandle* binding = FServer.Bindings()->Add();
    binding->SetIP("127.0.0.1");
    binding->SetPort(0);
    FServer.SetIOHandler(&FIOHandler);
    FServer.OnConnect = [APassThrough](TOvContext* AContext) {
      if (APassThrough) {
        AContext->Connection()->IOHandler()->WriteLn("220 toy ESMTP");
      }
    };
    FServer.OnExecute = [this](TOvContext* AContext) { Serve(AContext); };
    FServer.OnException = [this](TOvContext* /*AContext*/, const std::exception& AException) { Log(AException); };
    FServer.SetActive(true);
  }
  ~TTLSServer() { FServer.SetActive(false); }

  uint16_t Port() const { return FServer.Bindings()->Items(0)->Port(); }
  TOvTCPServer& Server() { return FServer; }
  TCallLog& Ends() { return FEnds; }
  // Waits until a connection ended with AEnd.
  bool WaitForEnd(const std::string& AEnd) {
    return test::WaitUntil([&] { return FEnds.Count(AEnd) > 0; }, KWaitMS);
  }
  bool WaitForEndContaining(const std::string& APart) {
    return test::WaitUntil([&] {
      for (const std::string& end : FEnds.Calls()) {
        if (end.find(APart) != std::string::npos) {
          return true;
        }
      }
      return false;
    }, KWaitMS);
  }

private:
  // Serves the whole connection in one call, so that every end of it comes from a read here
  // (between two calls the server would only poll, which ends a connection without an exception).
  void Serve(TOvContext* AContext) {
    auto* handler = static_cast<TOvIOHandlerTLS*>(AContext->Connection()->IOHandler());
    for (;;) {
      const std::string line = handler->ReadLn();
      FEnds.Add("line: " + line);
      if (line.rfind("EHLO", 0) == 0) {
        handler->WriteLn("250-toy");
        handler->WriteLn("250 STARTTLS");
      } else if (line == "STARTTLS") {
        handler->WriteLn("220 go ahead");
        handler->StartTLS();
      } else if (line == "quit") {
        handler->WriteLn("bye");
        AContext->Connection()->Disconnect(false);
        return;
      } else {
        handler->WriteLn(line);
      }
    }
  }

  void Log(const std::exception& AException) {
    if (dynamic_cast<const EOvConnClosedGracefully*>(&AException) != nullptr) {
      FEnds.Add("closed");
    } else if (const auto* socket = dynamic_cast<const EOvSocketError*>(&AException)) {
      FEnds.Add(socket->LastError() == Ov_WSAECONNRESET ? "reset" : "other: " + socket->Message());
    } else if (dynamic_cast<const EOvTLSError*>(&AException) != nullptr) {
      FEnds.Add(std::string("tls: ") + AException.what());
    } else {
      FEnds.Add(std::string("other: ") + AException.what());
    }
  }

  TOvServerIOHandlerTLS FIOHandler;
  TOvTCPServer FServer;
  TCallLog FEnds;
};

TOvTLSOptions ServerOptions() {
  TOvTLSOptions options;
  options.CertFile = Certs().ServerCert();
  options.KeyFile = Certs().Key();
  options.VerifyPeer = false;
  options.HandshakeTimeout = KWaitMS;
  return options;
}

#define REQUIRE_CERTIFICATES()                                                   \
  if (!TTLSCertificates::Get().Ok()) {                                           \
    GTEST_SKIP() << "no test certificates: " << TTLSCertificates::Get().Error(); \
  }

// openssl s_client sending ALines to 127.0.0.1:APort; true when it exited with 0.
bool RunSClient(TPeerProcess& AClient, uint16_t APort, const std::vector<std::string>& AArguments,
                const std::string& ALines, bool AQuiet = true) {
  std::string command = std::string(KOpenssl) + " s_client -connect 127.0.0.1:" + std::to_string(APort) +
                        " -servername localhost -CAfile " + Certs().CA() + " -verify_return_error" + (AQuiet ? " -quiet" : "");
  for (const std::string& argument : AArguments) {
    command += " " + argument;
  }
  return AClient.Run({"/bin/sh", "-c", "printf '" + ALines + "' | " + command}, KWaitMS);
}

TEST(ServerIOHandlerTLS, ServesSClientAndRefusesWhatItMustRefuse) {
  REQUIRE_CERTIFICATES();
  struct Case {
    const char* name;
    bool requireClientCertificate;
    std::vector<std::string> clientArguments;
    const char* serverEnd;  // empty: served, the client sees "bye"
  };
  const Case cases[] = {
      {"good chain", false, {}, ""},
      {"client below the minimum version", false, {"-tls1_1", "-cipher", "DEFAULT@SECLEVEL=0"},
       "tls: TLS handshake failed: unsupported protocol"},
      {"client certificate required and missing", true, {}, "tls: TLS handshake failed: peer did not return a certificate"},
      {"client certificate required and sent", true, {"-cert", Certs().ClientCert(), "-key", Certs().Key()}, ""},
  };
  for (const Case& c : cases) {
    TOvTLSOptions options = ServerOptions();
    if (c.requireClientCertificate) {
      options.CAFile = Certs().CA();
      options.RequirePeerCertificate = true;
    }
    TTLSServer server(options);
    TPeerProcess client;
    const bool ran = RunSClient(client, server.Port(), c.clientArguments, "hello\\nquit\\n");
    if (std::string(c.serverEnd).empty()) {
      EXPECT_TRUE(ran) << c.name << ": " << client.Error();
      EXPECT_NE(client.Log().find("hello\r\nbye"), std::string::npos) << c.name << ": " << client.Log();
    } else {
      EXPECT_FALSE(ran) << c.name;
      EXPECT_TRUE(server.WaitForEnd(c.serverEnd)) << c.name << ": " << testing::PrintToString(server.Ends().Calls());
    }
  }
}

TEST(ServerIOHandlerTLS, RefusesRenegotiation) {
  REQUIRE_CERTIFICATES();
  TTLSServer server(ServerOptions());
  TPeerProcess client;
  // s_client renegotiates on a line "R" that it reads in one piece, outside quiet mode (TLS 1.2
  // only; 1.3 has no renegotiation).
  RunSClient(client, server.Port(), {"-tls1_2"}, "R\\n", /*AQuiet=*/false);
  EXPECT_TRUE(server.WaitForEndContaining("tls: TLS renegotiation refused"))
      << testing::PrintToString(server.Ends().Calls()) << client.Log();
  EXPECT_EQ(server.Ends().Count("line: R"), 0);
}

TEST(ServerIOHandlerTLS, ASilentOrGarbageHandshakeHoldsOnlyItsOwnConnection) {
  REQUIRE_CERTIFICATES();
  TOvTLSOptions options = ServerOptions();
  options.HandshakeTimeout = 300;
  TTLSServer server(options);
  TLoopbackClient silent;
  ASSERT_TRUE(silent.Connect("127.0.0.1", server.Port()));
  TLoopbackClient garbage;
  ASSERT_TRUE(garbage.Connect("127.0.0.1", server.Port()));
  ASSERT_TRUE(garbage.Send("GET / HTTP/1.0\r\n\r\n"));

  // Served meanwhile.
  auto client = MakeTLSClient("127.0.0.1", server.Port());
  client->Open();
  client->WriteLn("still served");
  EXPECT_EQ(client->ReadLn(), "still served");

  EXPECT_TRUE(garbage.WaitForClose());
  EXPECT_TRUE(server.WaitForEnd("tls: TLS handshake failed: http request"))
      << testing::PrintToString(server.Ends().Calls());
  EXPECT_TRUE(silent.WaitForClose());
  EXPECT_TRUE(server.WaitForEnd("tls: TLS handshake timed out."));
  client->WriteLn("and after");
  EXPECT_EQ(client->ReadLn(), "and after");
}

TEST(ServerIOHandlerTLS, AnOrderlyCloseSendsCloseNotifyAndAPlainTCPCloseReadsAsAReset) {
  REQUIRE_CERTIFICATES();
  TTLSServer server(ServerOptions());
  auto orderly = MakeTLSClient("127.0.0.1", server.Port());
  orderly->Open();
  orderly->WriteLn("one");
  EXPECT_EQ(orderly->ReadLn(), "one");
  orderly->Close();
  EXPECT_TRUE(server.WaitForEnd("closed")) << testing::PrintToString(server.Ends().Calls());

  auto abrupt = MakeTLSClient("127.0.0.1", server.Port());
  abrupt->Open();
  abrupt->WriteLn("two");
  EXPECT_EQ(abrupt->ReadLn(), "two");
  abrupt->Binding()->CloseSocket();  // the TCP connection ends without close_notify
  EXPECT_TRUE(server.WaitForEnd("reset")) << testing::PrintToString(server.Ends().Calls());
  EXPECT_EQ(server.Ends().Count("closed"), 1);
}

TEST(ServerIOHandlerTLS, StartTLSUpgradesAPlainConnectionAndDropsWhatWasSentAhead) {
  REQUIRE_CERTIFICATES();
  TTLSServer server(ServerOptions(), /*APassThrough=*/true);
  // The library's client on both ends.
  auto client = MakeTLSClient("127.0.0.1", server.Port());
  client->SetPassThrough(true);
  client->Open();
  EXPECT_FALSE(client->TLSActive());
  EXPECT_EQ(client->ReadLn(), "220 toy ESMTP");
  client->WriteLn("STARTTLS");
  EXPECT_EQ(client->ReadLn(), "220 go ahead");
  client->StartTLS();
  EXPECT_TRUE(client->TLSActive());
  EXPECT_THROW(client->StartTLS(), EOvTLSError);
  client->WriteLn("protected");
  EXPECT_EQ(client->ReadLn(), "protected");
  client->Close();

  // openssl s_client's SMTP upgrade.
  TPeerProcess sclient;
  EXPECT_TRUE(RunSClient(sclient, server.Port(), {"-starttls", "smtp"}, "via s_client\\nquit\\n")) << sclient.Error();
  EXPECT_NE(sclient.Log().find("via s_client\r\nbye"), std::string::npos) << sclient.Log();

  // A command sent in plain text behind STARTTLS must not pass as protected.
  TLoopbackClient injector;
  ASSERT_TRUE(injector.Connect("127.0.0.1", server.Port()));
  std::string line;
  ASSERT_TRUE(injector.ReadLine(line));
  ASSERT_TRUE(injector.Send("STARTTLS\r\nINJECTED\r\n"));
  ASSERT_TRUE(injector.ReadLine(line));
  EXPECT_EQ(line, "220 go ahead");
  injector.Close();
  // The injected line was dropped (or, still unread, taken as a broken ClientHello): the
  // handshake fails and the line is never executed.
  EXPECT_TRUE(server.WaitForEndContaining("tls: TLS handshake failed")) << testing::PrintToString(server.Ends().Calls());
  EXPECT_EQ(server.Ends().Count("line: INJECTED"), 0);
}

TEST(ServerIOHandlerTLS, StopsWithAHundredOpenTLSConnections) {
  REQUIRE_CERTIFICATES();
  const int threads = GThreadCount().Value();
  auto server = std::make_unique<TTLSServer>(ServerOptions());
  std::vector<std::unique_ptr<TOvIOHandlerTLS>> clients;
  for (int i = 0; i < 100; ++i) {
    clients.push_back(MakeTLSClient("127.0.0.1", server->Port()));
    clients.back()->Open();
    clients.back()->WriteLn("up " + std::to_string(i));
    ASSERT_EQ(clients.back()->ReadLn(), "up " + std::to_string(i));
  }
  ASSERT_EQ(server->Server().Contexts()->Count(), 100);
  const auto started = std::chrono::steady_clock::now();
  server->Server().SetActive(false);
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(KWaitMS));
  EXPECT_EQ(GThreadCount().Value(), threads);
  for (auto& client : clients) {
    EXPECT_FALSE(client->Connected());
  }
}

}  // namespace
}  // namespace ovry
