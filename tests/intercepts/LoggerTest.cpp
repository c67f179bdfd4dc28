// The loggers: the exact line forms, sharing one logger between connections, failures that must
// not lose data, and who frees the streams.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "ovry/intercepts/OvLogDebug.h"
#include "ovry/intercepts/OvLogEvent.h"
#include "ovry/intercepts/OvLogFile.h"
#include "ovry/intercepts/OvLogStream.h"
#include "ovry/intercepts/OvSharedInterceptLink.h"
#include "ovry/iohandlers/OvIOHandlerStream.h"
#include "ovry/platform/OvException.h"
#include "ovry/rtl/Exception.h"
#include "ovry/rtl/Streams.h"
#include "ovry/servers/OvTCPServer.h"
#include "ovry/sockets/OvSocketHandle.h"
#include "ovry/tcp/OvTCPConnection.h"
#include "tests/support/LoopbackClient.h"
#include "tests/support/TempDir.h"

namespace ovry {
namespace {

// Copies byte for byte with no change of encoding, and keeps embedded zero bytes because it goes
// by the string's length.
TOvBytes Bytes(const std::string& AText) { return TOvBytes(AText.begin(), AText.end()); }

// Reads in binary mode so that CR and LF arrive as stored. A file that cannot be opened gives an
// empty text, not an error.
std::string FileText(const std::string& APath) {
  std::ifstream file(APath, std::ios::binary);
  std::stringstream text;
  text << file.rdbuf();
  return text.str();
}

const std::string TimePattern = R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3})";

// A session through a file logger: connect, one received and one sent block, disconnect.
std::string LoggedSession(bool ALogTime, bool AReplaceCRLF, const std::string& AReceived, const std::string& ASent) {
  // Declared before the logger, so the folder is destroyed after it.
  const test::TTempDir dir;
  TOvLogFile log;
  // The name has to be set before SetActive, which opens the file; an open logger refuses a new
  // name.
  log.SetFilename(dir.File("log"));
  log.SetLogTime(ALogTime);
  log.SetReplaceCRLF(AReplaceCRLF);
  log.SetActive(true);
  TComponent connection;
  log.Connect(&connection);
  // Receive and Send take the buffer by reference and could alter it, so the session works on
  // copies and compares them with the originals afterwards.
  TOvBytes received = Bytes(AReceived);
  log.Receive(received);
  TOvBytes sent = Bytes(ASent);
  log.Send(sent);
  log.Disconnect();
  EXPECT_EQ(received, Bytes(AReceived));  // a logger never changes the data
  EXPECT_EQ(sent, Bytes(ASent));
  // Closing the log first makes sure that the text read back is complete.
  log.SetActive(false);
  return FileText(dir.File("log"));
}

TEST(FileLogger, WritesTheDocumentedLineForms) {
  struct TCase {
    bool LogTime;
    bool ReplaceCRLF;
    std::string Received;
    std::string Sent;
    std::string Expected;  // a regular expression with TIME for the time text
  };
  // Only CR directly followed by LF becomes <EOL>. In the third row "c\r\r\n" therefore gives
  // c<CR><EOL>, and "\n\r" is two single characters, <LF><CR>. Without the time a space still
  // stands before the colon. The lengths 6 and 62 in the last row are needed because a string
  // built from a plain literal would end at the zero byte.
  const std::vector<TCase> cases = {
      {true, true, "220 ready\r\n", "QUIT\r\n",
       "Stat Connected.\r\nRecv TIME: 220 ready<EOL>\r\nSent TIME: QUIT<EOL>\r\nStat Disconnected.\r\n"},
      {false, true, "220 ready\r\n", "x", "Stat Connected.\r\nRecv : 220 ready<EOL>\r\nSent : x\r\nStat Disconnected.\r\n"},
      {false, true, "a\nb\rc\r\r\n", "\n\r", "Stat Connected.\r\nRecv : a<LF>b<CR>c<CR><EOL>\r\nSent : <LF><CR>\r\nStat Disconnected.\r\n"},
      {false, false, "a\r\nb\n", "", "Stat Connected.\r\nRecv : a\r\nb\n\r\nSent : \r\nStat Disconnected.\r\n"},
      // Bytes are written as they travelled, one byte to one character, not re-encoded.
      {false, true, std::string("caf\xE9\x00!", 6), "\xFF",
       std::string("Stat Connected.\r\nRecv : caf\xE9\x00!\r\nSent : \xFF\r\nStat Disconnected.\r\n", 62)},
  };
  for (const TCase& c : cases) {
    const std::string text = LoggedSession(c.LogTime, c.ReplaceCRLF, c.Received, c.Sent);
    // The time varies, so this row is matched as a pattern. The fixed text is escaped before TIME
    // is replaced; the other way round, the escaping would also spoil the backslashes inside
    // TimePattern.
    if (c.LogTime) {
      std::string pattern = std::regex_replace(c.Expected, std::regex(R"([.<>])"), R"(\$&)");
      pattern = std::regex_replace(pattern, std::regex("TIME"), TimePattern);
      EXPECT_TRUE(std::regex_match(text, std::regex(pattern))) << text;
    } else {
      EXPECT_EQ(text, c.Expected);
    }
  }
}

