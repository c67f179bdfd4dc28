// The TLS client handler against openssl s_server on loopback: a good chain over IPv4 and IPv6,
// every kind of certificate the client must refuse, versions, client certificates, ALPN, a
// handshake that never ends, garbage and damaged records, and the plain handler's rules for
// closes and time-outs.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string>
#include <thread>

#include "ovry/core/OvExceptionCore.h"
#include "ovry/platform/OvException.h"
#include "ovry/platform/OvStack.h"
#include "ovry/proxies/OvSocks.h"
#include "ovry/sockets/OvSocketHandle.h"
#include "ovry/tcp/OvTCPClient.h"
#include "ovry/tls/OvIOHandlerTLS.h"
#include "ovry/tls/OvTLSErrors.h"
#include "tests/support/SocketFixtures.h"
#include "tests/support/SocksPeers.h"
#include "tests/support/TLSCertificates.h"
#include "tests/support/ThreadsTestSupport.h"
#include "tests/tls/TLSTestSupport.h"

namespace ovry {
namespace {

using test::KWaitMS;
using test::MakeTLSClient;
using test::StartSServer;
using test::TPeerProcess;
using test::TRecordRelay;
using test::TTLSCertificates;

#define REQUIRE_CERTIFICATES()                                                          \
  if (!TTLSCertificates::Get().Ok()) {                                                  \
    GTEST_SKIP() << "no test certificates: " << TTLSCertificates::Get().Error();        \
  }

const TTLSCertificates& Certs() { return TTLSCertificates::Get(); }

TEST(IOHandlerTLS, TalksToSServerOverIPv4AndIPv6WithAVerifiedChain) {
  REQUIRE_CERTIFICATES();
  for (const char* address : {"127.0.0.1", "::1"}) {
    TPeerProcess peer;
    ASSERT_TRUE(StartSServer(peer, Certs().ServerCert(), {}, address)) << peer.Error();
    // By address (checked as an address) and by name (checked as a name, sent as SNI).
    for (const std::string& host : {std::string(address), std::string("localhost")}) {
      if (host == "localhost" && std::string(address) == "::1") {
        continue;  // localhost resolves to IPv4 only on this kind of machine
      }
      auto client = MakeTLSClient(host, peer.Port());
      if (std::string(address) == "::1") {
        client->SetIPVersion(TOvIPVersion::verIPv6);
      }
      client->Open();
      EXPECT_TRUE(client->TLSActive());
      EXPECT_EQ(client->Protocol(), "TLSv1.3");
      EXPECT_NE(client->PeerSubject().find("CN=localhost"), std::string::npos);
      client->WriteLn("hello over tls");
      EXPECT_EQ(client->ReadLn(), "slt revo olleh") << host;
      client->Close();
    }
  }
  // The trust store as a hashed directory.
  TPeerProcess peer;
  ASSERT_TRUE(StartSServer(peer, Certs().ServerCert())) << peer.Error();
  auto client = MakeTLSClient("127.0.0.1", peer.Port());
  TOvTLSOptions options = client->Options();
  options.CAFile.clear();
  options.CADirectory = Certs().CADirectory();
  client->SetOptions(options);
  client->Open();
  EXPECT_TRUE(client->TLSActive());
}

TEST(IOHandlerTLS, RefusesEveryCertificateItCannotTrust) {
  REQUIRE_CERTIFICATES();
  struct Case {
    const char* name;
    std::string cert;
    std::string serverName;  // empty: the host, 127.0.0.1
    const char* reason;
  };
  const Case cases[] = {
      {"wrong host name", Certs().ServerCert(), "www.example.org", "hostname mismatch"},
      {"expired", Certs().ExpiredCert(), "", "certificate has expired"},
      {"unknown CA", Certs().UnknownCACert(), "", "unable to get local issuer certificate"},
  };
  for (const Case& c : cases) {
    TPeerProcess peer;
    ASSERT_TRUE(StartSServer(peer, c.cert)) << peer.Error();
    auto client = MakeTLSClient("127.0.0.1", peer.Port());
    TOvTLSOptions options = client->Options();
    options.ServerName = c.serverName;
    client->SetOptions(options);
    try {
      client->Open();
      ADD_FAILURE() << c.name << ": connected";
    } catch (const EOvTLSVerifyError& E) {
      EXPECT_EQ(E.Message(), std::string("TLS certificate verification failed: ") + c.reason) << c.name;
    }
    EXPECT_FALSE(client->BindingAllocated()) << c.name << ": no plain-text fall-back";
    EXPECT_FALSE(client->TLSActive());
  }
  // An IP address in place of the name is checked as an address: ::2 is not in the certificate.
  TPeerProcess peer;
  ASSERT_TRUE(StartSServer(peer, Certs().ServerCert())) << peer.Error();
  auto client = MakeTLSClient("127.0.0.1", peer.Port());
  TOvTLSOptions options = client->Options();
  options.ServerName = "::2";
  client->SetOptions(options);
  EXPECT_THROW(client->Open(), EOvTLSVerifyError);
  // Verification off accepts any certificate (the tool's --insecure).
  options.VerifyPeer = false;
  options.CAFile.clear();
  client->SetOptions(options);
  client->Open();
  client->WriteLn("ok");
  EXPECT_EQ(client->ReadLn(), "ko");
}

TEST(IOHandlerTLS, RefusesAServerBelowTheMinimumVersion) {
  REQUIRE_CERTIFICATES();
  TPeerProcess peer;
  ASSERT_TRUE(StartSServer(peer, Certs().ServerCert(), {"-tls1_1", "-cipher", "DEFAULT@SECLEVEL=0"})) << peer.Error();
  auto client = MakeTLSClient("127.0.0.1", peer.Port());
  try {
    client->Open();
    FAIL() << "connected with TLS 1.1";
  } catch (const EOvTLSError& E) {
    EXPECT_NE(E.Message().find("TLS handshake failed: "), std::string::npos) << E.Message();
    EXPECT_NE(E.Message().find("protocol version"), std::string::npos) << E.Message();
  }
  EXPECT_FALSE(client->BindingAllocated());
}

TEST(IOHandlerTLS, SendsAClientCertificateWhenTheServerRequiresOne) {
  REQUIRE_CERTIFICATES();
  TPeerProcess peer;
  ASSERT_TRUE(StartSServer(peer, Certs().ServerCert(), {"-Verify", "1", "-CAfile", Certs().CA()})) << peer.Error();
  auto client = MakeTLSClient("127.0.0.1", peer.Port());
  // Without one: TLS 1.3 ends the client's handshake before the server has looked, so the
  // server's alert arrives with the first read.
  try {
    client->Open();
    client->WriteLn("x");
    client->ReadLn();
    FAIL() << "served without a client certificate";
  } catch (const EOvTLSError& E) {
    EXPECT_NE(E.Message().find("certificate required"), std::string::npos) << E.Message();
  }
  EXPECT_FALSE(client->BindingAllocated());

  TOvTLSOptions options = client->Options();
  options.CertFile = Certs().ClientCert();
  options.KeyFile = Certs().Key();
  client->SetOptions(options);
  client->Open();
  client->WriteLn("with certificate");
  EXPECT_EQ(client->ReadLn(), "etacifitrec htiw");
}

TEST(IOHandlerTLS, NegotiatesALPN) {
  REQUIRE_CERTIFICATES();
  TPeerProcess peer;
  ASSERT_TRUE(StartSServer(peer, Certs().ServerCert(), {"-alpn", "h2,http/1.1"})) << peer.Error();
  auto client = MakeTLSClient("127.0.0.1", peer.Port());
  TOvTLSOptions options = client->Options();
  options.ALPN = {"ovry-test", "http/1.1"};
  client->SetOptions(options);
  client->Open();
  EXPECT_EQ(client->ALPNSelected(), "http/1.1");
}

TEST(IOHandlerTLS, AHandshakeThatNeverEndsTimesOut) {
  REQUIRE_CERTIFICATES();
  // The system completes the TCP handshake for the listener; nobody ever answers the ClientHello.
  const test::TStackSocket silent = test::LoopbackListener(TOvIPVersion::verIPv4);
  auto client = MakeTLSClient("127.0.0.1", silent.Port());
  TOvTLSOptions options = client->Options();
  options.HandshakeTimeout = 300;
  client->SetOptions(options);
  const auto started = std::chrono::steady_clock::now();
  EXPECT_THROW(client->Open(), EOvTLSHandshakeTimeout);
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(KWaitMS));
  EXPECT_FALSE(client->BindingAllocated());
}

TEST(IOHandlerTLS, GarbageInPlaceOfAHandshakeNamesTheTLSError) {
  REQUIRE_CERTIFICATES();
  // A plain-text greeting, as an SMTP server gives it to a client that wrongly speaks TLS; the
  // peer then waits until the client goes.
  const test::TStackSocket listener = test::LoopbackListener(TOvIPVersion::verIPv4);
  std::thread peer([&] {
    std::string ip;
    uint16_t port = 0;
    const test::TStackSocket accepted(GStack->Accept(listener.Handle(), ip, port));
    GStack->Send(accepted.Handle(), TOvBytes{'2', '2', '0', ' ', 'h', 'i', '\r', '\n'});
    TOvBytes rest(512);
    for (int reads = 0; reads < 100 && GStack->Receive(accepted.Handle(), rest) > 0; ++reads) {
    }
  });
  auto client = MakeTLSClient("127.0.0.1", listener.Port());
  try {
    client->Open();
    ADD_FAILURE() << "connected to a plain-text server";
  } catch (const EOvTLSError& E) {
    EXPECT_EQ(E.Message(), "TLS handshake failed: wrong version number");
  }
  EXPECT_FALSE(client->BindingAllocated());
  peer.join();
}

TEST(IOHandlerTLS, DamagedRecordsRaiseAndCloseTheConnection) {
  REQUIRE_CERTIFICATES();
  struct Case {
    const char* name;
    TRecordRelay::TDamage damage;
    const char* expected;  // what the read reports
  };
  const Case cases[] = {
      {"byte changed", TRecordRelay::TDamage::FlipByte, "TLS error: decryption failed or bad record mac"},
      // A TCP end inside a record names the TLS error (one between records is a reset: the
      // server test shows it).
      {"cut and closed", TRecordRelay::TDamage::CutAndClose, "TLS error: unexpected eof while reading"},
      // Half a record and then silence: the read time-out still holds.
      {"cut and held", TRecordRelay::TDamage::CutAndHold, "timeout"},
  };
  for (const Case& c : cases) {
    TPeerProcess peer;
    ASSERT_TRUE(StartSServer(peer, Certs().ServerCert())) << peer.Error();
    TRecordRelay relay(peer.Port(), c.damage);
    auto client = MakeTLSClient("127.0.0.1", relay.Port());
    TOvTLSOptions options = client->Options();
    options.ServerName = "localhost";
    client->SetOptions(options);
    client->SetReadTimeout(500);
    client->Open();
    client->WriteLn("a line to reverse");
    std::string outcome;
    try {
      client->ReadLn();
      if (client->ReadLnTimedout()) {
        outcome = "timeout";
      }
    } catch (const EOvTLSError& E) {
      outcome = E.Message();
    } catch (const EOvSocketError& E) {
      outcome = E.LastError() == Ov_WSAECONNRESET ? "reset" : E.Message();
    } catch (const EOvReadTimeout&) {
      outcome = "timeout";
    }
    EXPECT_EQ(outcome, c.expected) << c.name;
    if (c.damage != TRecordRelay::TDamage::CutAndHold) {
      EXPECT_FALSE(client->BindingAllocated()) << c.name;
    }
  }
}

TEST(IOHandlerTLS, ACloseFromAnotherThreadWakesABlockedRead) {
  REQUIRE_CERTIFICATES();
  TPeerProcess peer;
  ASSERT_TRUE(StartSServer(peer, Certs().ServerCert())) << peer.Error();
  auto client = MakeTLSClient("127.0.0.1", peer.Port());
  client->SetReadTimeout(-1);
  client->Open();
  auto reader = std::async(std::launch::async, [&] {
    try {
      client->ReadLn();
      return std::string("returned");
    } catch (const EOvConnClosedGracefully&) {
      return std::string("closed");
    } catch (const std::exception& E) {
      return std::string(E.what());
    }
  });
  // The reader blocks in the receive: nothing will come.
  EXPECT_EQ(reader.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout);
  client->Binding()->CloseSocket();
  ASSERT_EQ(reader.wait_for(std::chrono::milliseconds(KWaitMS)), std::future_status::ready);
  EXPECT_EQ(reader.get(), "closed");
}

TEST(IOHandlerTLS, WorksAsTheTCPClientsHandler) {
  REQUIRE_CERTIFICATES();
  TPeerProcess peer;
  ASSERT_TRUE(StartSServer(peer, Certs().ServerCert())) << peer.Error();
  TOvTCPClient client;
  auto handler = MakeTLSClient("", 0);
  client.SetIOHandler(handler.get());
  client.Connect("localhost", peer.Port());
  client.IOHandler()->WriteLn("via the client");
  EXPECT_EQ(client.IOHandler()->ReadLn(), "tneilc eht aiv");
  client.Disconnect();
  client.SetIOHandler(nullptr);
}

}  // namespace
}  // namespace ovry

