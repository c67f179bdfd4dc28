// TCP client over real loopback sockets: the checks before a connect, settings mirrored into the
// handler, the implicit handler's life, failures that leave nothing behind, ConnectAndGetAll.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "ovry/core/OvExceptionCore.h"
#include "ovry/intercepts/OvIntercept.h"
#include "ovry/iohandlers/OvIOHandlerStack.h"
#include "ovry/platform/OvException.h"
#include "ovry/platform/OvStack.h"
#include "ovry/tcp/OvTCPClient.h"
#include "tests/support/NetNamespace.h"
#include "tests/support/PeerProcess.h"
#include "tests/support/ScriptedIOHandler.h"
#include "tests/support/SocketFixtures.h"
#include "tests/support/TempDir.h"

namespace ovry {
namespace {

using test::LoopbackIP;
using test::LoopbackListener;
using test::TPeerProcess;
using test::TStackSocket;

// The peer's address and port are required by Accept but not used here. The tests call this after
// Connect on the same thread, which works because the system completes the handshake for a
// listening socket before anyone accepts.
TStackSocket AcceptFrom(const TStackSocket& AListener) {
  std::string ip;
  uint16_t port = 0;
  return TStackSocket(GStack->Accept(AListener.Handle(), ip, port));
}

// A loopback port on which nobody listens.
uint16_t ClosedPort() {
  // The port number is read before the listener is destroyed on return, so the caller gets a
  // number that was just free and now has no listener behind it.
  const TStackSocket listener = LoopbackListener(TOvIPVersion::verIPv4);
  return listener.Port();
}

TEST(TCPClient, ChecksHostPortAndStateBeforeCreatingAHandler) {
  TOvTCPClient client;
  // Host and port are both missing at this point, so the error raised shows that the host is
  // checked first. The port check is reached once the host is set.
  try {
    client.Connect();
    FAIL() << "connected without a host";
  } catch (const EOvHostRequired& E) {
    EXPECT_EQ(E.Message(), "A Host is required");
  }
  client.SetHost("127.0.0.1");
  try {
    client.Connect();
    FAIL() << "connected to port 0";
  } catch (const EOvPortRequired& E) {
    EXPECT_EQ(E.Message(), "A Port is required");
  }
  // Neither failed attempt got as far as creating the implicit handler.
  EXPECT_EQ(client.IOHandler(), nullptr);

  // A live connection is needed for the third check; the peer is held in a variable so that its
  // end stays open while Connect is called again.
  const TStackSocket listener = LoopbackListener(TOvIPVersion::verIPv4);
  client.Connect("127.0.0.1", listener.Port());
  const TStackSocket peer = AcceptFrom(listener);
  try {
    client.Connect();
    FAIL() << "connected twice";
  } catch (const EOvAlreadyConnected& E) {
    EXPECT_EQ(E.Message(), "Already connected.");
  }
}

// Durations reach the handler as whole milliseconds; one too long for the setting is clamped,
// never wrapped into a negative value that would mean something else.
TEST(TCPClient, TimeOutsTakenAsDurationsReachTheHandlerInMilliseconds) {
  TOvTCPClient client;
  TOvIOHandlerStack handler;
  client.SetIOHandler(&handler);
  client.SetReadTimeout(std::chrono::seconds(2));
  // 720 hours are 2,592,000,000 ms, above the 32-bit maximum of 2,147,483,647, so the setting
  // stops at the maximum.
  client.SetConnectTimeout(std::chrono::hours(24 * 30));
  EXPECT_EQ(handler.ReadTimeout(), 2000);
  EXPECT_EQ(handler.ConnectTimeout(), std::numeric_limits<int32_t>::max());
  // The infinite marker must survive the conversion from a duration unchanged, or asking for no
  // limit would turn into some other timeout.
  handler.SetReadTimeout(std::chrono::milliseconds(Ov_TimeoutInfinite));
  EXPECT_EQ(handler.ReadTimeout(), Ov_TimeoutInfinite);
  // The handler is declared after the client and so is destroyed first; detaching it here ends the
  // link while both still exist.
  client.SetIOHandler(nullptr);
}

TEST(TCPClient, ConnectsOverIPv4AndIPv6AndReusesItsHandlerAfterDisconnect) {
  // A fresh client and listener per round keep the statuses and the connect count of one address
  // family out of the other.
  for (const TOvIPVersion version : {TOvIPVersion::verIPv4, TOvIPVersion::verIPv6}) {
    const TStackSocket listener = LoopbackListener(version);
    TOvTCPClient client;
    client.SetIPVersion(version);
    std::vector<std::string> statuses;
    client.OnStatus = [&](TObject*, TOvStatus, const std::string& AText) { statuses.push_back(AText); };
    int connected = 0;
    client.OnConnected = [&](TObject*) { ++connected; };
    client.Connect(LoopbackIP(version), listener.Port());
    TStackSocket peer = AcceptFrom(listener);
    EXPECT_TRUE(client.Connected());
    EXPECT_TRUE(client.ManagedIOHandler());
    EXPECT_EQ(statuses, (std::vector<std::string>{"Connecting to " + LoopbackIP(version) + ".", "Connected."}));
    EXPECT_TRUE(static_cast<bool>(client.IOHandler()->OnStatus));  // the implicit handler reports there too
    // The pointer is remembered so that the later checks prove the same object is reused, and not
    // merely that some handler exists.
    TOvIOHandler* handler = client.IOHandler();

    client.Disconnect();
    EXPECT_FALSE(client.Connected());
    EXPECT_EQ(client.IOHandler(), handler);  // kept for the next connect
    client.Connect();                        // host and port kept too
    // The listener stayed open, so the second connect finds the same port. Assigning the new
    // socket replaces the peer's end of the first connection.
    peer = AcceptFrom(listener);
    EXPECT_TRUE(client.Connected());
    EXPECT_EQ(client.IOHandler(), handler);
    // The event fired once for each of the two connects, the one that reused the handler included.
    EXPECT_EQ(connected, 2);
  }
}

TEST(TCPClient, RefusedConnectFreesTheImplicitHandlerAndKeepsTheCallersOne) {
  // The count is taken before both blocks and compared after them, so a socket left open on either
  // failure path shows up as a difference.
  const int descriptors = test::OpenDescriptorCount();
  {
    TOvTCPClient client;
    client.SetConnectTimeout(2000);
    EXPECT_THROW(client.Connect("127.0.0.1", ClosedPort()), EOvSocketError);
    EXPECT_EQ(client.IOHandler(), nullptr);
    EXPECT_FALSE(client.ManagedIOHandler());
    // The implicit handler was a component owned by the client; after the failure it must be gone
    // from that list too, not just from the IOHandler pointer.
    EXPECT_EQ(client.ComponentCount(), 0);
  }
  {
    TOvIOHandlerStack handler;
    TOvTCPClient client;
    client.SetIOHandler(&handler);
    EXPECT_THROW(client.Connect("127.0.0.1", ClosedPort()), EOvSocketError);
    // A handler supplied by the caller stays assigned after the failure, but without a binding, so
    // the caller can use it for another attempt.
    EXPECT_EQ(client.IOHandler(), &handler);
    EXPECT_FALSE(handler.BindingAllocated());
    client.SetIOHandler(nullptr);
  }
  EXPECT_EQ(test::OpenDescriptorCount(), descriptors);
}

TEST(TCPClient, ConnectTimeoutFreesTheImplicitHandler) {
  if (!test::TNetNamespace::Available()) {
    GTEST_SKIP() << "making a network namespace needs root";
  }
  std::string error;
  // In the namespace, 198.51.100.0/24 leads into the loopback device, which drops the packets.
  const bool ran = test::TNetNamespace::Run({"ip route add 198.51.100.0/24 dev lo"}, [] {
    // Counting inside the lambda leaves out whatever setting up the namespace opened.
    const int descriptors = test::OpenDescriptorCount();
    TOvTCPClient client;
    // Dropped packets bring no refusal back, so the 300 ms limit is what ends this attempt, and
    // with the timeout error instead of a plain socket error.
    client.SetConnectTimeout(300);
    EXPECT_THROW(client.Connect("198.51.100.9", 25), EOvConnectTimeout);
    EXPECT_EQ(client.IOHandler(), nullptr);
    EXPECT_EQ(test::OpenDescriptorCount(), descriptors);
  }, error);
  // A namespace that could not be prepared is reported with its own error text, apart from the
  // expectations inside the lambda.
  ASSERT_TRUE(ran) << error;
}

TEST(TCPClient, UnresolvableHostRaisesAndLeavesNothingBehind) {
  TOvTCPClient client;
  try {
    client.Connect("300.1.2.3", 80);  // a malformed literal: refused without a lookup
    FAIL() << "a malformed address resolved";
  } catch (const EOvSocketError& E) {
    EXPECT_EQ(E.LastError(), 11001);
  }
  EXPECT_EQ(client.IOHandler(), nullptr);
}

TEST(TCPClient, FailingOnConnectedLeavesTheClientDisconnected) {
  const TStackSocket listener = LoopbackListener(TOvIPVersion::verIPv4);
  TOvTCPClient client;
  // The event fires when the connection is already up, so the exception has to undo a working
  // connection: it is closed and the implicit handler freed, and the caller still sees the
  // exception. No accept is needed for that.
  client.OnConnected = [](TObject*) { throw EOvException("refused by the host"); };
  EXPECT_THROW(client.Connect("127.0.0.1", listener.Port()), EOvException);
  EXPECT_FALSE(client.Connected());
  EXPECT_EQ(client.IOHandler(), nullptr);
}

TEST(TCPClient, TellsTheInterceptAboutTheConnect) {
  const TStackSocket listener = LoopbackListener(TOvIPVersion::verIPv4);
  // The intercept is declared before the client and so outlives it, since the client holds a plain
  // pointer to it.
  TOvConnectionIntercept intercept;
  int connects = 0;
  intercept.OnConnect = [&](TOvConnectionIntercept*) { ++connects; };
  TOvTCPClient client;
  client.SetIntercept(&intercept);
  client.Connect("127.0.0.1", listener.Port());
  const TStackSocket peer = AcceptFrom(listener);
  EXPECT_EQ(connects, 1);
  // The intercept is told of the client itself, not of the handler that does the transport.
  EXPECT_EQ(intercept.Connection(), &client);
}

TEST(TCPClient, MirrorsSettingsIntoSocketHandlersAndOnlyHostPortAndTimeoutsIntoOthers) {
  // The settings are made while no handler exists, so the client has to store them and copy them
  // over on assignment. The numbers all differ, so two settings that were swapped would show.
  TOvTCPClient client;
  client.SetHost("example.org");
  client.SetPort(2121);
  client.SetConnectTimeout(1500);
  client.SetReadTimeout(700);
  client.SetBoundIP("127.0.0.1");
  client.SetBoundPort(4000);
  client.SetBoundPortMin(5000);
  client.SetBoundPortMax(5010);
  client.SetIPVersion(TOvIPVersion::verIPv6);
  client.SetReuseSocket(TOvReuseSocket::rusTrue);
  client.SetUseNagle(false);
  int binds = 0;
  client.SetOnBeforeBind([&](TObject*) { ++binds; });

  TOvIOHandlerStack socket;
  client.SetIOHandler(&socket);
  EXPECT_EQ(socket.Host(), "example.org");
  EXPECT_EQ(socket.Port(), 2121);
  EXPECT_EQ(socket.ConnectTimeout(), 1500);
  EXPECT_EQ(socket.ReadTimeout(), 700);
  EXPECT_EQ(socket.BoundIP(), "127.0.0.1");
  EXPECT_EQ(socket.BoundPort(), 4000);
  EXPECT_EQ(socket.BoundPortMin(), 5000);
  EXPECT_EQ(socket.BoundPortMax(), 5010);
  EXPECT_EQ(socket.IPVersion(), TOvIPVersion::verIPv6);
  EXPECT_EQ(socket.ReuseSocket(), TOvReuseSocket::rusTrue);
  EXPECT_FALSE(socket.UseNagle());
  ASSERT_TRUE(socket.OnBeforeBind);
  // Calling the handler's event by hand proves that it leads to the client's callback without a
  // real bind.
  socket.OnBeforeBind(&socket);
  EXPECT_EQ(binds, 1);

  client.SetReadTimeout(900);  // reaches the handler at once
  EXPECT_EQ(socket.ReadTimeout(), 900);
  socket.SetReadTimeout(100);  // and is read back from it
  EXPECT_EQ(client.ReadTimeout(), 100);

  test::TScriptedIOHandler plain;
  // The new handler gets 900, the last value given to the client. The 100 that was set directly on
  // the socket handler belonged to that handler and does not come along.
  client.SetIOHandler(&plain);
  EXPECT_EQ(client.Socket(), nullptr);
  EXPECT_EQ(plain.Host(), "example.org");
  EXPECT_EQ(plain.Port(), 2121);
  EXPECT_EQ(plain.ConnectTimeout(), 1500);
  EXPECT_EQ(plain.ReadTimeout(), 900);
  EXPECT_EQ(client.UseNagle(), false);  // the client's own value without a socket handler
  client.SetIOHandler(nullptr);
}

TEST(TCPClient, ConnectAndGetAllReturnsWhatAPeerSendsBeforeClosing) {
  const std::string socat = "/usr/bin/socat";
  if (!TPeerProcess::Installed(socat)) {
    GTEST_SKIP() << "socat not installed";
  }
  const test::TTempDir dir;
  // The accented letters take two bytes each, so the comparison at the end covers decoding as well
  // as completeness.
  const std::string data = "line one\r\nline two\r\n\xC3\xA9t\xC3\xA9\r\n";
  // The unnamed stream is closed at the end of this statement, so the file is complete before the
  // peer opens it. Binary mode keeps the line breaks as written.
  std::ofstream(dir.File("data"), std::ios::binary) << data;
  TPeerProcess peer;
  // Data flows from the second address to the first: the peer sends the file and closes.
  ASSERT_TRUE(peer.Start({socat, "-U", "TCP4-LISTEN:{port},bind=127.0.0.1,reuseaddr", "OPEN:" + dir.File("data")}))
      << peer.Error();
  TOvTCPClient client;
  client.SetHost("127.0.0.1");
  client.SetPort(peer.Port());
  // The handler is created ahead of the connect so that its encoding can be set before the first
  // byte is read.
  client.CreateIOHandler();
  client.IOHandler()->SetDefStringEncoding(OvryTextEncoding_UTF8());
  EXPECT_EQ(client.ConnectAndGetAll(), data);
  // The call disconnects by itself, but the handler stays assigned, just without a binding.
  EXPECT_FALSE(client.Connected());
  EXPECT_FALSE(client.Socket()->BindingAllocated());
  // The peer serves one connection and then ends, so its exit shows that the client let go of the
  // socket.
  EXPECT_TRUE(peer.WaitExit(5000));
}

}  // namespace
}  // namespace ovry
