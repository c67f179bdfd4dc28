// Tests of the I/O handler's output side: wire forms of texts, numbers, string lists and streams,
// write buffering with thresholds, the intercept chain on sends, and transport failures.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <bit>
#include <filesystem>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "ovry/core/OvExceptionCore.h"
#include "ovry/platform/OvStackConsts.h"
#include "ovry/rtl/Exception.h"
#include "ovry/rtl/Streams.h"
#include "ovry/rtl/Strings.h"
#include "tests/support/ScriptedIOHandler.h"
#include "tests/support/TempDir.h"

namespace ovry {
namespace {

using test::TScriptedIOHandler;

// Every test gets a fresh handler that is already open. Tests that need an unopened handler, or a
// second connection after a failure, build their own.
class IOHandlerOutput : public ::testing::Test {
protected:
  IOHandlerOutput() { H.Open(); }

  TScriptedIOHandler H;
};

// A stream that claims ASize bytes but holds none: for sizes that cannot be allocated.
class TEmptyBigStream : public TStream {
public:
  explicit TEmptyBigStream(int64_t ASize) : FSize(ASize) {}
  // Returning 0 whatever the position is what later makes the write give up with "No data to
  // read.", although Size() still reports the claimed bytes.
  int64_t Read(void*, int64_t) override { return 0; }
  int64_t Write(const void*, int64_t) override { return 0; }
  int64_t Seek(int64_t AOffset, TSeekOrigin AOrigin) override {
    // Offsets are not checked against the size. From the end, the new position is FSize + AOffset,
    // so an offset of 0 lands exactly on the claimed size.
    FPosition = AOrigin == TSeekOrigin::soFromBeginning ? AOffset
                : AOrigin == TSeekOrigin::soFromCurrent ? FPosition + AOffset
                                                        : FSize + AOffset;
    return FPosition;
  }
  void SetSize(int64_t ASize) override { FSize = ASize; }
  int64_t Size() override { return FSize; }

private:
  int64_t FSize;
  int64_t FPosition = 0;
};

TEST_F(IOHandlerOutput, TextAndLines) {
  // An empty text puts nothing on the wire, whereas an empty line still sends its CR LF.
  H.Write(std::string());
  EXPECT_TRUE(H.Sent().empty());
  H.WriteLn(std::string());
  EXPECT_EQ(H.SentText(), "\r\n");
  H.WriteLn("abc");
  H.WriteLn();
  // SentText() accumulates over writes, so the expected text begins with the CR LF of the earlier
  // empty line until ClearSent() resets it.
  EXPECT_EQ(H.SentText(), "\r\nabc\r\n\r\n");
  H.ClearSent();
  // The literal is two bytes in UTF-8, yet a single '?' is expected: replacement happens per
  // character, not per byte.
  H.Write(std::string("é"));  // ASCII by default
  H.Write(std::string("é"), OvryTextEncoding_UTF8());
  H.Write(u'\u00E9', OvryTextEncoding_UTF16LE());
  EXPECT_EQ(H.Sent(), (TOvBytes{'?', 0xC3, 0xA9, 0xE9, 0x00}));
}

TEST_F(IOHandlerOutput, NumbersInNetworkOrHostOrder) {
  // Host order depends on the machine running the test, so the expected bytes of the multi-byte
  // host-order case are chosen at run time. The int16_t(-1) case needs no choice, being FF FF
  // either way.
  const bool little = std::endian::native == std::endian::little;
  struct Case {
    std::function<void(TOvIOHandler&)> write;
    TOvBytes wire;
  };
  // The casts pick the overload and with it the width on the wire: uint16_t sends two bytes,
  // uint64_t eight. The second argument asks for network order when true.
  const Case cases[] = {
      {[](TOvIOHandler& h) { h.Write(uint32_t(1), true); }, {0, 0, 0, 1}},
      {[](TOvIOHandler& h) { h.Write(uint32_t(1), false); }, little ? TOvBytes{1, 0, 0, 0} : TOvBytes{0, 0, 0, 1}},
      {[](TOvIOHandler& h) { h.Write(int32_t(-2), true); }, {0xFF, 0xFF, 0xFF, 0xFE}},
      {[](TOvIOHandler& h) { h.Write(uint16_t(0x0102), true); }, {1, 2}},
      {[](TOvIOHandler& h) { h.Write(int16_t(-1), false); }, {0xFF, 0xFF}},
      {[](TOvIOHandler& h) { h.Write(uint64_t(0x0102030405060708ULL), true); }, {1, 2, 3, 4, 5, 6, 7, 8}},
      {[](TOvIOHandler& h) { h.Write(int64_t(1), true); }, {0, 0, 0, 0, 0, 0, 0, 1}},
      {[](TOvIOHandler& h) { h.Write(uint8_t(0xAB)); }, {0xAB}},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    H.ClearSent();
    cases[i].write(H);
    // The index goes into the message because a std::function prints nothing useful about which
    // case failed.
    EXPECT_EQ(H.Sent(), cases[i].wire) << "case " << i;
  }
}

TEST_F(IOHandlerOutput, ByteArraysAndParts) {
  const TOvBytes data{'0', '1', '2', '3', '4'};
  // The arguments after the array are a length and a zero-based offset: 2 from 1 gives "12", and
  // -1 from 3 means the rest, "34".
  H.Write(data, 2, 1);
  H.Write(data, -1, 3);
  H.Write(data, 10, 4);  // never past the array's end
  H.Write(data, 2, 5);   // nothing left at that offset
  EXPECT_EQ(H.SentText(), "12344");
  // Three sends for four writes: the one whose offset equals the array's size reaches the
  // transport not even as an empty send.
  EXPECT_EQ(H.SendSizes(), (std::vector<int32_t>{2, 2, 1}));
}

TEST_F(IOHandlerOutput, AStringListWithItsCountLeavesInOneBatch) {
  TStringList list;
  list.AddStrings(std::vector<std::string>{"a", "bb", "ccc"});
  H.Write(&list, true);
  EXPECT_EQ(H.SentText(), std::string("\x00\x00\x00\x03", 4) + "a\r\nbb\r\nccc\r\n");
  // The four-byte count and the lines (3, 4 and 5 bytes with their CR LF) make 16 bytes in a
  // single send, and the buffering used for that is over afterwards.
  EXPECT_EQ(H.SendSizes().size(), 1u);
  EXPECT_FALSE(H.WriteBufferingActive());

  // Inside the caller's own buffering it only queues.
  H.ClearSent();
  H.WriteBufferOpen();
  H.Write(&list, false);
  EXPECT_TRUE(H.Sent().empty());
  H.WriteBufferClose();
  EXPECT_EQ(H.SentText(), "a\r\nbb\r\nccc\r\n");
}

TEST_F(IOHandlerOutput, AFailedStringListSendsNothing) {
  TStringList list;
  list.AddStrings(std::vector<std::string>{"a", "b"});
  H.FailNextSend(Ov_WSAECONNRESET);
  EXPECT_THROW(H.Write(&list, true), EOvSocketError);
  EXPECT_TRUE(H.Sent().empty());
  // Buffering must also end when the send raises; if it stayed active, later writes would be
  // queued instead of sent.
  EXPECT_FALSE(H.WriteBufferingActive());
}

TEST_F(IOHandlerOutput, WriteBufferThresholdSendsFixedPieces) {
  H.WriteBufferOpen(100);
  EXPECT_EQ(H.WriteBufferThreshold(), 100);
  H.Write(TOvBytes(250, 'x'));
  // Two full pieces leave during the write itself. The remaining 50 bytes are below the threshold
  // and stay queued until the close.
  EXPECT_EQ(H.SendSizes(), (std::vector<int32_t>{100, 100}));
  H.WriteBufferClose();
  EXPECT_EQ(H.SendSizes(), (std::vector<int32_t>{100, 100, 50}));
  EXPECT_EQ(H.Sent().size(), 250u);
  EXPECT_FALSE(H.WriteBufferingActive());
}

TEST_F(IOHandlerOutput, WriteBufferWithoutThresholdWaitsForFlushOrClose) {
  H.WriteBufferOpen();
  H.Write(std::string("abcdef"));
  EXPECT_TRUE(H.Sent().empty());
  H.WriteBufferFlush(2);
  EXPECT_EQ(H.SentText(), "ab");
  // Only "cdef" is queued here, so asking for 10 raises. The queue is left intact, as the full
  // flush that follows shows.
  EXPECT_THROW(H.WriteBufferFlush(10), EOvNotEnoughDataInBuffer);
  H.WriteBufferFlush();
  EXPECT_EQ(H.SentText(), "abcdef");

  H.Write(std::string("dropped"));
  H.WriteBufferClear();
  // Clearing empties the queue but keeps buffering on, unlike WriteBufferCancel() below, which
  // ends both.
  EXPECT_TRUE(H.WriteBufferingActive());
  H.Write(std::string("also dropped"));
  H.WriteBufferOpen(-1);  // opening again discards the queue
  H.Write(std::string("cancelled"));
  H.WriteBufferCancel();
  EXPECT_FALSE(H.WriteBufferingActive());
  EXPECT_EQ(H.SentText(), "abcdef");
  H.WriteBufferClose();  // without buffering: nothing to do
  H.Write(std::string("!"));
  EXPECT_EQ(H.SentText(), "abcdef!");
}

TEST_F(IOHandlerOutput, StreamsWithAndWithoutTheirSize) {
  TMemoryStream stream;
  stream.WriteBuffer("0123456789", 10);
  stream.SetPosition(4);
  H.Write(&stream, 0, true);  // the whole stream, whatever the position
  EXPECT_EQ(H.SentText(), std::string("\x00\x00\x00\x0A", 4) + "0123456789");

  H.ClearSent();
  stream.SetPosition(6);
  // A size of -1 sends from the current position to the end, here 6 to 9; a positive size, as in
  // the last write of this test, counts from the position too.
  H.Write(&stream, -1, false);
  EXPECT_EQ(H.SentText(), "6789");

  H.ClearSent();
  stream.SetPosition(1);
  // The large-stream setting widens the size prefix from four to eight bytes, so both ends have to
  // agree on it.
  H.SetLargeStream(true);
  H.Write(&stream, 3, true);
  EXPECT_EQ(H.SentText(), std::string("\x00\x00\x00\x00\x00\x00\x00\x03", 8) + "123");
}

TEST_F(IOHandlerOutput, StreamsAreReadInSendBufferSizedPieces) {
  TMemoryStream stream;
  stream.WriteBuffer("0123456789", 10);
  H.SetSendBufferSize(4);
  std::vector<int64_t> work;
  H.OnWorkBegin = [&](TObject*, TWorkMode AMode, int64_t AMax) {
    EXPECT_EQ(AMode, TWorkMode::wkWrite);
    // The announced maximum is stored negated so that one list shows both the begin event and the
    // progress, and that the begin came first.
    work.push_back(-AMax);
  };
  H.OnWork = [&](TObject*, TWorkMode, int64_t ACount) { work.push_back(ACount); };
  H.Write(&stream, 0, false);
  EXPECT_EQ(H.SendSizes(), (std::vector<int32_t>{4, 4, 2}));
  // Progress is a running total, not the size of each piece: 4, then 4 + 4, then 8 + 2.
  EXPECT_EQ(work, (std::vector<int64_t>{-10, 4, 8, 10}));
}

TEST_F(IOHandlerOutput, StreamSizesAbove2GBNeedLargeStream) {
  // 3 GiB is 0xC0000000, above 2147483647, the largest value of a signed 32-bit size.
  TEmptyBigStream big(3LL * 1024 * 1024 * 1024);
  try {
    H.Write(&big, 0, true);
    FAIL() << "no error";
  } catch (const EOvIOHandlerRequiresLargeStream& e) {
    EXPECT_EQ(e.Message(), "Set LargeStream to True to send streams greater than 2GB");
  }
  // The size is checked before the prefix is written, so the refusal leaves the wire untouched.
  EXPECT_TRUE(H.Sent().empty());

  H.SetLargeStream(true);
  try {
    H.Write(&big, 0, true);
    FAIL() << "no error";
  } catch (const EOvNoDataToRead& e) {  // the stream holds nothing after all
    EXPECT_EQ(e.Message(), "No data to read.");
  }
  // The eight-byte prefix has already gone out when the first read returns nothing, so the peer
  // sees a size with no data behind it.
  EXPECT_EQ(H.Sent(), (TOvBytes{0, 0, 0, 0, 0xC0, 0, 0, 0}));
}

TEST_F(IOHandlerOutput, AnInterceptThatDoublesEachBufferDoublesTheWireAndTheWork) {
  TOvConnectionIntercept intercept;
  intercept.OnSend = [](TOvConnectionIntercept*, TOvBytes& ABuffer) {
    // The doubled bytes are collected in a second array because inserting into ABuffer while
    // iterating over it would invalidate the loop's iterators.
    TOvBytes doubled;
    for (uint8_t b : ABuffer) {
      doubled.insert(doubled.end(), {b, b});
    }
    ABuffer = doubled;
  };
  H.SetIntercept(&intercept);
  std::vector<int64_t> work;
  H.OnWorkBegin = [](TObject*, TWorkMode, int64_t) {};
  H.OnWork = [&](TObject*, TWorkMode, int64_t ACount) { work.push_back(ACount); };
  H.BeginWork(TWorkMode::wkWrite);
  H.Write(std::string("ab"));
  H.Write(std::string("c"));
  H.EndWork(TWorkMode::wkWrite);
  EXPECT_EQ(H.SentText(), "aabbcc");
  // Work counts the bytes after the intercept: "ab" becomes 4, and "c" adds 2 within the same
  // BeginWork/EndWork bracket, giving 6.
  EXPECT_EQ(work, (std::vector<int64_t>{4, 6}));
}

TEST_F(IOHandlerOutput, PartialSendsOfferTheWholeRemainder) {
  H.SetMaxSend(3);
  H.Write(TOvBytes(10, 'z'));
  // The recorded sizes are what the transport took, at most 3 at a time; the write keeps going
  // until all 10 bytes are out.
  EXPECT_EQ(H.SendSizes(), (std::vector<int32_t>{3, 3, 3, 1}));
  EXPECT_EQ(H.Sent().size(), 10u);
}

TEST_F(IOHandlerOutput, TransportFailuresWhileSending) {
  H.FailNextSend(Ov_WSAECONNRESET);
  try {
    H.Write(std::string("x"));
    FAIL() << "no error";
  } catch (const EOvSocketError& e) {
    EXPECT_EQ(e.LastError(), Ov_WSAECONNRESET);
  }
  // ClosedGracefully() is true after a reset as well, so it alone does not tell a reset from an
  // orderly close; the raised error does.
  EXPECT_TRUE(H.ClosedGracefully());
  EXPECT_FALSE(H.Opened());
  EXPECT_THROW(H.Write(std::string("y")), EOvSocketError);  // the reset again; nothing is sent any more
  EXPECT_EQ(H.Sent().size(), 0u);

  // A time-out raises but keeps the connection.
  TScriptedIOHandler h;
  h.Open();
  h.FailNextSend(Ov_WSAETIMEDOUT);
  EXPECT_THROW(h.Write(std::string("x")), EOvSocketError);
  EXPECT_TRUE(h.Opened());
  h.Write(std::string("y"));
  // The "x" that timed out is not kept for a later send: only "y" arrives.
  EXPECT_EQ(h.SentText(), "y");
}

TEST_F(IOHandlerOutput, ATransportThatTakesNothingEndsTheWriteEvenWithInputLeft) {
  H.AddData("unread");
  // This moves the scripted input into the handler's buffer, so that the write below fails while
  // unread bytes are waiting.
  H.CheckForDataOnSource(0);
  H.SetSendsTakeNothing(true);
  // A send that takes zero bytes counts as a close. Without that, the write would retry the same
  // remainder forever.
  EXPECT_THROW(H.Write(std::string("x")), EOvConnClosedGracefully);
  EXPECT_TRUE(H.ClosedGracefully());
  EXPECT_EQ(H.InputBufferAsString(), "unread");
}

TEST_F(IOHandlerOutput, WritingWithoutAConnectionRaisesBeforeSending) {
  TScriptedIOHandler closed;
  EXPECT_THROW(closed.Write(std::string("x")), EOvConnClosedGracefully);
  EXPECT_TRUE(closed.Sent().empty());
}

// A file that is missing, or has a missing folder on its path, is "not found"; any other file
// that cannot be sent names itself and the reason. Each case fails for root as well.
TEST_F(IOHandlerOutput, WriteFileSendsTheFileOrRaises) {
  test::TTempDir dir;
  const std::string path = dir.File("data.bin");
  {
    // The inner block destroys the stream, which flushes and closes the file before WriteFile()
    // reads it.
    std::ofstream file(path, std::ios::binary);
    file << "file contents";
  }
  EXPECT_EQ(H.WriteFile(path), 13);
  EXPECT_EQ(H.SentText(), "file contents");

  // The second path treats a regular file as a folder, which the system reports with a different
  // error from a missing name; both must end as "not found".
  for (const std::string& missing : {dir.File("missing"), path + "/below-a-file"}) {
    try {
      H.WriteFile(missing);
      // ADD_FAILURE() lets the loop go on to the remaining paths, where FAIL() would leave the
      // test.
      ADD_FAILURE() << missing << ": no error";
    } catch (const EOvFileNotFound& e) {
      EXPECT_EQ(e.Message(), "File \"" + missing + "\" not found");
    }
  }

  const std::string loop = dir.File("loop");
  // The link points at itself, so resolving it can never reach a file.
  std::filesystem::create_symlink(loop, loop);
  const std::string fifo = dir.File("fifo");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const std::pair<std::string, std::string> unsendable[] = {
      {dir.Path(), "Is a directory"},
      {loop, "Too many levels of symbolic links"},
      {dir.File(std::string(300, 'n')), "File name too long"},
      {fifo, "Not a regular file"},  // opening it would wait for a writer
  };
  for (const auto& [file, reason] : unsendable) {
    try {
      H.WriteFile(file);
      ADD_FAILURE() << file << ": no error";
    } catch (const EOvFileNotFound& e) {
      // Caught separately so that a file that exists but cannot be sent is reported as a failure
      // if it is taken for a missing one.
      ADD_FAILURE() << file << ": " << e.Message();
    } catch (const EFOpenError& e) {
      EXPECT_EQ(e.Message(), "Cannot open file \"" + file + "\". " + reason);
    }
  }
  EXPECT_EQ(H.SentText(), "file contents");  // nothing more was sent
}

}  // namespace
}  // namespace ovry