TEST(FileLogger, CreatesAPrivateFileAppendsAndNamesAFileItCannotOpen) {
  const test::TTempDir dir;
  const std::string path = dir.File("log");
  {
    TOvLogFile log;
    log.SetFilename(path);
    log.SetLogTime(false);
    log.SetActive(true);
    EXPECT_THROW(log.SetFilename(dir.File("other")), EOvException);  // not while open
    log.LogFormat("first %s %d", {"line", 1});
  }  // the destructor closes the file
  struct stat info {};
  ASSERT_EQ(::stat(path.c_str(), &info), 0);
  // The mask drops the file type bits and keeps the permissions: read and write for the owner,
  // nothing for group and others.
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  {
    // A second logger on the same path must add to the file. If opening truncated it, the first
    // line would be missing from the final comparison.
    TOvLogFile log;
    log.SetFilename(path);
    log.SetLogTime(false);
    log.LogFormat("%s", {"second\r\nline"});  // an inactive logger opens its file for LogFormat
    EXPECT_TRUE(log.Active());
    // The argument does not fit %d, so the call throws, and the comparison below shows that no
    // part of a line was written.
    EXPECT_THROW(log.LogFormat("%d", {"not a number"}), EConvertError);
  }
  EXPECT_EQ(FileText(path), "first line 1\r\nsecond<EOL>line\r\n");

  TOvLogFile missing;
  missing.SetFilename(dir.File("no/such/dir/log"));
  try {
    missing.SetActive(true);
    FAIL() << "opened a file in a missing folder";
  } catch (const EFOpenError& E) {
    // The message must contain the full path, so that a user can tell which log could not be
    // opened.
    EXPECT_NE(std::string(E.what()).find(dir.File("no/such/dir/log")), std::string::npos) << E.what();
  }
  EXPECT_FALSE(missing.Active());
}

TEST(FileLogger, ALoggerLoadedAsActiveOpensItsFileWhenLoadingEnds) {
  const test::TTempDir dir;
  TOvLogFile log;
  log.BeginLoading();
  // Opening the file at this point would fail or use the wrong name, because SetFilename comes
  // only after it.
  log.SetActive(true);  // only stored: the file name may come later
  log.SetFilename(dir.File("log"));
  log.SetLogTime(false);
  log.EndLoading();
  EXPECT_TRUE(log.Active());
  log.LogFormat("opened");
  // The logger is still active here, so the line must reach the file when it is logged and not
  // only when the file is closed.
  EXPECT_EQ(FileText(dir.File("log")), "opened\r\n");
}

