// The SOCKS client against hand-written servers: the exact requests, and every malformed reply.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "ovry/core/OvExceptionCore.h"
#include "ovry/intercepts/OvIntercept.h"
#include "ovry/iohandlers/OvIOHandlerStack.h"
#include "ovry/proxies/OvProxyErrors.h"
#include "ovry/proxies/OvSocks.h"
#include "ovry/sockets/OvSocketHandle.h"
#include "tests/proxies/ScriptedSocksServer.h"
#include "tests/support/PeerProcess.h"

namespace ovry {
namespace {

using test::Bytes;
using test::TScriptedSocksServer;
using test::TSocksStep;

// Drives the SOCKS client against servers that follow a fixed script, so that both directions of
// the exchange can be compared byte for byte. The connect tests share one path: Proxy builds the
// settings, Handler makes an I/O handler that takes them on, Open runs the exchange, and Received
// is compared once Stop has ended the server thread. The bind and UDP tests call the proxy object
// directly, and the UDP ones use a plain loopback datagram socket as the relay. This limit, in
// milliseconds, bounds the reads of a test unless it sets its own.
constexpr int32_t KReadTimeout = 3000;

// A SOCKS proxy on 127.0.0.1:APort of AVersion (svSocks5 with user name and password when AUser
// is not empty).
std::unique_ptr<TOvSocksInfo> Proxy(uint16_t APort, TSocksVersion AVersion, const std::string& AUser = {},
                                    const std::string& APassword = {}) {
  auto proxy = std::make_unique<TOvSocksInfo>();
  proxy->SetHost("127.0.0.1");
  proxy->SetPort(APort);
  proxy->SetVersion(AVersion);
  proxy->SetUsername(AUser);
  proxy->SetPassword(APassword);
  // A password turns authentication on for any version, a user name alone only for svSocks5. So
  // "alice" with an empty password still offers method 2 in the request table, while "u" with
  // svSocks4A leaves authentication unset and goes out just as the user field of the request.
  if (!APassword.empty() || (AVersion == TSocksVersion::svSocks5 && !AUser.empty())) {
    proxy->SetAuthentication(TSocksAuthentication::saUsernamePassword);
  }
  return proxy;
}

// A handler that will reach AHost:APort through a copy of AProxy.
std::unique_ptr<TOvIOHandlerStack> Handler(TOvSocksInfo& AProxy, const std::string& AHost, uint16_t APort) {
  auto handler = std::make_unique<TOvIOHandlerStack>();
  handler->SetTransparentProxy(&AProxy);
  // Host and port are those of the destination, which the client puts into its request. The
  // address it really connects to is the one inside the proxy settings.
  handler->SetHost(AHost);
  handler->SetPort(APort);
  handler->SetReadTimeout(KReadTimeout);
  return handler;
}

// The scripts send this in the same write as the last proxy reply. A client that reads even one
// byte past the end of that reply takes the D, and ReadLn then no longer gives "DEST".
const std::string KGreeting = "DEST\r\n";
const std::string KMethodNone = Bytes({5, 0});
// Ten bytes: version 5, reply code 0 for success, a reserved byte, address type 1, then four bytes
// of IPv4 address and two of port, all zero.
const std::string KSuccessV4 = Bytes({5, 0, 0, 1, 0, 0, 0, 0, 0, 0});

// One row of the request table. The Read counts of Script have to add up to the length of
// Expected, since the server stops its script when bytes are missing. For "socks4a", 8 + 2 + 13 is
// the fixed part, "u" with its NUL and "dest.example" with its NUL, 23 bytes in all.
struct TRequestCase {
  const char* Name;
  TSocksVersion Version;
  std::string User;
  std::string Password;
  std::string Host;
  uint16_t Port;
  std::vector<TSocksStep> Script;
  std::string Expected;  // every byte the client sends before the tunnel stands
};

// Each row: the request a reader can check against RFC 1928/1929 and the SOCKS4(A) papers, and a
// reply (with a bound address of each type) after which the first byte read is the destination's.
TEST(SocksInfo, SendsTheRequestOfEachVersionAndLeavesTheDestinationsFirstByte) {
  // The user name field has a one-byte length, so the most it can announce is 255. The row that
  // uses this expects the first 255 bytes to go out, with no error.
  const std::string user300(300, 'u');
  // The longest name a one-byte length can announce. The reply that carries it is 5 + 255 + 2 =
  // 262 bytes, all of which the client has to take off the stream before the greeting.
  const std::string name255(255, 'n');
  const std::vector<TRequestCase> cases = {
      {"socks4a", TSocksVersion::svSocks4A, "u", "", "dest.example", 80,
       {{8 + 2 + 13, Bytes({0, 90, 0, 0, 0, 0, 0, 0}) + KGreeting}},
       Bytes({4, 1, 0, 80, 0, 0, 0, 1, 'u', 0}) + "dest.example" + Bytes({0})},
      {"socks4 literal", TSocksVersion::svSocks4, "", "", "10.1.2.3", 443,
       {{9, Bytes({0, 90, 1, 2, 3, 4, 5, 6}) + KGreeting}}, Bytes({4, 1, 1, 187, 10, 1, 2, 3, 0})},
      {"socks5 IPv4", TSocksVersion::svSocks5, "", "", "10.1.2.3", 443,
       {{3, KMethodNone}, {10, KSuccessV4 + KGreeting}},
       Bytes({5, 1, 0}) + Bytes({5, 1, 0, 1, 10, 1, 2, 3, 1, 187})},
      {"socks5 name, IPv6 bound address", TSocksVersion::svSocks5, "", "", "dest.example", 80,
       {{3, KMethodNone}, {7 + 12, Bytes({5, 0, 0, 4}) + std::string(15, '\0') + Bytes({1, 0, 80}) + KGreeting}},
       Bytes({5, 1, 0}) + Bytes({5, 1, 0, 3, 12}) + "dest.example" + Bytes({0, 80})},
      {"socks5 IPv6, name bound address of 255 bytes", TSocksVersion::svSocks5, "", "", "2001:db8::7", 8080,
       {{3, KMethodNone}, {22, Bytes({5, 0, 0, 3, 255}) + name255 + Bytes({0, 1}) + KGreeting}},
       Bytes({5, 1, 0}) + Bytes({5, 1, 0, 4, 0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 7, 0x1f, 0x90})},
      {"socks5 empty name bound address", TSocksVersion::svSocks5, "", "", "10.0.0.1", 1,
       {{3, KMethodNone}, {10, Bytes({5, 0, 0, 3, 0, 0, 0}) + KGreeting}},
       Bytes({5, 1, 0}) + Bytes({5, 1, 0, 1, 10, 0, 0, 1, 0, 1})},
      {"socks5 password, empty", TSocksVersion::svSocks5, "alice", "", "10.0.0.1", 1,
       {{3, Bytes({5, 2})}, {8, Bytes({1, 0})}, {10, KSuccessV4 + KGreeting}},
       Bytes({5, 1, 2}) + Bytes({1, 5}) + "alice" + Bytes({0}) + Bytes({5, 1, 0, 1, 10, 0, 0, 1, 0, 1})},
      {"socks5 user name of 300 bytes", TSocksVersion::svSocks5, user300, "pw", "10.0.0.1", 1,
       {{3, Bytes({5, 2})}, {2 + 255 + 3, Bytes({1, 0})}, {10, KSuccessV4 + KGreeting}},
       Bytes({5, 1, 2}) + Bytes({1, 255}) + std::string(255, 'u') + Bytes({2}) + "pw" +
           Bytes({5, 1, 0, 1, 10, 0, 0, 1, 0, 1})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    // The server accepts one connection and plays its script once, so each row needs a new one.
    // Its port is known as soon as it is constructed, which is why the proxy settings are built
    // after it.
    TScriptedSocksServer server(c.Script);
    auto proxy = Proxy(server.Port(), c.Version, c.User, c.Password);
    auto handler = Handler(*proxy, c.Host, c.Port);
    ASSERT_NO_THROW(handler->Open());
    EXPECT_EQ(handler->ReadLn(), "DEST");
    handler->Close();
    // The server thread fills Received without a lock, and Stop joins that thread, so the
    // comparison has to come after it. ReadLn has already returned the greeting by then, which
    // means the last step of the script has been played.
    server.Stop();
    EXPECT_EQ(server.Received(), c.Expected);
  }
}

// Both fields have a one-byte length, so 255 bytes is the most either can carry. The cut falls
// back to the start of a character that would be split, and all that follows is lost with it:
// "tail" stays behind although one byte of room is left.
TEST(SocksInfo, CutsUserNameAndPasswordAtACharacterBoundary) {
  // 254 ASCII bytes and a two-byte character: byte 255 would split it, so 254 go out.
  const std::string user = std::string(254, 'a') + "\xC3\xA9" + "tail";
  const std::string password = std::string(253, 'p') + "\xE2\x82\xAC";  // 256 bytes; the euro sign goes
  // The second step counts the version byte and the user length, 254 bytes of name, the password
  // length and 253 bytes of password, 510 in all. If the client cut at another place, the count
  // would no longer match the request and the comparison below would fail.
  TScriptedSocksServer server({{3, Bytes({5, 2})}, {2 + 254 + 1 + 253, Bytes({1, 0})}, {10, KSuccessV4 + KGreeting}});
  auto proxy = Proxy(server.Port(), TSocksVersion::svSocks5, user, password);
  auto handler = Handler(*proxy, "10.0.0.1", 1);
  ASSERT_NO_THROW(handler->Open());
  EXPECT_EQ(handler->ReadLn(), "DEST");
  handler->Close();
  server.Stop();
  // Skips the three bytes of the method offer, which the first step of the script took, and
  // compares just the user name and password message.
  EXPECT_EQ(server.Received().substr(3, 2 + 254 + 1 + 253),
            Bytes({1, 254}) + std::string(254, 'a') + Bytes({253}) + std::string(253, 'p'));
}

// One row of the table of bad replies. Check is handed whatever Open threw as a std::exception,
// which lets rows that expect different classes stand in one table.
struct TBadReplyCase {
  const char* Name;
  TSocksVersion Version;
  std::vector<TSocksStep> Script;
  std::function<void(const std::exception&)> Check;
};

template <typename E>
std::function<void(const std::exception&)> Is(const char* AMessage = nullptr) {
  // The cast also accepts classes derived from E. The lambda keeps the bare pointer AMessage, not
  // a copy of the text, so the text must live as long as the check does; the callers pass string
  // literals.
  return [AMessage](const std::exception& AError) {
    EXPECT_NE(dynamic_cast<const E*>(&AError), nullptr) << typeid(AError).name() << ": " << AError.what();
    if (AMessage != nullptr) {
      EXPECT_STREQ(AError.what(), AMessage);
    }
  };
}

// A reply-read failure: EOvSocksServerRespondError with the read's own error inside.
template <typename EInner>
std::function<void(const std::exception&)> RespondErrorFrom() {
  return [](const std::exception& AError) {
    const auto* error = dynamic_cast<const EOvSocksServerRespondError*>(&AError);
    // A fatal assertion returns from this lambda at once, so a wrong exception type is reported
    // and the null pointer is not used in the lines below.
    ASSERT_NE(error, nullptr) << typeid(AError).name() << ": " << AError.what();
    EXPECT_STREQ(error->what(), "Socks server did not respond.");
    try {
      // The inner error is held as an exception pointer, which does not show its type. Throwing it
      // again lets the handlers sort it: the empty one for EInner is the pass, and the other
      // reports any different std::exception.
      std::rethrow_exception(error->InnerException());
    } catch (const EInner&) {
    } catch (const std::exception& E) {
      ADD_FAILURE() << "inner " << typeid(E).name() << ": " << E.what();
    }
  };
}

// Every reply a server can get wrong ends in the documented exception, bounded by ReadTimeout,
// and leaves the handler closed.
TEST(SocksInfo, MalformedRepliesRaiseTheDocumentedErrorAndCloseTheHandler) {
  // The third value of a step closes the connection after the write; without it the server holds
  // the connection open, silent, once its script is done. That is why the same short method reply,
  // one byte 5, ends in EOvConnClosedGracefully in one row and in EOvReadTimeout in the other.
  // "failure with a cut reply" gives just 5, 2, so the client has to judge the reply code before
  // it asks for the rest. The short version 4 reply is expected as the plain read error, without
  // the wrapper the version 5 rows have.
  const std::vector<TBadReplyCase> cases = {
      {"closes without a method reply", TSocksVersion::svSocks5, {{3, "", true}},
       RespondErrorFrom<EOvConnClosedGracefully>()},
      {"short method reply, then close", TSocksVersion::svSocks5, {{3, Bytes({5}), true}},
       RespondErrorFrom<EOvConnClosedGracefully>()},
      {"method reply stalls", TSocksVersion::svSocks5, {{3, Bytes({5})}}, RespondErrorFrom<EOvReadTimeout>()},
      {"selects a method not offered", TSocksVersion::svSocks5, {{3, Bytes({5, 2})}},
       Is<EOvSocksAuthMethodError>("Invalid socks authentication method.")},
      {"refuses every method", TSocksVersion::svSocks5, {{3, Bytes({5, 255})}}, Is<EOvSocksAuthMethodError>()},
      {"closes mid-reply", TSocksVersion::svSocks5, {{3, KMethodNone}, {10, Bytes({5, 0, 0, 1, 127, 0}), true}},
       RespondErrorFrom<EOvConnClosedGracefully>()},
      {"closes inside a name bound address", TSocksVersion::svSocks5,
       {{3, KMethodNone}, {10, Bytes({5, 0, 0, 3, 200}) + std::string(50, 'x'), true}},
       RespondErrorFrom<EOvConnClosedGracefully>()},
      {"unknown address type", TSocksVersion::svSocks5, {{3, KMethodNone}, {10, Bytes({5, 0, 0, 9, 1, 2, 3, 4, 5, 6})}},
       Is<EOvSocksServerRespondError>()},
      {"general failure", TSocksVersion::svSocks5, {{3, KMethodNone}, {10, Bytes({5, 1, 0, 1, 0, 0, 0, 0, 0, 0})}},
       Is<EOvSocksServerGeneralError>("General SOCKS server failure.")},
      {"failure with a cut reply", TSocksVersion::svSocks5, {{3, KMethodNone}, {10, Bytes({5, 2}), true}},
       Is<EOvSocksServerPermissionError>("Connection not allowed by ruleset.")},
      {"net unreachable", TSocksVersion::svSocks5, {{3, KMethodNone}, {10, Bytes({5, 3, 0, 1, 0, 0, 0, 0, 0, 0})}},
       Is<EOvSocksServerNetUnreachableError>()},
      {"host unreachable", TSocksVersion::svSocks5, {{3, KMethodNone}, {10, Bytes({5, 4, 0, 1, 0, 0, 0, 0, 0, 0})}},
       Is<EOvSocksServerHostUnreachableError>()},
      {"refused", TSocksVersion::svSocks5, {{3, KMethodNone}, {10, Bytes({5, 5, 0, 1, 0, 0, 0, 0, 0, 0})}},
       Is<EOvSocksServerConnectionRefusedError>("Connection refused.")},
      {"TTL expired", TSocksVersion::svSocks5, {{3, KMethodNone}, {10, Bytes({5, 6, 0, 1, 0, 0, 0, 0, 0, 0})}},
       Is<EOvSocksServerTTLExpiredError>()},
      {"command", TSocksVersion::svSocks5, {{3, KMethodNone}, {10, Bytes({5, 7, 0, 1, 0, 0, 0, 0, 0, 0})}},
       Is<EOvSocksServerCommandError>()},
      {"address type", TSocksVersion::svSocks5, {{3, KMethodNone}, {10, Bytes({5, 8, 0, 1, 0, 0, 0, 0, 0, 0})}},
       Is<EOvSocksServerAddressError>()},
      {"unknown REP", TSocksVersion::svSocks5, {{3, KMethodNone}, {10, Bytes({5, 9, 0, 1, 0, 0, 0, 0, 0, 0})}},
       Is<EOvSocksUnknownError>()},
      {"socks4 rejected", TSocksVersion::svSocks4, {{9, Bytes({0, 91, 0, 0, 0, 0, 0, 0})}},
       Is<EOvSocksRequestFailed>("Request rejected or failed.")},
      {"socks4 no identd", TSocksVersion::svSocks4, {{9, Bytes({0, 92, 0, 0, 0, 0, 0, 0})}},
       Is<EOvSocksRequestServerFailed>()},
      {"socks4 ident differs", TSocksVersion::svSocks4, {{9, Bytes({0, 93, 0, 0, 0, 0, 0, 0})}},
       Is<EOvSocksRequestIdentFailed>()},
      {"socks4 unknown code", TSocksVersion::svSocks4, {{9, Bytes({0, 7, 0, 0, 0, 0, 0, 0})}}, Is<EOvSocksUnknownError>()},
      {"socks4 short reply", TSocksVersion::svSocks4, {{9, Bytes({0, 90, 0}), true}}, Is<EOvConnClosedGracefully>()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    TScriptedSocksServer server(c.Script);
    auto proxy = Proxy(server.Port(), c.Version);
    auto handler = Handler(*proxy, "10.0.0.1", 1);
    const auto started = std::chrono::steady_clock::now();
    // An Open that returns normally reaches no handler and so no Check. Without this flag such a
    // row would pass in silence.
    bool raised = false;
    try {
      handler->Open();
    } catch (const std::exception& E) {
      raised = true;
      c.Check(E);
    }
    EXPECT_TRUE(raised);
    // The limit is 6000 ms. The row whose method reply stalls has to spend the full 3000 ms,
    // because its server neither sends more nor closes.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(2 * KReadTimeout));
    EXPECT_FALSE(handler->BindingAllocated());
    EXPECT_FALSE(handler->Opened());
  }
}

// A server that sends its reply a byte at a time, each byte well within ReadTimeout, still
// cannot make the reply take longer than ReadTimeout.
TEST(SocksInfo, ASlowReplyCannotStretchTheReadTimeout) {
  // The second step takes the ten request bytes and writes nothing. The reply comes from the steps
  // added below, which read nothing, send one byte and then pause 150 ms.
  std::vector<TSocksStep> script{{3, KMethodNone}, {10, "", false, 0}};
  for (const char byte : KSuccessV4) {
    script.emplace_back(0, std::string(1, byte), false, 150);
  }
  TScriptedSocksServer server(script);
  auto proxy = Proxy(server.Port(), TSocksVersion::svSocks5);
  auto handler = Handler(*proxy, "10.0.0.1", 1);
  // Replaces the limit Handler set. With bytes leaving at about 0, 150 and 300 ms, some three of
  // the ten arrive before 400 ms. A limit that started anew with each byte would not run out here,
  // since no gap comes near 400 ms.
  handler->SetReadTimeout(400);  // the whole reply would take 1500 ms
  const auto started = std::chrono::steady_clock::now();
  try {
    handler->Open();
    ADD_FAILURE() << "a reply slower than ReadTimeout was taken";
  } catch (const EOvSocksServerRespondError& E) {
    EXPECT_NO_THROW(RespondErrorFrom<EOvReadTimeout>()(E));
  }
  // 1200 ms lies below the 1500 ms the full reply needs, so a client that waited for all ten bytes
  // and then raised the error would fail here too.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(1200));
}

TEST(SocksInfo, RefusesRequestsItCannotCarryBeforeSendingThem) {
  struct TCase {
    const char* Name;
    TSocksVersion Version;
    std::string User, Password, Host;
  };
  // A host name of 256 bytes is one more than the length byte can hold. Unlike a user name it is
  // refused and not cut, as a shortened name would mean another host. The strings with a NUL are
  // built with an explicit length, 13 for the host; without it the constructor would stop at the
  // NUL and the row would test plain "evil".
  const std::vector<TCase> cases = {
      {"socks5 name of 256 bytes", TSocksVersion::svSocks5, "", "", std::string(256, 'h')},
      {"socks4a name of 256 bytes", TSocksVersion::svSocks4A, "", "", std::string(256, 'h')},
      {"NUL in the host", TSocksVersion::svSocks5, "", "", std::string("evil\0.example", 13)},
      {"NUL in the socks4a host", TSocksVersion::svSocks4A, "", "", std::string("evil\0.example", 13)},
      {"NUL in the socks4 user", TSocksVersion::svSocks4, std::string("u\0x", 3), "", "10.0.0.1"},
      {"NUL in the user", TSocksVersion::svSocks5, std::string("u\0x", 3), "pw", "10.0.0.1"},
      {"NUL in the password", TSocksVersion::svSocks5, "u", std::string("p\0w", 3), "10.0.0.1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    // The single step asks for one byte, so if the client sent anything at all it would be
    // recorded and the comparison with the empty string would fail.
    TScriptedSocksServer server({TSocksStep(1)});
    auto proxy = Proxy(server.Port(), c.Version, c.User, c.Password);
    auto handler = Handler(*proxy, c.Host, 1);
    EXPECT_THROW(handler->Open(), EOvSocksInvalidRequest);
    EXPECT_FALSE(handler->BindingAllocated());
    // Stop also wakes a server that is still waiting for a connection, so the check holds whether
    // the client refuses before or after it connects.
    server.Stop();
    EXPECT_EQ(server.Received(), "");
  }
  TOvSocksInfo proxy;
  proxy.SetVersion(TSocksVersion::svSocks5);
  TOvSocketHandle udp;
  // The handle has no socket allocated. Getting EOvSocksInvalidRequest and not a socket error
  // shows that the length of the name is checked before the handle is put to use.
  EXPECT_THROW(proxy.SendToUDP(&udp, std::string(256, 'h'), 1, TOvIPVersion::verIPv4, {1}), EOvSocksInvalidRequest);
}

// Records every byte an intercept is shown.
class TRecordingIntercept : public TOvConnectionIntercept {
public:
  using TOvConnectionIntercept::TOvConnectionIntercept;
  // The copy is taken before the inherited method gets the buffer by reference, so Sent holds the
  // bytes as they came in. Receive keeps to the same order.
  void Send(TOvBytes& VBuffer) override {
    Sent.append(VBuffer.begin(), VBuffer.end());
    TOvConnectionIntercept::Send(VBuffer);
  }
  void Receive(TOvBytes& VBuffer) override {
    Received.append(VBuffer.begin(), VBuffer.end());
    TOvConnectionIntercept::Receive(VBuffer);
  }
  std::string Sent;
  std::string Received;
};

TEST(SocksInfo, TheExchangeRunsBelowTheInterceptsAndNoMessageShowsThePassword) {
  const std::string password = "s3cret-Pa55";
  {
    // With a password of 11 bytes the second step expects 2 + 5 + 1 + 11 = 19. The last step waits
    // for the six bytes of "ping" and its line end before it answers, so "BACK" proves that data
    // flows both ways once the tunnel stands.
    TScriptedSocksServer server({{3, Bytes({5, 2})}, {2 + 5 + 1 + password.size(), Bytes({1, 0})},
                                 {10, KSuccessV4 + KGreeting}, {6, "BACK\r\n"}});
    auto proxy = Proxy(server.Port(), TSocksVersion::svSocks5, "alice", password);
    auto handler = Handler(*proxy, "10.0.0.1", 1);
    TRecordingIntercept intercept;
    // Set before Open, so that the intercept would see the SOCKS exchange if it passed through
    // that layer. Sent is then expected to hold the "ping" line and nothing before it.
    handler->SetIntercept(&intercept);
    ASSERT_NO_THROW(handler->Open());
    handler->WriteLn("ping");
    EXPECT_EQ(handler->ReadLn(), "DEST");
    EXPECT_EQ(handler->ReadLn(), "BACK");
    EXPECT_EQ(intercept.Sent, "ping\r\n");
    EXPECT_EQ(intercept.Received.find(password), std::string::npos);
    EXPECT_EQ(intercept.Received.rfind("DEST", 0), 0U);  // the reply bytes never reach it
    // The intercept is declared after the handler and is therefore destroyed first. The handler
    // has to let go of the pointer before the block ends.
    handler->SetIntercept(nullptr);
  }
  // The same exchange, except that the server answers the password with status 1 in place of 0,
  // which stands for a refusal.
  TScriptedSocksServer server({{3, Bytes({5, 2})}, {2 + 5 + 1 + password.size(), Bytes({1, 1})}});
  auto proxy = Proxy(server.Port(), TSocksVersion::svSocks5, "alice", password);
  auto handler = Handler(*proxy, "10.0.0.1", 1);
  try {
    handler->Open();
    ADD_FAILURE() << "a refused password was taken";
  } catch (const EOvSocksAuthError& E) {
    EXPECT_STREQ(E.what(), "Authentication error to socks server.");
    EXPECT_EQ(std::string(E.what()).find(password), std::string::npos);
  }
  EXPECT_FALSE(handler->BindingAllocated());
}

TEST(SocksInfo, IsOffWithoutAVersionAndCopiesItsSettings) {
  TOvIOHandlerStack handler;
  auto* implicitProxy = dynamic_cast<TOvSocksInfo*>(handler.TransparentProxy());
  ASSERT_NE(implicitProxy, nullptr);
  EXPECT_EQ(implicitProxy->Version(), TSocksVersion::svNoSocks);
  EXPECT_FALSE(implicitProxy->Enabled());
  EXPECT_EQ(implicitProxy->Port(), 1080);
  // With no version set, Listen answers false and does not raise an error.
  EXPECT_FALSE(implicitProxy->Listen(&handler, 0));

  TOvSocksInfo value;
  value.SetVersion(TSocksVersion::svSocks4A);
  value.SetAuthentication(TSocksAuthentication::saUsernamePassword);
  value.SetHost("socks.example");
  handler.SetTransparentProxy(&value);
  // The pointer is fetched anew, as implicitProxy need not be the handler's proxy any more after
  // the setter.
  auto* copy = dynamic_cast<TOvSocksInfo*>(handler.TransparentProxy());
  ASSERT_NE(copy, nullptr);
  EXPECT_EQ(copy->Version(), TSocksVersion::svSocks4A);
  EXPECT_EQ(copy->Authentication(), TSocksAuthentication::saUsernamePassword);
  EXPECT_EQ(copy->Host(), "socks.example");
  EXPECT_TRUE(copy->Enabled());
}

// A proxy read from the handler's property is implicit (the handler owns it). Its BIND connects
// the handler straight to the proxy server without the setter that would free it mid-call, and
// leaves it in place whether the connect worked or not.
TEST(SocksInfo, BindThroughTheHandlersImplicitProxyKeepsIt) {
  TScriptedSocksServer server({{3, KMethodNone}, {10, Bytes({5, 0, 0, 1, 127, 0, 0, 9, 0x12, 0x34})}});
  TOvIOHandlerStack handler;
  handler.SetReadTimeout(KReadTimeout);
  auto* proxy = dynamic_cast<TOvSocksInfo*>(handler.TransparentProxy());
  ASSERT_NE(proxy, nullptr);
  proxy->SetHost("127.0.0.1");
  proxy->SetPort(server.Port());
  proxy->SetVersion(TSocksVersion::svSocks5);
  handler.Open();
  ASSERT_NO_THROW(proxy->Bind(&handler, 0));
  EXPECT_EQ(handler.Binding()->PeerIP(), "127.0.0.9");
  EXPECT_EQ(handler.Binding()->PeerPort(), 0x1234);
  EXPECT_EQ(handler.TransparentProxy(), proxy);
  EXPECT_EQ(proxy->Owner(), &handler);
  // Connecting to the proxy must not leave the proxy's address behind as the handler's own
  // destination.
  EXPECT_TRUE(handler.Host().empty());
  server.Stop();
  // Command 2 is BIND. Called without a host and with port 0, the request carries address type 1
  // with address and port all zero.
  EXPECT_EQ(server.Received(), Bytes({5, 1, 0}) + Bytes({5, 2, 0, 1, 0, 0, 0, 0, 0, 0}));

  proxy->SetPort(test::TPeerProcess::FreePort("127.0.0.1"));  // nobody listens
  EXPECT_THROW(proxy->Bind(&handler, 0), EOvSocketError);
  EXPECT_EQ(handler.TransparentProxy(), proxy);
  EXPECT_EQ(proxy->Owner(), &handler);
}

// A bound address 0.0.0.0 means "where you reached me": the peer is to go to the proxy itself.
TEST(SocksInfo, AnUnspecifiedBoundAddressIsTheProxysOwn) {
  // 0x30, 0x39 is 12345 and 0x30, 0x3a is 12346, so the two results cannot be mixed up. The
  // version 4 reply has the port in front of the address.
  TScriptedSocksServer v5({{3, KMethodNone}, {10, Bytes({5, 0, 0, 1, 0, 0, 0, 0, 0x30, 0x39})}});
  TScriptedSocksServer v4({{9, Bytes({0, 90, 0x30, 0x3a, 0, 0, 0, 0})}});
  auto proxy5 = Proxy(v5.Port(), TSocksVersion::svSocks5);
  auto proxy4 = Proxy(v4.Port(), TSocksVersion::svSocks4);
  TOvIOHandlerStack handler;
  handler.SetReadTimeout(KReadTimeout);
  handler.Open();
  proxy5->Bind(&handler, "127.0.0.1", 7, TOvIPVersion::verIPv4);
  EXPECT_EQ(handler.Binding()->PeerIP(), "127.0.0.1");
  EXPECT_EQ(handler.Binding()->PeerPort(), 12345);
  // The same handler goes on to the second proxy. For version 4 the result is looked for in IP and
  // Port, for version 5 above in PeerIP and PeerPort.
  proxy4->Bind(&handler, "127.0.0.1", 7, TOvIPVersion::verIPv4);
  EXPECT_EQ(handler.Binding()->IP(), "127.0.0.1");
  EXPECT_EQ(handler.Binding()->Port(), 12346);
  v4.Stop();
  EXPECT_EQ(v4.Received(), Bytes({4, 2, 0, 7, 127, 0, 0, 1, 0}));
}

// Datagrams from the relay, hand-made: those the header rules drop do not end the wait, and the
// next sound one is delivered.
TEST(SocksInfo, RecvFromUDPDropsShortFragmentedAndUnknownDatagrams) {
  TOvSocketHandle handle;
  handle.AllocateSocket(Ov_SOCK_DGRAM);
  handle.SetIP("127.0.0.1");
  handle.Bind();
  TOvSocketHandle relay;
  relay.AllocateSocket(Ov_SOCK_DGRAM);
  relay.SetIP("127.0.0.1");
  relay.Bind();
  // A connected datagram socket takes datagrams from its peer alone, so the relay has to be bound
  // first for its port to be known. The handle is bound explicitly because the relay sends to its
  // port.
  handle.SetPeer("127.0.0.1", relay.Port());
  handle.Connect();
  const auto send = [&](const std::string& ADatagram) {
    relay.SendTo("127.0.0.1", handle.Port(), TOvBytes(ADatagram.begin(), ADatagram.end()), TOvIPVersion::verIPv4);
  };
  TOvSocksInfo proxy;
  proxy.SetVersion(TSocksVersion::svSocks5);
  // A header is two reserved bytes, the fragment number, the address type, the address and a port.
  // Type 1 needs 4 + 4 + 2 = 10 bytes and gets 7, type 4 needs 22 and gets 16, and the name
  // announces 20 characters but brings two. The last entry ends before the type. All six are
  // queued ahead of the good datagram, so one call has to work through them.
  for (const std::string& bad : {Bytes({0, 0, 0, 1, 127, 0, 0}),                      // type 1, short
                                 Bytes({0, 0, 0, 4}) + std::string(12, '\0'),          // type 4, short
                                 Bytes({0, 0, 0, 3, 20, 'a', 'b'}),                   // name, short
                                 Bytes({0, 0, 1, 1, 127, 0, 0, 1, 0, 7, 'x'}),        // a fragment
                                 Bytes({0, 0, 0, 2, 127, 0, 0, 1, 0, 7, 'x'}),        // unknown type
                                 Bytes({0, 0})}) {
    send(bad);
  }
  // The header is 22 bytes long, with the address ::1 and the port 0x1f90, which is 8080. The
  // seven-byte buffer is smaller than header and data, yet is to receive the first seven bytes of
  // the data, so the header must not use up its room.
  send(Bytes({0, 0, 0, 4}) + std::string(15, '\0') + Bytes({1, 0x1f, 0x90}) + "payload-longer-than-buffer");
  TOvBytes buffer(7);
  std::string ip;
  uint16_t port = 0;
  TOvIPVersion version = TOvIPVersion::verIPv4;
  EXPECT_EQ(proxy.RecvFromUDP(&handle, buffer, ip, port, version, 5000), 7);
  EXPECT_EQ(std::string(buffer.begin(), buffer.end()), "payload");
  EXPECT_EQ(ip, "::1");
  EXPECT_EQ(port, 8080);
  EXPECT_EQ(version, TOvIPVersion::verIPv6);

  send(Bytes({0, 0, 0, 3, 4}) + "host" + Bytes({0, 53}) + "dns");
  version = TOvIPVersion::verIPv6;
  EXPECT_EQ(proxy.RecvFromUDP(&handle, buffer, ip, port, version, 5000), 3);
  EXPECT_EQ(ip, "host");
  EXPECT_EQ(port, 53);
  EXPECT_EQ(version, TOvIPVersion::verIPv6);  // a name leaves the version as it was

  send(Bytes({0, 0, 5, 1, 127, 0, 0, 1, 0, 7, 'x'}));  // only a dropped one: the wait runs out
  EXPECT_EQ(proxy.RecvFromUDP(&handle, buffer, ip, port, version, 200), 0);
  // Both still held "host" and 53 from the call before, so a wait that runs out has to clear them.
  EXPECT_EQ(ip, "");
  EXPECT_EQ(port, 0);
}

TEST(SocksInfo, SendToUDPWrapsTheDataAndSocks4HasNoUDP) {
  TOvSocketHandle relay;
  relay.AllocateSocket(Ov_SOCK_DGRAM);
  relay.SetIP("127.0.0.1");
  relay.Bind();
  TOvSocketHandle handle;
  handle.AllocateSocket(Ov_SOCK_DGRAM);
  handle.SetPeer("127.0.0.1", relay.Port());
  handle.Connect();
  TOvSocksInfo proxy;
  proxy.SetVersion(TSocksVersion::svSocks5);
  proxy.SendToUDP(&handle, "10.1.2.3", 53, TOvIPVersion::verIPv4, {'h', 'i'});
  // Without data the datagram is the header alone: 5 + 11 + 2 = 18 bytes.
  proxy.SendToUDP(&handle, "dns.example", 53, TOvIPVersion::verIPv4, {});
  TOvBytes datagram(100);
  std::string ip;
  uint16_t port = 0;
  TOvIPVersion version = TOvIPVersion::verIPv4;
  ASSERT_TRUE(relay.Readable(5000));
  datagram.resize(static_cast<size_t>(relay.RecvFrom(datagram, ip, port, version)));
  EXPECT_EQ(std::string(datagram.begin(), datagram.end()), Bytes({0, 0, 0, 1, 10, 1, 2, 3, 0, 53}) + "hi");
  // The resize above shrank the buffer to the 12 bytes of the first datagram. It has to grow
  // again, or the 18 bytes of the second would not fit.
  datagram.assign(100, 0);
  ASSERT_TRUE(relay.Readable(5000));
  datagram.resize(static_cast<size_t>(relay.RecvFrom(datagram, ip, port, version)));
  EXPECT_EQ(std::string(datagram.begin(), datagram.end()), Bytes({0, 0, 0, 3, 11}) + "dns.example" + Bytes({0, 53}));

  proxy.SetVersion(TSocksVersion::svSocks4);
  TOvBytes buffer(10);
  EXPECT_THROW(proxy.SendToUDP(&handle, "10.1.2.3", 53, TOvIPVersion::verIPv4, {'x'}),
               EOvSocksUDPNotSupportedBySOCKSVersion);
  EXPECT_THROW(proxy.OpenUDP(&handle), EOvSocksUDPNotSupportedBySOCKSVersion);
  EXPECT_THROW(proxy.RecvFromUDP(&handle, buffer, ip, port, version, 0), EOvSocksUDPNotSupportedBySOCKSVersion);
  // Both earlier datagrams have been read, so anything waiting now would come from the version 4
  // calls.
  EXPECT_FALSE(relay.Readable(0));  // nothing went out
}

}  // namespace
}  // namespace ovry
