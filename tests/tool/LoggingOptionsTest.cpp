// The logging, recording and throttling options of the client and server subcommands, ovry replay
// and the progress display of ovry get, against real peers (pyftpdlib, socat).
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>
#include <sstream>
#include <string>

#include "ClientOptions.h"
#include "Command.h"
#include "Progress.h"
#include "Serve.h"
#include "ovry/intercepts/OvInterceptErrors.h"
#include "ovry/intercepts/OvSimLogReader.h"
#include "ovry/platform/OvException.h"
#include "ovry/servers/OvTCPServer.h"
#include "ovry/sockets/OvSocketHandle.h"
#include "tests/support/LoopbackClient.h"
#include "tests/support/PeerProcess.h"
#include "tests/support/SocketFixtures.h"
#include "tests/support/TempDir.h"
#include "tests/support/ThreadsTestSupport.h"

namespace ovry::tool {
namespace {

using test::TPeerProcess;

// Calls the subcommand functions inside the test process and checks what they print and the files
// they leave behind. RunQuietly captures standard output around a call, and FileText reads a file
// byte for byte so that CR LF can be compared exactly. The central test records an FTP session,
// shows it with replay, checks it against the same running server, and then checks an altered copy
// to see the difference reported. The others cover refused options, a peer that never reads,
// recordings made by a server, and the progress display.
std::string FileText(const std::string& APath) {
  std::ifstream file(APath, std::ios::binary);
  std::stringstream text;
  text << file.rdbuf();
  return text.str();
}

// googletest allows one capture of standard output at a time, so the capture has to end on the
// exception path too, or the next call could not start one. VOutput is filled in both cases, and
// the exception goes on to the caller.
int RunQuietly(int (*ARun)(const TArgs&), const TArgs& AArgs, std::string& VOutput) {
  testing::internal::CaptureStdout();
  int status = -1;
  try {
    status = ARun(AArgs);
  } catch (...) {
    VOutput = testing::internal::GetCapturedStdout();
    throw;
  }
  VOutput = testing::internal::GetCapturedStdout();
  return status;
}

TEST(LoggingOptions, RefuseBadValues) {
  // In the last list --simlog takes the address as its file name, which leaves only "21" where a
  // host and a port are needed.
  for (const TArgs& args : std::vector<TArgs>{{"--throttle", "x", "127.0.0.1", "21"},
                                              {"--throttle", "-1", "127.0.0.1", "21"},
                                              {"--log", "", "127.0.0.1", "21"},
                                              {"--simlog", "127.0.0.1", "21"}}) {
    EXPECT_THROW(ParseClientOptions(args, false), TUsageError) << testing::PrintToString(args);
  }
  // Zero is the lowest throttle accepted; -1 above is already refused.
  EXPECT_EQ(ParseClientOptions({"--throttle", "0", "127.0.0.1", "21"}, false).Intercepts.Throttle, 0);
  EXPECT_THROW(ParseServeOptions({"echo", "--throttle", "fast"}), TUsageError);
  EXPECT_THROW(RunReplay({}), TUsageError);
  EXPECT_THROW(RunReplay({"a", "b"}), TUsageError);
  EXPECT_THROW(RunReplay({"--check"}), TUsageError);
  EXPECT_THROW(RunReplay({"--check", "file"}), TUsageError);  // HOST and PORT are required
}

TEST(LoggingOptions, CmdRecordsAnFtpSessionThatReplayShowsAndChecks) {
  if (!TPeerProcess::PythonHasModules({"pyftpdlib"})) {
    GTEST_SKIP() << "python3-pyftpdlib not installed";
  }
  // The directory is both the root the FTP server serves and the place for the recordings. It is
  // declared before the server, so it is destroyed after it.
  const test::TTempDir dir;
  TPeerProcess server;
  ASSERT_TRUE(server.Start({TPeerProcess::Python(), TPeerProcess::PeerScript("ftp_server.py"), "127.0.0.1", "{port}",
                            dir.Path()}))
      << server.Error();
  const std::string port = std::to_string(server.Port());
  const std::string simLog = dir.File("F");
  const std::string log = dir.File("L");
  std::string printed;
  ASSERT_EQ(RunQuietly(RunCmd, {"--simlog", simLog, "--log", log, "127.0.0.1", port, "USER anonymous", "PASS x", "QUIT"},
                       printed),
            ExitOK);
  struct stat info {};
  ASSERT_EQ(::stat(simLog.c_str(), &info), 0);
  // The mask removes the file type bits. The recording holds the PASS line as it was sent, so
  // nobody but the owner may read it.
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  EXPECT_NE(FileText(log).find("Sent "), std::string::npos);

  std::string shown;
  ASSERT_EQ(RunQuietly(RunReplay, {simLog}, shown), ExitOK);
  // Every reply cmd printed is in the replay, as it came over the wire.
  for (const std::string line : {"220 \\r\\n", "331 Username ok, send password.\\r\\n", "230 Login successful.\\r\\n",
                                 "221 Goodbye.\\r\\n", "220-OvryCore test FTP server, anonymous login only.\\r\\n"}) {
    EXPECT_NE(shown.find("  " + line + "\n"), std::string::npos) << line << " in\n" << shown;
  }
  // cmd prints the reply with a plain line end, whereas replay spells out the CR LF as visible
  // escapes.
  EXPECT_NE(printed.find("331 Username ok, send password.\n"), std::string::npos);
  // (how the server's replies fall into blocks is the server's affair, so the numbers may vary)
  EXPECT_NE(shown.find(" Send 16 bytes\n  USER anonymous\\r\\n\n"), std::string::npos) << shown;

  std::string checked;
  EXPECT_EQ(RunQuietly(RunReplay, {"--check", simLog, "127.0.0.1", port}, checked), ExitOK) << checked;

  // A recording the server no longer matches: the first difference is reported.
  std::string changed = FileText(simLog);
  // The replacement has the same length, so the byte counts in the recording stay right and only
  // the content differs. In "230 Login successful." plus CR LF, 23 bytes, the L at offset 4 still
  // matches and the o at offset 5 is the first difference, so the report starts at "OGIN".
  changed.replace(changed.find("Login successful"), 5, "LOGIN");
  // The temporary stream closes at the end of the statement, so the file is complete before replay
  // opens it.
  std::ofstream(dir.File("G"), std::ios::binary) << changed;
  EXPECT_EQ(RunQuietly(RunReplay, {"--check", dir.File("G"), "127.0.0.1", port}, checked), ExitFailure);
  EXPECT_NE(checked.find(" (Recv, 23 bytes) differs at byte 5: the bytes differ\n  recorded: OGIN successful.\\r\\n\n"
                         "  received: ogin successful.\\r\\n\n"),
            std::string::npos)
      << checked;

  // The first record is well formed; the second announces 500 bytes but only the 5 of "short"
  // follow, so the reader meets the end of the file inside a record.
  std::ofstream(dir.File("bad"), std::ios::binary) << "Recv:EOL\r\nok\r\n\r\nRecv:Bytes:500\r\nshort";
  EXPECT_THROW(RunQuietly(RunReplay, {dir.File("bad")}, shown), EOvSimLogError);
}

// A peer that takes the connection but never reads: the recorded request (far more than the
// socket buffers hold) cannot leave, and the check must give up within its wait instead of
// blocking in the send for ever.
TEST(LoggingOptions, ReplayCheckGivesUpOnAPeerThatNeverReads) {
  const test::TTempDir dir;
  constexpr size_t Request = 32 * 1024 * 1024;
  {
    // The inner block closes the stream, which writes out whatever it still buffers before the
    // check reads the file.
    std::ofstream file(dir.File("big"), std::ios::binary);
    file << "Send:Bytes:" << Request << "\r\n" << std::string(Request, 'x') << "\r\nRecv:EOL\r\nok\r\n\r\n";
  }
  // The kernel completes connections to a listening socket by itself, so the connect succeeds
  // although nobody accepts, and the stall comes only in the send.
  const test::TStackSocket deaf = test::LoopbackListener(TOvIPVersion::verIPv4);  // nobody accepts or reads
  const std::string port = std::to_string(deaf.Port());
  std::string printed;
  test::RunBounded("replay --check against a peer that never reads", [&] {
    // The wait given with --read-timeout has to limit the send as well, since the Recv record is
    // not reached while the request is stuck.
    EXPECT_THROW(RunQuietly(RunReplay, {"--check", dir.File("big"), "--read-timeout", "300", "127.0.0.1", port}, printed),
                 EOvSocketError);
  });
}

TEST(LoggingOptions, ServeRecordsEveryConnectionInAFileOfItsOwn) {
  const test::TTempDir dir;
  const TServeOptions options =
      ParseServeOptions({"echo", "--bind", "127.0.0.1", "--simlog", dir.File("S"), "--log", dir.File("L")});
  std::unique_ptr<TOvTCPServer> server = MakeServeServer(options);
  server->SetActive(true);
  // The options name no port, so it is read from the binding once the server is active.
  const uint16_t port = server->Bindings()->Items(0)->Port();
  // Each client is gone before the next one connects, which fixes the order: "first" belongs to
  // S.1 and "second" to S.2. Waiting for the echo makes sure the server has handled the line
  // before the client closes.
  for (const std::string name : {"first", "second"}) {
    test::TLoopbackClient client;
    ASSERT_TRUE(client.Connect("127.0.0.1", port));
    std::string reply;
    ASSERT_TRUE(client.Send(name + "\r\n") && client.ReadLine(reply));
    EXPECT_EQ(reply, name);
  }
  // The files are read only after the server has been stopped and destroyed, when it can no longer
  // be writing to them.
  server->SetActive(false);
  server.reset();
  for (const auto& [file, line] : {std::pair{"S.1", "first\r\n"}, std::pair{"S.2", "second\r\n"}}) {
    const auto records = TOvSimLogReader::ReadFile(dir.File(file));
    // This is an ASSERT because the lines below index the first two records, the line received and
    // its echo.
    ASSERT_GE(records.size(), 2u) << file;
    EXPECT_EQ(records[0].Direction, TOvSimLogDirection::sdReceived);
    EXPECT_EQ(std::string(records[0].Data.begin(), records[0].Data.end()), line);
    EXPECT_EQ(std::string(records[1].Data.begin(), records[1].Data.end()), line);  // the echo
  }
  // Unlike the recordings, the log is one file for all connections, so both names must appear in
  // it.
  const std::string log = FileText(dir.File("L"));
  EXPECT_NE(log.find(": first<EOL>\r\n"), std::string::npos) << log;
  EXPECT_NE(log.find(": second<EOL>\r\n"), std::string::npos) << log;
}

TEST(GetProgress, ShowsBytesRateAndTimeAndASummaryLine) {
  EXPECT_EQ(TProgressDisplay::Rate(0), "0 B/s");
  EXPECT_EQ(TProgressDisplay::Rate(1023), "1023 B/s");
  EXPECT_EQ(TProgressDisplay::Rate(1536), "1.5 KiB/s");
  EXPECT_EQ(TProgressDisplay::Rate(3.5 * 1024 * 1024), "3.5 MiB/s");
  // 100000 bytes in 2000 ms are 50000 bytes a second, and divided by 1024 that is 48.8 KiB.
  EXPECT_EQ(TProgressDisplay::Line(100000, 2000), "100000 bytes  48.8 KiB/s  2.0 s");
  // With no time elapsed there is nothing to divide by, and the rate must come out as 0.
  EXPECT_EQ(TProgressDisplay::Line(0, 0), "0 bytes  0 B/s  0.0 s");

  const std::string socat = "/usr/bin/socat";
  if (!TPeerProcess::Installed(socat)) {
    GTEST_SKIP() << "socat not installed";
  }
  const test::TTempDir dir;
  std::ofstream(dir.File("data"), std::ios::binary) << std::string(300000, 'z');
  TPeerProcess peer;
  // With -U socat copies only from the second address to the first, here from the file to the
  // connection. It closes at the end of the file, and that ends the get.
  ASSERT_TRUE(peer.Start({socat, "-U", "TCP4-LISTEN:{port},bind=127.0.0.1,reuseaddr", "OPEN:" + dir.File("data")}))
      << peer.Error();
  // Progress goes to standard error and the data to standard output. They are captured apart, so
  // the data must count exactly 300000 bytes with no progress text mixed in.
  testing::internal::CaptureStderr();
  std::string data;
  const int status = RunQuietly(RunGet, {"--progress", "127.0.0.1", std::to_string(peer.Port())}, data);
  const std::string progress = testing::internal::GetCapturedStderr();
  EXPECT_EQ(status, ExitOK);
  EXPECT_EQ(data.size(), 300000u);
  EXPECT_NE(progress.find("received 300000 bytes in "), std::string::npos) << progress;
  EXPECT_EQ(progress.back(), '\n');
}

}  // namespace
}  // namespace ovry::tool
