// The SMTP conversation's state and replies, and the reading of message data from a scripted
// transport into a real store.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "SmtpSession.h"
#include "SmtpStore.h"
#include "ovry/platform/OvException.h"
#include "ovry/tcp/OvReplyRFC.h"
#include "tests/support/ScriptedIOHandler.h"
#include "tests/support/TempDir.h"

namespace ovry::tool {
namespace {

namespace fs = std::filesystem;

// Gives one element per reply line, so a multiline reply such as the one to EHLO can be compared
// as a whole.
std::vector<std::string> Wire(TOvReply& AReply) { return AReply.FormattedReply()->ToVector(); }

// Runs one command line ("MAIL FROM:<a@b>") against a session and returns the reply's wire lines.
std::vector<std::string> Say(TSmtpSession& ASession, const std::string& ALine) {
  // The line is cut at its first blank: "MAIL FROM:<a@b> SIZE=5" gives the word "MAIL" and the
  // parameters "FROM:<a@b> SIZE=5". Without a blank, find returns npos and the whole line is the
  // word. The parameters must then be set to "" by hand, because npos + 1 wraps to 0 and would
  // return the whole line again.
  const size_t blank = ALine.find(' ');
  const std::string word = ALine.substr(0, blank);
  const std::string params = blank == std::string::npos ? "" : ALine.substr(blank + 1);
  TOvReplyRFC reply;
  // The words are compared with case. A word that matches none of them calls no handler, and the
  // reply comes back as it was constructed.
  if (word == "HELO") {
    ASession.Helo(params, reply);
  } else if (word == "EHLO") {
    ASession.Ehlo(params, reply);
  } else if (word == "MAIL") {
    ASession.Mail(params, reply);
  } else if (word == "RCPT") {
    ASession.Rcpt(params, reply);
  } else if (word == "DATA") {
    ASession.Data(params, reply);
  } else if (word == "RSET") {
    ASession.Rset(reply);
  } else if (word == "NOOP") {
    ASession.Noop(reply);
  } else if (word == "QUIT") {
    ASession.Quit(reply);
  }
  return Wire(reply);
}

// The code of the last reply line.
std::string Code(const std::vector<std::string>& AWire) { return AWire.empty() ? "" : AWire.back().substr(0, 3); }

TEST(SmtpSession, CommandsInOrderAndOutOfOrder) {
  struct Case {
    std::vector<std::string> lines;  // the last line's reply is checked
    std::string code;
  };
  // The 503 rows break the order of commands, the 501 rows have a bad argument: "DATA now" comes
  // at the right moment and fails for its parameter. RSET and a second EHLO both drop the sender
  // and recipient, or their DATA would be answered 354 like the row that has neither. The empty
  // sender and a postmaster without a domain are valid paths.
  const Case cases[] = {
      {{"MAIL FROM:<a@b.example>"}, "503"},
      {{"HELO"}, "501"},
      {{"HELO two words"}, "501"},
      {{"HELO c.example", "RCPT TO:<r@b.example>"}, "503"},
      {{"HELO c.example", "DATA"}, "503"},
      {{"HELO c.example", "MAIL FROM:<a@b.example>", "DATA"}, "503"},
      {{"HELO c.example", "MAIL FROM:<a@b.example>", "MAIL FROM:<a@b.example>"}, "503"},
      {{"HELO c.example", "MAIL FROM:<a@b.example>", "RCPT TO:<r@b.example>", "DATA now"}, "501"},
      {{"HELO c.example", "MAIL FROM:<a@b.example>", "RCPT TO:<r@b.example>", "DATA"}, "354"},
      {{"HELO c.example", "MAIL FROM:<a@b.example>", "RCPT TO:<r@b.example>", "RSET", "DATA"}, "503"},
      {{"EHLO c.example", "MAIL FROM:<a@b.example>", "RCPT TO:<r@b.example>", "EHLO c.example", "DATA"}, "503"},
      {{"EHLO c.example", "MAIL FROM:<>", "RCPT TO:<postmaster>", "DATA"}, "354"},
      {{"NOOP"}, "250"},
      {{"QUIT"}, "221"},
  };
  const TSmtpSettings settings;
  for (const auto& c : cases) {
    TSmtpSession session(settings);
    std::vector<std::string> wire;
    // Replies to the earlier lines are overwritten unchecked, so a wrong refusal among them shows
    // only through the code of the last one.
    for (const auto& line : c.lines) {
      wire = Say(session, line);
    }
    EXPECT_EQ(Code(wire), c.code) << ::testing::PrintToString(c.lines);
  }
}

TEST(SmtpSession, PathsAndParameters) {
  struct Case {
    std::string line;
    std::string code;
  };
  // Accepted are a keyword in lower case, a blank after the colon and a source route before the
  // address. The 300-letter local part fails for its length. An oversized but well-formed SIZE is
  // answered 552, a malformed one 501, and an unknown parameter 555.
  const Case cases[] = {
      {"MAIL FROM:<a@b.example>", "250"},
      {"MAIL from:<a@b.example>", "250"},
      {"MAIL FROM: <a@b.example>", "250"},
      {"MAIL FROM:<@relay.example:a@b.example>", "250"},
      {"MAIL FROM:<a@b.example> BODY=8BITMIME SIZE=1000", "250"},
      {"MAIL FROM:a@b.example", "501"},
      {"MAIL FROM:<a b@c.example>", "501"},
      {"MAIL FROM:<ab.example>", "501"},
      {"MAIL FROM:<a@b.example", "501"},
      {"MAIL FROM:<a@b.example>x", "501"},
      {"MAIL TO:<a@b.example>", "501"},
      {"MAIL FROM:<" + std::string(300, 'a') + "@b.example>", "501"},
      {"MAIL FROM:<a@b.example> SIZE=99999999999", "552"},
      {"MAIL FROM:<a@b.example> SIZE=12x", "501"},
      {"MAIL FROM:<a@b.example> SMTPUTF8", "555"},
  };
  const TSmtpSettings settings;
  for (const auto& c : cases) {
    TSmtpSession session(settings);
    Say(session, "EHLO c.example");
    EXPECT_EQ(Code(Say(session, c.line)), c.code) << c.line;
    // The state must agree with the reply: a refused MAIL may not leave a message half begun.
    EXPECT_EQ(session.InMessage(), c.code == "250") << c.line;
  }

  // The empty path is good for a sender but not for a recipient. A name without a domain is
  // refused unless it is postmaster, whose case does not matter: the order test above writes it in
  // lower case.
  const Case recipients[] = {
      {"RCPT TO:<r@b.example>", "250"},
      {"RCPT TO:<Postmaster>", "250"},
      {"RCPT TO:<>", "501"},
      {"RCPT TO:<r>", "501"},
      {"RCPT TO:<r@b.example> NOTIFY=NEVER", "555"},
  };
  for (const auto& c : recipients) {
    TSmtpSession session(settings);
    Say(session, "EHLO c.example");
    Say(session, "MAIL FROM:<a@b.example>");
    EXPECT_EQ(Code(Say(session, c.line)), c.code) << c.line;
    EXPECT_EQ(session.Recipients().size(), c.code == "250" ? 1u : 0u) << c.line;
  }
}

TEST(SmtpSession, EhloListsTheExtensionsAndTheSizeLimit) {
  TSmtpSettings settings;
  settings.HostName = "mx.example";
  settings.MaxMessageSize = 5000;
  TSmtpSession session(settings);
  // Every line but the last has a hyphen after the code, which tells the client that more follows.
  // The SIZE line carries MaxMessageSize.
  EXPECT_EQ(Say(session, "EHLO c.example"), (std::vector<std::string>{"250-mx.example greets c.example",
                                                                      "250-PIPELINING", "250-8BITMIME",
                                                                      "250-SIZE 5000", "250 HELP"}));
  // HELO on the same session gets the greeting alone, since a client that uses it does not expect
  // extensions.
  EXPECT_EQ(Say(session, "HELO c.example"), std::vector<std::string>{"250 mx.example greets c.example"});
}

TEST(SmtpSession, RecipientLimitAndTheEndOfAMessage) {
  TSmtpSettings settings;
  settings.MaxRecipients = 2;
  TSmtpSession session(settings);
  Say(session, "HELO c.example");
  Say(session, "MAIL FROM:<a@b.example>");
  EXPECT_EQ(Code(Say(session, "RCPT TO:<r1@b.example>")), "250");
  EXPECT_EQ(Code(Say(session, "RCPT TO:<r2@b.example>")), "250");
  EXPECT_EQ(Code(Say(session, "RCPT TO:<r3@b.example>")), "452");
  // The refused third recipient leaves the first two in place and in their order, so the message
  // can still go on.
  EXPECT_EQ(session.Recipients(), (std::vector<std::string>{"r1@b.example", "r2@b.example"}));

  struct Case {
    TSmtpDataOutcome outcome;
    std::string wire;
  };
  // The outcome's fields are the result, the name of the stored file and an error text. "disk
  // full" must not appear in the 451 reply, which stays general. The 421 line starts with the host
  // name, here the default "localhost" because the settings leave it alone.
  const Case cases[] = {
      {{TSmtpDataResult::Stored, "1.2.eml", {}}, "250 OK: stored as 1.2.eml"},
      {{TSmtpDataResult::TooLarge, {}, {}}, "552 Message size exceeds fixed maximum message size"},
      {{TSmtpDataResult::StoreFailed, {}, "disk full"}, "451 Requested action aborted: local error in processing"},
      {{TSmtpDataResult::TimedOut, {}, {}}, "421 localhost Timeout, closing transmission channel"},
  };
  // On the first pass the message begun above is still open, so DataDone ends that one. Later
  // passes begin a new message without another HELO, as the end of a message does not undo the
  // greeting.
  for (const auto& c : cases) {
    Say(session, "MAIL FROM:<a@b.example>");
    Say(session, "RCPT TO:<r1@b.example>");
    TOvReplyRFC reply;
    session.DataDone(c.outcome, reply);
    EXPECT_EQ(Wire(reply), std::vector<std::string>{c.wire});
    EXPECT_FALSE(session.InMessage());
    // DATA is out of order again whatever the outcome was, because the sender and recipients went
    // with the finished message.
    EXPECT_EQ(Code(Say(session, "DATA")), "503");
  }
}

// --- Message data from a scripted transport into a real store

class SmtpData : public ::testing::Test {
protected:
  SmtpData() { H.Open(); }

