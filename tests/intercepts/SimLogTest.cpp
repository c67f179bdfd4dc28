// Simulation logs: the record forms, reading them back, and refusing files that are truncated or
// corrupt with the record's number.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <random>
#include <string>
#include <vector>

#include "ovry/intercepts/OvInterceptErrors.h"
#include "ovry/intercepts/OvInterceptSimLog.h"
#include "ovry/intercepts/OvSimLogReader.h"
#include "ovry/iohandlers/OvIOHandlerStream.h"
#include "ovry/platform/OvException.h"
#include "ovry/rtl/Exception.h"
#include "ovry/rtl/Streams.h"
#include "tests/support/TempDir.h"

namespace ovry {
namespace {

// Copies by the string's length, so bytes such as \xE9 and control characters in the tables reach
// the log unchanged.
TOvBytes Bytes(const std::string& AText) { return TOvBytes(AText.begin(), AText.end()); }

std::string Text(const TOvBytes& ABytes) { return std::string(ABytes.begin(), ABytes.end()); }

// A block that is one line of printable ASCII ending in CR LF is tagged EOL; any other block is
// tagged with its byte count. Both forms put CR LF after the block. DEL still counts as printable,
// a tab does not. For example "two\r\nlines\r\n" has an inner line end, so it is written as
// Bytes:12 (3 + 2 + 5 + 2).
TEST(SimLog, RecordsALineAsEOLAndEverythingElseWithItsLength) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"USER anonymous\r\n", "Recv:EOL\r\nUSER anonymous\r\n\r\n"},
      {"\r\n", "Recv:EOL\r\n\r\n\r\n"},
      {"tilde ~ and DEL \x7F\r\n", "Recv:EOL\r\ntilde ~ and DEL \x7F\r\n\r\n"},
      {"a\tb\r\n", "Recv:Bytes:5\r\na\tb\r\n\r\n"},
      {"no line end", "Recv:Bytes:11\r\nno line end\r\n"},
      {"LF only\n", "Recv:Bytes:8\r\nLF only\n\r\n"},
      {"two\r\nlines\r\n", "Recv:Bytes:12\r\ntwo\r\nlines\r\n\r\n"},
      {"caf\xE9\r\n", "Recv:Bytes:6\r\ncaf\xE9\r\n\r\n"},
      {"a", "Recv:Bytes:1\r\na\r\n"},
      {"", "Recv:Bytes:0\r\n\r\n"},
  };
  for (const auto& [block, record] : cases) {
    EXPECT_EQ(Text(TOvInterceptSimLog::Record("Recv", Bytes(block))), record) << block;
  }
}

TEST(SimLog, ASessionReadsBackBlockForBlockFromAPrivateFile) {
  const test::TTempDir dir;
  const std::string path = dir.File("session");
  std::vector<TOvSimLogRecord> expected;
  // The fixed seed gives the same blocks in every run, so a failing index can be reproduced.
  std::mt19937 random(15);
  {
    // The inner scope ends the log's life before the checks below open the file.
    TOvInterceptSimLog log;
    log.SetFilename(path);
    TComponent connection;
    log.Connect(&connection);
    // The name is fixed while connected. The blocks that follow must still land in the first file,
    // which is the one read back.
    EXPECT_THROW(log.SetFilename(dir.File("other")), EOvException);
    for (int i = 0; i < 40; ++i) {
      // Sizes run from 0 to 2999, so a block may be empty.
      TOvBytes block(static_cast<size_t>(random() % 3000));
      for (auto& byte : block) {
        // Even blocks take any byte value from 0 to 255, odd blocks only the letters a to c.
        byte = static_cast<uint8_t>(random() % (i % 2 == 0 ? 256 : 3) + (i % 2 == 0 ? 0 : 'a'));
      }
      // Blocks 1, 5, 9 and so on are all letters, so the added CR LF makes them line records. The
      // other odd blocks have no line end and need the length form.
      if (i % 4 == 1) {
        block.push_back('\r');
        block.push_back('\n');
      }
      // Every third block is sent. Since 3 and 4 share no factor, line records occur in both
      // directions: block 1 is received, block 9 is sent.
      const bool received = i % 3 != 0;
      received ? log.Receive(block) : log.Send(block);
      expected.push_back({received ? TOvSimLogDirection::sdReceived : TOvSimLogDirection::sdSent, block});
    }
    log.Disconnect();
    EXPECT_FALSE(log.Recording());
  }
  struct stat info {};
  ASSERT_EQ(::stat(path.c_str(), &info), 0);
  // The mask drops the file type bits. The exact comparison means that only the owner may read and
  // write the log.
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  const std::vector<TOvSimLogRecord> records = TOvSimLogReader::ReadFile(path);
  // This has to stop the test on a mismatch, because the loop indexes both vectors with the same
  // i.
  ASSERT_EQ(records.size(), expected.size());
  for (size_t i = 0; i < records.size(); ++i) {
    EXPECT_EQ(records[i].Direction, expected[i].Direction) << i;
    EXPECT_EQ(records[i].Data, expected[i].Data) << i;
  }

  // The next connection through the same intercept starts the file anew.
  TOvInterceptSimLog again;
  again.SetFilename(path);
  TComponent connection;
  again.Connect(&connection);
  TOvBytes quit = Bytes("QUIT\r\n");
  again.Send(quit);
  again.Disconnect();
  const std::vector<TOvSimLogRecord> second = TOvSimLogReader::ReadFile(path);
  // One record, not 41, shows that the second session replaced the first instead of being appended
  // to it.
  ASSERT_EQ(second.size(), 1u);
  EXPECT_EQ(second[0].Direction, TOvSimLogDirection::sdSent);
  EXPECT_EQ(second[0].Data, quit);
}

