// A session recorded against a real FTP server (pyftpdlib) reads back block for block and, played
// through the replay handler, gives the same client code the same replies without the server.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ovry/intercepts/OvInterceptSimLog.h"
#include "ovry/intercepts/OvSimLogReader.h"
#include "ovry/iohandlers/OvIOHandlerReplay.h"
#include "ovry/rtl/Strings.h"
#include "ovry/tcp/OvReply.h"
#include "ovry/tcp/OvTCPClient.h"
#include "tests/support/PeerProcess.h"
#include "tests/support/TempDir.h"

namespace ovry {
namespace {

using test::TPeerProcess;

// The client code under test: a login and a few commands; returns every reply as text.
std::vector<std::string> FtpConversation(TOvTCPClient& AClient) {
  std::vector<std::string> replies;
  AClient.Connect();
  AClient.GetResponse({220});
  replies.push_back(AClient.LastCmdResult()->FormattedReply()->Text());
  for (const std::string command : {"USER anonymous", "PASS x", "SYST", "NOOP", "QUIT"}) {
    AClient.SendCmd(command);
    replies.push_back(AClient.LastCmdResult()->FormattedReply()->Text());
  }
  AClient.Disconnect();
  return replies;
}

TEST(IOHandlerReplay, ARecordedFtpSessionReadsBackAndReplaysWithoutTheServer) {
  if (!TPeerProcess::PythonHasModules({"pyftpdlib"})) {
    GTEST_SKIP() << "python3-pyftpdlib not installed";
  }
  const test::TTempDir dir;
  TPeerProcess server;
  ASSERT_TRUE(server.Start({TPeerProcess::Python(), TPeerProcess::PeerScript("ftp_server.py"), "127.0.0.1", "{port}",
                            dir.Path()}))
      << server.Error();

  // Recorded live, with every block also taken down as it passed.
  std::vector<TOvSimLogRecord> passed;
  TOvConnectionIntercept watch;
  watch.OnReceive = [&](TOvConnectionIntercept*, TOvBytes& ABlock) {
    passed.push_back({TOvSimLogDirection::sdReceived, ABlock});
  };
  watch.OnSend = [&](TOvConnectionIntercept*, TOvBytes& ABlock) {
    passed.push_back({TOvSimLogDirection::sdSent, ABlock});
  };
  TOvInterceptSimLog simLog;
  simLog.SetFilename(dir.File("ftp.simlog"));
  watch.SetIntercept(&simLog);
  TOvTCPClient live;
  live.SetHost("127.0.0.1");
  live.SetPort(server.Port());
  live.SetReadTimeout(10000);
  live.SetIntercept(&watch);
  const std::vector<std::string> liveReplies = FtpConversation(live);
  ASSERT_EQ(liveReplies.size(), 6u);
  EXPECT_EQ(liveReplies[1], "331 Username ok, send password.\n");

  const std::vector<TOvSimLogRecord> records = TOvSimLogReader::ReadFile(dir.File("ftp.simlog"));
  ASSERT_EQ(records.size(), passed.size());
  for (size_t i = 0; i < records.size(); ++i) {
    EXPECT_EQ(records[i].Direction, passed[i].Direction) << i;
    EXPECT_EQ(records[i].Data, passed[i].Data) << i;
  }
  server.Stop();

  // Replayed: the same code, no server.
  TOvIOHandlerReplay replay(nullptr, records);
  TOvTCPClient replayed;
  replayed.SetHost("127.0.0.1");
  replayed.SetPort(server.Port());
  replayed.SetIOHandler(&replay);
  EXPECT_EQ(FtpConversation(replayed), liveReplies);
  EXPECT_TRUE(replay.SentAllAsRecorded()) << replay.SentDifference();

  // A client that says something else is caught at the first different byte.
  TOvIOHandlerReplay other(nullptr, records);
  TOvTCPClient differing;
  differing.SetHost("127.0.0.1");
  differing.SetPort(1);
  differing.SetIOHandler(&other);
  differing.Connect();
  differing.GetResponse({220});
  differing.SendCmd("USER someone");
  EXPECT_FALSE(other.SentAsRecorded());
  EXPECT_NE(other.SentDifference().find("sent byte 5 is 0x73, the recording has 0x61 (record "), std::string::npos)
      << other.SentDifference();
}

}  // namespace
}  // namespace ovry
