// Tests of the I/O handler's input side over a scripted transport: line reads with terminators,
// limits and time-outs, typed reads, length-prefixed streams, closes and transport errors.
#include <gtest/gtest.h>

#include <climits>
#include <string>
#include <vector>

#include "tests/support/ScriptedIOHandler.h"
#include "ovry/core/OvExceptionCore.h"
#include "ovry/platform/OvStackConsts.h"
#include "ovry/rtl/Streams.h"
#include "ovry/rtl/Strings.h"

namespace ovry {
namespace {

using test::TScriptedIOHandler;

class IOHandlerInput : public ::testing::Test {
protected:
  IOHandlerInput() { H.Open(); }

  std::string Buffered() { return H.InputBuffer()->AsString(); }

  TScriptedIOHandler H;
};

std::string StreamText(TMemoryStream& AStream) {
  return std::string(reinterpret_cast<const char*>(AStream.Memory()), size_t(AStream.Size()));
}

TEST(IOHandlerDefaults, AfterConstruction) {
  TScriptedIOHandler h;
  EXPECT_EQ(h.MaxLineLength(), 16384);
  EXPECT_EQ(h.MaxLineAction(), TOvMaxLineAction::mlaRaise);
  EXPECT_EQ(h.RecvBufferSize(), 32768);
  EXPECT_EQ(h.SendBufferSize(), 32768);
  EXPECT_EQ(h.ReadTimeout(), -1);
  EXPECT_EQ(h.MaxCapturedLines(), -1);
  EXPECT_EQ(h.ConnectTimeout(), 0);
  EXPECT_FALSE(h.Opened());
  EXPECT_FALSE(h.ClosedGracefully());
  EXPECT_FALSE(h.WriteBufferingActive());
  EXPECT_EQ(h.DefStringEncoding(), OvryTextEncoding_ASCII());
  h.SetDefStringEncoding(nullptr);
  EXPECT_EQ(h.DefStringEncoding(), OvryTextEncoding_Default());
  h.SetDestination("host:1");
  EXPECT_EQ(h.Destination(), "host:1");
}

TEST_F(IOHandlerInput, LineTerminatorsAndCR) {
  struct Case {
    std::string wire;
    std::string terminator;
    std::string line;
  };
  const Case cases[] = {
      {"abc\r\n", "\n", "abc"},   {"abc\n", "\n", "abc"},      {"abc\r\n", "", "abc"},
      {"abc\r\n", "\r\n", "abc"}, {"abc\r|", "|", "abc\r"},    {"abc\r\r\n", "\n", "abc\r"},
      {"\n", "\n", ""},           {"ab||cd||", "||", "ab"},    {"a|b|", "|b|", "a"},
  };
  for (const auto& c : cases) {
    TScriptedIOHandler h;
    h.Open();
    h.AddData(c.wire);
    EXPECT_EQ(h.ReadLn(c.terminator), c.line) << c.wire;
    EXPECT_FALSE(h.ReadLnTimedout());
  }
  // The CR before LF is recognised in a multi-byte encoding as well.
  H.AddData(std::string("a\0\r\0\n\0", 6));
  EXPECT_EQ(H.ReadLn(OvryTextEncoding_UTF16LE()), "a");
}

// UTF-16 bytes as the chunks a peer sends them in (S is a string with its zero bytes kept).
std::string S(const char* AData, size_t ALength) { return std::string(AData, ALength); }

// In UTF-16 a terminator only counts at an even offset from the start of the line: "0A 00" also
// appears across two characters (U+0A05 U+0100 is 05 0A 00 01), and a search resumed at an odd
// offset after a receive must not find it there either.
TEST_F(IOHandlerInput, UTF16LinesEndOnlyAtAWholeTerminatorCharacter) {
  struct Case {
    std::vector<std::string> chunks;
    std::vector<std::string> lines;
  };
  const Case cases[] = {
      {{S("\x05\x0A\x00\x01\x0A\x00" "A\0\n\0", 10)}, {"\u0A05\u0100", "A"}},
      {{S("\x05\x0A\x00", 3), S("\x01\x0A\x00" "A\0\n\0", 7)}, {"\u0A05\u0100", "A"}},
      {{S("A\0\x0A", 3), S("\x0A\n\0", 3)}, {"A\u0A0A"}},
  };
  for (const auto& c : cases) {
    TScriptedIOHandler h;
    h.Open();
    for (const auto& chunk : c.chunks) {
      h.AddData(chunk);
    }
    for (const auto& line : c.lines) {
      EXPECT_EQ(h.ReadLn("\n", -1, -1, OvryTextEncoding_UTF16LE()), line) << testing::PrintToString(c.chunks);
    }
    EXPECT_TRUE(h.InputBufferIsEmpty());
  }
  // WaitFor matches the same way.
  H.AddData(S("\x05\x0A\x00\x01\x0A\x00", 6));
  EXPECT_EQ(H.WaitFor("\n", true, false, OvryTextEncoding_UTF16LE()), "\u0A05\u0100");
}

// A split line is cut between two characters, never inside one: at an odd maximum in UTF-16, and
// before a UTF-8 sequence that would not fit; a character longer than the maximum comes whole.
TEST_F(IOHandlerInput, SplitLinesAreCutBetweenCharacters) {
  struct Case {
    std::string wire;
    std::shared_ptr<IOvTextEncoding> encoding;
    int32_t maximum;
    std::vector<std::string> pieces;
  };
  const Case cases[] = {
      {S("A\0B\0C\0\n\0D\0E\0\n\0", 14), OvryTextEncoding_UTF16LE(), 3, {"A", "B", "C", "D", "E"}},
      {S("\x3D\xD8\x00\xDE" "A\0\n\0", 8), OvryTextEncoding_UTF16LE(), 3, {"\U0001F600", "A"}},
      {"a\u00E9\u20ACb\n", OvryTextEncoding_UTF8(), 2, {"a", "\u00E9", "\u20AC", "b"}},
      {"\U0001F600\U0001F600\n", OvryTextEncoding_UTF8(), 5, {"\U0001F600", "\U0001F600"}},
  };
  for (const auto& c : cases) {
    TScriptedIOHandler h;
    h.Open();
    h.AddData(c.wire);
    std::vector<std::string> pieces;
    bool split = true;
    while (!h.ScriptDone() || !h.InputBufferIsEmpty()) {
      pieces.push_back(h.ReadLnSplit(split, "\n", -1, c.maximum, c.encoding));
    }
    EXPECT_EQ(pieces, c.pieces) << testing::PrintToString(c.wire);
  }
}

TEST_F(IOHandlerInput, TerminatorSplitAcrossReceives) {
  H.AddData("abc\r");
  H.AddData("\ndef|");
  H.AddData("|ghi|");
  H.AddData("|");
  EXPECT_EQ(H.ReadLn("\r\n"), "abc");
  EXPECT_EQ(H.ReadLn("||"), "def");
  EXPECT_EQ(H.ReadLn("||"), "ghi");
  EXPECT_TRUE(H.InputBufferIsEmpty());
}

TEST_F(IOHandlerInput, ReceivesTakeRecvBufferSizedPieces) {
  H.SetRecvBufferSize(4);
  H.AddData("0123456789\n");
  EXPECT_EQ(H.ReadLn(), "0123456789");
  EXPECT_EQ(H.ReceiveSizes(), (std::vector<int32_t>{4, 4, 3}));
}

// Receives go straight into the input buffer. While the handler is open the buffer keeps its
// storage when the lines read empty it, so the next receive lands in the same memory; once the
// handler is closed the storage goes with the last byte read (at once when none is left).
TEST_F(IOHandlerInput, TheInputBufferKeepsItsStorageWhileOpen) {
  H.SetRecvBufferSize(8);
  H.AddData("ab\ncd\n");
  H.AddData("ef\ngh\n");
  EXPECT_EQ(H.ReadLn(), "ab");
  EXPECT_EQ(H.ReadLn(), "cd");
  EXPECT_TRUE(H.InputBufferIsEmpty());
  EXPECT_EQ(H.InputBuffer()->Capacity(), 8);
  const uint8_t* storage = H.InputBuffer()->Data();
  EXPECT_EQ(H.ReadLn(), "ef");
  EXPECT_EQ(H.InputBuffer()->Data(), storage + 3);
  H.Close();
  EXPECT_EQ(Buffered(), "gh\n");
  EXPECT_EQ(H.ReadLn(), "gh");
  EXPECT_EQ(H.InputBuffer()->Capacity(), 0);

  H.Open();
  H.AddData("ij\n");
  EXPECT_EQ(H.ReadLn(), "ij");
  EXPECT_EQ(H.InputBuffer()->Capacity(), 8);
  H.Close();
  EXPECT_EQ(H.InputBuffer()->Capacity(), 0);
}

TEST_F(IOHandlerInput, DefaultReadTimeoutOfZeroOrMinusOneMeansNoLimit) {
  struct Case {
    int32_t readTimeout;
    int32_t wait;
  };
  const Case cases[] = {{-1, -2}, {0, -2}, {500, 500}};
  for (const auto& c : cases) {
    TScriptedIOHandler h;
    h.Open();
    h.SetReadTimeout(c.readTimeout);
    h.AddData("x\n");
    h.ReadLn();
    h.AddData("y");
    TOvBytes bytes;
    h.ReadBytes(bytes, -1);  // "whatever is there" waits the same way
    h.AddData("z");
    h.ReadByte();
    EXPECT_EQ(h.ReadableWaits(), (std::vector<int32_t>{c.wait, c.wait, c.wait})) << c.readTimeout;
  }
}

TEST_F(IOHandlerInput, ReadLnTimeoutZeroPollsOnce) {
  EXPECT_EQ(H.ReadLn("\n", 0), "");
  EXPECT_TRUE(H.ReadLnTimedout());
  EXPECT_EQ(H.ReadableWaits(), (std::vector<int32_t>{0}));
  // A line that arrives whole in that one poll is returned, not taken for a time-out.
  H.AddData("abc\n");
  EXPECT_EQ(H.ReadLn("\n", 0), "abc");
  EXPECT_FALSE(H.ReadLnTimedout());
  // Part of a line: time-out, and the part stays buffered for the next read.
  H.AddData("de");
  EXPECT_EQ(H.ReadLn("\n", 0), "");
  EXPECT_TRUE(H.ReadLnTimedout());
  H.AddData("f\n");
  EXPECT_EQ(H.ReadLn(), "def");
}

TEST_F(IOHandlerInput, ReadLnTimeoutBoundsTheWholeLine) {
  // The peer sends a piece, pauses 200 ms, sends another piece, pauses again: the third wait
  // gets only what is left of the 300 ms, and the line read ends as a time-out.
  H.AddData("a");
  H.AddDelay(200);
  H.AddData("b");
  H.AddDelay(200);
  H.AddData("c\n");
  EXPECT_EQ(H.ReadLn("\n", 300), "");
  EXPECT_TRUE(H.ReadLnTimedout());
  ASSERT_EQ(H.ReadableWaits().size(), 3u);
  EXPECT_GT(H.ReadableWaits()[1], 200);
  EXPECT_LE(H.ReadableWaits()[1], 300);
  EXPECT_LE(H.ReadableWaits()[2], 100);
  EXPECT_EQ(Buffered(), "ab");
  EXPECT_EQ(H.ReadLn(), "abc");
}

TEST_F(IOHandlerInput, MaxLineLengthWithRaise) {
  H.AddData(std::string(16384, 'x') + "\n");
  EXPECT_EQ(H.ReadLn().size(), 16384u);
  H.AddData(std::string(16385, 'y') + "\n");
  EXPECT_THROW(H.ReadLn(), EOvReadLnMaxLineLengthExceeded);
  EXPECT_EQ(H.InputBuffer()->Size(), 16386);  // the received bytes stay readable

  // A line that never ends raises once the limit is passed, without waiting for more.
  TScriptedIOHandler h;
  h.Open();
  h.AddData(std::string(10, 'z'));
  try {
    h.ReadLn("\n", -1, 8);
    FAIL() << "no error";
  } catch (const EOvReadLnMaxLineLengthExceeded& e) {
    EXPECT_EQ(e.Message(), "Max line length exceeded.");
  }
  EXPECT_EQ(h.InputBuffer()->Size(), 10);
}

TEST_F(IOHandlerInput, MaxLineLengthWithSplitReturnsPieces) {
  H.AddData("abcdefghij\nxy\n");
  bool split = false;
  EXPECT_EQ(H.ReadLnSplit(split, "\n", -1, 4), "abcd");
  EXPECT_TRUE(split);
  EXPECT_EQ(H.ReadLnSplit(split, "\n", -1, 4), "efgh");
  EXPECT_TRUE(split);
  EXPECT_EQ(H.ReadLnSplit(split, "\n", -1, 4), "ij");
  EXPECT_FALSE(split);
  EXPECT_EQ(H.MaxLineAction(), TOvMaxLineAction::mlaRaise);

  H.SetMaxLineAction(TOvMaxLineAction::mlaSplit);
  H.SetMaxLineLength(1);
  EXPECT_EQ(H.ReadLn(), "x");
  EXPECT_EQ(H.ReadLn(), "y");
}

TEST_F(IOHandlerInput, BufferedLinesComeBeforeTheClose) {
  H.AddData("a\nb\nc");
  H.AddClose();
  EXPECT_EQ(H.ReadLn(), "a");
  EXPECT_EQ(H.ReadLn(), "b");
  EXPECT_THROW(H.ReadLn(), EOvConnClosedGracefully);  // the peer closed in the middle of a line
  EXPECT_TRUE(H.ClosedGracefully());
  EXPECT_FALSE(H.Opened());  // noticing the close closed the handler
  EXPECT_FALSE(H.Connected());
  EXPECT_EQ(H.InputBufferAsString(), "c");
  try {
    H.ReadLn();
    FAIL() << "no error";
  } catch (const EOvConnClosedGracefully& e) {
    EXPECT_EQ(e.Message(), "Connection Closed Gracefully.");
  }
}

// ReadLnOrClose reads as ReadLn does until the connection ends, and then ends quietly instead
// of raising: at a close (what came of an unfinished line stays buffered), at a reset or an
// abort, and on a handler already closed; a time-out is still a time-out and no close.
TEST_F(IOHandlerInput, ReadLnOrCloseEndsQuietlyWhereReadLnRaises) {
  H.AddData("a\nb");
  H.AddClose();
  EXPECT_EQ(H.ReadLnOrClose("\n", -1), "a");
  EXPECT_FALSE(H.ReadLnClosed());
  EXPECT_EQ(H.ReadLnOrClose("\n", -1), "");
  EXPECT_TRUE(H.ReadLnClosed());
  EXPECT_FALSE(H.ReadLnTimedout());
  EXPECT_FALSE(H.Opened());
  EXPECT_EQ(H.InputBufferAsString(), "b");
  EXPECT_EQ(H.ReadLnOrClose("\n", -1), "");
  EXPECT_TRUE(H.ReadLnClosed());
  EXPECT_THROW(H.ReadLn(), EOvConnClosedGracefully);  // ReadLn itself still raises

  for (const int32_t code : {Ov_WSAECONNRESET, Ov_WSAECONNABORTED}) {
    TScriptedIOHandler h;
    h.Open();
    h.AddData("x\n");
    h.AddError(code);
    EXPECT_EQ(h.ReadLnOrClose("\n", -1), "x") << code;
    EXPECT_EQ(h.ReadLnOrClose("\n", -1), "") << code;
    EXPECT_TRUE(h.ReadLnClosed()) << code;
    EXPECT_FALSE(h.Connected()) << code;
  }

  TScriptedIOHandler t;
  t.Open();
  t.AddData("par");  // then the script runs out, which reads as a time-out
  EXPECT_EQ(t.ReadLnOrClose("\n", 50), "");
  EXPECT_TRUE(t.ReadLnTimedout());
  EXPECT_FALSE(t.ReadLnClosed());
  t.AddData("t\n");
  EXPECT_EQ(t.ReadLnOrClose("\n", 50), "part");
  EXPECT_FALSE(t.ReadLnTimedout());
}

// ReceiveOrClose queues what one receive brings and says how the wait ended without raising:
// the count queued, -1 on a time-out, 0 once the connection is over (a close, a reset, a
// handler already closed), leaving what came buffered for the caller to parse.
TEST_F(IOHandlerInput, ReceiveOrCloseReportsBytesTimeOutsAndTheEnd) {
  H.AddData("abc");
  EXPECT_EQ(H.ReceiveOrClose(-1), 3);
  EXPECT_EQ(H.ReceiveOrClose(50), -1);  // the script ran out: a time-out
  H.AddClose();
  EXPECT_EQ(H.ReceiveOrClose(-1), 0);
  EXPECT_EQ(H.ReceiveOrClose(-1), 0);
  EXPECT_EQ(H.InputBufferAsString(), "abc");

  TScriptedIOHandler reset;
  reset.Open();
  reset.AddError(Ov_WSAECONNRESET);
  EXPECT_EQ(reset.ReceiveOrClose(-1), 0);
  EXPECT_FALSE(reset.Connected());
}

TEST_F(IOHandlerInput, TransportErrors) {
  // A reset after a line: the line is read, then the reset is raised as a socket error.
  H.AddData("a\n");
  H.AddError(Ov_WSAECONNRESET);
  EXPECT_EQ(H.ReadLn(), "a");
  try {
    H.ReadLn();
    FAIL() << "no error";
  } catch (const EOvSocketError& e) {
    EXPECT_EQ(e.LastError(), Ov_WSAECONNRESET);
  }
  EXPECT_TRUE(H.ClosedGracefully());
  EXPECT_FALSE(H.Connected());

  // With part of a line buffered the abort is still raised as what it is, not as a graceful
  // close; the part stays readable.
  TScriptedIOHandler h;
  h.Open();
  h.AddData("part");
  h.AddError(Ov_WSAECONNABORTED);
  try {
    h.ReadLn();
    FAIL() << "no error";
  } catch (const EOvSocketError& e) {
    EXPECT_EQ(e.LastError(), Ov_WSAECONNABORTED);
  }
  EXPECT_EQ(h.InputBufferAsString(), "part");

  // A time-out code is a time-out, not a close.
  TScriptedIOHandler t;
  t.Open();
  t.AddError(Ov_WSAETIMEDOUT);
  EXPECT_EQ(t.ReadLn(), "");
  EXPECT_TRUE(t.ReadLnTimedout());
  EXPECT_TRUE(t.Connected());

  // An error the transport does not hand back raises at once.
  TScriptedIOHandler u;
  u.Open();
  u.AddError(Ov_WSAENETDOWN);
  EXPECT_THROW(u.ReadLn(), EOvSocketError);
}

TEST_F(IOHandlerInput, ReadsWithoutATransport) {
  TScriptedIOHandler closed;
  EXPECT_THROW(closed.ReadLn(), EOvConnClosedGracefully);
  EXPECT_EQ(closed.ReadFromSource(false, -1, false), 0);
  EXPECT_FALSE(closed.Connected());
}

TEST_F(IOHandlerInput, ReadLnWaitSkipsBlankLines) {
  H.AddData("\n \t\r\n  abc  \n");
  EXPECT_EQ(H.ReadLnWait(3), "abc");
  H.AddData("\n\nx\n");
  try {
    H.ReadLnWait(2);
    FAIL() << "no error";
  } catch (const EOvReadLnWaitMaxAttemptsExceeded& e) {
    EXPECT_EQ(e.Message(), "Max line read attempts exceeded.");
  }
  EXPECT_EQ(H.ReadLnWait(), "x");
  H.SetReadTimeout(10);
  EXPECT_THROW(H.ReadLnWait(), EOvReadTimeout);
}

TEST_F(IOHandlerInput, TypedReadsAcrossReceives) {
  H.AddData(std::string("\x01", 1));
  H.AddData(std::string("\x02\xFF\xFF", 3));
  H.AddData(std::string("\xFF\xFE\x00\x00\x00\x00\x00\x00\x01\x00\x00\x07\x07", 13));
  EXPECT_EQ(H.ReadWord(), 0x0102);
  EXPECT_EQ(H.ReadInt32(), -2);
  EXPECT_EQ(H.ReadUInt64(), 0x0000000000000100ULL);
  EXPECT_EQ(H.ReadByte(), 0x00);
  EXPECT_EQ(H.ReadInt16(false), 0x0707);
  H.AddData(std::string("\x00\x00\x00\x01", 4));
  H.AddClose();
  EXPECT_EQ(H.ReadUInt32(false), 0x01000000u);
  EXPECT_THROW(H.ReadByte(), EOvConnClosedGracefully);
}

TEST_F(IOHandlerInput, ReadBytesCounts) {
  TOvBytes buffer{'k'};
  H.ReadBytes(buffer, 0);
  EXPECT_EQ(buffer, TOvBytes{'k'});
  EXPECT_TRUE(H.ReadableWaits().empty());  // nothing was read

  H.AddData("abc");
  H.AddData("def");
  H.ReadBytes(buffer, -1);  // whatever is there: one receive
  EXPECT_EQ(buffer, (TOvBytes{'k', 'a', 'b', 'c'}));
  H.ReadBytes(buffer, 2, false);
  EXPECT_EQ(buffer, (TOvBytes{'d', 'e', 'b', 'c'}));
  EXPECT_EQ(H.ReadString(0), "");
  EXPECT_EQ(H.ReadString(1), "f");
}

TEST_F(IOHandlerInput, ReadCharDecodesOneCharacter) {
  H.AddData("A\xC3");
  H.AddData("\xA9");
  EXPECT_EQ(H.ReadChar(), u'A');
  EXPECT_EQ(H.ReadChar(OvryTextEncoding_UTF8()), u'\u00E9');
  H.AddData(std::string("\x3B\x04", 2));
  EXPECT_EQ(H.ReadChar(OvryTextEncoding_UTF16LE()), u'\u043B');
  H.AddData("\xE9");
  EXPECT_EQ(H.ReadChar(), u'?');  // ASCII reads bytes above 127 as '?'
  // A character outside the Basic Multilingual Plane, in two receives: its two surrogates.
  H.AddData("\xF0\x9F");
  H.AddData("\x98\x80");
  EXPECT_EQ(H.ReadChar(OvryTextEncoding_UTF8()), u'\xD83D');
  EXPECT_EQ(H.ReadChar(OvryTextEncoding_UTF8()), u'\xDE00');
  // Each ill-formed sequence is one U+FFFD that takes only its own bytes.
  H.AddData("\xFF\xE2\x82" "A\xC3");
  H.AddData("\n");
  for (const char16_t expected : {u'\xFFFD', u'\xFFFD', u'A', u'\xFFFD', u'\n'}) {
    EXPECT_EQ(H.ReadChar(OvryTextEncoding_UTF8()), expected);
  }
  EXPECT_TRUE(H.InputBufferIsEmpty());
}

TEST_F(IOHandlerInput, InvalidBytesDecodeAsReplacementCharacters) {
  H.AddData("a\xFF" "b\n");
  EXPECT_EQ(H.ReadLn(OvryTextEncoding_UTF8()), "a\xEF\xBF\xBD" "b");
  H.AddData("a\xFF" "b\n");
  EXPECT_EQ(H.ReadLn(), "a?b");
}

TEST_F(IOHandlerInput, ReadStringsTakesItsCountFromThePeer) {
  H.AddData(std::string("\x00\x00\x00\x02", 4) + "one\r\ntwo\n");
  TStringList list;
  H.ReadStrings(&list);
  EXPECT_EQ(list.ToVector(), (std::vector<std::string>{"one", "two"}));

  H.SetMaxCapturedLines(2);
  H.AddData(std::string("\x00\x00\x00\x03", 4) + "a\nb\nc\n");
  EXPECT_THROW(H.ReadStrings(&list), EOvMaxCaptureLineExceeded);
  EXPECT_EQ(Buffered(), "a\nb\nc\n");  // refused before any line was read
}

TEST_F(IOHandlerInput, ReadStringsWithAnAbsurdCountReadsLineByLine) {
  // A count near 2^31 must not reserve memory for the lines; the close ends the read.
  H.AddData(std::string("\x7F\xFF\xFF\xFF", 4) + "a\nb\n");
  H.AddClose();
  TStringList list;
  EXPECT_THROW(H.ReadStrings(&list), EOvConnClosedGracefully);
  EXPECT_EQ(list.ToVector(), (std::vector<std::string>{"a", "b"}));
}

TEST_F(IOHandlerInput, ReadStringsRaisesOnATimeoutInsteadOfStoringEmptyLines) {
  H.SetReadTimeout(10);
  H.AddData("a\nb");
  TStringList list;
  EXPECT_THROW(H.ReadStrings(&list, 3), EOvReadTimeout);
  EXPECT_EQ(list.ToVector(), (std::vector<std::string>{"a"}));
  EXPECT_EQ(Buffered(), "b");
}

TEST_F(IOHandlerInput, ReadStreamWithALengthPrefix) {
  struct Case {
    bool largeStream;
    std::string wire;
  };
  const Case cases[] = {
      {false, std::string("\x00\x00\x00\x05", 4) + "hello+rest"},
      {true, std::string("\x00\x00\x00\x00\x00\x00\x00\x05", 8) + "hello+rest"},
  };
  for (const auto& c : cases) {
    TScriptedIOHandler h;
    h.Open();
    h.SetLargeStream(c.largeStream);
    h.SetRecvBufferSize(3);
    h.AddData(c.wire);
    TMemoryStream stream;
    h.ReadStream(&stream);
    EXPECT_EQ(StreamText(stream), "hello") << c.largeStream;
    EXPECT_EQ(h.ReadString(5), "+rest") << c.largeStream;
  }
}

TEST_F(IOHandlerInput, ReadStreamUntilTheClose) {
  H.AddData("abc");
  H.AddData("def");
  H.AddClose();
  TMemoryStream stream;
  H.ReadStream(&stream, -1, true);
  EXPECT_EQ(StreamText(stream), "abcdef");
  EXPECT_TRUE(H.ClosedGracefully());
}

TEST_F(IOHandlerInput, ReadStreamRefusesANegativeLengthFromThePeer) {
  H.AddData(std::string("\xFF\xFF\xFF\xFF", 4) + "data");
  H.AddClose();
  TMemoryStream stream;
  try {
    H.ReadStream(&stream);
    FAIL() << "no error";
  } catch (const EOvIOHandlerStreamDataTooLarge& e) {
    EXPECT_EQ(e.Message(), "Data is too large for stream");
  }
  EXPECT_EQ(stream.Size(), 0);
  EXPECT_EQ(Buffered(), "data");  // nothing after the length was consumed
}

TEST_F(IOHandlerInput, ReadStreamGrowsWithThePeersDataOnly) {
  // An absurd length and little data: the stream holds what came, never the announced size.
  H.AddData(std::string("\x7F\xFF\xFF\xFF", 4) + "12345");
  H.AddClose();
  TMemoryStream stream;
  EXPECT_THROW(H.ReadStream(&stream), EOvConnClosedGracefully);
  EXPECT_EQ(StreamText(stream), "12345");
}

TEST_F(IOHandlerInput, ReadStreamCutsAStreamSizedInAdvance) {
  TMemoryStream stream;
  stream.WriteBuffer("head", 4);
  H.AddData("abcd");
  H.AddClose();
  EXPECT_THROW(H.ReadStream(&stream, 10), EOvConnClosedGracefully);
  EXPECT_EQ(StreamText(stream), "headabcd");

  TScriptedIOHandler h;
  h.Open();
  h.SetReadTimeout(10);
  h.AddData("xy");
  TMemoryStream other;
  EXPECT_THROW(h.ReadStream(&other, 5), EOvReadTimeout);
  EXPECT_EQ(StreamText(other), "xy");
}

TEST_F(IOHandlerInput, ReadStreamLeavesTheCallersBytesPastItsWrites) {
  // Only a size the read set in advance is cut back; what the stream held already stays.
  TMemoryStream stream;
  stream.WriteBuffer("0123456789", 10);
  stream.SetPosition(2);
  H.AddData("ab");
  H.AddClose();
  H.ReadStream(&stream, -1, true);
  EXPECT_EQ(StreamText(stream), "01ab456789");
  EXPECT_EQ(stream.Position(), 4);
}

TEST_F(IOHandlerInput, ReadStreamWithoutAStreamDropsTheBytes) {
  H.AddData("abcdefgh");
  H.ReadStream(nullptr, 6);
  EXPECT_EQ(Buffered(), "gh");
}

TEST_F(IOHandlerInput, DiscardAndDiscardAll) {
  std::vector<int64_t> work;
  H.OnWork = [&](TObject*, TWorkMode, int64_t ACount) { work.push_back(ACount); };
  H.AddData("abc");
  H.AddData("defg");
  H.Discard(5);
  EXPECT_EQ(Buffered(), "fg");
  EXPECT_EQ(work, (std::vector<int64_t>{3, 5}));
  H.Discard(0);
  H.AddData("hij");
  H.AddClose();
  H.DiscardAll();
  EXPECT_TRUE(H.InputBufferIsEmpty());
  EXPECT_TRUE(H.ClosedGracefully());

  TScriptedIOHandler h;
  h.Open();
  h.SetReadTimeout(10);
  h.AddData("x");
  EXPECT_THROW(h.DiscardAll(), EOvReadTimeout);
  EXPECT_TRUE(h.InputBufferIsEmpty());
}

TEST_F(IOHandlerInput, AllDataReturnsEverythingUntilTheClose) {
  H.AddData("one ");
  H.AddTimeout();  // a pause of the peer does not end it
  H.AddData("two");
  H.AddClose();
  EXPECT_EQ(H.AllData(), "one two");
  EXPECT_EQ(H.AllData(), "");
}

TEST_F(IOHandlerInput, CheckForDataOnSource) {
  EXPECT_FALSE(H.CheckForDataOnSource(0));
  H.AddData("x");
  EXPECT_TRUE(H.CheckForDataOnSource(0));
  EXPECT_EQ(Buffered(), "x");
  H.AddClose();
  EXPECT_FALSE(H.CheckForDataOnSource(0));
  EXPECT_FALSE(H.Connected());
  EXPECT_EQ(Buffered(), "x");
}

TEST_F(IOHandlerInput, AnInterceptThatHoldsBytesBackIsNoClose) {
  // Releases what it received only once it has seen a whole line.
  TOvConnectionIntercept intercept;
  std::string held;
  intercept.OnReceive = [&](TOvConnectionIntercept*, TOvBytes& ABuffer) {
    held.append(ABuffer.begin(), ABuffer.end());
    ABuffer.clear();
    if (held.find('\n') != std::string::npos) {
      ABuffer.assign(held.begin(), held.end());
      held.clear();
    }
  };
  H.SetIntercept(&intercept);
  H.AddData("ab");
  H.AddData("c\n");
  EXPECT_EQ(H.ReadLn(), "abc");
  EXPECT_FALSE(H.ClosedGracefully());
  EXPECT_TRUE(H.Connected());
}

TEST_F(IOHandlerInput, AnInterceptMayChangeReceivedBytes) {
  TOvConnectionIntercept intercept;
  intercept.OnReceive = [](TOvConnectionIntercept*, TOvBytes& ABuffer) {
    for (auto& b : ABuffer) {
      b = static_cast<uint8_t>(std::toupper(b));
    }
  };
  H.SetIntercept(&intercept);
  H.AddData("hello\n");
  EXPECT_EQ(H.ReadLn(), "HELLO");
}

TEST_F(IOHandlerInput, ReadProgressIsReported) {
  std::vector<int64_t> work;
  H.OnWork = [&](TObject*, TWorkMode AMode, int64_t ACount) {
    EXPECT_EQ(AMode, TWorkMode::wkRead);
    work.push_back(ACount);
  };
  H.AddData("12345678");
  TMemoryStream stream;
  H.ReadStream(&stream, 8);
  EXPECT_EQ(work.back(), 8);
}

TEST_F(IOHandlerInput, OpenAndCloseKeepOrDropTheBuffers) {
  TOvConnectionIntercept intercept;
  int disconnects = 0;
  intercept.OnDisconnect = [&](TOvConnectionIntercept*) { ++disconnects; };
  H.SetIntercept(&intercept);
  H.AddData("left over");
  H.CheckForDataOnSource(0);
  H.WriteBufferOpen();
  H.Write(std::string("queued"));
  H.Close();
  EXPECT_EQ(disconnects, 1);
  EXPECT_FALSE(H.Opened());
  EXPECT_EQ(Buffered(), "left over");  // input received before a close stays readable
  EXPECT_TRUE(H.WriteBufferingActive());
  H.Open();
  EXPECT_TRUE(H.InputBufferIsEmpty());
  H.WriteBufferClose();
  EXPECT_TRUE(H.Sent().empty());  // the queue was dropped by Close, not sent
}

TEST(IOHandlerIntercept, TheChainHearsOfTheEndOfAConnectionOnce) {
  TOvConnectionIntercept intercept;
  int disconnects = 0;
  intercept.OnDisconnect = [&](TOvConnectionIntercept*) { ++disconnects; };
  {
    TScriptedIOHandler open;
    open.SetIntercept(&intercept);
    open.Open();
  }
  EXPECT_EQ(disconnects, 1);
  {
    TScriptedIOHandler closedByPeer;
    closedByPeer.SetIntercept(&intercept);
    closedByPeer.Open();
    closedByPeer.AddClose();
    EXPECT_THROW(closedByPeer.ReadLn(), EOvConnClosedGracefully);
    EXPECT_EQ(disconnects, 2);
  }
  EXPECT_EQ(disconnects, 2);
}

TEST(IOHandlerIntercept, ADestroyedInterceptIsCleared) {
  TScriptedIOHandler h;
  {
    TOvConnectionIntercept intercept;
    h.SetIntercept(&intercept);
    EXPECT_EQ(h.Intercept(), &intercept);
  }
  EXPECT_EQ(h.Intercept(), nullptr);
  h.Open();
  h.AddData("ok\n");
  EXPECT_EQ(h.ReadLn(), "ok");
}

}  // namespace
}  // namespace ovry
