/*
 * Checks small general helpers for text, numbers, arrays and pointers, mostly through tables of
 * inputs and expected results. The text helpers work on bytes and fold case for ASCII letters
 * only. Some of them change their arguments: Fetch shortens its input, the split appends to the
 * list it is given, and disposing empties the pointer. The tables therefore cover what is left
 * behind as well as what is returned.
 */
#include "ovry/platform/OvGlobal.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "ovry/rtl/Exception.h"
#include "ovry/rtl/Strings.h"

namespace ovry {
namespace {

TEST(TextHelpers, FetchCutsAtTheDelimiter) {
  struct Case {
    std::string input;
    std::string delim;
    bool remove;
    bool caseSensitive;
    std::string result;
    std::string rest;
  };
  // When the delimiter is missing the whole input is the result, and removing then leaves nothing.
  // A case-sensitive "xy" does not match "XY" and counts as missing, and so does an empty
  // delimiter. A leading delimiter gives an empty piece.
  const Case cases[] = {
      {"USER bob", " ", true, true, "USER", "bob"},
      {"USER bob", " ", false, true, "USER", "USER bob"},
      {"nodelimiter", " ", true, true, "nodelimiter", ""},
      {"nodelimiter", " ", false, true, "nodelimiter", "nodelimiter"},
      {"a=>b=>c", "=>", true, true, "a", "b=>c"},
      {"keyXYvalue", "xy", true, true, "keyXYvalue", ""},
      {"keyXYvalue", "xy", true, false, "key", "value"},
      {" lead", " ", true, true, "", "lead"},
      {"text", "", true, true, "text", ""},
      {"", " ", true, true, "", ""},
  };
  for (const auto& c : cases) {
    // Fetch cuts its first argument, so each row works on a copy of the constant input.
    std::string input = c.input;
    EXPECT_EQ(Fetch(input, c.delim, c.remove, c.caseSensitive), c.result) << c.input;
    EXPECT_EQ(input, c.rest) << c.input;
  }
  std::string line = "a b c";
  EXPECT_EQ(Fetch(line), "a");  // defaults: blank, delete, case-sensitive
  EXPECT_EQ(Fetch(line), "b");
  // No blank is left, so the last piece is the whole remaining text and the line ends up empty.
  EXPECT_EQ(Fetch(line), "c");
  EXPECT_EQ(line, "");
}

TEST(TextHelpers, CaseInsensitiveComparisonsFoldAsciiOnly) {
  EXPECT_TRUE(TextIsSame("QUIT", "quit"));
  EXPECT_FALSE(TextIsSame("QUIT", "quit "));
  EXPECT_FALSE(TextIsSame("\xC3\x89", "\xC3\xA9"));  // É and é are different bytes, not folded
  EXPECT_TRUE(TextStartsWith("HELP topic", "help "));
  EXPECT_TRUE(TextStartsWith("abc", ""));
  EXPECT_FALSE(TextStartsWith("he", "help"));
  EXPECT_TRUE(CharIsInSet("a=b", 1, "=:"));
  EXPECT_FALSE(CharIsInSet("a=b", 0, "=:"));
  // The index counts from zero, so 3 is one past the end of "a=b"; that and a negative index
  // answer false and do not raise.
  EXPECT_FALSE(CharIsInSet("a=b", 3, "=:"));
  EXPECT_FALSE(CharIsInSet("a=b", -1, "=:"));
}

TEST(TextHelpers, StrToIntFallsBackToTheDefault) {
  struct Case {
    const char* text;
    int32_t value;
  };
  // Blanks around the number and one sign are accepted, but a blank inside, a second sign or a
  // trailing letter is not. 2147483648 is one above the largest 32-bit value and gives the default
  // and not a wrapped number.
  const Case cases[] = {
      {"250", 250},  {" 42 ", 42}, {"-7", -7},        {"+8", 8},           {"", -1},
      {"abc", -1},   {"12x", -1},  {"2147483647", INT32_MAX}, {"2147483648", -1}, {"+-1", -1},
      {"-", -1},     {"0x10", -1}, {"1 2", -1},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(OvryStrToInt(c.text, -1), c.value) << c.text;
  }
  EXPECT_EQ(OvryStrToInt("x"), 0);
  EXPECT_EQ(OvryStrToInt64("9000000000", -1), 9000000000LL);
}

TEST(TextHelpers, SplitDelimitedStringAppendsPieces) {
  struct Case {
    std::string data;
    std::string delim;
    bool trim;
    bool includeEmpty;
    std::vector<std::string> pieces;
  };
  // Trimming applies to each piece, and includeEmpty decides whether the gap in ",," becomes a
  // piece. Empty data gives no pieces even when empty ones are wanted, and an empty delimiter
  // leaves the text whole.
  const Case cases[] = {
      {"a b  c", " ", false, false, {"a", "b", "c"}},
      {"a b  c", " ", false, true, {"a", "b", "", "c"}},
      {" x , y ,, z ", ",", true, false, {"x", "y", "z"}},
      {" x , y ,, z ", ",", true, true, {"x", "y", "", "z"}},
      {"a::b::", "::", false, false, {"a", "b"}},
      {"whole", "", false, false, {"whole"}},
      {"", ",", false, true, {}},
  };
  for (const auto& c : cases) {
    std::vector<std::string> pieces;
    SplitDelimitedString(c.data, pieces, c.trim, c.delim, c.includeEmpty);
    EXPECT_EQ(pieces, c.pieces) << c.data;
  }
  // Existing entries stay, so a caller that wants only the new pieces has to start with an empty
  // list.
  std::vector<std::string> kept{"old"};
  SplitDelimitedString("n", kept, false);
  EXPECT_EQ(kept, (std::vector<std::string>{"old", "n"}));
  TStringList params;
  int changes = 0;
  params.OnChange = [&](TObject*) { ++changes; };
  SplitDelimitedString("a b c", params, false);
  EXPECT_EQ(params.Count(), 3);
  EXPECT_EQ(params.Strings(2), "c");
  EXPECT_EQ(changes, 1);  // one update for the whole split
}

TEST(TextHelpers, Replacements) {
  EXPECT_EQ(ReplaceOnlyFirst("Name=Value=2", "=", ": "), "Name: Value=2");
  EXPECT_EQ(ReplaceOnlyFirst("FF0X::1", "X", "2"), "FF02::1");
  EXPECT_EQ(ReplaceOnlyFirst("none", "", "x"), "none");
  // Pattern by pattern, in order: CR LF first, so that the lone CR and LF patterns do not split it.
  EXPECT_EQ(StringsReplace("a\r\nb\rc\nd", {"\r\n", "\r", "\n"}, {"<EOL>", "<CR>", "<LF>"}), "a<EOL>b<CR>c<LF>d");
  EXPECT_EQ(StringsReplace("aaa", {"a"}, {"aa"}), "aaaaaa");  // replacements are not scanned again
  // An empty pattern matches nowhere, so the text comes back unchanged.
  EXPECT_EQ(StringsReplace("abc", {""}, {"x"}), "abc");
  // Patterns and replacements are paired by position, and lists of different lengths raise.
  EXPECT_THROW(StringsReplace("abc", {"a", "b"}, {"x"}), EAssertionFailed);
}

TEST(TextHelpers, PositionsInArrays) {
  const std::vector<std::string> words{"USER", "PASS", "QUIT"};
  EXPECT_EQ(PosInStrArray("PASS", words), 1);
  EXPECT_EQ(PosInStrArray("pass", words), -1);
  EXPECT_EQ(PosInStrArray("pass", words, false), 1);
  EXPECT_EQ(PosInStrArray("NOOP", words), -1);
  EXPECT_EQ(PosInSmallIntArray(250, {200, 250, 354}), 1);
  EXPECT_EQ(PosInSmallIntArray(-1, {200}), -1);
  EXPECT_EQ(PosInSmallIntArray(200, {}), -1);
}

TEST(GenericHelpers, IifMinMaxAndDispose) {
  EXPECT_EQ(iif(true, 1, 2), 1);
  EXPECT_EQ(iif(false, std::string("a"), "b"), "b");
  // The two arguments have different types, and the 64-bit one must keep its value and its sign.
  EXPECT_EQ(OvryMin(3, int64_t{-5}), -5);
  EXPECT_EQ(OvryMax(3u, uint64_t{7}), 7u);
  auto owned = std::make_unique<int>(1);
  OvDisposeAndNil(owned);
  EXPECT_EQ(owned, nullptr);
  int* raw = new int(2);
  // The pointer is passed by reference, so it is null afterwards and the second call finds nothing
  // to delete.
  OvDisposeAndNil(raw);
  EXPECT_EQ(raw, nullptr);
  OvDisposeAndNil(raw);  // an empty holder is fine
  EXPECT_TRUE(OvryRegisterExpectedMemoryLeak(&raw));
  EXPECT_EQ(OvryFormat("%s User", {""}), " User");
}

TEST(GenericHelpers, DebugOutputIsOffByDefault) {
  EXPECT_FALSE(DebugOutputEnabled());
  testing::internal::CaptureStderr();
  // Output sent while the switch is off is dropped and not kept for later, so only "shown" is
  // captured.
  DebugOutput("hidden");
  SetDebugOutputEnabled(true);
  DebugOutput("shown\n");
  // The switch outlives this test, so it is turned off again.
  SetDebugOutputEnabled(false);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "shown\n");
}

}  // namespace
}  // namespace ovry
