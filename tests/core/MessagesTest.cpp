// The core message table: identifiers, exact texts, templates and run-time translation.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "ovry/core/OvExceptionCore.h"
#include "ovry/core/OvResourceStringsCore.h"

namespace ovry {
namespace {

// Checks the message table from two sides: walking CoreResourceStrings() for rules that hold for
// all entries, and comparing chosen entries with fixed texts, read through LoadResString or filled
// through LoadResFormat. IsListed ties the two together by searching for the entry's address, so a
// copy of an entry would not be found. The last tests install translations with
// SetResourceStrings, which changes what the two load functions return but not the entries. The
// exact-text tests therefore rely on no translation being left installed.
bool IsListed(const TResourceString& AEntry) {
  const auto all = CoreResourceStrings();
  return std::find(all.begin(), all.end(), &AEntry) != all.end();
}

TEST(CoreMessages, IdentifiersAreUniqueAndEveryEntryHasText) {
  std::set<std::string_view> ids;
  for (const TResourceString* entry : CoreResourceStrings()) {
    ASSERT_NE(entry, nullptr);
    EXPECT_TRUE(entry->Id.starts_with("RS")) << entry->Id;
    EXPECT_FALSE(entry->Text.empty()) << entry->Id;
    // insert reports false for an identifier already in the set. Translations are keyed by
    // identifier, so two entries sharing one could not be translated apart.
    EXPECT_TRUE(ids.insert(entry->Id).second) << "listed twice: " << entry->Id;
  }
}

// Each row: an entry, the identifier it must carry, its exact built-in text.
TEST(CoreMessages, TextsAreExact) {
  // The entry is held by reference: IsListed compares addresses, and a copy in the row would never
  // be found in the table.
  struct Case { const TResourceString& entry; std::string_view id; std::string_view text; };
  const Case cases[] = {
    {RSNotConnected, "RSNotConnected", "Not Connected"},
    {RSFileNotFound, "RSFileNotFound", "File \"%s\" not found"},
    {RSRequiresLargeStream, "RSRequiresLargeStream", "Set LargeStream to True to send streams greater than 2GB"},
    {RSchedMaxThreadEx, "RSchedMaxThreadEx", "The maximum number of threads for this scheduler is exceeded."},
    {RSNoCreateListeningThread, "RSNoCreateListeningThread", "Cannot create listening thread."},
    {RSSocksUDPNotSupported, "RSSocksUDPNotSupported", "UDP is not support in this SOCKS version."},
    {RSLogRecv, "RSLogRecv", "Recv "},
    {RSLogEOL, "RSLogEOL", "<EOL>"},
    {RSICMPNotEnoughtBytes, "RSICMPNotEnoughtBytes", "Not enough bytes received"},
    {RSICMPDestNetProhibitted, "RSICMPDestNetProhibitted",
     "Communication with Destination Network is Administratively Prohibited"},
    {RSICMPConvTransportProtocol_255, "RSICMPConvTransportProtocol_255", "Transport protocol > 255"},
    {RSICMPFragmentNeeded, "RSICMPFragmentNeeded", "Fragmentation Needed and Don't Fragment was Set"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.entry.Id, c.id);
    EXPECT_EQ(c.entry.Text, c.text) << c.id;
    // Equals the built-in text only while no translation is installed.
    EXPECT_EQ(LoadResString(c.entry), c.text) << c.id;
    EXPECT_TRUE(IsListed(c.entry)) << c.id;
  }
}

// Every template uses only %s and %d, and fills cleanly with one argument of the matching kind
// per specifier (a stray '%' would make the raise site fail instead of reporting the error).
TEST(CoreMessages, EveryTemplateFillsWithItsSpecifiers) {
  for (const TResourceString* entry : CoreResourceStrings()) {
    std::vector<char> kinds;
    for (size_t i = 0; i < entry->Text.size(); ++i) {
      if (entry->Text[i] != '%') {
        continue;
      }
      // Guards the read below: a '%' as the last character has no specifier after it.
      ASSERT_LT(i + 1, entry->Text.size()) << entry->Id;
      // Takes the character after '%' and steps over it, so "(%d/%d)" gives the kinds d and d. A
      // doubled "%%" is recorded as the kind '%' and fails the next loop.
      kinds.push_back(entry->Text[++i]);
    }
    for (char kind : kinds) {
      // This also keeps indexed specifiers such as "%1:d" out of the built-in texts, since '1' is
      // neither kind; translations may use them.
      ASSERT_TRUE(kind == 's' || kind == 'd') << entry->Id;
    }
    const std::string pattern(kinds.begin(), kinds.end());
    std::string filled;
    // The arguments differ in number and type, so each sequence of kinds needs its own call. An
    // entry with a new sequence needs a new branch here.
    if (pattern.empty()) {
      filled = LoadResFormat(*entry, {});
    } else if (pattern == "s") {
      filled = LoadResFormat(*entry, {"x"});
    } else if (pattern == "d") {
      filled = LoadResFormat(*entry, {7});
    } else if (pattern == "dd") {
      filled = LoadResFormat(*entry, {7, 8});
    } else if (pattern == "sds") {
      filled = LoadResFormat(*entry, {"x", 7, "y"});
    } else if (pattern == "ss") {
      filled = LoadResFormat(*entry, {"x", "y"});
    } else {
      // FAIL ends the whole test, so the entries after this one stay unchecked until the sequence
      // is known.
      FAIL() << entry->Id << ": no raise site passes %" << pattern;
    }
    EXPECT_EQ(filled.find('%'), std::string::npos) << entry->Id;
  }
}

TEST(CoreMessages, TemplatesFillPositionally) {
  struct Case { std::string actual; std::string_view expected; };
  // The texts are filled while the table is being built, so a conversion error ends the test
  // before the first comparison. The order of arguments shows in the first row: 10, the count
  // asked for, goes before 5, the count stored.
  const Case cases[] = {
    {LoadResFormat(RSNotEnoughDataInBuffer, {10, 5}), "Not enough data in buffer. (10/5)"},
    {LoadResFormat(RSFileNotFound, {"a.txt"}), "File \"a.txt\" not found"},
    {LoadResFormat(RSInterceptCircularLink, {"TOvConnectionIntercept"}),
     "TOvConnectionIntercept: Circular links are not allowed"},
    {LoadResFormat(RSReplyInvalidCode, {"99"}), "Reply Code is not valid: 99"},
    {LoadResFormat(RSICMPPacketTooBig, {1280}), "Packet Too Big (MTU = 1280)"},
    {LoadResFormat(RSICMPParamHeader, {6}), "erroneous header field encountered (offset 6)"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.actual, c.expected);
  }
}

TEST(CoreMessages, TemplateWithWrongArgumentsIsAConvertError) {
  // Text where the template expects a number.
  EXPECT_THROW(LoadResFormat(RSNotEnoughDataInBuffer, {"ten", 5}), EConvertError);
  // No argument for a template that needs one.
  EXPECT_THROW(LoadResFormat(RSReplyInvalidCode, {}), EConvertError);
}

// Translation tables are process-wide: every test here restores the built-in texts.
class CoreMessagesTranslated : public testing::Test {
protected:
  // Runs after a failed assertion too, so a translation cannot leak into the tests that expect
  // built-in texts. An empty table means no translations.
  void TearDown() override { SetResourceStrings({}); }
};

TEST_F(CoreMessagesTranslated, ReplacedTableChangesTextsOfLaterRaises) {
  // The text is looked up inside the lambda, at each call, so the same lambda shows the effect of
  // a table installed between two calls.
  const auto raiseReadTimeout = [] {
    try {
      TOvExceptionClass::Of<EOvReadTimeout>()->Raise(LoadResString(RSReadTimeout));
    } catch (const EOvException& E) {
      return E.Message();
    }
    // Reached only if Raise returns; the comparison then fails with a readable value.
    return std::string("not raised");
  };
  EXPECT_EQ(raiseReadTimeout(), "Read timed out.");

  // The number before the colon picks the argument, counted from 0. With {10, 5}, "%1:d von %0:d"
  // gives "5 von 10", so a translation can change the word order while the raise site keeps its
  // argument order.
  SetResourceStrings({{"RSReadTimeout", "Zeitüberschreitung beim Lesen."},
                      {"RSNotEnoughDataInBuffer", "Zu wenig Daten im Puffer (%1:d von %0:d)."}});
  EXPECT_EQ(raiseReadTimeout(), "Zeitüberschreitung beim Lesen.");
  EXPECT_EQ(LoadResFormat(RSNotEnoughDataInBuffer, {10, 5}), "Zu wenig Daten im Puffer (5 von 10).");
  EXPECT_EQ(LoadResString(RSConnectTimeout), "Connect timed out.") << "an untranslated entry keeps its text";
  EXPECT_EQ(RSReadTimeout.Text, "Read timed out.") << "the built-in text itself never changes";

  // Reset here as part of the test, to show that an empty table undoes a translation, not as
  // cleanup, which TearDown does anyway.
  SetResourceStrings({});
  EXPECT_EQ(raiseReadTimeout(), "Read timed out.");
}

TEST_F(CoreMessagesTranslated, TranslationWithWrongSpecifiersFallsBackToBuiltInText) {
  // Three kinds of mismatch: text instead of two numbers, no specifier at all, and a number
  // instead of text. The second would drop the value 1280 without any error if it were used.
  SetResourceStrings({{"RSNotEnoughDataInBuffer", "Zu wenig Daten (%s)"},
                      {"RSICMPPacketTooBig", "Paket zu groß"},
                      {"RSFileNotFound", "Datei %d fehlt"}});
  // Unlike wrong arguments for a built-in template, a wrong translation must not raise
  // EConvertError, which would replace the error being reported.
  EXPECT_EQ(LoadResFormat(RSNotEnoughDataInBuffer, {10, 5}), "Not enough data in buffer. (10/5)");
  EXPECT_EQ(LoadResFormat(RSICMPPacketTooBig, {1280}), "Packet Too Big (MTU = 1280)");
  EXPECT_EQ(LoadResFormat(RSFileNotFound, {"a.txt"}), "File \"a.txt\" not found");
}

}  // namespace
}  // namespace ovry