namespace ovry {
namespace {

// The handshake runs once the SOCKS tunnel is up, with the real host's name for SNI and
// verification (the proxy only sees ciphertext).
TEST(IOHandlerTLS, HandshakesThroughASocksTunnel) {
  REQUIRE_CERTIFICATES();
  test::TMicrosocks socks;
  if (!socks.Start()) {
    GTEST_SKIP() << socks.Error();
  }
  TPeerProcess peer;
  ASSERT_TRUE(StartSServer(peer, Certs().ServerCert())) << peer.Error();
  TOvSocksInfo proxy;
  proxy.SetHost("127.0.0.1");
  proxy.SetPort(socks.Port());
  proxy.SetVersion(TSocksVersion::svSocks5);
  for (const char* host : {"localhost", "127.0.0.1"}) {
    auto client = MakeTLSClient(host, peer.Port());
    client->SetTransparentProxy(&proxy);  // copied: the proxy has no owner
    client->Open();
    EXPECT_EQ(client->Binding()->PeerPort(), socks.Port()) << host;
    EXPECT_TRUE(client->TLSActive()) << host;
    client->WriteLn("tunnelled");
    EXPECT_EQ(client->ReadLn(), "dellennut") << host;
    client->Close();
  }
  // A wrong name is refused through the tunnel too.
  auto client = MakeTLSClient("127.0.0.1", peer.Port());
  TOvTLSOptions options = client->Options();
  options.ServerName = "www.example.org";
  client->SetOptions(options);
  client->SetTransparentProxy(&proxy);
  EXPECT_THROW(client->Open(), EOvTLSVerifyError);
}

}  // namespace
}  // namespace ovry