  // The order of a directory iteration is unspecified. The tests expect one file at most where
  // they use this, so nothing is sorted.
  std::vector<std::string> Files() const {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(Dir.Path())) {
      names.push_back(entry.path().filename().string());
    }
    return names;
  }

  // Binary mode keeps CR LF as it is on disk. A file that cannot be opened reads as empty text.
  std::string Stored(const TSmtpDataOutcome& AOutcome) const {
    std::ifstream in(Dir.File(AOutcome.StoredName), std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
  }

  // Dir has to be declared before Store: Store is initialized from its path and, as members are
  // destroyed in reverse order, is gone before the directory object is.
  test::TTempDir Dir;
  TSmtpStore Store{Dir.Path()};
  test::TScriptedIOHandler H;
};

TEST_F(SmtpData, DotStuffingIsUndoneAndTheNextCommandStaysBuffered) {
  // Each line that starts with a dot loses exactly one: ".." becomes ".", "..." becomes ".." and
  // ".x" becomes "x". A line that is a single dot as sent ends the data and is not stored.
  H.AddData("Subject: dots\r\n\r\n..leading dot\r\n..\r\n...\r\n.x\r\nend\r\n.\r\nQUIT\r\n");
  // A limit of 0 means no limit.
  const TSmtpDataOutcome outcome = ReceiveMessage(H, Store, 0);
  ASSERT_EQ(outcome.Result, TSmtpDataResult::Stored);
  EXPECT_EQ(Stored(outcome), "Subject: dots\r\n\r\n.leading dot\r\n.\r\n..\r\nx\r\nend\r\n");
  EXPECT_EQ(Files(), std::vector<std::string>{outcome.StoredName});
  // QUIT arrived in the same chunk as the message, so reading past the final dot line would
  // swallow the client's next command.
  EXPECT_EQ(H.ReadLn(), "QUIT");
}

TEST_F(SmtpData, EveryByteSurvivesAndLinesOfAnyLengthStayWhole) {
  // The values 1 to 255 without CR and LF make a line of 253 bytes. Its first byte is 1, so the
  // dot inside it is not at the start of a line and must stay.
  std::string binary;
  for (int i = 1; i < 256; ++i) {
    if (i != '\r' && i != '\n') {
      binary += static_cast<char>(i);
    }
  }
  // A line of exactly one piece: its CR LF alone is left for the next read.
  const std::string onePiece(16384, 'c');
  // These 50001 bytes span several pieces of 16384. The leading dot must go once, and no later
  // piece may be taken for the start of a line.
  const std::string longLine = "." + std::string(50000, 'l');
  // The dot after the bare CR is in the middle of a line, so it is neither removed nor the end of
  // the data. The long line is cut after 7000 bytes, which makes the reader carry on a line across
  // two arrivals.
  H.AddData(binary + "\r\n" + onePiece + "\r\nbare LF\nand CR\r.\r\n" + longLine.substr(0, 7000));
  H.AddData(longLine.substr(7000) + "\r\n.\r\n");
  const TSmtpDataOutcome outcome = ReceiveMessage(H, Store, 0);
  ASSERT_EQ(outcome.Result, TSmtpDataResult::Stored);
  EXPECT_EQ(Stored(outcome), binary + "\r\n" + onePiece + "\r\nbare LF\nand CR\r.\r\n" + longLine.substr(1) + "\r\n");
}

// Only <CRLF>.<CRLF> ends the data: a lone dot next to a bare LF is data, so the commands behind
// it are part of the message and never run (a relay in front forwards such a body as one message).
TEST_F(SmtpData, ADotBesideABareLineFeedDoesNotEndTheData) {
  const std::string smuggled = "MAIL FROM:<evil@example.org>\r\nRCPT TO:<b@example.org>\r\nDATA\r\nforged\r\n";
  const std::pair<const char*, std::string> spellings[] = {
      {"<LF>.<LF>", "body\n.\n"},
      {"<CR><LF>.<LF>", "body\r\n.\n"},
      {"<LF>.<CR><LF>", "body\n.\r\n"},
      {"<CR>.<CR>", "body\r.\r"},
  };
  for (const auto& [name, start] : spellings) {
    // A handler of its own for each spelling keeps unread input from reaching the next one. The
    // store is shared and gathers files, so each message is looked up by its stored name.
    test::TScriptedIOHandler handler;
    handler.Open();
    // The smuggled text ends in CR LF, so the dot line added here is the first real end of the
    // data. Had the earlier dot ended it, MAIL and not QUIT would be the next line read.
    handler.AddData(start + smuggled + ".\r\nQUIT\r\n");
    const TSmtpDataOutcome outcome = ReceiveMessage(handler, Store, 0);
    ASSERT_EQ(outcome.Result, TSmtpDataResult::Stored) << name;
    EXPECT_NE(Stored(outcome).find("MAIL FROM:<evil@example.org>\r\n"), std::string::npos) << name;
    EXPECT_EQ(handler.ReadLn(), "QUIT") << name;
  }
}

TEST_F(SmtpData, DataBeyondTheLimitIsReadToItsEndAndDropped) {
  // Two lines of 10 characters with their CR LF are 24 bytes, over the limit of 20. The rest must
  // still be read up to the dot line, or message text would be taken for commands.
  H.AddData("0123456789\r\n0123456789\r\n.\r\nNOOP\r\n");
  EXPECT_EQ(ReceiveMessage(H, Store, 20).Result, TSmtpDataResult::TooLarge);
  EXPECT_TRUE(Files().empty());
  EXPECT_EQ(H.ReadLn(), "NOOP");

  // Exactly at the limit is accepted.
  H.AddData("0123456789\r\n012345\r\n.\r\n");
  // 12 + 8 = 20 bytes: the line ends count towards the size, the final dot line does not.
  EXPECT_EQ(ReceiveMessage(H, Store, 20).Result, TSmtpDataResult::Stored);
}

TEST_F(SmtpData, AClientThatLeavesOrFallsSilentLeavesNoFile) {
  H.AddData("Subject: cut\r\n\r\nhalf of the bo");
  H.AddClose();
  // A closed connection comes out as an exception, and the unfinished file has to be removed while
  // it unwinds.
  EXPECT_THROW(ReceiveMessage(H, Store, 0), EOvConnClosedGracefully);
  EXPECT_TRUE(Files().empty());

  test::TScriptedIOHandler silent;
  silent.Open();
  silent.SetReadTimeout(50);
  silent.AddData("Subject: slow\r\n");
  // Silence is an outcome and not an exception, as the connection is still there to carry the 421
  // reply.
  EXPECT_EQ(ReceiveMessage(silent, Store, 0).Result, TSmtpDataResult::TimedOut);
  EXPECT_TRUE(Files().empty());
}

}  // namespace
}  // namespace ovry::tool
