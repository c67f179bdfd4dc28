// Type-checked formatting: every specifier against its argument, and every way a template or an
// argument list can be wrong.
#include <gtest/gtest.h>

#include <initializer_list>
#include <string>

#include "ovry/rtl/Exception.h"
#include "ovry/rtl/Format.h"

namespace ovry {
namespace {

// Drives Format through a table of calls that must succeed, one very large number, and a table of
// calls that must raise EConvertError. A row holds a template and its argument list, which go to
// Format unchanged. Good rows compare the returned text and bad rows the whole exception message.
// Rows share no state, so a new case is just one more row.
struct TGood {
  const char* Template;
  // The list only refers to its elements. They live as long as the brace-initialised table, so a
  // row must not be copied to outlive it.
  std::initializer_list<TFormatArg> Args;
  std::string Expected;
};

TEST(Format, FillsEachSpecifierFromItsArgument) {
  // In "%1:s %0:s %s" the plain specifier continues after index 0 and takes argument 1, giving "b
  // a b". "%8.3s" first cuts to "abc", then pads with five blanks.
  const TGood cases[] = {
      {"plain text", {}, "plain text"},
      {"%s and %s", {"this", std::string("that")}, "this and that"},
      {"%d", {-42}, "-42"},
      {"%d", {int64_t{9223372036854775807}}, "9223372036854775807"},
      {"%u", {uint32_t{4294967295u}}, "4294967295"},
      {"%u", {7}, "7"},
      {"%x/%X", {255, 255}, "ff/FF"},
      {"%x", {-1}, "ffffffffffffffff"},
      {"%f", {3.14159}, "3.14"},
      {"%.3f", {2.0}, "2.000"},
      {"%.0f", {2.5f}, "2"},
      {"%f", {10}, "10.00"},
      {"%5d|%-5d|", {42, 42}, "   42|42   |"},
      {"%.4d", {-12}, "-0012"},
      {"%.2s", {"abcdef"}, "ab"},
      {"%8.3s|", {"abcdef"}, "     abc|"},
      {"100%%", {}, "100%"},
      {"%1:s %0:s %s", {"a", "b"}, "b a b"},
      {"(%s)", {""}, "()"},
      {"%s", {"%d is not a template here"}, "%d is not a template here"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Format(c.Template, c.Args), c.Expected) << c.Template;
  }
}

TEST(Format, LargeFloatingPointValuesPrintInFull) {
  const std::string text = Format("%f", {1e300});
  EXPECT_EQ(text.size(), 301u + 3u);  // 301 digits, ".00"
  // 1e300 has no exact binary form, so later digits are not all zeros and only the first two are
  // compared.
  EXPECT_EQ(text.substr(0, 2), "10");
  EXPECT_EQ(text.substr(text.size() - 3), ".00");
}

struct TBad {
  const char* Template;
  std::initializer_list<TFormatArg> Args;
  const char* Why;
};

TEST(Format, WrongCountsTypesAndMalformedTemplatesRaiseConvertError) {
  // Indexes count from zero: "%2:s" asks for a third argument.
  const TBad cases[] = {
      {"%s %s", {"one"}, "too few arguments"},
      {"%s", {}, "too few arguments"},
      {"%2:s", {"a", "b"}, "too few arguments"},
      {"%s", {"one", "two"}, "too many arguments"},
      {"no specifiers", {1}, "too many arguments"},
      {"%d", {"text"}, "%d needs an integer"},
      {"%x", {1.5}, "%x needs an integer"},
      {"%s", {5}, "%s needs a string"},
      {"%u", {-1}, "negative value for %u"},
      {"%f", {"1.5"}, "%f needs a number"},
      {"ends with %", {}, "specifier without a type"},
      {"%5", {1}, "specifier without a type"},
      {"%-", {1}, "specifier without a type"},
      {"%.d", {1}, "missing precision"},
      {"%q", {1}, "unknown specifier %q"},
      {"%999999d", {1}, "width or precision too large"},
      {"%.999999f", {1.0}, "width or precision too large"},
  };
  for (const auto& c : cases) {
    try {
      Format(c.Template, c.Args);
      // Not fatal, so the remaining rows still run.
      ADD_FAILURE() << "accepted " << c.Template;
    } catch (const EConvertError& E) {
      EXPECT_EQ(E.Message(), "Format '" + std::string(c.Template) + "' invalid or incompatible with argument: " + c.Why);
    }
  }
}

}  // namespace
}  // namespace ovry
