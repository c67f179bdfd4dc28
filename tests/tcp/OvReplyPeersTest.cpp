// Numeric replies as real servers send them: an FTP server (pyftpdlib, with a multi-line banner
// holding lines without a code) and an SMTP server (aiosmtpd, multi-line EHLO), both on loopback
// ports the test picks, talked to through the TCP client.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ovry/iohandlers/OvIOHandlerSocket.h"
#include "ovry/rtl/Strings.h"
#include "ovry/sockets/OvSocketHandle.h"
#include "ovry/tcp/OvReply.h"
#include "ovry/tcp/OvReplyErrors.h"
#include "ovry/tcp/OvTCPClient.h"
#include "tests/support/PeerProcess.h"
#include "tests/support/SocketFixtures.h"
#include "tests/support/TempDir.h"

namespace ovry {
namespace {

using test::TPeerProcess;
using TLines = std::vector<std::string>;

// FRoot is declared before FServer, so it is destroyed after it: the server is stopped before the
// folder it was given is removed.
class FtpPeer : public ::testing::Test {
protected:
  void StartFtp(const std::string& AAddress) {
    if (!TPeerProcess::PythonHasModules({"pyftpdlib"})) {
      GTEST_SKIP() << "python3-pyftpdlib not installed";
    }
    ASSERT_TRUE(FServer.Start({TPeerProcess::Python(), TPeerProcess::PeerScript("ftp_server.py"), AAddress, "{port}",
                               FRoot.Path()},
                              AAddress))
        << FServer.Error();
  }

  // A client connected to the server, its greeting read and accepted as 220.
  void Connect(TOvTCPClient& AClient, TOvIPVersion AIPVersion) {
    AClient.SetIPVersion(AIPVersion);
    AClient.SetReadTimeout(10000);
    AClient.Connect(test::LoopbackIP(AIPVersion), FServer.Port());
    // The server speaks first. If its greeting were left unread, the first command would get the
    // greeting as its reply.
    ASSERT_EQ(AClient.GetResponse(220), 220);
  }

  test::TTempDir FRoot;
  TPeerProcess FServer;
};

TEST_F(FtpPeer, BannerWithLinesWithoutCodeIsReadWholeAndInStep) {
  StartFtp("127.0.0.1");
  TOvTCPClient client;
  Connect(client, TOvIPVersion::verIPv4);
  // The codeless lines are chosen to mislead a parser: "The list: no uploads" has a space as its
  // fourth character, just like a final line such as "220 text", and "bye" is three characters
  // long, like a bare code.
  EXPECT_EQ(client.LastCmdResult()->Text()->ToVector(),
            (TLines{"OvryCore test FTP server, anonymous login only.", "The list: no uploads", "bye", ""}));
  // Had the banner ended at "The list:", every reply from here on would be one behind.
  EXPECT_EQ(client.SendCmd("USER anonymous", 331), 331);
  EXPECT_EQ(client.SendCmd("PASS x", 230), 230);
  EXPECT_EQ(client.SendCmd("SYST", 215), 215);
  // The text comes without its code: "215 UNIX Type: L8" leaves "UNIX Type: L8".
  EXPECT_EQ(client.LastCmdResult()->Text()->ToVector(), TLines{"UNIX Type: L8"});
  EXPECT_EQ(client.SendCmd("QUIT", 221), 221);
}

TEST_F(FtpPeer, FeatAndHelpAreMultiLineRepliesWithCodelessLines) {
  StartFtp("127.0.0.1");
  TOvTCPClient client;
  Connect(client, TOvIPVersion::verIPv4);
  // The return values can be ignored here because SendCmd raises when the code is not the expected
  // one, which fails the test.
  client.SendCmd("USER anonymous", 331);
  client.SendCmd("PASS x", 230);

  EXPECT_EQ(client.SendCmd("FEAT", 211), 211);
  const TLines features = client.LastCmdResult()->Text()->ToVector();
  // Three lines are the least that prove the point: the opening line, one feature and the closing
  // line.
  ASSERT_GE(features.size(), 3u);
  EXPECT_EQ(features.front(), "Features supported:");
  EXPECT_EQ(features.back(), "End FEAT.");
  bool mlst = false;
  for (const auto& feature : features) {
    // FEAT indents its feature lines by a space, so a match at position 0 also requires that space
    // to be stripped.
    mlst = mlst || feature.rfind("MLST type*;", 0) == 0;  // kept whole, not cut at the fifth character
  }
  EXPECT_TRUE(mlst) << client.LastCmdResult()->Text()->Text();
  EXPECT_NE(client.LastCmdResult()->Text()->IndexOf("REST STREAM"), -1);

  EXPECT_EQ(client.SendCmd("HELP", 214), 214);
  const TLines help = client.LastCmdResult()->Text()->ToVector();
  // This must stay an ASSERT, since help[1] below is read without a further check.
  ASSERT_GE(help.size(), 3u);
  EXPECT_EQ(help.front(), "The following commands are recognized:");
  EXPECT_EQ(help.back(), "Help command successful.");
  EXPECT_EQ(help[1].rfind("ABOR", 0), 0u) << help[1];

  EXPECT_EQ(client.SendCmd("NOOP", 200), 200);  // still in step
}

TEST_F(FtpPeer, UnexpectedCodeRaisesTheReplyError) {
  StartFtp("127.0.0.1");
  TOvTCPClient client;
  Connect(client, TOvIPVersion::verIPv4);
  client.SendCmd("USER anonymous", 331);
  client.SendCmd("PASS x", 230);
  try {
    client.SendCmd("CWD /no-such-folder", 250);
    // Reached only when SendCmd returns normally. FAIL records the failure and leaves the test, so
    // the catch block does not hide it.
    FAIL() << "a failed CWD was accepted";
  } catch (const EOvReplyRFCError& E) {
    // The error carries the code the server sent, 550, not the 250 that was asked for.
    EXPECT_EQ(E.ErrorCode(), 550);
    EXPECT_FALSE(E.Message().empty());
  }
  EXPECT_EQ(client.SendCmd("PWD", {257}), 257);  // the error left the conversation in step
  EXPECT_EQ(client.SendCmd("QUIT", 221), 221);
}

TEST_F(FtpPeer, WorksOverIPv6) {
  StartFtp("::1");
  TOvTCPClient client;
  Connect(client, TOvIPVersion::verIPv6);
  // Shows that the connection really runs over IPv6.
  EXPECT_EQ(client.Socket()->Binding()->PeerIP(), "::1");
  EXPECT_EQ(client.SendCmd("USER anonymous", 331), 331);
  EXPECT_EQ(client.SendCmd("QUIT", 221), 221);
}

// SetUp leaves FClient connected with the greeting read, so a test can start with EHLO. A skip or
// a failed ASSERT in SetUp keeps the test body from running. FClient is declared last and so is
// destroyed before the server it talks to.
class SmtpPeer : public ::testing::Test {
protected:
  void SetUp() override {
    if (!TPeerProcess::PythonHasModules({"aiosmtpd"})) {
      GTEST_SKIP() << "python3-aiosmtpd not installed";
    }
    ASSERT_TRUE(FServer.Start({TPeerProcess::Python(), TPeerProcess::PeerScript("smtp_server.py"), "127.0.0.1", "{port}"}))
        << FServer.Error();
    FClient.SetReadTimeout(10000);
    FClient.Connect("127.0.0.1", FServer.Port());
    ASSERT_EQ(FClient.GetResponse(220), 220);
  }