TEST(FileLogger, AFailingLogNeverLosesReceivedBytes) {
  // /dev/full takes the open and refuses every write, as a full disk does.
  TOvLogFile log;
  log.SetFilename("/dev/full");
  log.SetActive(true);
  // The handler takes ownership of this stream; the raw pointer stays only to check its size
  // later.
  auto* send = new TMemoryStream;
  TOvIOHandlerStream handler(nullptr, std::make_unique<TMemoryStream>(), std::unique_ptr<TStream>(send));
  handler.ReceiveStream()->Write("hello\r\nworld\r\n", 14);
  // Writing left the position at the end, so without this step the handler would find nothing to
  // read.
  handler.ReceiveStream()->SetPosition(0);
  handler.SetIntercept(&log);
  handler.Open();
  EXPECT_EQ(handler.ReadLn(), "hello");  // the block reached the connection
  EXPECT_EQ(handler.ReadLn(), "world");
  // The failed write switched the logger off and was stored as its last error, instead of being
  // thrown out of ReadLn. The received bytes had already left the stream, so an exception there
  // would have lost them.
  EXPECT_FALSE(log.Active());
  EXPECT_NE(log.LastError(), "");
  EXPECT_NE(log.LastException(), nullptr);

  // A send may refuse before anything is written.
  log.ClearLastError();
  log.SetActive(true);
  // In this direction the caller still has the data and can be told, so the log failure is thrown.
  // The send stream stays empty, which shows that logging comes before the write.
  EXPECT_THROW(handler.WriteLn("lost?"), EStreamError);
  EXPECT_EQ(send->Size(), 0);
  handler.SetIntercept(nullptr);
}

// Every line received is sent back; a peer that closes ends its context quietly.
void EchoLines(TOvContext* AContext) {
  // Handles one line per call, so the server has to call it again for each further line of the
  // same connection.
  TOvIOHandler* handler = AContext->Connection()->IOHandler();
  try {
    handler->WriteLn(handler->ReadLn());
  } catch (const EOvConnClosedGracefully&) {
    // Drops what is left in the input buffer before closing, so an unfinished line is not kept.
    handler->InputBuffer()->Clear();
    AContext->Connection()->Disconnect(false);
  }
}

// Gives every connection a link of its own in front of one shared logger.
class TSharedLogIntercept : public TOvServerIntercept {
public:
  // Stores the logger without owning it; the logger must outlive the server and its connections.
  explicit TSharedLogIntercept(TOvConnectionIntercept* ALog) : FLog(ALog) {}
  void Init() override {}
  // Each call makes a new link and passes its ownership to the caller, while all links point to
  // the same logger.
  std::unique_ptr<TOvConnectionIntercept> Accept(TComponent*) override {
    return std::make_unique<TOvSharedInterceptLink>(nullptr, FLog);
  }

private:
  TOvConnectionIntercept* FLog;
};

