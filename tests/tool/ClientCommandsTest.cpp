// The client subcommands (connect, cmd, get) against real loopback peers: what they print, and
// how they refuse bad arguments (TUsageError: exit 2) and report network errors (exit 1).
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "ClientOptions.h"
#include "Command.h"
#include "Serve.h"
#include "ovry/core/OvExceptionCore.h"
#include "ovry/iohandlers/OvIOHandlerSocket.h"
#include "ovry/platform/OvException.h"
#include "ovry/platform/OvStack.h"
#include "ovry/servers/OvTCPServer.h"
#include "ovry/sockets/OvSocketHandle.h"
#include "ovry/tcp/OvTCPClient.h"
#include "ovry/tls/OvTLSErrors.h"
#include "tests/support/PeerProcess.h"
#include "tests/support/SocketFixtures.h"
#include "tests/support/TLSCertificates.h"
#include "tests/support/TempDir.h"

namespace ovry::tool {
namespace {

using test::TPeerProcess;

constexpr const char* Socat = "/usr/bin/socat";

// Runs ARun with AInput as standard input and returns what it printed; AStatus gets its result.
std::string RunWithInput(int (*ARun)(const TArgs&), const TArgs& AArgs, const std::string& AInput, int& AStatus) {
  int pipeEnds[2];
  EXPECT_EQ(::pipe(pipeEnds), 0);
  EXPECT_EQ(::write(pipeEnds[1], AInput.data(), AInput.size()), static_cast<ssize_t>(AInput.size()));
  ::close(pipeEnds[1]);
  const int savedInput = ::dup(STDIN_FILENO);
  ::dup2(pipeEnds[0], STDIN_FILENO);
  ::close(pipeEnds[0]);
  testing::internal::CaptureStdout();
  try {
    AStatus = ARun(AArgs);
  } catch (...) {
    testing::internal::GetCapturedStdout();
    ::dup2(savedInput, STDIN_FILENO);
    ::close(savedInput);
    throw;
  }
  const std::string output = testing::internal::GetCapturedStdout();
  ::dup2(savedInput, STDIN_FILENO);
  ::close(savedInput);
  return output;
}

std::string RunCaptured(int (*ARun)(const TArgs&), const TArgs& AArgs, int& AStatus) {
  return RunWithInput(ARun, AArgs, "", AStatus);
}

TEST(ClientCommands, RefuseBadArgumentsWithAUsageError) {
  const std::vector<TArgs> bad = {
      {},
      {"127.0.0.1"},
      {"127.0.0.1", "port"},
      {"127.0.0.1", "70000"},
      {"--connect-timeout", "127.0.0.1", "21"},
      {"--connect-timeout", "-5", "127.0.0.1", "21"},
      {"--read-timeout", "0", "127.0.0.1", "21"},
      {"--bogus", "127.0.0.1", "21"},
  };
  for (const auto& args : bad) {
    EXPECT_THROW(RunGet(args), TUsageError) << testing::PrintToString(args);
    EXPECT_THROW(RunConnect(args), TUsageError) << testing::PrintToString(args);
    EXPECT_THROW(RunCmd(args), TUsageError) << testing::PrintToString(args);
  }
  EXPECT_THROW(RunCmd({"--expect", "250,2x0", "127.0.0.1", "21"}), TUsageError);
  EXPECT_THROW(RunCmd({"--expect", "99", "127.0.0.1", "21"}), TUsageError);
  EXPECT_THROW(RunGet({"--expect", "250", "127.0.0.1", "21"}), TUsageError);
  EXPECT_THROW(RunGet({"127.0.0.1", "21", "extra"}), TUsageError);
}

TEST(ClientCommands, ReportNetworkErrorsAsExceptions) {
  const uint16_t closed = [] {
    const test::TStackSocket listener = test::LoopbackListener(TOvIPVersion::verIPv4);
    return listener.Port();
  }();
  int status = 0;
  EXPECT_THROW(RunCaptured(RunGet, {"127.0.0.1", std::to_string(closed)}, status), EOvSocketError);
  EXPECT_THROW(RunCaptured(RunCmd, {"-6", "::1", std::to_string(closed), "QUIT"}, status), EOvSocketError);
  EXPECT_THROW(RunCaptured(RunConnect, {"300.1.2.3", "80"}, status), EOvSocketError);
  EXPECT_THROW(RunCaptured(RunGet, {"", "80"}, status), EOvException);   // A Host is required
  EXPECT_THROW(RunCaptured(RunGet, {"127.0.0.1", "0"}, status), EOvException);  // A Port is required
}

// A server that resets the connection in the middle of what it sends (for cmd, a multi-line
// reply): cmd and get fail with the reset (exit 1 with its message from main), neither with
// "Connection Closed Gracefully" nor, for get, with success as if the data had ended.
TEST(ClientCommands, CmdAndGetReportAResetAsTheSocketErrorItIs) {
  struct Case {
    const char* name;
    int (*run)(const TArgs&);
    TArgs extra;
  };
  const Case cases[] = {{"cmd", &RunCmd, {"NOOP"}}, {"get", &RunGet, {}}};
  for (const Case& c : cases) {
    const test::TStackSocket listener = test::LoopbackListener(TOvIPVersion::verIPv4);
    std::thread server([&] {
      std::string ip;
      uint16_t port = 0;
      const test::TStackSocket peer(GStack->Accept(listener.Handle(), ip, port));
      const std::string text = "220-first\r\n220-sec";
      GStack->Send(peer.Handle(), TOvBytes(text.begin(), text.end()));
      const linger hard{1, 0};
      ::setsockopt(peer.Handle(), SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
    });  // the peer's socket closes with linger 0: a reset
    int status = -1;
    int32_t code = 0;
    std::string message;
    TArgs args = {"127.0.0.1", std::to_string(listener.Port())};
    args.insert(args.end(), c.extra.begin(), c.extra.end());
    try {
      RunCaptured(c.run, args, status);
    } catch (const std::exception& E) {
      const auto* socketError = dynamic_cast<const EOvSocketError*>(&E);
      code = socketError != nullptr ? socketError->LastError() : 0;
      message = ErrorText(E);
    }
    server.join();
    EXPECT_EQ(code, Ov_WSAECONNRESET) << c.name;
    // Mostly the reset meets the data being read; under load it can meet the connect already
    // (then named "Could not connect to ..."). Either way it is the reset.
    EXPECT_TRUE(message.ends_with("Socket Error # 10054: Connection reset by peer.")) << c.name << ": " << message;
  }
}

TEST(ClientCommands, CmdPrintsTheFtpRepliesAndStopsAtAnUnexpectedCode) {
  if (!TPeerProcess::PythonHasModules({"pyftpdlib"})) {
    GTEST_SKIP() << "python3-pyftpdlib not installed";
  }
  const test::TTempDir root;
  TPeerProcess server;
  ASSERT_TRUE(server.Start({TPeerProcess::Python(), TPeerProcess::PeerScript("ftp_server.py"), "127.0.0.1", "{port}",
                            root.Path()}))
      << server.Error();
  const std::string port = std::to_string(server.Port());
  int status = -1;
  const std::string output = RunCaptured(RunCmd, {"127.0.0.1", port, "USER anonymous", "PASS x", "SYST", "QUIT"}, status);
  EXPECT_EQ(status, ExitOK);
  EXPECT_EQ(output,
            "220-OvryCore test FTP server, anonymous login only.\n220-The list: no uploads\n220-bye\n220 \n"
            "331 Username ok, send password.\n230 Login successful.\n215 UNIX Type: L8\n221 Goodbye.\n");

  const std::string stopped =
      RunCaptured(RunCmd, {"--expect", "220,331,230,221", "127.0.0.1", port, "USER anonymous", "PASS x", "SYST", "QUIT"}, status);
  EXPECT_EQ(status, ExitFailure);
  EXPECT_NE(stopped.find("215 UNIX Type: L8\n"), std::string::npos);  // the reply that stopped it is shown
  EXPECT_EQ(stopped.find("221"), std::string::npos);
}

TEST(ClientCommands, GetPrintsExactlyWhatThePeerSent) {
  if (!TPeerProcess::Installed(Socat)) {
    GTEST_SKIP() << "socat not installed";
  }
  const test::TTempDir dir;
  std::string data = "text\r\nwithout end";
  for (int i = 0; i < 256; ++i) {
    data += static_cast<char>(i);  // every byte value, invalid UTF-8 included
  }
  std::ofstream(dir.File("data"), std::ios::binary) << data;
  for (const char* address : {"127.0.0.1", "::1"}) {
    const std::string listen = std::string(address) == "::1" ? "TCP6-LISTEN:{port},bind=[::1],reuseaddr"
                                                              : "TCP4-LISTEN:{port},bind=127.0.0.1,reuseaddr";
    TPeerProcess peer;
    ASSERT_TRUE(peer.Start({Socat, "-U", listen, "OPEN:" + dir.File("data")}, address)) << peer.Error();
    TArgs args = {address, std::to_string(peer.Port())};
    if (std::string(address) == "::1") {
      args.insert(args.begin(), "-6");
    }
    int status = -1;
    EXPECT_EQ(RunCaptured(RunGet, args, status), data) << address;
    EXPECT_EQ(status, ExitOK);
  }
}

TEST(ClientCommands, ConnectSendsEveryInputLineAndPrintsEveryLineReceived) {
  if (!TPeerProcess::Installed(Socat)) {
    GTEST_SKIP() << "socat not installed";
  }
  TPeerProcess echo;
  ASSERT_TRUE(echo.Start({Socat, "TCP4-LISTEN:{port},bind=127.0.0.1,reuseaddr", "PIPE"})) << echo.Error();
  int status = -1;
  const std::string output =
      RunWithInput(RunConnect, {"--read-timeout", "10000", "127.0.0.1", std::to_string(echo.Port())},
                   "first\nsecond\r\n\nlast without newline", status);
  EXPECT_EQ(status, ExitOK);
  EXPECT_EQ(output, "first\nsecond\n\nlast without newline\n");
  EXPECT_TRUE(echo.WaitExit(5000));  // the echo ended once both sides were done
}

// Lines of any length come through byte for byte: one longer than the handler's line limit is
// printed in pieces that join up, never dropped with an error.
TEST(ClientCommands, ConnectPrintsLinesLongerThanItsLineLimit) {
  if (!TPeerProcess::Installed(Socat)) {
    GTEST_SKIP() << "socat not installed";
  }
  const test::TTempDir dir;
  const std::string data = std::string(40000, 'a') + "\n" + std::string(16385, 'b') + "\nend\n" +
                           std::string(20000, 'c');  // the last without a line end
  std::ofstream(dir.File("data"), std::ios::binary) << data;
  TPeerProcess peer;
  ASSERT_TRUE(peer.Start({Socat, "-U", "TCP4-LISTEN:{port},bind=127.0.0.1,reuseaddr", "OPEN:" + dir.File("data")}))
      << peer.Error();
  int status = -1;
  const std::string output =
      RunCaptured(RunConnect, {"--read-timeout", "10000", "127.0.0.1", std::to_string(peer.Port())}, status);
  EXPECT_EQ(status, ExitOK);
  EXPECT_TRUE(output == data + "\n") << output.size() << " bytes printed of " << data.size() + 1;
}

TEST(ClientCommands, ConnectGivesUpAfterTheReadTimeoutWithoutTraffic) {
  if (!TPeerProcess::Installed(Socat)) {
    GTEST_SKIP() << "socat not installed";
  }
  TPeerProcess silent;  // accepts and never sends; our input never ends either
  ASSERT_TRUE(silent.Start({Socat, "-u", "TCP4-LISTEN:{port},bind=127.0.0.1,reuseaddr", "OPEN:/dev/null"}))
      << silent.Error();
  int pipeEnds[2];
  ASSERT_EQ(::pipe(pipeEnds), 0);  // a standard input that stays open
  const int savedInput = ::dup(STDIN_FILENO);
  ::dup2(pipeEnds[0], STDIN_FILENO);
  EXPECT_THROW(RunConnect({"--read-timeout", "300", "127.0.0.1", std::to_string(silent.Port())}), EOvException);
  ::dup2(savedInput, STDIN_FILENO);
  ::close(savedInput);
  ::close(pipeEnds[0]);
  ::close(pipeEnds[1]);
}

// A peer on a thread of its own: accepts one connection on a loopback listener, sends AData, and
// holds the connection open until the client closes it.
class TOneShotPeer {
public:
  explicit TOneShotPeer(std::string AData)
      : FListener(test::LoopbackListener(TOvIPVersion::verIPv4)), FThread([this, data = std::move(AData)] {
          const int connection = ::accept(FListener.Handle(), nullptr, nullptr);
          if (connection < 0) {
            return;
          }
          size_t sent = 0;
          while (sent < data.size()) {
            const ssize_t count = ::send(connection, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
            if (count <= 0) {
              break;
            }
            sent += static_cast<size_t>(count);
          }
          char rest[4096];
          while (::recv(connection, rest, sizeof rest, 0) > 0) {
          }
          ::close(connection);
        }) {}
  ~TOneShotPeer() {
    ::shutdown(FListener.Handle(), SHUT_RDWR);  // ends an accept still waiting
    FThread.join();
  }
  std::string Port() const { return std::to_string(FListener.Port()); }

private:
  test::TStackSocket FListener;
  std::thread FThread;
};

TEST(ClientCommands, GetPrintsWhatCameAndFailsAfterTheReadTimeoutWithoutTraffic) {
  TOneShotPeer peer("partial");
  testing::internal::CaptureStdout();
  EXPECT_THROW(RunGet({"--read-timeout", "300", "127.0.0.1", peer.Port()}), EOvReadTimeout);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "partial");
}

// A reply is held whole before it is printed, so the tool bounds it: an endless continuation or a
// line without end is refused with status 1 instead of filling memory.
TEST(ClientCommands, CmdRefusesAReplyBeyondItsBounds) {
  std::string manyLines;
  for (int i = 0; i < 1001; ++i) {
    manyLines += "220-more\r\n";
  }
  for (const std::string& greeting : {manyLines + "220 end\r\n", "220 " + std::string(5000, 'x') + "\r\n"}) {
    TOneShotPeer peer(greeting);
    int status = -1;
    RunCaptured(RunCmd, {"127.0.0.1", peer.Port()}, status);
    EXPECT_EQ(status, ExitFailure) << greeting.size();
  }
  // Endless blank lines, which no reply holds, are bounded as well.
  std::string blankLines;
  for (int i = 0; i < 1001; ++i) {
    blankLines += "\r\n";
  }
  TOneShotPeer blank(blankLines + "220 end\r\n");
  int blankStatus = -1;
  EXPECT_THROW(RunCaptured(RunCmd, {"127.0.0.1", blank.Port()}, blankStatus), EOvReadLnWaitMaxAttemptsExceeded);
  TOneShotPeer fitting("220-a\r\n220 " + std::string(1000, 'y') + "\r\n");
  int status = -1;
  EXPECT_EQ(RunCaptured(RunCmd, {"127.0.0.1", fitting.Port()}, status), "220-a\n220 " + std::string(1000, 'y') + "\n");
  EXPECT_EQ(status, ExitOK);
}

// A reply line trickled a byte at a time cannot stretch --read-timeout: the line must come whole
// within it (200 bytes 20 ms apart against 300 ms), so the time-out comes long before the drip ends.
TEST(ClientCommands, CmdTimesOutOnAReplyLineTrickledPastTheReadTimeout) {
  const test::TStackSocket listener = test::LoopbackListener(TOvIPVersion::verIPv4);
  std::atomic<bool> dripEnded{false};
  std::thread server([&] {
    const int connection = ::accept(listener.Handle(), nullptr, nullptr);
    if (connection < 0) {
      return;
    }
    bool sending = ::send(connection, "2", 1, MSG_NOSIGNAL) == 1;
    for (int i = 0; i < 200 && sending; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      sending = ::send(connection, "x", 1, MSG_NOSIGNAL) == 1;  // fails once the client has gone
    }
    dripEnded = sending;
    ::close(connection);
  });
  int status = -1;
  EXPECT_THROW(RunCaptured(RunCmd, {"--read-timeout", "300", "127.0.0.1", std::to_string(listener.Port())}, status),
               EOvReadTimeout);
  server.join();
  EXPECT_FALSE(dripEnded) << "the time-out came only after the last byte";
}

// Reply text comes from the server: cmd prints its control characters escaped, so a reply cannot
// retitle, clear or otherwise drive the terminal; text in UTF-8 stays as it is.
TEST(ClientCommands, CmdPrintsControlCharactersOfRepliesEscaped) {
  struct Case {
    std::string reply;
    std::string printed;
  };
  const Case cases[] = {
      {"220 \x1b]0;title\x07\x1b[2J ready\r\n", "220 \\x1B]0;title\\x07\\x1B[2J ready\n"},
      {"220 caf\xc3\xa9 \xc2\x9b" "2J\r\n", "220 caf\xc3\xa9 \\xC2\\x9B2J\n"},  // C1 CSI as UTF-8
      {std::string("220 a\x00hidden\tb\x7f\r\n", 17), "220 a\\x00hidden\\tb\\x7F\n"},
      {"220-first\r\n220 \\x1B is text\r\n", "220-first\n220 \\x1B is text\n"},
  };
  for (const Case& c : cases) {
    TOneShotPeer peer(c.reply);
    int status = -1;
    EXPECT_EQ(RunCaptured(RunCmd, {"127.0.0.1", peer.Port()}, status), c.printed);
    EXPECT_EQ(status, ExitOK);
  }
  // Also the text of an unexpected reply in the message on standard error.
  TOneShotPeer peer("554 \x1b]52;c;cGF5bG9hZA==\x07no\r\n");
  int status = -1;
  testing::internal::CaptureStderr();
  RunCaptured(RunCmd, {"--expect", "220", "127.0.0.1", peer.Port()}, status);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "ovry cmd: unexpected reply 554: \\x1B]52;c;cGF5bG9hZA==\\x07no\n");
  EXPECT_EQ(status, ExitFailure);
}

}  // namespace
}  // namespace ovry::tool

