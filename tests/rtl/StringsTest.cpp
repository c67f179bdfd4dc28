// String lists: name=value lines, case-insensitive lookup, text and delimited forms, sorting,
// update brackets, owned objects and bad indexes.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "ovry/rtl/Exception.h"
#include "ovry/rtl/Streams.h"
#include "ovry/rtl/Strings.h"
#include "tests/support/TempDir.h"

namespace ovry {
namespace {

using TLines = std::vector<std::string>;

// Covers the text comparison functions and then TStringList. Most tests fill a list, edit it and
// compare it through Lines, which copies it into a plain vector. Settings such as sorting, case
// sensitivity, the duplicates rule and the separators stay in force between calls, so the steps
// within a test depend on their order. Object ownership is checked with TCounted, whose destructor
// raises a counter kept by the test.
TLines Lines(const TStrings& AList) { return AList.ToVector(); }

// Counts how many of its kind are destroyed.
class TCounted : public TObject {
public:
  explicit TCounted(int& ADestroyed) : FDestroyed(ADestroyed) {}
  ~TCounted() override { ++FDestroyed; }

private:
  // Refers to the test's own counter, which must be declared before any list that owns such
  // objects, or it would be gone when they are destroyed.
  int& FDestroyed;
};

TEST(CompareText, FoldsAsciiLettersOnly) {
  EXPECT_EQ(CompareText("Hello", "hELLO"), 0);
  EXPECT_LT(CompareText("abc", "ABD"), 0);
  // When one text is the start of the other, the longer one is greater.
  EXPECT_GT(CompareText("abcd", "ABC"), 0);
  EXPECT_TRUE(SameText("Content-Type", "content-type"));
  EXPECT_FALSE(SameText("\xC3\x84", "\xC3\xA4"));  // Ä and ä are different bytes: no folding
  EXPECT_LT(CompareStr("B", "a"), 0);              // byte order when case matters
}

TEST(StringList, ValuesNamesAndNameValueLines) {
  TStringList list;
  list.AddStrings({"Host=example.org", "port=21", "plain line", "Empty=", "a=b=c"});
  EXPECT_EQ(list.Values("HOST"), "example.org");
  EXPECT_EQ(list.Values("Port"), "21");
  EXPECT_EQ(list.Values("Empty"), "");
  // Values gives the same empty text for "Empty=" and for a missing name; IndexOfName tells them
  // apart.
  EXPECT_EQ(list.Values("missing"), "");
  EXPECT_EQ(list.Values("a"), "b=c");  // the first separator splits
  EXPECT_EQ(list.IndexOfName("empty"), 3);
  // A line without a separator has no name, so it cannot be found by one, and both its name and
  // its value read as empty.
  EXPECT_EQ(list.IndexOfName("plain line"), -1);
  EXPECT_EQ(list.Names(0), "Host");
  EXPECT_EQ(list.Names(2), "");
  EXPECT_EQ(list.ValueFromIndex(2), "");
  EXPECT_EQ(list.ValueFromIndex(4), "b=c");

  list.SetValues("PORT", "2121");  // replaces the line, spelled as given
  list.SetValues("User", "anonymous");
  list.SetValues("Host", "");  // an empty value deletes the line
  EXPECT_EQ(Lines(list), (TLines{"PORT=2121", "plain line", "Empty=", "a=b=c", "User=anonymous"}));
  // Deleting the Host line moved "plain line" to index 1. It has no name to keep, so the whole
  // line becomes "=x".
  list.SetValueFromIndex(1, "x");
  EXPECT_EQ(list.Strings(1), "=x");

  // The new separator applies to later lookups. The blank after the colon is part of the value and
  // is not trimmed.
  list.SetNameValueSeparator(':');
  list.Add("Accept: */*");
  EXPECT_EQ(list.Values("accept"), " */*");
}

TEST(StringList, IndexOfIgnoresAsciiCaseUnlessCaseSensitive) {
  TStringList list;
  list.AddStrings({"Alpha", "BETA", "\xC3\x84rger"});
  EXPECT_EQ(list.IndexOf("alpha"), 0);
  EXPECT_EQ(list.IndexOf("beta"), 1);
  EXPECT_EQ(list.IndexOf("\xC3\xA4rger"), -1);  // non-ASCII letters are not folded
  EXPECT_EQ(list.IndexOf("gamma"), -1);
  list.SetCaseSensitive(true);
  EXPECT_EQ(list.IndexOf("alpha"), -1);
  EXPECT_EQ(list.IndexOf("Alpha"), 0);
}

TEST(StringList, TextSplitsAtCrLfLfOrCr) {
  struct Case {
    std::string text;
    TLines lines;
  };
  // A break ends a line instead of starting one, so a final break adds no empty line, while "\r\n"
  // alone is one empty line. "\r\r\n" is CR and then CRLF, two breaks with an empty line between;
  // "\n\r" is also two.
  const Case cases[] = {
      {"", {}},
      {"one", {"one"}},
      {"one\r\ntwo", {"one", "two"}},
      {"one\ntwo\n", {"one", "two"}},
      {"one\rtwo\r", {"one", "two"}},
      {"one\r\n", {"one"}},
      {"\r\n", {""}},
      {"one\n\ntwo", {"one", "", "two"}},
      {"one\r\r\ntwo", {"one", "", "two"}},
      {"one\n\rtwo", {"one", "", "two"}},
      {"mixed\r\nends\nhere\rnow", {"mixed", "ends", "here", "now"}},
  };
  TStringList list;
  for (const auto& c : cases) {
    list.SetText(c.text);
    EXPECT_EQ(Lines(list), c.lines) << testing::PrintToString(c.text);
  }
  list.SetText("a\r\nb");
  // Text puts the current line break after every line, the last included, so it need not return
  // exactly what SetText was given.
  EXPECT_EQ(list.Text(), "a\nb\n");
  list.SetLineBreak("\r\n");
  EXPECT_EQ(list.Text(), "a\r\nb\r\n");
}

TEST(StringList, DelimitedTextQuotesWhatNeedsItAndParsesBack) {
  struct Case {
    TLines lines;
    std::string comma;
  };
  // A lone empty item is written as "" in quotes, because an empty text would mean no items.
  // Between delimiters empty items need no quotes. A quote inside an item is doubled, so e"f
  // becomes "e""f".
  const Case cases[] = {
      {{"a", "b"}, "a,b"},
      {{"with space", "x"}, "\"with space\",x"},
      {{"c,d", "e\"f"}, "\"c,d\",\"e\"\"f\""},
      {{"", "x", ""}, ",x,"},
      {{""}, "\"\""},
      {{}, ""},
  };
  TStringList list;
  for (const auto& c : cases) {
    // The list is reused and AddStrings appends, so the previous row has to go first.
    list.Clear();
    list.AddStrings(c.lines);
    EXPECT_EQ(list.CommaText(), c.comma);
    list.SetCommaText(c.comma);
    EXPECT_EQ(Lines(list), c.lines) << c.comma;
  }

  struct Parse {
    std::string text;
    TLines lines;
  };
  const Parse parses[] = {
      {"a b,c", {"a", "b", "c"}},          // blanks separate unquoted items
      {"  a , b  ", {"a", "b"}},
      {"\"a, b\" ,c,", {"a, b", "c", ""}},  // a trailing delimiter adds an empty item
      {"\"open", {"open"}},                 // an unterminated quote runs to the end
      {std::string("a\0b,c", 5), {"a"}},    // a NUL ends the text
  };
  for (const auto& p : parses) {
    list.SetCommaText(p.text);
    EXPECT_EQ(Lines(list), p.lines) << testing::PrintToString(p.text);
  }

  list.SetDelimiter(';');
  list.SetQuoteChar('\'');
  // With strict delimiters a blank is ordinary text: "a b" stays one item and is written without
  // quotes, while 'c;d' still needs them.
  list.SetStrictDelimiter(true);
  list.SetDelimitedText("a b;'c;d';e");
  EXPECT_EQ(Lines(list), (TLines{"a b", "c;d", "e"}));
  EXPECT_EQ(list.DelimitedText(), "a b;'c;d';e");
  // CommaText uses the comma and the double quote whatever delimiter, quote and strictness are
  // set, so here the blank needs quoting and the semicolon does not.
  EXPECT_EQ(list.CommaText(), "\"a b\",c;d,e");
}

TEST(StringList, SortedListsFindAndApplyTheDuplicatesRule) {
  TStringList list;
  list.AddStrings({"pear", "Apple", "fig"});
  list.SetSorted(true);
  EXPECT_EQ(Lines(list), (TLines{"Apple", "fig", "pear"}));
  // A sorted list picks the place itself and Add returns it: "banana" goes between "Apple" and
  // "fig", at index 1.
  EXPECT_EQ(list.Add("banana"), 1);
  EXPECT_EQ(list.Add("APPLE"), 0);  // dupIgnore: the index of the line it has
  EXPECT_EQ(Lines(list), (TLines{"Apple", "banana", "fig", "pear"}));
  int32_t index = -1;
  EXPECT_TRUE(list.Find("FIG", index));
  EXPECT_EQ(index, 2);
  // When nothing matches, Find still sets the index to where the line would go: "grape" belongs
  // after "fig" at 2, so 3.
  EXPECT_FALSE(list.Find("grape", index));
  EXPECT_EQ(index, 3);
  EXPECT_EQ(list.IndexOf("PEAR"), 3);

  list.SetDuplicates(TDuplicates::dupError);
  EXPECT_THROW(list.Add("Banana"), EListError);
  list.SetDuplicates(TDuplicates::dupAccept);
  list.Add("Banana");
  EXPECT_EQ(list.Count(), 5);

  // These calls would let the caller decide where a line stands, which could break the order, so
  // they raise until sorting is switched off below.
  EXPECT_THROW(list.Insert(0, "x"), EListError);
  EXPECT_THROW(list.SetStrings(0, "x"), EListError);
  EXPECT_THROW(list.Move(0, 1), EListError);

  list.SetCaseSensitive(true);  // re-sorts: upper case sorts before lower case
  EXPECT_EQ(Lines(list), (TLines{"Apple", "Banana", "banana", "fig", "pear"}));
  list.SetSorted(false);
  list.Insert(0, "zebra");
  EXPECT_EQ(list.Strings(0), "zebra");
}

TEST(StringList, BadIndexesRaiseListError) {
  TStringList list;
  list.AddStrings({"a", "b", "c"});
  // Each call uses an index just or well outside a list of three. Insert is tried with 4 because
  // 3, the count, is a valid place to append.
  const std::vector<std::function<void()>> calls = {
      [&] { list.Strings(3); },          [&] { list.Strings(-1); },
      [&] { list.SetStrings(3, "x"); },  [&] { list.Objects(3); },
      [&] { list.SetObjects(-1, nullptr); }, [&] { list.Delete(3); },
      [&] { list.Insert(4, "x"); },      [&] { list.Move(0, 3); },
      [&] { list.Exchange(3, 0); },      [&] { list.Names(9); },
      [&] { list.ValueFromIndex(9); },   [&] { list.SetValueFromIndex(9, "v"); },
  };
  for (size_t i = 0; i < calls.size(); ++i) {
    // The functions carry no names, so the number is what identifies a failing one.
    EXPECT_THROW(calls[i](), EListError) << "call " << i;
  }
  EXPECT_EQ(Lines(list), (TLines{"a", "b", "c"}));
  try {
    list.Strings(7);
  } catch (const EListError& E) {
    EXPECT_EQ(E.Message(), "List index out of bounds (7)");
  }
}

TEST(StringList, UpdateBracketFiresEachEventOnce) {
  TStringList list;
  int changing = 0;
  int changed = 0;
  list.OnChanging = [&](TObject* ASender) {
    EXPECT_EQ(ASender, &list);
    ++changing;
  };
  list.OnChange = [&](TObject*) { ++changed; };

  list.Add("one");
  list.SetStrings(0, "uno");
  // Outside a bracket each edit fires its own pair of events: two edits, two of each.
  EXPECT_EQ(changing, 2);
  EXPECT_EQ(changed, 2);

  changing = changed = 0;
  list.BeginUpdate();
  list.BeginUpdate();
  // Three edits inside two nested brackets must give a single pair of events in all.
  list.Add("two");
  list.Delete(0);
  list.SetText("a\nb\nc");
  list.EndUpdate();
  EXPECT_EQ(changed, 0);  // the outer bracket is still open
  list.EndUpdate();
  EXPECT_EQ(changing, 1);
  EXPECT_EQ(changed, 1);

  changing = changed = 0;
  list.SetCommaText("x,y,z");  // a bracket of its own
  EXPECT_EQ(changing, 1);
  EXPECT_EQ(changed, 1);
  list.EndUpdate();  // unbalanced: ignored
  EXPECT_EQ(changed, 1);
}

TEST(StringList, OwnedObjectsAreDeletedOnceAndMovesKeepThem) {
  int destroyed = 0;
  {
    TStringList list(true);
    auto* first = new TCounted(destroyed);
    list.AddObject("first", first);
    list.AddObject("second", new TCounted(destroyed));
    list.AddObject("third", new TCounted(destroyed));
    list.AddObject("fourth", new TCounted(destroyed));
    // The order becomes second, third, fourth, first. The exchange then swaps only the first two,
    // so the object under test stays at index 3 and nothing has been destroyed.
    list.Move(0, 3);
    list.Exchange(0, 1);
    EXPECT_EQ(list.Objects(3), first);
    EXPECT_EQ(list.IndexOfObject(first), 3);
    EXPECT_EQ(destroyed, 0);
    list.Delete(3);
    EXPECT_EQ(destroyed, 1);
    // Deletes the three objects still held, 1 + 3 = 4. The one added next goes with the list
    // itself, making 5.
    list.Clear();
    EXPECT_EQ(destroyed, 4);
    list.AddObject("last", new TCounted(destroyed));
  }
  EXPECT_EQ(destroyed, 5);

  // Lives on the stack, so an owning list must never hold it. Its own destructor runs after the
  // last check and does not disturb the count.
  TCounted shared(destroyed);
  {
    TStringList list;  // not owning: objects stay alive
    list.AddObject("x", &shared);
    list.Delete(0);
  }
  EXPECT_EQ(destroyed, 5);
}

TEST(StringList, AssignCopiesLinesObjectsAndSettings) {
  int destroyed = 0;
  TCounted object(destroyed);
  TStringList source;
  source.SetCaseSensitive(true);
  source.SetDuplicates(TDuplicates::dupAccept);
  source.AddStrings({"b", "a", "B"});
  source.SetSorted(true);
  // Has to follow the sorting: index 0 is then "B", as upper case comes first in byte order,
  // whereas before it was "b".
  source.SetObjects(0, &object);
  source.SetLineBreak("\r\n");
  source.SetDelimiter(';');

  TStringList copy;
  copy.AddStrings({"old"});
  copy.Assign(&source);
  EXPECT_EQ(Lines(copy), (TLines{"B", "a", "b"}));
  EXPECT_EQ(copy.Objects(0), &object);
  EXPECT_TRUE(copy.Sorted());
  EXPECT_TRUE(copy.CaseSensitive());
  EXPECT_EQ(copy.Duplicates(), TDuplicates::dupAccept);
  EXPECT_EQ(copy.Text(), "B\r\na\r\nb\r\n");
  EXPECT_EQ(copy.DelimitedText(), "B;a;b");

  // An Assign that cleared its target before copying would lose all three lines here.
  copy.Assign(&copy);  // assigning a list to itself changes nothing
  EXPECT_EQ(copy.Count(), 3);
  TComponent notAList;
  EXPECT_THROW(copy.Assign(&notAList), EConvertError);
}

TEST(StringList, SavesAndLoadsStreamsAndFiles) {
  test::TTempDir dir;
  const std::string path = dir.File("lines.txt");
  TStringList list;
  list.SetLineBreak("\r\n");
  list.AddStrings({"first", "", "third"});
  list.SaveToFile(path);

  TMemoryStream raw;
  raw.LoadFromFile(path);
  // Compares the raw bytes, so the line breaks in the file are checked without relying on the
  // list's own parsing.
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(raw.Memory()), static_cast<size_t>(raw.Size())),
            "first\r\n\r\nthird\r\n");

  TStringList loaded;
  // This list kept its default line break, yet it splits the CRLF file correctly.
  loaded.LoadFromFile(path);
  EXPECT_EQ(Lines(loaded), (TLines{"first", "", "third"}));

  // "first\r\n" takes 7 bytes, so reading starts at the empty second line. The lines loaded
  // earlier are replaced, not added to.
  raw.SetPosition(7);  // loading reads from the position to the end
  loaded.LoadFromStream(raw);
  EXPECT_EQ(Lines(loaded), (TLines{"", "third"}));
  EXPECT_THROW(loaded.LoadFromFile(dir.File("missing")), EFOpenError);
}

}  // namespace
}  // namespace ovry
