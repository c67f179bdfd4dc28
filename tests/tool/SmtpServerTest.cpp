// The SMTP server of ovry serve smtp on loopback: real clients that nobody here wrote (swaks and
// curl), twenty clients at once, and bad input from a plain client, with the maildir checked
// after each.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "Serve.h"
#include "SmtpServer.h"
#include "ovry/threads/OvSchedulerOfThreadPool.h"
#include "ovry/rtl/SyncObjs.h"
#include "ovry/sockets/OvSocketHandle.h"
#include "tests/support/LoopbackClient.h"
#include "tests/support/PeerProcess.h"
#include "tests/support/TempDir.h"

namespace ovry::tool {
namespace {

namespace fs = std::filesystem;
using test::TLoopbackClient;
using test::TPeerProcess;

// A message body with a line that begins with a dot and a line that is a lone dot, which the
// clients must stuff and the server must unstuff.
const std::string DottedMessage =
    "From: a@example.org\r\nTo: b@example.org\r\nSubject: dots\r\n\r\n"
    "first line\r\n.leading dot\r\n.\r\n..two dots\r\nlast line\r\n";

// Opened in binary mode so that CR LF and the other bytes come back unchanged for exact
// comparison. A file that cannot be opened gives an empty string.
std::string ReadFile(const fs::path& APath) {
  std::ifstream in(APath, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// An SMTP server on 127.0.0.1 and ::1 with free ports, storing into a fresh maildir.
class SmtpServer : public ::testing::Test {
protected:
  // The order of the binds matters: Port(0) is the IPv4 one and Port(1) the IPv6 one. Limits and
  // the disconnect handler are set before activation, so they hold from the first connection on.
  void Start(const TSmtpSettings& ASettings = {}, int32_t AMaxConnections = 0) {
    Server = std::make_unique<TSmtpServer>(Maildir.Path(), ASettings);
    TOvSocketHandle* v4 = Server->Bindings()->Add();
    v4->SetIP("127.0.0.1");
    TOvSocketHandle* v6 = Server->Bindings()->Add();
    v6->SetIP("::1");
    v6->SetIPVersion(TOvIPVersion::verIPv6);
    Server->SetMaxConnections(AMaxConnections);
    Server->OnDisconnect = [this](TOvContext*) { Disconnected.SetEvent(); };
    Server->SetActive(true);
  }
  // The disconnect handler uses Disconnected, which is declared after Server and so destroyed
  // before it; the server therefore has to be stopped here. Server is null when a test was skipped
  // before Start.
  void TearDown() override {
    if (Server != nullptr) {
      Server->SetActive(false);
    }
  }

  uint16_t Port(int32_t AIndex = 0) const { return Server->Bindings()->Items(AIndex)->Port(); }

  // Every file in the maildir, hidden ones included.
  std::vector<fs::path> Files() const {
    std::vector<fs::path> files;
    // The iterator leaves out "." and "..", does not go into subdirectories, and gives no fixed
    // order, so callers compare counts or contents and not positions.
    for (const auto& entry : fs::directory_iterator(Maildir.Path())) {
      files.push_back(entry.path());
    }
    return files;
  }

  // Writes AText into a file for a client to send.
  std::string BodyFile(const std::string& AText) {
    // The counter gives each body a file of its own, and the files lie in Work so that Files()
    // does not count them. The counter is not locked, so bodies are written from the test's thread
    // only.
    const std::string path = Work.File("body" + std::to_string(++FBodies) + ".eml");
    std::ofstream(path, std::ios::binary) << AText;
    return path;
  }

  // The comparison with "[::1]" gives 0 or 1, which is the index of the matching bind. The path of
  // an smtp URL is the name that curl gives in its greeting, and -T uploads the file as the
  // message.
  std::vector<std::string> Curl(const std::string& AHost, const std::string& ABody) {
    return {"/usr/bin/curl", "-sS", "--max-time", "20", "smtp://" + AHost + ":" + std::to_string(Port(AHost == "[::1]")) +
                                                            "/client.example",
            "--mail-from", "a@example.org", "--mail-rcpt", "b@example.org", "-T", BodyFile(ABody)};
  }

  // Connects a plain client and reads the greeting.
  void Connect(TLoopbackClient& AClient) {
    // A failed ASSERT leaves only this helper; the test that called it goes on.
    ASSERT_TRUE(AClient.Connect("127.0.0.1", Port()));
    EXPECT_EQ(Line(AClient), "220 localhost ESMTP ovry ready");
  }

  static std::string Line(TLoopbackClient& AClient) {
    std::string line;
    EXPECT_TRUE(AClient.ReadLine(line));
    return line;
  }

  // Sends ACommand and returns the last line of its reply.
  static std::string Say(TLoopbackClient& AClient, const std::string& ACommand) {
    EXPECT_TRUE(AClient.Send(ACommand + "\r\n"));
    std::string line;
    // Each line of a reply but the last has a hyphen after its code: "250-PIPELINING" is skipped
    // and "250 HELP" is returned. A failed read or a line of three characters or fewer also ends
    // the loop.
    while (AClient.ReadLine(line) && line.size() > 3 && line[3] == '-') {
    }
    return line;
  }

  // Brings a greeted connection to the point where DATA is accepted.
  static void Envelope(TLoopbackClient& AClient) {
    EXPECT_EQ(Say(AClient, "EHLO client.example").substr(0, 3), "250");
    EXPECT_EQ(Say(AClient, "MAIL FROM:<a@example.org>"), "250 OK");
    EXPECT_EQ(Say(AClient, "RCPT TO:<b@example.org>"), "250 OK");
  }

  test::TTempDir Maildir;
  test::TTempDir Work;
  std::unique_ptr<TSmtpServer> Server;
  TEvent Disconnected{false, false};
  int FBodies = 0;
};

TEST_F(SmtpServer, SwaksSendsAMessageThatIsStoredExactly) {
  if (!TPeerProcess::Installed("/usr/bin/swaks")) {
    GTEST_SKIP() << "swaks not installed";
  }
  Start();
  // swaks ends the data it is given with a line break of its own before the closing dot.
  const std::string data = DottedMessage.substr(0, DottedMessage.size() - 2);
  // The loop variable is a std::string so that the comparison with "::1" looks at the text and
  // picks the right port.
  for (const std::string server : {"127.0.0.1", "::1"}) {
    TPeerProcess swaks;
    ASSERT_TRUE(swaks.Run({"/usr/bin/swaks", "--server", server, "--port", std::to_string(Port(server == "::1")),
                           "--helo", "client.example", "--from", "a@example.org", "--to", "b@example.org",
                           "--data", "@" + BodyFile(data)}))
        << swaks.Error();
    // swaks marks the lines it receives with "<-", so this finds the server's own reply and not
    // something swaks sent.
    EXPECT_NE(swaks.Log().find("<-  250 OK: stored as"), std::string::npos) << swaks.Log();
  }
  const std::vector<fs::path> files = Files();
  // The count is asserted first, because the loop below would pass without checking anything if
  // the maildir were empty.
  ASSERT_EQ(files.size(), 2u);
  for (const auto& file : files) {
    EXPECT_EQ(ReadFile(file), DottedMessage) << file;
  }
}

// A body with "<LF>.<LF>" and its mixtures with CR LF, then a second envelope: one DATA stores one
// message holding all of it, sent by a raw client in one piece and by swaks unaltered.
TEST_F(SmtpServer, ASmuggledSecondMessageStaysInsideTheFirst) {
  Start();
  // If the server took one of the odd dot lines as the end of the data, these lines would run as
  // commands and "forged" would become a message of its own.
  const std::string smuggled = "MAIL FROM:<evil@example.org>\r\nRCPT TO:<b@example.org>\r\nDATA\r\nforged\r\n";
  // The three bodies put the lone dot between LF and LF, between CR LF and LF, and between LF and
  // CR LF. Only a dot between two CR LF ends the data.
  const std::string bodies[] = {"Subject: a\r\n\r\nbody\n.\n" + smuggled,
                                "Subject: b\r\n\r\nbody\r\n.\n" + smuggled,
                                "Subject: c\r\n\r\nbody\n.\r\n" + smuggled};
  for (const std::string& body : bodies) {
    TLoopbackClient client;
    Connect(client);
    // The body ends in CR LF, so the dot line added here forms the one valid end, and QUIT after
    // it is a command again.
    ASSERT_TRUE(client.Send("EHLO client.example\r\nMAIL FROM:<a@example.org>\r\nRCPT TO:<b@example.org>\r\n"
                            "DATA\r\n" + body + ".\r\nQUIT\r\n"));
    std::vector<std::string> replies;
    std::string line;
    // QUIT makes the server close, which ends the reading; the number of replies need not be known
    // beforehand.
    while (client.ReadLine(line)) {
      replies.push_back(line);
    }
    // Guards the index size() - 2 below.
    ASSERT_GE(replies.size(), 3u);
    EXPECT_EQ(replies[replies.size() - 2].substr(0, 18), "250 OK: stored as ") << body;
    EXPECT_EQ(replies.back().substr(0, 3), "221") << body;
  }
  std::vector<fs::path> files = Files();
  // The count is what reveals a split: a forged message that was accepted would also end its
  // connection with a "stored as" reply and a 221, but would leave a further file.
  ASSERT_EQ(files.size(), 3u);
  for (const auto& file : files) {
    EXPECT_NE(ReadFile(file).find("\r\nforged\r\n"), std::string::npos) << file;
  }

  // The raw client's checks have already run here; only the swaks part is skipped.
  if (!TPeerProcess::Installed("/usr/bin/swaks")) {
    GTEST_SKIP() << "swaks not installed";
  }
  TPeerProcess swaks;
  // With --no-data-fixup swaks sends the file as it stands, so the closing dot line has to be part
  // of the file.
  ASSERT_TRUE(swaks.Run({"/usr/bin/swaks", "--server", "127.0.0.1", "--port", std::to_string(Port()), "--helo",
                         "client.example", "--from", "a@example.org", "--to", "b@example.org", "--no-data-fixup",
                         "--data", "@" + BodyFile(bodies[0] + ".\r\n")}))
      << swaks.Error();
  EXPECT_NE(swaks.Log().find("<-  250 OK: stored as"), std::string::npos) << swaks.Log();
  // The directory is listed again: three messages from the raw client and one from swaks.
  files = Files();
  ASSERT_EQ(files.size(), 4u);
}

TEST_F(SmtpServer, CurlSendsAMessageThatIsStoredExactly) {
  if (!TPeerProcess::Installed("/usr/bin/curl")) {
    GTEST_SKIP() << "curl not installed";
  }
  Start();
  // In a URL an IPv6 address stands in brackets, whereas the swaks test passes it bare. The
  // message goes to curl whole, with its final line break.
  for (const std::string host : {"127.0.0.1", "[::1]"}) {
    TPeerProcess curl;
    ASSERT_TRUE(curl.Run(Curl(host, DottedMessage))) << curl.Error();
  }
  const std::vector<fs::path> files = Files();
  ASSERT_EQ(files.size(), 2u);
  for (const auto& file : files) {
    EXPECT_EQ(ReadFile(file), DottedMessage) << file;
  }
}

TEST_F(SmtpServer, TwentyClientsAtOnceAllGetTheirMessagesStored) {
  if (!TPeerProcess::Installed("/usr/bin/curl")) {
    GTEST_SKIP() << "curl not installed";
  }
  Start();
  constexpr int Clients = 20;
  std::vector<std::vector<std::string>> commands;
  std::set<std::string> bodies;
  for (int i = 0; i < Clients; ++i) {
    // The number makes each body different, so a message mixed up with another would show. Each
    // has a line that starts with a dot and a lone dot, so stuffing is tested under load too.
    const std::string body = "Subject: " + std::to_string(i) + "\r\n\r\n.line " + std::to_string(i) + "\r\n.\r\nend\r\n";
    bodies.insert(body);
    // Body files and command lines are made before the threads start, as BodyFile's counter is not
    // made for concurrent calls.
    commands.push_back(Curl("127.0.0.1", body));
  }
  // One slot for each client, sized beforehand: each thread writes only its own element, so no
  // lock is needed.
  std::vector<std::string> errors(Clients);
  std::vector<std::thread> threads;
  for (int i = 0; i < Clients; ++i) {
    // The index is captured by value, because the loop changes it while the threads run.
    threads.emplace_back([&, i] {
      TPeerProcess curl;
      if (!curl.Run(commands[i])) {
        errors[i] = curl.Error();
      }
    });
  }
  // The errors and the maildir are looked at only after all the clients have finished.
  for (auto& thread : threads) {
    thread.join();
  }
  for (int i = 0; i < Clients; ++i) {
    EXPECT_EQ(errors[i], "") << i;
  }
  // Sets are compared because the files are listed in no fixed order.
  std::set<std::string> stored;
  for (const auto& file : Files()) {
    stored.insert(ReadFile(file));
  }
  EXPECT_EQ(stored, bodies);
}

TEST_F(SmtpServer, RepliesOfAConversation) {
  TSmtpSettings settings;
  settings.MaxMessageSize = 4096;
  Start(settings);
  TLoopbackClient client;
  Connect(client);
  ASSERT_TRUE(client.Send("EHLO client.example\r\n"));
  std::vector<std::string> ehlo;
  // The five lines are read one by one; Say would return only the last. The SIZE line has to show
  // the limit set above.
  for (int i = 0; i < 5; ++i) {
    ehlo.push_back(Line(client));
  }
  EXPECT_EQ(ehlo, (std::vector<std::string>{"250-localhost greets client.example", "250-PIPELINING", "250-8BITMIME",
                                            "250-SIZE 4096", "250 HELP"}));
  // The commands come in the wrong order on purpose: DATA and RCPT need a MAIL first, and after
  // MAIL alone DATA still lacks a recipient. None of the refusals closes the connection.
  EXPECT_EQ(Say(client, "DATA"), "503 Need MAIL before DATA");
  EXPECT_EQ(Say(client, "RCPT TO:<b@example.org>"), "503 Need MAIL before RCPT");
  EXPECT_EQ(Say(client, "MAIL FROM:<a@example.org>"), "250 OK");
  EXPECT_EQ(Say(client, "DATA"), "503 Need RCPT before DATA");
  EXPECT_EQ(Say(client, "NOOP"), "250 OK");
  EXPECT_EQ(Say(client, "RSET"), "250 OK");
  EXPECT_EQ(Say(client, "VRFY b@example.org").substr(0, 4), "252 ");
  // Both lines of this reply matter, the second repeating the command, so it is sent without Say,
  // which would drop the first.
  ASSERT_TRUE(client.Send("FOO bar\r\n"));
  EXPECT_EQ(Line(client), "500-Syntax error, command unrecognized");
  EXPECT_EQ(Line(client), "500 FOO bar");

  ASSERT_TRUE(client.Send("HELP\r\n"));
  std::vector<std::string> help;
  // Stops at "214 ", the last line of the listing, or at a line that does not belong to it. The
  // limit of 40 keeps a listing without an end from looping on.
  for (std::string line = Line(client); help.size() < 40; line = Line(client)) {
    help.push_back(line);
    if (line.rfind("214 ", 0) == 0 || line.rfind("214-", 0) != 0) {
      break;
    }
  }
  EXPECT_EQ(help.front(), "214-Commands:");
  EXPECT_EQ(help.back(), "214 End of HELP info");
  EXPECT_NE(std::find(help.begin(), help.end(), "214-DATA"), help.end());
  EXPECT_EQ(Say(client, "NOOP"), "250 OK");  // nothing of the listing is left over

  EXPECT_EQ(Say(client, "QUIT"), "221 localhost Service closing transmission channel");
  EXPECT_TRUE(client.WaitForClose());
  EXPECT_TRUE(Files().empty());
}

TEST_F(SmtpServer, TheFinalReplyComesOnlyOnceTheMessageIsStored) {
  Start();
  TLoopbackClient client;
  Connect(client);
  Envelope(client);
  EXPECT_EQ(Say(client, "DATA"), "354 Start mail input; end with <CRLF>.<CRLF>");
  // Say adds CR LF after the dot, which completes the end of the data.
  const std::string reply = Say(client, "Subject: x\r\n\r\nbody\r\n.");
  const std::string prefix = "250 OK: stored as ";
  ASSERT_EQ(reply.substr(0, prefix.size()), prefix);
  // The file is read straight after the reply, without waiting, since the reply promises that it
  // is there. What follows the prefix is its name within the maildir, and the closing dot is not
  // part of the content.
  EXPECT_EQ(ReadFile(fs::path(Maildir.Path()) / reply.substr(prefix.size())), "Subject: x\r\n\r\nbody\r\n");
  EXPECT_EQ(Files().size(), 1u);
}

TEST_F(SmtpServer, BadInputIsRefusedAndTheConnectionStaysUsable) {
  TSmtpSettings settings;
  settings.MaxMessageSize = 100;
  settings.MaxLineLength = 200;
  Start(settings);
  TLoopbackClient client;
  Connect(client);
  // The line has 5005 bytes against a limit of 200. Its remainder must be dropped and not read as
  // further commands, which the single reply to the next NOOP shows.
  EXPECT_EQ(Say(client, "NOOP " + std::string(5000, 'x')), "500 Line too long");
  EXPECT_EQ(Say(client, "NOOP"), "250 OK");
  EXPECT_EQ(Say(client, "EHLO cl\xC3\xA9nt.example"), "500 Command contains bytes that are not ASCII");
  EXPECT_EQ(Say(client, "HELO client.example"), "250 localhost greets client.example");
  EXPECT_EQ(Say(client, "MAIL FROM:<j\xC3\xB6rg@example.org>"), "500 Command contains bytes that are not ASCII");
  // The declared size is one above the limit of 100, so the message is refused at MAIL, before any
  // data is sent.
  EXPECT_EQ(Say(client, "MAIL FROM:<a@example.org> SIZE=101"), "552 Message size exceeds fixed maximum message size");
  // An unknown command comes back with its control bytes written out, never as they came.
  ASSERT_TRUE(client.Send("X\x1b[2J\rY\x7f\r\n"));
  EXPECT_EQ(Line(client), "500-Syntax error, command unrecognized");
  // The backslashes are literal text: byte 1B comes back as the four characters \x1B. The CR
  // inside the line has no LF after it, so it does not end the command and is written out as \x0D.
  EXPECT_EQ(Line(client), "500 X\\x1B[2J\\x0DY\\x7F");

  // A body beyond the limit is read to its end and refused; the next message goes through.
  EXPECT_EQ(Say(client, "MAIL FROM:<a@example.org>"), "250 OK");
  EXPECT_EQ(Say(client, "RCPT TO:<b@example.org>"), "250 OK");
  EXPECT_EQ(Say(client, "DATA"), "354 Start mail input; end with <CRLF>.<CRLF>");
  // Two lines of 60 bytes with their CR LF make 124 bytes, over the limit of 100, while each line
  // stays under the 200 allowed for a line; only the size limit is hit.
  EXPECT_EQ(Say(client, std::string(60, 'a') + "\r\n" + std::string(60, 'b') + "\r\n."),
            "552 Message size exceeds fixed maximum message size");
  EXPECT_TRUE(Files().empty());
  // The refused message used up its envelope, so a new MAIL and RCPT are needed.
  EXPECT_EQ(Say(client, "DATA"), "503 Need MAIL before DATA");
  Envelope(client);
  EXPECT_EQ(Say(client, "DATA").substr(0, 3), "354");
  EXPECT_EQ(Say(client, "small\r\n.").substr(0, 3), "250");
  EXPECT_EQ(Files().size(), 1u);
}

TEST_F(SmtpServer, AClientThatLeavesDuringDataLeavesNoFile) {
  Start();
  TLoopbackClient client;
  Connect(client);
  Envelope(client);
  EXPECT_EQ(Say(client, "DATA").substr(0, 3), "354");
  // The data stops in the middle of a line and without the closing dot, so the message is
  // incomplete when the connection ends.
  ASSERT_TRUE(client.Send("Subject: cut\r\n\r\n" + std::string(100000, 'x') + "\r\nhalf a li"));
  client.Close();
  // The server notices the close in its own time; looking into the maildir before the disconnect
  // could catch it still at work.
  ASSERT_EQ(Disconnected.WaitFor(10000), TWaitResult::wrSignaled);
  // Files() lists hidden files as well, so a partly written one would be found.
  EXPECT_TRUE(Files().empty());
}

TEST_F(SmtpServer, SilentAndSurplusClientsAreToldAndClosed) {
  TSmtpSettings settings;
  settings.IdleTimeout = 200;
  // One connection is allowed, so the first client fills the server and the second is surplus.
  Start(settings, 1);
  TLoopbackClient first;
  Connect(first);
  TLoopbackClient second;
  // The fixture's Connect is not used here because it expects the 220 greeting, and this client is
  // told 421 in its place.
  ASSERT_TRUE(second.Connect("127.0.0.1", Port()));
  EXPECT_EQ(Line(second), "421 localhost Service not available, closing transmission channel");
  EXPECT_TRUE(second.WaitForClose());
  // The first client has sent nothing since its greeting, so its idle time-out of 200 runs out.
  EXPECT_EQ(Line(first), "421 localhost Timeout, closing transmission channel");
  EXPECT_TRUE(first.WaitForClose());
}

// ovry serve smtp takes the options of every ovry serve protocol and its own.
TEST_F(SmtpServer, ServeSmtpTakesTheSharedOptionsAndItsOwn) {
  const TServeOptions options = ParseServeOptions({"smtp", "--maildir", Maildir.Path(), "--max-size", "500", "--bind",
                                                   "127.0.0.1", "--pool", "2", "--max-connections", "3"});
  EXPECT_EQ(options.Maildir, Maildir.Path());
  EXPECT_EQ(options.MaxMessageSize, 500);
  ASSERT_EQ(options.Binds.size(), 1u);
  // smtp needs its maildir, takes neither --root nor a negative size, and keeps --maildir to
  // itself: echo refuses it.
  const std::vector<TArgs> refused = {
      {"smtp"},
      {"smtp", "--max-size", "10"},
      {"smtp", "--maildir", Maildir.Path(), "--root", Maildir.Path()},
      {"smtp", "--maildir", Maildir.Path(), "--max-size", "-1"},
      {"echo", "--maildir", Maildir.Path()},
  };
  for (const auto& args : refused) {
    EXPECT_THROW(ParseServeOptions(args), TUsageError) << ::testing::PrintToString(args);
  }

  // The server is local to this test; the fixture's Server stays null, so it is stopped by hand
  // below.
  std::unique_ptr<TOvTCPServer> server = MakeServeServer(options);
  // MakeServeServer returns the base type, so the casts show which server and which scheduler the
  // options chose: --pool has to give the thread pool.
  auto* smtp = dynamic_cast<TSmtpServer*>(server.get());
  ASSERT_NE(smtp, nullptr);
  EXPECT_EQ(smtp->Settings().MaxMessageSize, 500);
  EXPECT_EQ(server->MaxConnections(), 3);
  EXPECT_NE(dynamic_cast<TOvSchedulerOfThreadPool*>(server->Scheduler()), nullptr);
  server->SetActive(true);
  TLoopbackClient client;
  ASSERT_TRUE(client.Connect("127.0.0.1", server->Bindings()->Items(0)->Port()));
  EXPECT_EQ(Line(client).substr(0, 4), "220 ");
  ASSERT_TRUE(client.Send("EHLO client.example\r\n"));
  std::vector<std::string> ehlo;
  for (int i = 0; i < 5; ++i) {
    ehlo.push_back(Line(client));
  }
  // The size limit is the fourth line of the EHLO reply, and shows that the option has reached the
  // running server.
  EXPECT_EQ(ehlo[3], "250-SIZE 500");
  server->SetActive(false);
  // Nothing in this test creates that directory, so the failure has to come before a server could
  // be activated.
  EXPECT_THROW(MakeServeServer(ParseServeOptions({"smtp", "--maildir", Work.File("missing")})), Exception);
}

}  // namespace
}  // namespace ovry::tool