  TPeerProcess FServer;
  TOvTCPClient FClient;
};

TEST_F(SmtpPeer, EhloAnswersWithAMultiLine250) {
  // The last result is still the greeting that SetUp read, as no command has been sent yet.
  EXPECT_EQ(FClient.LastCmdResult()->Text()->ToVector(), TLines{"peer.test OvryCore test SMTP"});
  EXPECT_EQ(FClient.SendCmd("EHLO client.test", 250), 250);
  const TLines lines = FClient.LastCmdResult()->Text()->ToVector();
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(lines.front(), "peer.test");
  EXPECT_NE(FClient.LastCmdResult()->Text()->IndexOf("8BITMIME"), -1);
  EXPECT_EQ(FClient.SendCmd("QUIT", 221), 221);
}

TEST_F(SmtpPeer, DeliversAMessageAndRaisesForARefusedCommand) {
  FClient.SendCmd("EHLO client.test", 250);
  EXPECT_EQ(FClient.SendCmd("MAIL FROM:<a@example.org>", 250), 250);
  try {
    FClient.SendCmd("RCPT TO:", 250);
    FAIL() << "a malformed recipient was accepted";
  } catch (const EOvReplyRFCError& E) {
    // Only the range of permanent errors is checked, so the test does not depend on which 5xx code
    // the server picks.
    EXPECT_GE(E.ErrorCode(), 500);
  }
  // Either listed code is accepted without raising, and the return value is the one that arrived.
  // The refused RCPT left the mail transaction open, so MAIL FROM is not repeated.
  EXPECT_EQ(FClient.SendCmd("RCPT TO:<b@example.org>", {250, 251}), 250);
  EXPECT_EQ(FClient.SendCmd("DATA", 354), 354);
  TStringList body;
  body.AddStrings(TLines{"Subject: test", "", ".a line that starts with a dot", "end"});
  // SMTP ends a message with a line holding a single dot and doubles a dot that starts a text
  // line. The server answers 250 only after that end, and since no SendCmd is involved, the reply
  // has to be fetched with GetResponse.
  FClient.WriteRFCStrings(&body);
  EXPECT_EQ(FClient.GetResponse(250), 250);
  EXPECT_EQ(FClient.SendCmd("QUIT", 221), 221);
}

}  // namespace
}  // namespace ovry
