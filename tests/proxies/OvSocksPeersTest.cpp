// The SOCKS client against servers nobody here wrote: microsocks, dante and ssh -D.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "ovry/core/OvExceptionCore.h"
#include "ovry/iohandlers/OvIOHandlerSocket.h"
#include "ovry/proxies/OvSocks.h"
#include "ovry/sockets/OvSocketHandle.h"
#include "ovry/tcp/OvTCPClient.h"
#include "tests/support/SocksPeers.h"

namespace ovry {
namespace {

using test::TDante;
using test::TGreetingServer;
using test::TMicrosocks;
using test::TPeerProcess;
using test::TSshSocks;

// Limits connects, reads and datagram waits alike, so a silent peer makes a case fail instead of
// holding up the run.
constexpr int32_t KTimeout = 10000;

// How to reach and log in to one proxy. The cases fill it by position, so field order matters: to
// give an Address, a case must also write the user name and password, as empty strings if there
// are none.
struct TProxySpec {
  uint16_t Port;
  TSocksVersion Version;
  std::string User = {};
  std::string Password = {};
  std::string Address = "127.0.0.1";
};

std::unique_ptr<TOvSocksInfo> MakeProxy(const TProxySpec& ASpec) {
  auto proxy = std::make_unique<TOvSocksInfo>();
  proxy->SetHost(ASpec.Address);
  proxy->SetPort(ASpec.Port);
  proxy->SetIPVersion(ASpec.Address.find(':') != std::string::npos ? TOvIPVersion::verIPv6 : TOvIPVersion::verIPv4);
  proxy->SetVersion(ASpec.Version);
  proxy->SetUsername(ASpec.User);
  proxy->SetPassword(ASpec.Password);
  // Password authentication is switched on for SOCKS5 with a user name. A SOCKS4 proxy still gets
  // the user name, but its authentication setting is left alone.
  if (ASpec.Version == TSocksVersion::svSocks5 && !ASpec.User.empty()) {
    proxy->SetAuthentication(TSocksAuthentication::saUsernamePassword);
  }
  return proxy;
}

// A client that will reach AHost:APort through AProxy (referenced by the client's handler).
std::unique_ptr<TOvTCPClient> ClientThrough(TOvSocksInfo& AProxy, const std::string& AHost, uint16_t APort) {
  // The proxy is referenced, not owned, so callers keep it alive longer than the returned client.
  auto client = std::make_unique<TOvTCPClient>();
  client->SetHost(AHost);
  client->SetPort(APort);
  client->SetConnectTimeout(KTimeout);
  client->SetReadTimeout(KTimeout);
  // The handler has to exist before the next line, since the proxy is attached to its socket side.
  client->CreateIOHandler();
  client->Socket()->SetTransparentProxy(&AProxy);
  return client;
}

// Connects through AProxy to the greeting server at AHost:APort and checks that the first line
// is the destination's greeting and that a line comes back unchanged.
void ExpectTunnel(TOvSocksInfo& AProxy, const std::string& AHost, uint16_t APort) {
  auto client = ClientThrough(AProxy, AHost, APort);
  // A failed ASSERT here leaves this helper but not the calling test, so RunTunnels goes on with
  // its next case.
  ASSERT_NO_THROW(client->Connect());
  // ReadLn returns the line without its ending, so the ending is put back before comparing with
  // the full greeting.
  EXPECT_EQ(client->IOHandler()->ReadLn() + "\r\n", TGreetingServer::Greeting());
  client->IOHandler()->WriteLn("through the proxy");
  EXPECT_EQ(client->IOHandler()->ReadLn(), "through the proxy");
  client->Disconnect();
}

// One tunnel that must work. DestinationVersion picks the greeting server whose port is used; it
// is needed separately because a name such as localhost does not tell the family.
struct TTunnelCase {
  const char* Name;
  TProxySpec Proxy;
  std::string Host;  // the destination as the client names it
  TOvIPVersion DestinationVersion;
};

void RunTunnels(const std::vector<TTunnelCase>& ACases) {
  // Both servers live through all cases, so every case can take the port of the family it needs.
  TGreetingServer v4(TOvIPVersion::verIPv4);
  TGreetingServer v6(TOvIPVersion::verIPv6);
  for (const auto& c : ACases) {
    SCOPED_TRACE(c.Name);
    auto proxy = MakeProxy(c.Proxy);
    ExpectTunnel(*proxy, c.Host, c.DestinationVersion == TOvIPVersion::verIPv6 ? v6.Port() : v4.Port());
  }
}

// A failure that the peer reports (or shows by closing) and the exception it must become.
struct TFailureCase {
  const char* Name;
  TProxySpec Proxy;
  std::string Host;
  uint16_t Port;
  std::function<void(const std::exception&)> Check;
};

// Builds a check that accepts E and classes derived from it. On a mismatch it prints the type and
// text of what was really raised.
template <typename E>
std::function<void(const std::exception&)> Is() {
  return [](const std::exception& AError) {
    EXPECT_NE(dynamic_cast<const E*>(&AError), nullptr) << typeid(AError).name() << ": " << AError.what();
  };
}

void RunFailures(const std::vector<TFailureCase>& ACases) {
  for (const auto& c : ACases) {
    SCOPED_TRACE(c.Name);
    auto proxy = MakeProxy(c.Proxy);
    auto client = ClientThrough(*proxy, c.Host, c.Port);
    // The checks sit in the catch block, so without this flag a connect that wrongly succeeds
    // would pass unnoticed.
    bool raised = false;
    try {
      client->Connect();
    } catch (const std::exception& E) {
      raised = true;
      c.Check(E);
      // The password must not appear in the error text. Cases without one are left out because
      // searching for an empty string matches at position 0, which would fail the expectation.
      if (!c.Proxy.Password.empty()) {
        EXPECT_EQ(std::string(E.what()).find(c.Proxy.Password), std::string::npos);
      }
    }
    EXPECT_TRUE(raised);
    EXPECT_FALSE(client->Connected());
  }
}

// Asks for a free loopback port, used as a destination where the connection is expected to be
// refused.
uint16_t Unused() { return TPeerProcess::FreePort("127.0.0.1"); }

TEST(SocksPeers, Microsocks) {
  TMicrosocks open;
  TMicrosocks guarded;
  // The second server is not started if the first fails. Either failure skips the test, with the
  // error texts of both in the message.
  if (!open.Start() || !guarded.Start("alice", "wonder-land")) {
    GTEST_SKIP() << open.Error() << guarded.Error();
  }
  RunTunnels({
      {"socks5 IPv4 literal", {open.Port(), TSocksVersion::svSocks5}, "127.0.0.1", TOvIPVersion::verIPv4},
      {"socks5 IPv6 literal", {open.Port(), TSocksVersion::svSocks5}, "::1", TOvIPVersion::verIPv6},
      {"socks5 name resolved by the proxy", {open.Port(), TSocksVersion::svSocks5}, "localhost", TOvIPVersion::verIPv4},
      {"socks5 user name and password", {guarded.Port(), TSocksVersion::svSocks5, "alice", "wonder-land"}, "127.0.0.1",
       TOvIPVersion::verIPv4},
  });
  // The two authentication cases can name port 1 as destination because SOCKS5 settles
  // authentication before the client sends its request; the port is never asked for.
  RunFailures({
      {"wrong password", {guarded.Port(), TSocksVersion::svSocks5, "alice", "not-the-one"}, "127.0.0.1", 1,
       Is<EOvSocksAuthError>()},
      {"no authentication offered where it is needed", {guarded.Port(), TSocksVersion::svSocks5}, "127.0.0.1", 1,
       Is<EOvSocksAuthMethodError>()},
      {"refused destination", {open.Port(), TSocksVersion::svSocks5}, "127.0.0.1", Unused(),
       Is<EOvSocksServerConnectionRefusedError>()},
  });
}

TEST(SocksPeers, Dante) {
  TDante dante;
  if (!dante.Start()) {
    GTEST_SKIP() << dante.Error();
  }
  const uint16_t port = dante.Port();
  // One server on one port takes all these cases, with and without a password and over both
  // address families. A plain SOCKS4 request has room for an IPv4 address but not for a name, so
  // the client has to resolve localhost itself.
  RunTunnels({
      {"socks4", {port, TSocksVersion::svSocks4}, "127.0.0.1", TOvIPVersion::verIPv4},
      {"socks4, name resolved by the client", {port, TSocksVersion::svSocks4}, "localhost", TOvIPVersion::verIPv4},
      {"socks5", {port, TSocksVersion::svSocks5}, "127.0.0.1", TOvIPVersion::verIPv4},
      {"socks5 user name and password", {port, TSocksVersion::svSocks5, dante.User(), dante.Password()}, "127.0.0.1",
       TOvIPVersion::verIPv4},
      {"socks5 IPv6 destination", {port, TSocksVersion::svSocks5}, "::1", TOvIPVersion::verIPv6},
      {"socks5 name", {port, TSocksVersion::svSocks5}, "localhost", TOvIPVersion::verIPv4},
      {"proxy reached over IPv6", {port, TSocksVersion::svSocks5, "", "", "::1"}, "::1", TOvIPVersion::verIPv6},
      {"proxy over IPv6 with a password", {port, TSocksVersion::svSocks5, dante.User(), dante.Password(), "::1"},
       "127.0.0.1", TOvIPVersion::verIPv4},
  });
  // The same refused destination gives different exceptions: SOCKS5 has a reply code for a refused
  // connection, while SOCKS4 answers with a general rejection.
  RunFailures({
      {"wrong password", {port, TSocksVersion::svSocks5, dante.User(), "not-the-one"}, "127.0.0.1", 1,
       Is<EOvSocksAuthError>()},
      {"socks5 refused destination", {port, TSocksVersion::svSocks5}, "127.0.0.1", Unused(),
       Is<EOvSocksServerConnectionRefusedError>()},
      {"socks4 refused destination", {port, TSocksVersion::svSocks4}, "127.0.0.1", Unused(),
       Is<EOvSocksRequestFailed>()},
      {"socks4a, which dante does not speak", {port, TSocksVersion::svSocks4A}, "localhost", 1,
       Is<EOvSocksRequestFailed>()},
  });
}

// The failure cases show that a close without reply becomes EOvSocksServerRespondError under
// SOCKS5 but EOvConnClosedGracefully under SOCKS4.
TEST(SocksPeers, SshDynamicForward) {
  TSshSocks ssh;
  if (!ssh.Start()) {
    GTEST_SKIP() << ssh.Error();
  }
  const uint16_t port = ssh.Port();
  // SOCKS4a passes the name on to the proxy, so here localhost is resolved on the ssh side, unlike
  // in a plain SOCKS4 request.
  RunTunnels({
      {"socks4", {port, TSocksVersion::svSocks4}, "127.0.0.1", TOvIPVersion::verIPv4},
      {"socks4a name", {port, TSocksVersion::svSocks4A}, "localhost", TOvIPVersion::verIPv4},
      {"socks5", {port, TSocksVersion::svSocks5}, "127.0.0.1", TOvIPVersion::verIPv4},
      {"socks5 IPv6 destination", {port, TSocksVersion::svSocks5}, "::1", TOvIPVersion::verIPv6},
      {"socks5 name", {port, TSocksVersion::svSocks5}, "localhost", TOvIPVersion::verIPv4},
  });
  // ssh closes the connection without a reply on every failure.
  RunFailures({
      {"socks5 refused destination", {port, TSocksVersion::svSocks5}, "127.0.0.1", Unused(),
       Is<EOvSocksServerRespondError>()},
      {"socks4 refused destination", {port, TSocksVersion::svSocks4}, "127.0.0.1", Unused(),
       Is<EOvConnClosedGracefully>()},
      {"socks5 password, which ssh does not offer", {port, TSocksVersion::svSocks5, "user", "ssh-has-no-password"}, "127.0.0.1", 1,
       Is<EOvSocksServerRespondError>()},
  });
}

// The first proxy is the one the client connects to; it is asked for the second, which is asked
// for the destination.
TEST(SocksPeers, ChainOfTwoProxies) {
  TMicrosocks first;
  TDante second;
  if (!first.Start() || !second.Start()) {
    GTEST_SKIP() << first.Error() << second.Error();
  }
  TGreetingServer destination;
  // The head stays SOCKS5 while the tail changes version, so both handshakes of the second proxy
  // are run inside a tunnel made by the first.
  for (const TSocksVersion last : {TSocksVersion::svSocks5, TSocksVersion::svSocks4}) {
    SCOPED_TRACE(static_cast<int>(last));
    auto head = MakeProxy({first.Port(), TSocksVersion::svSocks5});
    auto tail = MakeProxy({second.Port(), last, second.User(), second.Password()});
    head->SetChainedProxy(tail.get());
    ExpectTunnel(*head, "127.0.0.1", destination.Port());
  }
}

// Through dante's UDP relay to a datagram echo on loopback and back, over IPv4 and IPv6.
TEST(SocksPeers, DanteRelaysDatagrams) {
  TDante dante;
  if (!dante.Start()) {
    GTEST_SKIP() << dante.Error();
  }
  // A file-local pair is enough here; Password says whether the association logs in with dante's
  // user or without one.
  struct TCase {
    TOvIPVersion Version;
    bool Password;
  };
  for (const TCase c : {TCase{TOvIPVersion::verIPv4, true}, TCase{TOvIPVersion::verIPv6, true},
                        TCase{TOvIPVersion::verIPv4, false}}) {
    const TOvIPVersion version = c.Version;
    SCOPED_TRACE(std::to_string(static_cast<int>(version)) + (c.Password ? " with password" : " without"));
    // The proxy, the echo socket and the relayed target all use this address, so a case stays
    // within one family from end to end.
    const std::string loopback = version == TOvIPVersion::verIPv6 ? "::1" : "127.0.0.1";
    TOvSocketHandle echo;
    echo.SetIPVersion(version);
    echo.AllocateSocket(Ov_SOCK_DGRAM);
    echo.SetIP(loopback);
    // No port is chosen beforehand; the one in use is read from echo.Port() after binding.
    echo.Bind();

    auto proxy = c.Password ? MakeProxy({dante.Port(), TSocksVersion::svSocks5, dante.User(), dante.Password(), loopback})
                            : MakeProxy({dante.Port(), TSocksVersion::svSocks5, "", "", loopback});
    proxy->UDPSocksAssociation()->SetReadTimeout(KTimeout);
    TOvSocketHandle client;
    // The client socket is passed in without being allocated or given a family. OpenUDP prepares
    // it, and the next line checks that it took the family of the proxy.
    ASSERT_NO_THROW(proxy->OpenUDP(&client));
    EXPECT_EQ(client.IPVersion(), version);
    proxy->SendToUDP(&client, loopback, echo.Port(), version, {'p', 'i', 'n', 'g'});

    // Waiting with a limit first keeps the receive below from blocking if the relay lost the
    // datagram.
    ASSERT_TRUE(echo.Readable(KTimeout));
    TOvBytes datagram(64);
    std::string from;
    uint16_t fromPort = 0;
    TOvIPVersion fromVersion = version;
    // Cuts the 64-byte buffer to the received length, so "ping" is compared as exactly 4 bytes.
    datagram.resize(static_cast<size_t>(echo.RecvFrom(datagram, from, fromPort, fromVersion)));
    EXPECT_EQ(std::string(datagram.begin(), datagram.end()), "ping");
    // The echo socket sees the relay as sender, not the client. Answering that address is what
    // brings the reply back through dante.
    echo.SendTo(from, fromPort, TOvBytes{'p', 'o', 'n', 'g'}, version);

    TOvBytes buffer(64);
    std::string peer;
    uint16_t peerPort = 0;
    // Starts as IPv4 in both families, so the IPv6 case passes only if the receive call sets it.
    TOvIPVersion peerVersion = TOvIPVersion::verIPv4;
    // The count of 4 covers the payload alone, without the SOCKS header that a relayed datagram
    // carries. The peer values must name the echo socket and not the relay.
    ASSERT_EQ(proxy->RecvFromUDP(&client, buffer, peer, peerPort, peerVersion, KTimeout), 4);
    EXPECT_EQ(std::string(buffer.begin(), buffer.begin() + 4), "pong");
    EXPECT_EQ(peer, loopback);
    EXPECT_EQ(peerPort, echo.Port());
    EXPECT_EQ(peerVersion, version);
    // Closing must also release the association's own connection to the proxy, which the next line
    // checks.
    proxy->CloseUDP(&client);
    EXPECT_FALSE(proxy->UDPSocksAssociation()->BindingAllocated());
  }
}

}  // namespace
}  // namespace ovry
