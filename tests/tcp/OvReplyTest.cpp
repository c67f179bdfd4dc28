// Replies: the three-digit wire form both ways, code checks, reply tables and the reply error.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "ovry/platform/OvException.h"
#include "ovry/rtl/Strings.h"
#include "ovry/tcp/OvReplyErrors.h"
#include "ovry/tcp/OvReplyRFC.h"

namespace ovry {
namespace {

using TLines = std::vector<std::string>;

// The callers hand over the raw pointer of a temporary, which is freed at the end of the full
// statement. A test can read the text back later because the reply keeps lines of its own and not
// this list.
std::unique_ptr<TStringList> Lines(const TLines& ALines) {
  auto list = std::make_unique<TStringList>();
  list->AddStrings(ALines);
  return list;
}

void Parse(TOvReply& AReply, const TLines& ALines) { AReply.SetFormattedReply(Lines(ALines).get()); }

// The index of the line at which a reader asking EndsReply after every line stops; -1 for none.
int EndIndex(const TOvReply& AReply, const TLines& ALines) {
  // The list grows by one line per round, so EndsReply sees everything read so far and not just
  // the newest line. For "250-a", "250-b", "250 c" it answers false twice and then true, giving 2.
  TStringList read;
  for (size_t i = 0; i < ALines.size(); ++i) {
    read.Add(ALines[i]);
    if (AReply.EndsReply(read)) {
      return static_cast<int>(i);
    }
  }
  return -1;
}

TEST(ReplyRFC, FormatsCodeAndTextLines) {
  struct Case { const char* code; TLines text; TLines wire; };
  const Case cases[] = {
      {"250", {"a", "b", "c"}, {"250-a", "250-b", "250 c"}},
      {"250", {}, {"250"}},
      {"", {"x"}, {"x"}},
      {"", {}, {}},
      {"0250", {"x"}, {"250 x"}},  // the decimal form of the number goes on the wire
  };
  // The code goes in before the text because a changed code clears the text; the other way round
  // the lines would be lost before they are formatted.
  for (const auto& c : cases) {
    TOvReplyRFC reply;
    reply.SetCode(c.code);
    reply.SetText(Lines(c.text).get());
    EXPECT_EQ(reply.FormattedReply()->ToVector(), c.wire) << c.code;
  }
}

TEST(ReplyRFC, ParsesWireLinesIntoCodeAndText) {
  struct Case { TLines wire; const char* code; TLines text; };
  // The first three characters become the code and the fourth is dropped as a separator, whatever
  // it is: "2500 x" yields "250" and " x". A bare "250" still yields one text line, an empty one.
  // Inside a longer reply "2500 units" is kept whole, since its fourth character does not mark it
  // as a line of code 250.
  const Case cases[] = {
      {{"250-a", "250-b", "250 c"}, "250", {"a", "b", "c"}},
      {{"250"}, "250", {""}},
      {{"2500 x"}, "250", {" x"}},
      // Continuation lines without a code keep their whole text.
      {{"211-Features supported:", "EPRT", "MLST type*;size*;", "REST STREAM", "211 End FEAT."},
       "211", {"Features supported:", "EPRT", "MLST type*;size*;", "REST STREAM", "End FEAT."}},
      {{"220-Welcome", "The list: no uploads", "bye", "220"}, "220", {"Welcome", "The list: no uploads", "bye", ""}},
      {{"214-Commands:", "ABOR   ALLO", "PWD    QUIT", "214 Done."}, "214", {"Commands:", "ABOR   ALLO", "PWD    QUIT", "Done."}},
      {{"250-a", "2500 units", "250 c"}, "250", {"a", "2500 units", "c"}},
  };
  for (const auto& c : cases) {
    TOvReplyRFC reply;
    Parse(reply, c.wire);
    EXPECT_EQ(reply.Code(), c.code) << c.wire.front();
    EXPECT_EQ(reply.Text()->ToVector(), c.text) << c.wire.front();
  }
}

TEST(ReplyRFC, MultiLineReplyEndsAtTheFirstLinesCodeAndABlank) {
  struct Case { TLines lines; int end; };
  // The end needs both the first line's code and a blank or nothing after it. In the case that
  // starts "250-a", "251 other code" has the wrong code and "2500 x" has a digit in fourth place,
  // so the end is index 3. "PWD    QUIT" has a blank in fourth place but no matching code.
  const Case cases[] = {
      {{"250 ok"}, 0},
      {{"250"}, 0},
      {{"250-a", "250-b", "250 c"}, 2},
      {{"220-Welcome", "The list: no uploads", "bye", "220"}, 3},
      {{"211-Features supported:", "EPRT", "MLST type*;size*;", "211 End FEAT."}, 3},
      {{"214-Commands:", "PWD    QUIT", "RMD", "214 Done."}, 3},
      {{"250-a", "251 other code", "2500 x", "250 c"}, 3},
      {{"250-a", "250-b"}, -1},
      {{"abc-no code", "abc more"}, 0},  // no valid code: nothing to wait for
  };
  TOvReplyRFC reply;
  for (const auto& c : cases) {
    EXPECT_EQ(EndIndex(reply, c.lines), c.end) << c.lines.front();
  }
}

TEST(ReplyRFC, SingleLinesEndAtABlankFourthCharacter) {
  // A single line is judged by its fourth character alone, with no first line to compare against.
  // A line too short to have one, such as "250" or "", counts as an end.
  TOvReplyRFC reply;
  EXPECT_TRUE(reply.IsEndMarker("250 ok"));
  EXPECT_TRUE(reply.IsEndMarker("250"));
  EXPECT_TRUE(reply.IsEndMarker(""));
  EXPECT_FALSE(reply.IsEndMarker("250-more"));
  EXPECT_FALSE(reply.IsEndMarker("2500 x"));
}

TEST(ReplyRFC, ChecksCodes) {
  TOvReplyRFC reply;
  // Numbers from 100 to 999 pass, with 99 and 1000 as the refused neighbours. Empty and blank
  // strings pass too, because they stand for a reply without a code.
  for (const char* valid : {"100", "250", "999", "", "  "}) {
    EXPECT_TRUE(reply.CheckIfCodeIsValid(valid)) << valid;
  }
  for (const char* invalid : {"0", "99", "1000", "abc", "-250"}) {
    EXPECT_FALSE(reply.CheckIfCodeIsValid(invalid)) << invalid;
  }
  try {
    reply.SetCode("0");
    FAIL() << "code 0 was accepted";
  } catch (const EOvException& E) {
    EXPECT_EQ(E.Message(), "Reply Code is not valid: 0");
  }
}

TEST(ReplyRFC, SettingTheCodeClearsTheTextUnlessItIsUnchanged) {
  TOvReplyRFC reply;
  // The text is split at the line break into two lines, which gives the next steps something to
  // lose or keep.
  reply.SetReply(250, "fine\r\nreally");
  EXPECT_EQ(reply.Text()->ToVector(), (TLines{"fine", "really"}));
  reply.SetCode("250");
  EXPECT_EQ(reply.Text()->Count(), 2);
  reply.SetCode("251");
  EXPECT_EQ(reply.Text()->Count(), 0);
  reply.SetReply(250, "x");
  // An empty code is a change from 250, so it clears the text as well, and it reads as 0 in
  // numeric form.
  reply.SetCode("");
  EXPECT_EQ(reply.Code(), "");
  EXPECT_EQ(reply.Text()->Count(), 0);
  EXPECT_EQ(reply.NumericCode(), 0);
}

TEST(ReplyRFC, ParsingABadCodeRaisesAndLeavesTheReplyCleared) {
  TOvReplyRFC reply;
  // Filling the reply first makes the clearing visible: a failed parse must not leave 250 and
  // "old" looking like the answer just received.
  reply.SetReply(250, "old");
  try {
    Parse(reply, {"abc-x", "abc y"});
    FAIL() << "a code of letters was accepted";
  } catch (const EOvException& E) {
    EXPECT_EQ(E.Message(), "Reply Code is not valid: abc");
  }
  EXPECT_EQ(reply.Code(), "");
  EXPECT_EQ(reply.Text()->Count(), 0);
  // Parsing no lines raises nothing and leaves a reply with neither code nor text, which does not
  // count as existing.
  Parse(reply, {});
  EXPECT_FALSE(reply.ReplyExists());
}

TEST(ReplyRFC, RaisesItselfWithItsCodeAndText) {
  TOvReplyRFC reply;
  Parse(reply, {"550-No such file", "550 or folder"});
  // The message joins the text lines with a line break after each, the last included. The return
  // inside the handler means that FAIL is reached just when nothing was thrown.
  try {
    reply.RaiseReplyError();
  } catch (const EOvReplyRFCError& E) {
    EXPECT_EQ(E.ErrorCode(), 550);
    EXPECT_EQ(E.Message(), "No such file\r\nor folder\r\n");
    return;
  }
  FAIL() << "no reply error raised";
}

TEST(ReplyRFC, AssignCopiesCodeAndTextAndKeepsAnEmptyCodeEmpty) {
  TOvReplyRFC source;
  source.SetReply(221, "bye");
  TOvReplyRFC dest;
  dest.Assign(&source);
  EXPECT_EQ(dest.Code(), "221");
  EXPECT_EQ(dest.Text()->ToVector(), TLines{"bye"});
  EXPECT_EQ(dest.DisplayName(), "221 bye");

  TOvReplyRFC empty;
  empty.SetText(Lines({"text only"}).get());
  dest.Assign(&empty);  // a code of 0 would be refused as invalid
  EXPECT_EQ(dest.Code(), "");
  EXPECT_EQ(dest.Text()->ToVector(), TLines{"text only"});
  // Text alone is enough for a reply to exist, even with an empty code.
  EXPECT_TRUE(dest.ReplyExists());
}

TEST(RepliesRFC, UpdateTextFillsFromTheTableThenFromTheHundred) {
  TOvRepliesRFC table(nullptr);
  table.Add(250, "Fine");
  struct Case { int code; TLines text; };
  // With no entry for 200 in the table, 251 falls through to a built-in text chosen by its first
  // digit. An exact entry such as 250 wins over that, and 600 has no built-in text, so it stays
  // empty.
  const Case withoutHundred[] = {{250, {"Fine"}}, {251, {"Ok"}}, {150, {"Information"}}, {354, {"Temporary Error"}},
                                 {421, {"Permanent Error"}}, {502, {"Unknown Internal Error"}}, {600, {}}};
  for (const auto& c : withoutHundred) {
    TOvReplyRFC reply(nullptr, &table);
    reply.SetNumericCode(c.code);
    reply.UpdateText();
    EXPECT_EQ(reply.Text()->ToVector(), c.text) << c.code;
  }
  // Now the lookup for 251 finds no 251, drops to its hundred, 200, and takes that text before the
  // built-in one.
  table.Add(200, "All good");
  TOvReplyRFC reply(nullptr, &table);
  reply.SetNumericCode(251);
  reply.UpdateText();
  EXPECT_EQ(reply.Text()->ToVector(), TLines{"All good"});
  // Text already present is left alone, although the table has an entry for 250.
  reply.SetReply(250, "own text");
  reply.UpdateText();
  EXPECT_EQ(reply.Text()->ToVector(), TLines{"own text"});
}

TEST(RepliesRFC, RefusesADuplicateCodeAndDropsTheNewItem) {
  TOvRepliesRFC table(nullptr);
  table.Add(250, "Fine");
  try {
    table.Add("250", "again");
    FAIL() << "a duplicate code was accepted";
  } catch (const EOvException& E) {
    EXPECT_EQ(E.Message(), "Reply Code already exists: 250");
  }
  EXPECT_THROW(table.Add("1000", "bad"), EOvException);
  // Both refused additions were taken out again, so a failed Add leaves no half-made item behind.
  ASSERT_EQ(table.Count(), 1);
  EXPECT_EQ(table.Find("250"), table.Items(0));
  // The second argument is an item to leave out of the search. That lets an item look for others
  // with its code without finding itself.
  EXPECT_EQ(table.Find("250", table.Items(0)), nullptr);
  EXPECT_EQ(table.Find(""), nullptr);
  // The duplicate check also guards later changes: an item that was added with a free code cannot
  // move to a taken one.
  table.Add(251, "x");
  EXPECT_THROW(table.Items(1)->SetCode("250"), EOvException);
}

TEST(Reply, CreatesRepliesOnlyOfReplyClasses) {
  TOvRepliesRFC table(nullptr);
  auto reply = CreateReply(TOvReplyClass::Of<TOvReplyRFC>(), &table);
  EXPECT_EQ(reply->ReplyTexts(), &table);
  EXPECT_NE(dynamic_cast<TOvReplyRFC*>(reply.get()), nullptr);
  EXPECT_THROW(CreateReply(TOvReplyClass::Of<TOvReply>()), EOvException);  // abstract
  EXPECT_THROW(CreateReply(TCollectionItemClass::Of<TCollectionItem>()), EOvException);
  EXPECT_THROW(TOvReplies(nullptr, TCollectionItemClass::Of<TCollectionItem>()), EOvException);
}

}  // namespace
}  // namespace ovry
