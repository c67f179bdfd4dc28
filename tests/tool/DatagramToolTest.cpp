// ovry udp send|serve and ovry mcast send|listen: their options, and the program against socat
// (and dante for --socks) on loopback and inside a network namespace for multicast.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Datagrams.h"
#include "OvryProgram.h"
#include "tests/support/NetNamespace.h"
#include "tests/support/PeerProcess.h"
#include "tests/support/SocksPeers.h"
#include "tests/support/ThreadsTestSupport.h"
#include "tests/support/PlainUDPPeer.h"

namespace ovry::tool {
namespace {

using test::TDante;
using test::TNetNamespace;
using test::TPeerProcess;
using test::TPlainUDPPeer;
using test::WaitUntil;

// Absolute path, checked with Installed before a test relies on it. The multicast test also pastes
// it unquoted into a shell line, so it must hold no blanks.
const char* const Socat = "/usr/bin/socat";

// Polls the log, since another process writes its output at its own pace. AText may match
// anywhere, so a caller that cares where a line ends includes the newline.
bool LogHas(const TPeerProcess& AProcess, const std::string& AText) {
  return WaitUntil([&] { return AProcess.Log().find(AText) != std::string::npos; });
}

TEST(DatagramOptions, ParseAndRefuse) {
  // Options may follow the positional arguments: --wait and -6 come last here and are still not
  // taken as text.
  const TUdpSendOptions send = ParseUdpSendOptions({"127.0.0.1", "9", "hello", "--wait", "1000", "-6"});
  EXPECT_EQ(send.Host, "127.0.0.1");
  EXPECT_EQ(send.Port, 9);
  EXPECT_EQ(send.Text, "hello");
  EXPECT_EQ(send.Wait, 1000);
  EXPECT_TRUE(send.IPv6);
  // HasText shows that no text was given, which an empty Text alone could not tell from an empty
  // argument.
  EXPECT_FALSE(ParseUdpSendOptions({"h", "9"}).HasText);
  EXPECT_EQ(ParseUdpSendOptions({"--socks", "u@127.0.0.1:1080", "h", "9"}).Socks.Hops.size(), 1u);
  // The brackets keep the colons of the address apart from the one before the port. Given together
  // with --bind, --port adds no second binding.
  const TUdpServeOptions serve = ParseUdpServeOptions({"--bind", "[::1]:7000", "--port", "7001", "--echo"});
  ASSERT_EQ(serve.Binds.size(), 1u);
  EXPECT_EQ(serve.Binds[0].IPVersion, TOvIPVersion::verIPv6);
  EXPECT_TRUE(serve.Echo);
  // No -6 is given: the version follows from the group address. A TTL of 0 is accepted, while 256
  // is refused in the table below.
  const TMcastSendOptions msend = ParseMcastSendOptions({"--ttl", "0", "--loop", "ff0e::1", "5000"});
  EXPECT_EQ(msend.IPVersion, TOvIPVersion::verIPv6);
  EXPECT_EQ(msend.TimeToLive, 0);
  EXPECT_TRUE(msend.Loop);
  EXPECT_EQ(ParseMcastListenOptions({"--count", "3", "--bind", "127.0.0.1", "239.1.1.1", "5000"}).Count, 3);

  const std::vector<std::pair<TArgs, int>> refused = {
      {{"h"}, 0},
      {{"h", "0", "x"}, 0},
      {{"h", "70000"}, 0},
      {{"h", "9", "x", "y"}, 0},
      {{"h", "9", "--wait"}, 0},
      {{"h", "9", "--wait", "-1"}, 0},
      {{"--socks", "a:1", "--socks", "b:2", "h", "9"}, 0},
      {{"--verbose"}, 1},
      {{"extra"}, 1},
      {{"--bind", "localhost"}, 1},
      {{"10.0.0.1", "5000"}, 2},
      {{"239.1.1.1", "0"}, 2},
      {{"--ttl", "256", "239.1.1.1", "5000"}, 2},
      {{"ff02::1"}, 3},
      {{"--count", "0", "239.1.1.1", "5000"}, 3},
  };
  for (const auto& entry : refused) {
    const TArgs& args = entry.first;
    const int parser = entry.second;
    // One lambda lets a single EXPECT_THROW cover four parsers. The default branch takes 3 and
    // every other number, so a further parser needs a case of its own.
    const auto parse = [&] {
      switch (parser) {
        case 0: ParseUdpSendOptions(args); break;
        case 1: ParseUdpServeOptions(args); break;
        case 2: ParseMcastSendOptions(args); break;
        default: ParseMcastListenOptions(args);
      }
    };
    EXPECT_THROW(parse(), TUsageError) << parser << " " << (args.empty() ? "" : args.back());
  }
}

TEST(DatagramOptions, DatagramLinesEscapeWhatIsNotPrintable) {
  EXPECT_EQ(DatagramLine("127.0.0.1", TOvIPVersion::verIPv4, 5000, TOvBytes{'h', 'i', '\n', '\\', 0, 0xff}),
            "127.0.0.1:5000 6: hi\\n\\\\\\x00\\xFF");
  EXPECT_EQ(DatagramLine("::1", TOvIPVersion::verIPv6, 7, TOvBytes{}), "[::1]:7 0: ");
}

TEST(DatagramTool, UdpSendPrintsTheReplyOfSocatDirectAndThroughDante) {
  const std::string ovry = OvryProgram();
  if (ovry.empty() || !TPeerProcess::Installed(Socat)) {
    GTEST_SKIP() << "needs the ovry program and socat";
  }
  TPeerProcess echo;
  // With fork, socat goes on listening after a datagram, so the same echo can answer both the
  // direct and the relayed send.
  ASSERT_TRUE(echo.Start({Socat, "UDP4-RECVFROM:{port},bind=127.0.0.1,fork", "PIPE"})) << echo.Error();
  const std::string port = std::to_string(echo.Port());
  TPeerProcess send;
  ASSERT_TRUE(send.Run({ovry, "udp", "send", "127.0.0.1", port, "hello", "--wait", "1000"})) << send.Error();
  // The datagram carries no line end; the program adds the newline when it prints the reply.
  EXPECT_EQ(send.Log(), "hello\n");

  TDante dante;
  // Dante is optional: if it does not start, the relayed send is left out and the rest of the test
  // still runs.
  if (dante.Start()) {
    TPeerProcess proxied;
    ASSERT_TRUE(proxied.Run({ovry, "udp", "send", "--socks", "127.0.0.1:" + std::to_string(dante.Port()), "--wait",
                             "5000", "127.0.0.1", port, "relayed"}))
        << proxied.Error();
    EXPECT_EQ(proxied.Log(), "relayed\n");
  }

  // Nobody answers from a port where nobody listens: the host refuses, status 1.
  const uint16_t closed = TPeerProcess::FreePort("127.0.0.1");
  // On loopback the refusal comes back as an ICMP error on the sending socket, so the program can
  // fail with 10061, connection refused, instead of waiting for a reply.
  EXPECT_FALSE(send.Run({ovry, "udp", "send", "127.0.0.1", std::to_string(closed), "x", "--wait", "1000"}));
  EXPECT_EQ(send.ExitStatus(), 1);
  EXPECT_NE(send.Log().find("10061"), std::string::npos) << send.Log();
}

TEST(DatagramTool, UdpServePrintsAndEchoesDatagramsAndEndsOnSigterm) {
  const std::string ovry = OvryProgram();
  if (ovry.empty()) {
    GTEST_SKIP() << "needs the ovry program";
  }
  TPeerProcess serve;
  ASSERT_TRUE(serve.Start({ovry, "udp", "serve", "--bind", "127.0.0.1:{port}", "--echo"})) << serve.Error();
  const std::string address = "127.0.0.1:" + std::to_string(serve.Port());
  // A datagram sent before the socket is bound would be lost, so the test waits for this line
  // first.
  EXPECT_TRUE(LogHas(serve, "listening on " + address + "\n"));
  TPlainUDPPeer peer;
  // The control byte tells the two outputs apart: the echo must return it raw, while the log shows
  // it as \x01.
  ASSERT_TRUE(peer.SendTo("127.0.0.1", serve.Port(), std::string("hi\x01", 3)));
  std::string reply;
  ASSERT_TRUE(peer.Receive(reply));
  EXPECT_EQ(reply, std::string("hi\x01", 3));
  EXPECT_TRUE(LogHas(serve, "127.0.0.1:" + std::to_string(peer.Port()) + " 3: hi\\x01\n"));
  serve.Stop();
  // Status 0 means the program caught the signal and returned normally instead of being killed by
  // it.
  EXPECT_EQ(serve.ExitStatus(), 0);
}

// Multicast on loopback inside a namespace of the test: socat sends to ovry mcast listen, which
// ends after --count datagrams, and ovry mcast send reaches socat.
TEST(DatagramTool, McastListenAndSendAgainstSocat) {
  const std::string ovry = OvryProgram();
  if (ovry.empty() || !TPeerProcess::Installed(Socat) || !TNetNamespace::Available()) {
    GTEST_SKIP() << "needs the ovry program, socat and root";
  }
  std::string error;
  const bool ran = TNetNamespace::Run({"ip route add 224.0.0.0/4 dev lo"}, [&] {
    TPeerProcess listen;
    ASSERT_TRUE(listen.Start({ovry, "mcast", "listen", "--count", "1", "239.1.2.4", "{port}"})) << listen.Error();
    const std::string port = std::to_string(listen.Port());
    EXPECT_TRUE(LogHas(listen, "listening on 239.1.2.4:" + port));
    TPeerProcess sender;
    // printf adds no newline, so the datagram is exactly the 10 bytes that the listener's log must
    // report below.
    ASSERT_TRUE(sender.Run({"/bin/sh", "-c", std::string("printf 'from socat' | ") + Socat +
                                                 " -u - UDP4-DATAGRAM:239.1.2.4:" + port}))
        << sender.Error();
    ASSERT_TRUE(listen.WaitExit(10000));
    EXPECT_EQ(listen.ExitStatus(), 0);
    // The blank before 10 anchors the count: a length of 110 would not match.
    EXPECT_NE(listen.Log().find(" 10: from socat"), std::string::npos) << listen.Log();

    TPeerProcess receiver;
    ASSERT_TRUE(receiver.Start({Socat, "-u", "UDP4-RECV:{port},ip-add-membership=239.1.2.4:127.0.0.1", "-"}))
        << receiver.Error();
    TPeerProcess send;
    // Sender and receiver share one host, so without --loop the datagram would not be delivered
    // back to the local socat.
    ASSERT_TRUE(send.Run({ovry, "mcast", "send", "--loop", "239.1.2.4", std::to_string(receiver.Port()), "to socat"}))
        << send.Error();
    EXPECT_TRUE(LogHas(receiver, "to socat"));
  }, error);
  ASSERT_TRUE(ran) << error;
}

}  // namespace
}  // namespace ovry::tool