TEST(SimLog, AFailingWriteStopsTheRecordingButNeverLosesReceivedBytes) {
  TOvInterceptSimLog log;
  // On Linux this device opens normally and fails writes for lack of space, so the error comes
  // from recording and not from opening.
  log.SetFilename("/dev/full");
  auto* send = new TMemoryStream;
  // The handler owns both streams. The raw pointer only lets the test look at what was sent, and
  // is valid as long as the handler lives.
  TOvIOHandlerStream handler(nullptr, std::make_unique<TMemoryStream>(), std::unique_ptr<TStream>(send));
  handler.ReceiveStream()->Write("250 ok\r\n", 8);
  // Writing left the position at 8, so without the rewind the handler would find nothing to read.
  handler.ReceiveStream()->SetPosition(0);
  handler.SetIntercept(&log);
  handler.Open();
  TComponent connection;
  log.Connect(&connection);
  EXPECT_THROW(handler.WriteLn("NOOP"), EStreamError);  // refused before it is written
  EXPECT_EQ(send->Size(), 0);
  // These bytes have already left the transport and an exception would lose them. The read
  // therefore returns its line, and the failure shows in Recording and LastError.
  EXPECT_EQ(handler.ReadLn(), "250 ok");
  EXPECT_FALSE(log.Recording());
  EXPECT_NE(log.LastError(), "");
  handler.SetIntercept(nullptr);
}

// Returns the reader's message, or "no error". The name is only a label for the message, no such
// file is opened. An exception of another type escapes and fails the test.
std::string ReadError(const std::string& AContent) {
  TMemoryStream stream;
  stream.Write(AContent.data(), static_cast<int64_t>(AContent.size()));
  stream.SetPosition(0);
  try {
    TOvSimLogReader::ReadAll(stream, "bad.log");
  } catch (const EOvSimLogError& E) {
    return E.what();
  }
  return "no error";
}

TEST(SimLogReader, NamesTheRecordOfATruncatedOrCorruptFile) {
  const std::string good = "Send:EOL\r\nQUIT\r\n\r\n";
  // One good record comes first in most rows, so the damage is in record 2, counted from 1. With
  // length 3, "abc" lacks its closing CR LF and the file ends too early, while "abcd" has a byte
  // where the CR belongs. 2147483647 (2^31 - 1) is still read as a length; 4294967296 (2^32),
  // which would wrap to 0 in 32 bits, is refused as no number.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {good + "Recv:Bytes:10\r\nshort", "record 2: the file ends inside the record"},
      {good + "Recv:Bytes:3\r\nabc", "record 2: the file ends inside the record"},
      {good + "Recv:Bytes:3\r\nabcd\r\n", "record 2: the record does not end in CR LF"},
      {good + "Recv:EOL\r\nno end", "record 2: the file ends inside the record"},
      {good + "Recv:EOL\r\nbad\x01line\r\n\r\n", "record 2: a line record holds a byte that is not printable"},
      {good + "Recv:EOL\r\nbare\rCR\r\n\r\n", "record 2: a line record holds a byte that is not printable"},
      {good + "Recv:Bytes:-5\r\n", "record 2: the length is no number"},
      {good + "Recv:Bytes:99999999999999999999\r\n", "record 2: the length is no number"},
      {good + "Recv:Bytes:4294967296\r\n", "record 2: the length is no number"},
      {good + "Recv:Bytes:2147483647\r\nabc", "record 2: the file ends inside the record"},
      {good + "Recv:Bytes:\r\n", "record 2: the length is no number"},
      {good + "Recv:Bytes:1x\r\n", "record 2: the length is no number"},
      {good + "Peek:EOL\r\nx\r\n\r\n", "record 2: unknown tag"},
      {good + "Recv:Lines\r\n", "record 2: the header line is malformed"},
      {good + "Recv\r\n", "record 2: the header line is malformed"},
      {good + std::string(1 << 20, 'A'), "record 2: the header line is malformed"},
      {good + "Recv:EOL\n", "record 2: the header line is malformed"},
      {"\r\n", "record 1: the header line is malformed"},
      {good + good + "S", "record 3: the file ends inside the record"},
  };
  for (const auto& [content, error] : cases) {
    const std::string message = ReadError(content);
    // Searching for a part of the message leaves its other wording free. The content is cut to 60
    // bytes so that the 1 MiB row does not flood the output.
    EXPECT_NE(message.find("Simulation log bad.log, " + error), std::string::npos)
        << message << " for " << testing::PrintToString(content.substr(0, 60));
  }
  // The good record alone raises nothing, so the errors above come from what was added to it.
  EXPECT_EQ(ReadError(good + good), "no error");
  EXPECT_EQ(ReadError(""), "no error");  // an empty session
}

TEST(SimLogReader, AMissingFileRaisesTheOpenErrorWithItsName) {
  const test::TTempDir dir;
  try {
    TOvSimLogReader::ReadFile(dir.File("missing.log"));
    FAIL() << "read a missing file";
  } catch (const EFOpenError& E) {
    // Only the name is checked, as the rest of the text may differ between systems.
    EXPECT_NE(std::string(E.what()).find("missing.log"), std::string::npos) << E.what();
  }
}

}  // namespace
}  // namespace ovry
