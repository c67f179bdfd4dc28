// Tests of dot-terminated captures, the RFC line operations, WaitFor and terminal line input.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ovry/core/OvExceptionCore.h"
#include "ovry/rtl/Streams.h"
#include "ovry/rtl/Strings.h"
#include "tests/support/ScriptedIOHandler.h"

namespace ovry {
namespace {

// Makes PerformCapture callable from a test, which can then pass a destination that is neither a
// stream nor a string list.
class TCaptureIOHandler : public test::TScriptedIOHandler {
public:
  using TScriptedIOHandler::TScriptedIOHandler;
  using TScriptedIOHandler::PerformCapture;
};

// Each test gets its own opened handler. Table tests create a further one per row, so bytes left
// over by one row cannot reach the next.
class IOHandlerCapture : public ::testing::Test {
protected:
  IOHandlerCapture() { H.Open(); }

  // Shows what was received but not yet read, without consuming it.
  std::string Buffered() { return H.InputBuffer()->AsString(); }

  TCaptureIOHandler H;
};

// The stream's memory has no terminating zero, so the size must be passed. The stream's position
// plays no part.
std::string StreamText(TMemoryStream& AStream) {
  return std::string(reinterpret_cast<const char*>(AStream.Memory()), size_t(AStream.Size()));
}

// Only a line equal to the delimiter ends the body: ". " and the blank line are data. With
// transparency "..b" loses one dot and becomes ".b"; without it the line is stored as it came.
TEST_F(IOHandlerCapture, DotTransparencyIntoAStringList) {
  struct Case {
    bool dotTransparency;
    std::vector<std::string> lines;
  };
  const Case cases[] = {{true, {"a", ".b", ". ", ""}}, {false, {"a", "..b", ". ", ""}}};
  for (const auto& c : cases) {
    TCaptureIOHandler h;
    h.Open();
    h.AddData("a\r\n..b\r\n. \r\n\r\n.\r\nafter\r\n");
    TStringList list;
    // The start value of -1 shows that Capture sets the count itself. The delimiter is not
    // counted, hence 4.
    int32_t count = -1;
    h.Capture(&list, count, ".", c.dotTransparency);
    EXPECT_EQ(list.ToVector(), c.lines) << c.dotTransparency;
    EXPECT_EQ(count, 4);
    // The capture took the delimiter line and nothing beyond it.
    EXPECT_EQ(h.ReadLn(), "after");
  }
  // ".." is data, never the end of the body.
  H.AddData("..\n.\n");
  TStringList list;
  // The short form uses "." as delimiter with dot transparency, so ".." is stored as ".".
  H.Capture(&list);
  EXPECT_EQ(list.ToVector(), std::vector<std::string>{"."});
}

TEST_F(IOHandlerCapture, IntoAStreamEveryLineEndsWithCRLF) {
  H.AddData("one\ntwo\r\n..three\n.\n");
  TMemoryStream stream;
  H.Capture(&stream);
  EXPECT_EQ(StreamText(stream), "one\r\ntwo\r\n.three\r\n");

  H.AddData("x\n.\ny\nEND\n");
  TMemoryStream other;
  int32_t count = 0;
  // With another delimiter and no transparency a single dot is an ordinary line, and is counted.
  H.Capture(&other, count, "END", false);
  EXPECT_EQ(StreamText(other), "x\r\n.\r\ny\r\n");
  EXPECT_EQ(count, 3);
}

TEST_F(IOHandlerCapture, MaxCapturedLinesBoundsABodyThatNeverEnds) {
  H.SetMaxCapturedLines(2);
  H.AddData("1\n2\n3\n.\n");
  TStringList list;
  H.Capture(&list);
  EXPECT_EQ(list.Count(), 3);  // the limit lets one more line through than it names

  H.AddData("1\n2\n3\n4\n5\n.\n");
  TStringList over;
  int32_t count = 0;
  try {
    H.Capture(&over, count);
    FAIL() << "no error";
  } catch (const EOvMaxCaptureLineExceeded& e) {
    EXPECT_EQ(e.Message(), "Maximum number of line allowed exceeded");
  }
  EXPECT_EQ(over.ToVector(), (std::vector<std::string>{"1", "2", "3"}));
  EXPECT_EQ(count, 3);
}

TEST_F(IOHandlerCapture, ATimeOutEndsTheCaptureInsteadOfAddingEmptyLines) {
  H.SetReadTimeout(10);
  H.AddData("a\nb");
  TStringList list;
  int32_t count = 0;
  // "b" has no line end yet, so it is neither stored nor counted.
  EXPECT_THROW(H.Capture(&list, count), EOvReadTimeout);
  EXPECT_EQ(list.ToVector(), std::vector<std::string>{"a"});
  EXPECT_EQ(count, 1);
  // The list's update bracket must be closed on the error path too, or the list would stay in its
  // updating state.
  EXPECT_EQ(list.UpdateCount(), 0);

  H.AddData("\n.\n");
  H.Capture(&list);  // the rest of the body is still there
  // Capture appends to the list and does not clear it, so a second call can complete the body.
  EXPECT_EQ(list.ToVector(), (std::vector<std::string>{"a", "b"}));
}

TEST_F(IOHandlerCapture, ACloseEndsTheCapture) {
  H.AddData("a\n");
  H.AddClose();
  TStringList list;
  // The exception keeps a body cut off by the peer from passing as a complete one; lines already
  // stored remain.
  EXPECT_THROW(H.Capture(&list), EOvConnClosedGracefully);
  EXPECT_EQ(list.ToVector(), std::vector<std::string>{"a"});
}

TEST_F(IOHandlerCapture, OnlyStreamsAndStringListsAreDestinations) {
  TObject other;
  // A stale value, to show that the count is reset before the type is refused.
  int32_t count = 7;
  H.AddData("a\n.\n");
  try {
    H.PerformCapture(&other, count, ".", true, nullptr);
    FAIL() << "no error";
  } catch (const EOvObjectTypeNotSupported& e) {
    EXPECT_EQ(e.Message(), "Object type not supported.");
  }
  EXPECT_EQ(count, 0);
  EXPECT_EQ(Buffered(), "");  // nothing was read
}

// A lone delimiter is returned as the line and sets msgEnd. Any other line that starts with a dot
// loses one, so "..." gives "..".
TEST_F(IOHandlerCapture, ReadLnRFC) {
  struct Case {
    std::string wire;
    std::string line;
    bool msgEnd;
  };
  const Case cases[] = {{".\n", ".", true}, {"...\n", "..", false}, {"..\n", ".", false}, {"text\r\n", "text", false}};
  for (const auto& c : cases) {
    test::TScriptedIOHandler h;
    h.Open();
    h.AddData(c.wire);
    // Starts as the opposite of the expected value, so a call that leaves it untouched fails.
    bool msgEnd = !c.msgEnd;
    EXPECT_EQ(h.ReadLnRFC(msgEnd), c.line) << c.wire;
    EXPECT_EQ(msgEnd, c.msgEnd) << c.wire;
  }
  H.AddData("x|END|");
  bool msgEnd = false;
  EXPECT_EQ(H.ReadLnRFC(msgEnd, "|", "END"), "x");
  EXPECT_EQ(H.ReadLnRFC(msgEnd, "|", "END"), "END");
  EXPECT_TRUE(msgEnd);
  H.SetReadTimeout(10);
  // Unlike ReadLn, which returns an empty line on a time-out, this raises, so no empty line can be
  // taken for data.
  EXPECT_THROW(H.ReadLnRFC(msgEnd), EOvReadTimeout);
}

TEST_F(IOHandlerCapture, WriteRFCStringsStuffsDots) {
  TStringList list;
  list.AddStrings(std::vector<std::string>{".x", "y"});
  // The second argument decides whether the closing "." line is sent. Without it the caller can
  // add more lines, as WriteLnRFC does below.
  H.WriteRFCStrings(&list, true);
  EXPECT_EQ(H.SentText(), "..x\r\ny\r\n.\r\n");
  H.ClearSent();
  H.WriteRFCStrings(&list, false);
  H.WriteLnRFC("..");
  EXPECT_EQ(H.SentText(), "..x\r\ny\r\n...\r\n");
}

// The two flags are independent: remove decides whether the marker leaves the buffer, inclusive
// whether it is part of the result. The text before the marker is consumed in all four rows.
TEST_F(IOHandlerCapture, WaitForRemovesOrKeepsTheMarker) {
  struct Case {
    bool remove;
    bool inclusive;
    std::string result;
    std::string left;
  };
  const Case cases[] = {
      {true, false, "a", "b"},
      {false, false, "a", "Qb"},
      {true, true, "aQ", "b"},
      {false, true, "aQ", "Qb"},
  };
  for (const auto& c : cases) {
    test::TScriptedIOHandler h;
    h.Open();
    h.AddData("aQb");
    EXPECT_EQ(h.WaitFor("Q", c.remove, c.inclusive), c.result) << c.remove << c.inclusive;
    EXPECT_EQ(h.InputBuffer()->AsString(), c.left) << c.remove << c.inclusive;
  }
}

TEST_F(IOHandlerCapture, WaitForAMarkerSplitAcrossReceives) {
  H.AddData("login");
  H.AddData(": ");
  H.AddData("user");
  // Text and marker come in separate receives. The wait stops receiving once it has the marker, so
  // "user" is not in the buffer yet.
  EXPECT_EQ(H.WaitFor(": "), "login");
  EXPECT_EQ(Buffered(), "");
  H.AddData("abc");
  EXPECT_EQ(H.WaitFor("user"), "");  // already buffered
}

TEST_F(IOHandlerCapture, WaitForIsBoundedAndEnds) {
  // A marker that never comes: bounded by MaxLineLength, the bytes stay readable.
  H.SetMaxLineLength(8);
  H.AddData("0123456789");
  // Ten bytes without the marker exceed the limit of 8, so the wait raises instead of receiving
  // more.
  EXPECT_THROW(H.WaitFor("#"), EOvReadLnMaxLineLengthExceeded);
  EXPECT_EQ(Buffered(), "0123456789");

  test::TScriptedIOHandler t;
  t.Open();
  t.AddData("no marker");
  EXPECT_THROW(t.WaitFor("#", true, false, nullptr, 10), EOvReadTimeout);

  test::TScriptedIOHandler c;
  c.Open();
  c.AddData("no marker");
  c.AddClose();
  EXPECT_THROW(c.WaitFor("#"), EOvConnClosedGracefully);
  EXPECT_EQ(c.InputBuffer()->AsString(), "no marker");

  test::TScriptedIOHandler e;
  e.Open();
  e.AddData("x");
  // An empty marker would match anywhere, so it is refused even though data is there.
  EXPECT_THROW(e.WaitFor(""), EOvException);
}

TEST_F(IOHandlerCapture, InputLnEchoBackspaceMaskAndTab) {
  struct Case {
    std::string keys;
    std::string mask;
    int32_t tabWidth;
    std::string line;
    std::string echo;
  };
  // A backspace is echoed as back, space, back to wipe one cell, also under a mask. A tab is
  // filled with spaces up to the next multiple of the width: after "abc" with width 8 that is 5
  // spaces. Width 0 keeps the tab. A backspace on an empty line and an escape change nothing and
  // are not echoed.
  const Case cases[] = {
      {"ab\bc\n", "", 8, "ac", "ab\b \bc\r\n"},
      {"ab\bc\n", "*", 8, "ac", "**\b \b*\r\n"},
      {"abc\tx\n", "", 8, "abc     x", "abc     x\r\n"},
      {"\tx\r\n", "", 4, "    x", "    x\r\n"},
      {"a\tb\n", "", 0, "a\tb", "a\tb\r\n"},
      {"\b\x1B" "a\r\n", "", 8, "a", "a\r\n"},
  };
  for (const auto& c : cases) {
    test::TScriptedIOHandler h;
    h.Open();
    h.AddData(c.keys);
    EXPECT_EQ(h.InputLn(c.mask, true, c.tabWidth), c.line) << c.keys;
    EXPECT_EQ(h.SentText(), c.echo) << c.keys;
  }
  H.AddData("secret\n");
  EXPECT_EQ(H.InputLn("", false), "secret");
  // Without echo not even the line end is sent.
  EXPECT_TRUE(H.Sent().empty());
}

// What a peer types: a character outside the Basic Multilingual Plane is one key (echoed whole,
// deleted whole), and an invalid byte is one U+FFFD that takes only itself, so a line the peer
// has finished ends at its LF.
TEST_F(IOHandlerCapture, InputLnTakesOneCharacterPerSequence) {
  struct Case {
    std::string keys;
    std::string line;
    std::string echo;
  };
  // In the second row one backspace removes all four bytes but wipes a single cell. In the last
  // row \xE2\x82 begins a three-byte sequence that the LF cannot continue, so both bytes become
  // one U+FFFD and the LF still ends the line.
  const Case cases[] = {
      {"\xF0\x9F\x98\x80!\n", "\U0001F600!", "\U0001F600!\r\n"},
      {"a\xF0\x9F\x98\x80\b\n", "a", "a\U0001F600\b \b\r\n"},
      {"\xFF" "abc\n", "\uFFFDabc", "\uFFFDabc\r\n"},
      {"\xE2\x82\n", "\uFFFD", "\uFFFD\r\n"},
  };
  for (const auto& c : cases) {
    test::TScriptedIOHandler h;
    h.Open();
    h.AddData(c.keys);
    EXPECT_EQ(h.InputLn("", true, 8, -1, OvryTextEncoding_UTF8()), c.line) << testing::PrintToString(c.keys);
    EXPECT_EQ(h.SentText(), c.echo) << testing::PrintToString(c.keys);
    EXPECT_TRUE(h.InputBufferIsEmpty());
  }
}

TEST_F(IOHandlerCapture, InputLnIgnoresKeysPastTheLimit) {
  H.AddData("abcdef\nnext\n");
  // A limit of 2 lets three characters through. The keys "def" are consumed without echo, so the
  // next read starts at "next".
  EXPECT_EQ(H.InputLn("", true, 8, 2), "abc");
  EXPECT_EQ(H.SentText(), "abc\r\n");
  EXPECT_EQ(H.ReadLn(), "next");
}

}  // namespace
}  // namespace ovry