namespace ovry::tool {
namespace {

// --tls, --cafile, --servername and --insecure of connect and get against openssl s_server, and
// cmd --starttls against the SMTP server's upgrade.
TEST(ClientCommandsTLS, ConnectGetAndCmdSpeakTLS) {
  const auto& certs = test::TTLSCertificates::Get();
  if (!certs.Ok()) {
    GTEST_SKIP() << certs.Error();
  }
  TPeerProcess server;
  ASSERT_TRUE(server.Start({"/usr/bin/openssl", "s_server", "-accept", "127.0.0.1:{port}", "-cert", certs.ServerCert(),
                            "-key", certs.Key(), "-rev"}))
      << server.Error();
  const std::string port = std::to_string(server.Port());
  int status = -1;
  // The reversing server ends the connection on our close_notify after the input.
  EXPECT_EQ(RunWithInput(&RunConnect, {"--tls", "--cafile", certs.CA(), "--servername", "localhost", "127.0.0.1", port},
                         "hello\n", status),
            "olleh\n");
  EXPECT_EQ(status, ExitOK);
  // No --cafile: the system's store does not know the test CA.
  EXPECT_THROW(RunWithInput(&RunConnect, {"--tls", "127.0.0.1", port}, "x\n", status), EOvTLSVerifyError);
  EXPECT_EQ(RunWithInput(&RunConnect, {"--tls", "--insecure", "127.0.0.1", port}, "abc\n", status), "cba\n");

  test::TTempDir maildir;
  const auto smtp = MakeServeServer(ParseServeOptions({"smtp", "--maildir", maildir.Path(), "--bind", "127.0.0.1:0",
                                                       "--tls-cert", certs.ServerCert(), "--tls-key", certs.Key()}));
  smtp->SetActive(true);
  const std::string smtpPort = std::to_string(smtp->Bindings()->Items(0)->Port());
  const std::string replies = RunCaptured(
      &RunCmd, {"--starttls", "--cafile", certs.CA(), "--servername", "localhost", "127.0.0.1", smtpPort, "EHLO a.example",
                "STARTTLS", "EHLO a.example", "QUIT"},
      status);
  EXPECT_EQ(status, ExitOK);
  EXPECT_NE(replies.find("250-STARTTLS\n"), std::string::npos) << replies;
  EXPECT_NE(replies.find("220 Ready to start TLS\n250-localhost greets a.example\n250-PIPELINING"), std::string::npos)
      << replies;
  // Over TLS the extension is not offered again.
  EXPECT_EQ(replies.find("STARTTLS", replies.find("220 Ready")), std::string::npos) << replies;

  for (const TArgs& args : std::vector<TArgs>{{"--cafile", "x", "h", "1"},
                                              {"--insecure", "h", "1"},
                                              {"--tls", "--starttls", "h", "1"},
                                              {"--tls", "--cafile"}}) {
    EXPECT_THROW(ParseClientOptions(args, true), TUsageError) << args.front();
  }
  EXPECT_THROW(ParseClientOptions({"--starttls", "h", "1"}, false), TUsageError);
}

// get over TLS ends well only on the peer's close_notify: a TCP end without one (a cut-off stream
// an attacker on the path can fake) fails like a reset instead of passing as the whole data.
TEST(ClientCommandsTLS, GetFailsWhenTheStreamEndsWithoutCloseNotify) {
  const auto& certs = test::TTLSCertificates::Get();
  if (!certs.Ok()) {
    GTEST_SKIP() << certs.Error();
  }
  // Sends "body" over TLS, then ends the way argv[4] says: "close_notify" or "cut" (TCP FIN alone).
  const std::string peerScript = R"(
import os, socket, ssl, sys
context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
context.load_cert_chain(sys.argv[2], sys.argv[3])
listener = socket.create_server(("127.0.0.1", int(sys.argv[1])))
connection = context.wrap_socket(listener.accept()[0], server_side=True)
connection.sendall(b"body")
if sys.argv[4] == "cut":
    plain = socket.socket(fileno=os.dup(connection.fileno()))
    plain.shutdown(socket.SHUT_WR)
    plain.recv(1)
else:
    try:
        connection.unwrap()
    except OSError:
        pass
)";
  for (const std::string mode : {"close_notify", "cut"}) {
    TPeerProcess peer;
    ASSERT_TRUE(peer.Start({TPeerProcess::Python(), "-c", peerScript, "{port}", certs.ServerCert(), certs.Key(), mode}))
        << peer.Error();
    const TArgs args = {"--no-progress", "--tls", "--cafile", certs.CA(), "--servername", "localhost",
                        "127.0.0.1", std::to_string(peer.Port())};
    int status = -1;
    if (mode == "close_notify") {
      EXPECT_EQ(RunCaptured(&RunGet, args, status), "body");
      EXPECT_EQ(status, ExitOK);
      continue;
    }
    int32_t code = 0;
    testing::internal::CaptureStdout();
    try {
      RunGet(args);
    } catch (const EOvSocketError& E) {
      code = E.LastError();
    }
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "body");
    EXPECT_EQ(code, Ov_WSAECONNRESET);
  }
}

// The client commands try every address of a name unless -6 asks for IPv6 alone.
TEST(ClientCommands, TryEveryAddressUnlessIPv6IsAsked) {
  for (const bool ipv6 : {false, true}) {
    TArgs args{"example.org", "80"};
    if (ipv6) {
      args.insert(args.begin(), "-6");
    }
    TOvTCPClient client;
    ApplyClientOptions(ParseClientOptions(args, false), client, nullptr);
    EXPECT_EQ(client.HappyEyeballs(), !ipv6);
    EXPECT_EQ(client.Socket()->HappyEyeballs(), !ipv6);
    EXPECT_EQ(client.IPVersion(), ipv6 ? TOvIPVersion::verIPv6 : TOvIPVersion::verIPv4);
  }
}

}  // namespace
}  // namespace ovry::tool