TEST(FileLogger, OneLoggerSharedByTheConnectionsOfAServerKeepsEveryLineWhole) {
  const test::TTempDir dir;
  TOvLogFile log;
  log.SetFilename(dir.File("log"));
  log.SetActive(true);
  // The declaration order matters: the server is destroyed before the intercept, and the intercept
  // before the logger it points to.
  TSharedLogIntercept intercept(&log);
  TOvTCPServer server;
  TOvSocketHandle* binding = server.Bindings()->Add();
  binding->SetIP("127.0.0.1");
  server.SetIntercept(&intercept);
  server.OnExecute = EchoLines;
  server.SetActive(true);
  // No port was set on the binding, so the number is read only once the server is active.
  const uint16_t port = binding->Port();

  constexpr int Clients = 6;
  constexpr int Lines = 150;
  std::vector<std::thread> clients;
  std::atomic<int> echoed{0};
  for (int c = 0; c < Clients; ++c) {
    // The client number is captured by value because the loop changes it. The rest may be captured
    // by reference, since the threads are joined before those variables go away.
    clients.emplace_back([&, c] {
      test::TLoopbackClient client;
      // A client that cannot connect just returns; the failure shows up as a count below 900 after
      // the join.
      if (!client.Connect("127.0.0.1", port)) {
        return;
      }
      for (int i = 0; i < Lines; ++i) {
        const std::string line = "client " + std::to_string(c) + " line " + std::to_string(i) + std::string(200, 'x');
        std::string reply;
        // The client waits for its reply before sending the next line, so a received block cannot
        // hold parts of two lines, and each log entry carries one.
        if (client.Send(line + "\r\n") && client.ReadLine(reply) && reply == line) {
          ++echoed;
        }
      }
    });
  }
  for (auto& client : clients) {
    client.join();
  }
  // The server stops before the log closes, so that the last Disconnected entries can still be
  // written.
  server.SetActive(false);
  log.SetActive(false);
  EXPECT_EQ(echoed, Clients * Lines);

  // A single \d is enough for the client number while there are fewer than ten clients. Two
  // entries mixed together would not match this pattern.
  const std::regex line("(Stat (Connected|Disconnected)\\.|(Recv|Sent) " + TimePattern +
                        ": client \\d line \\d+x{200}<EOL>)");
  std::istringstream text(FileText(dir.File("log")));
  std::string entry;
  // Entries are told apart by their second letter, because Sent and Stat share the first.
  int data = 0;
  int status = 0;
  while (std::getline(text, entry)) {
    ASSERT_FALSE(entry.empty());
    // getline removes the LF only, so a CR left at the end proves that the entry was closed with
    // CR LF.
    ASSERT_EQ(entry.back(), '\r');
    entry.pop_back();
    ASSERT_TRUE(std::regex_match(entry, line)) << entry;
    (entry[0] == 'S' && entry[1] == 't' ? status : data)++;
  }
  // Every line is logged once as received and once as sent: 2 * 6 * 150 = 1800.
  EXPECT_EQ(data, 2 * Clients * Lines);
  EXPECT_EQ(status, 2 * Clients);
}

TEST(DebugLogger, WritesWholeLinesToStandardErrorFromManyThreads) {
  TOvLogDebug log;
  log.SetLogTime(false);
  log.SetActive(true);
  // The switch is shared by the whole process, so its old value is kept and put back at the end.
  const bool wasEnabled = DebugOutputEnabled();
  SetDebugOutputEnabled(true);
  ::testing::internal::CaptureStderr();
  constexpr int Threads = 4;
  constexpr int Blocks = 100;
  std::vector<std::thread> threads;
  for (int t = 0; t < Threads; ++t) {
    threads.emplace_back([&log, t] {
      for (int i = 0; i < Blocks; ++i) {
        // Each thread fills its blocks with its own letter, so output from two threads within one
        // line can be recognised.
        TOvBytes block = Bytes(std::string(1000, static_cast<char>('a' + t)) + "\r\n");
        log.Receive(block);
      }
    });
  }
  for (auto& thread : threads) {
    thread.join();
  }
  // The status entry is written after the join, so it has to come after all the received lines.
  TComponent connection;
  log.Connect(&connection);
  TOvBytes sent = Bytes("caf\xE9");
  log.Send(sent);
  const std::string output = ::testing::internal::GetCapturedStderr();
  SetDebugOutputEnabled(wasEnabled);

  std::istringstream lines(output);
  std::string line;
  int received = 0;
  // The loop stops at the first line that is not a Recv entry and leaves it in line for the check
  // after the loop.
  while (std::getline(lines, line) && line.rfind("Recv", 0) == 0) {
    // 7 characters of "Recv : ", 1000 of data and 5 of "<EOL>".
    ASSERT_EQ(line.size(), 7u + 1000 + 5) << line.substr(0, 40);
    // Starting at the first data character, the first different one must be the < of <EOL> at 7 +
    // 1000.
    ASSERT_EQ(line.find_first_not_of(line[7], 7), 1007u);
    ++received;
  }
  EXPECT_EQ(received, Threads * Blocks);
  EXPECT_EQ(line, "Stat Connected.");
  ASSERT_TRUE(std::getline(lines, line));
  EXPECT_EQ(line, "Sent : caf\u00E9");  // handed over as text: byte 0xE9 is the character é
}

TEST(EventLogger, HandsOverTheTimeDataAndStatusTexts) {
  TOvLogEvent log;
  std::vector<std::string> calls;
  log.OnReceived = [&](TComponent* ASender, const std::string& ATime, const std::string& AData) {
    EXPECT_EQ(ASender, &log);
    EXPECT_TRUE(std::regex_match(ATime, std::regex(TimePattern))) << ATime;
    calls.push_back("received " + AData);
  };
  log.OnSent = [&](TComponent*, const std::string& ATime, const std::string& AData) {
    // The time was switched off before the send, so the handler gets an empty text in its place.
    EXPECT_EQ(ATime, "");
    calls.push_back("sent " + AData);
  };
  log.OnStatus = [&](TComponent*, const std::string& AText) { calls.push_back("status " + AText); };
  TComponent connection;
  TOvBytes block = Bytes("caf\xE9\r\n");
  log.Receive(block);  // inactive: nothing
  log.SetActive(true);
  log.Connect(&connection);
  log.Receive(block);
  log.SetLogTime(false);
  log.Send(block);
  log.Disconnect();
  // There is one received entry although Receive ran twice, because the first call came before
  // activation.
  EXPECT_EQ(calls, (std::vector<std::string>{"status Connected.", "received caf\u00E9<EOL>", "sent caf\u00E9<EOL>",
                                             "status Disconnected."}));
}

TEST(StreamLogger, WritesEachDirectionRawAndFreesWhatItOwnsOnce) {
  // One stream for both directions is freed once (ASan reports a second free).
  TOvLogStream log;
  log.SetActive(true);
  // The logger takes ownership, and the raw pointer is valid only until Disconnect frees the
  // stream. The contents are therefore checked before that call.
  auto* both = new TMemoryStream;
  log.SetStream(std::unique_ptr<TStream>(both));
  TComponent connection;
  log.Connect(&connection);
  TOvBytes in = Bytes("in\r\n");
  TOvBytes out = Bytes("out\xE9");
  log.Receive(in);
  log.Send(out);
  // A stream gets the data alone, without a Recv or Sent label, time or line end; only the line
  // break is still replaced.
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(both->Memory()), both->Size()), "in<EOL>out\xE9");
  log.Disconnect();
  EXPECT_EQ(log.ReceiveStream(), nullptr);
  EXPECT_EQ(log.SendStream(), nullptr);

  // The caller's streams stay the caller's.
  TMemoryStream received;
  TMemoryStream sent;
  // Must be off before Disconnect, which would otherwise try to delete two streams that live on
  // the stack.
  log.SetFreeStreams(false);
  log.SetReceiveStream(&received);
  log.SetSendStream(&sent);
  log.Connect(&connection);
  log.Receive(in);
  log.Send(out);
  log.Disconnect();
  EXPECT_EQ(log.ReceiveStream(), &received);
  // "in<EOL>" is 7 bytes, and "out" with the byte 0xE9 is 4.
  EXPECT_EQ(received.Size(), 7);
  EXPECT_EQ(sent.Size(), 4);
}

TEST(Loggers, AnInactiveLoggerInAChainPassesEveryBufferOnUnchanged) {
  TOvConnectionIntercept outer;
  TOvLogFile log;  // inactive, no file
  TOvConnectionIntercept inner;
  outer.SetIntercept(&log);
  log.SetIntercept(&inner);
  std::vector<TOvBytes> seen;
  // Sending runs from outer to inner and receiving from inner to outer. Each handler sits at the
  // far end of its direction, so it sees the block only after the logger has passed it on.
  inner.OnSend = [&](TOvConnectionIntercept*, TOvBytes& ABuffer) { seen.push_back(ABuffer); };
  outer.OnReceive = [&](TOvConnectionIntercept*, TOvBytes& ABuffer) { seen.push_back(ABuffer); };
  TOvBytes block = Bytes("a\r\n");
  outer.Send(block);
  outer.Receive(block);
  EXPECT_EQ(seen, (std::vector<TOvBytes>{Bytes("a\r\n"), Bytes("a\r\n")}));
}

}  // namespace
}  // namespace ovry
