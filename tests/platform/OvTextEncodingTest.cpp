#include "ovry/platform/OvTextEncoding.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace ovry {
namespace {

std::string Hex(const TOvBytes& ABytes) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string text;
  for (const uint8_t b : ABytes) {
    if (!text.empty()) {
      text.push_back(' ');
    }
    text.push_back(kDigits[b >> 4]);
    text.push_back(kDigits[b & 0xF]);
  }
  return text;
}

TOvBytes Raw(std::string_view AText) { return TOvBytes(AText.begin(), AText.end()); }

const std::string kReplacement = "\xEF\xBF\xBD";  // U+FFFD in UTF-8

// Each row: text -> bytes in one encoding, and the text those bytes decode back to.
TEST(TextEncoding, EncodesAndDecodesEachEncoding) {
  struct Case {
    const std::shared_ptr<IOvTextEncoding>& encoding;
    std::string text;
    std::string wire;
    std::string decoded;
  };
  const std::string grinning = "\xF0\x9F\x98\x80";  // U+1F600, outside the 16-bit range
  const Case cases[] = {
      {OvryTextEncoding_ASCII(), "Hello", "48 65 6C 6C 6F", "Hello"},
      {OvryTextEncoding_ASCII(), "caf\xC3\xA9", "63 61 66 3F", "caf?"},
      {OvryTextEncoding_ASCII(), grinning, "3F", "?"},
      {OvryTextEncoding_8Bit(), "caf\xC3\xA9", "63 61 66 E9", "caf\xC3\xA9"},
      {OvryTextEncoding_8Bit(), "\xE2\x82\xAC", "3F", "?"},  // the euro sign is above U+00FF
      {OvryTextEncoding_UTF8(), "a\xC3\xA9\xE2\x82\xAC" + grinning, "61 C3 A9 E2 82 AC F0 9F 98 80",
       "a\xC3\xA9\xE2\x82\xAC" + grinning},
      {OvryTextEncoding_UTF16LE(), "A\xE2\x82\xAC", "41 00 AC 20", "A\xE2\x82\xAC"},
      {OvryTextEncoding_UTF16LE(), grinning, "3D D8 00 DE", grinning},
      {OvryTextEncoding_UTF8(), "", "", ""},
  };
  for (const auto& c : cases) {
    const std::string name(c.encoding->EncodingName());
    const TOvBytes bytes = c.encoding->GetBytes(c.text);
    EXPECT_EQ(Hex(bytes), c.wire) << name << " " << c.text;
    EXPECT_EQ(c.encoding->GetByteCount(c.text), static_cast<int32_t>(bytes.size())) << name << " " << c.text;
    EXPECT_EQ(c.encoding->GetString(bytes), c.decoded) << name << " " << c.text;
  }
}

TEST(TextEncoding, EightBitKeepsEveryByteThroughText) {
  TOvBytes all;
  for (int i = 0; i < 256; ++i) {
    all.push_back(static_cast<uint8_t>(i));
  }
  const auto& encoding = OvryTextEncoding_8Bit();
  const std::string text = encoding->GetString(all);
  EXPECT_EQ(text.substr(0xE9 + (0xE9 - 0x80), 2), "\xC3\xA9");  // byte 0xE9 reads as "é"
  EXPECT_EQ(encoding->GetBytes(text), all);
}

// Ill-formed UTF-8 read by the UTF-8 encoding: one U+FFFD per maximal subpart, never a crash.
TEST(TextEncoding, InvalidUtf8BytesBecomeReplacementCharacters) {
  const std::string R = kReplacement;
  struct Case {
    std::string wire;
    std::string text;
  };
  const Case cases[] = {
      {"\x80", R},                                 // lone continuation byte
      {"\xC0\xAF", R + R},                         // C0 can never start a sequence
      {"\xE0\x80\x80", R + R + R},                 // overlong 3-byte form
      {"\xED\xA0\x80", R + R + R},                 // encoded surrogate
      {"\xF4\x90\x80\x80", R + R + R + R},         // above U+10FFFF
      {"\xE2\x82", R},                             // truncated at the end
      {"\xE2\x82" "A", R + "A"},                   // the breaking byte starts the next character
      {"\xF0\x9F\x98", R},
      {"\xFF\xFE", R + R},
      {"a\xF1\x80\x80\xE1\x80\xC2" "b\x80" "c\x80\xBF" "d", "a" + R + R + R + "b" + R + "c" + R + R + "d"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(OvryTextEncoding_UTF8()->GetString(Raw(c.wire)), c.text) << Hex(Raw(c.wire));
  }
}

TEST(TextEncoding, InvalidUtf8TextIsEncodedAsReplacement) {
  const std::string text = "a\xC3(b\xFF";
  EXPECT_EQ(Hex(OvryTextEncoding_UTF8()->GetBytes(text)), "61 EF BF BD 28 62 EF BF BD");
  EXPECT_EQ(Hex(OvryTextEncoding_ASCII()->GetBytes(text)), "61 3F 28 62 3F");
  EXPECT_EQ(Hex(OvryTextEncoding_UTF16LE()->GetBytes(text)), "61 00 FD FF 28 00 62 00 FD FF");
  EXPECT_EQ(OvryTextEncoding_UTF8()->GetByteCount(text), 9);
}

// ASCII is tested in blocks of 16 and 32 bytes and copied in bulk: each other character must come
// out the same wherever it sits against those blocks (at the start, between two runs, at the end,
// or alone in the last bytes that only the final, overlapping block covers).
TEST(TextEncoding, CharactersBetweenAsciiRunsAtEveryOffset) {
  const std::string R = kReplacement;
  struct Case {
    const std::shared_ptr<IOvTextEncoding>& encoding;
    bool decode;  // wire -> text with GetString, else text -> wire with GetBytes
    std::string from;
    std::string to;
  };
  const Case cases[] = {
      {OvryTextEncoding_UTF8(), true, "\xC3\xA9", "\xC3\xA9"},
      {OvryTextEncoding_UTF8(), true, "\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
      {OvryTextEncoding_UTF8(), true, "\xEF\xBF\xBD", R},
      {OvryTextEncoding_UTF8(), true, "\xFF", R},
      {OvryTextEncoding_UTF8(), true, "\xE2\x82", R},  // cut short by the next byte
      {OvryTextEncoding_UTF8(), true, "\x80\xBF", R + R},
      {OvryTextEncoding_UTF8(), true, "\xED\xA0\x80", R + R + R},
      {OvryTextEncoding_UTF8(), true, "\xC3\xA9\xFF\xE2\x82\xAC", "\xC3\xA9" + R + "\xE2\x82\xAC"},
      {OvryTextEncoding_UTF8(), false, "\xC3\xA9", "\xC3\xA9"},
      {OvryTextEncoding_UTF8(), false, "\xC3", R},
      {OvryTextEncoding_ASCII(), true, "\xC3\xA9", "??"},
      {OvryTextEncoding_ASCII(), true, "\x80", "?"},
      {OvryTextEncoding_ASCII(), false, "\xC3\xA9", "?"},
      {OvryTextEncoding_ASCII(), false, "\xF0\x9F\x98\x80\xFF", "??"},
      {OvryTextEncoding_8Bit(), true, "\xE9", "\xC3\xA9"},
      {OvryTextEncoding_8Bit(), true, "\x80\xFF", "\xC2\x80\xC3\xBF"},
      {OvryTextEncoding_8Bit(), false, "\xC3\xA9", "\xE9"},
      {OvryTextEncoding_8Bit(), false, "\xE2\x82\xAC\xC3", "??"},
  };
  for (const auto& c : cases) {
    for (size_t outer = 0; outer < 40; ++outer) {
      for (size_t inner = 0; inner < 10; ++inner) {
        const std::string a(outer, 'a');
        const std::string b(inner, 'b');
        const std::pair<std::string, std::string> shapes[] = {
            {a + c.from + b, a + c.to + b},
            {a + c.from + b + c.from + a, a + c.to + b + c.to + a},
        };
        for (const auto& [from, to] : shapes) {
          const std::string where = std::string(c.encoding->EncodingName()) + " " + Hex(Raw(c.from)) + " outer " +
                                    std::to_string(outer) + " inner " + std::to_string(inner);
          if (c.decode) {
            EXPECT_EQ(c.encoding->GetString(Raw(from)), to) << where;
          } else {
            EXPECT_EQ(Hex(c.encoding->GetBytes(from)), Hex(Raw(to))) << where;
            EXPECT_EQ(c.encoding->GetByteCount(from), static_cast<int32_t>(to.size())) << where;
          }
        }
      }
    }
  }
}

TEST(TextEncoding, Utf16UnpairedSurrogatesAndOddBytesBecomeReplacement) {
  const std::string R = kReplacement;
  const auto& utf16 = OvryTextEncoding_UTF16LE();
  EXPECT_EQ(utf16->GetString(Raw(std::string("\x3D\xD8\x41\x00", 4))), R + "A");  // high surrogate, then 'A'
  EXPECT_EQ(utf16->GetString(Raw(std::string("\x00\xDE", 2))), R);                 // lone low surrogate
  EXPECT_EQ(utf16->GetString(Raw(std::string("\x41\x00\x42", 3))), "A" + R);       // odd trailing byte
  EXPECT_EQ(utf16->GetString(Raw(std::string("\x3D\xD8", 2))), R);                 // high surrogate at the end
  EXPECT_EQ(Hex(utf16->GetBytes(std::u16string(u"\xD800" u"A"))), "FD FF 41 00");
}

TEST(TextEncoding, DecodesToUtf16CodeUnits) {
  EXPECT_EQ(OvryTextEncoding_UTF8()->GetChars(Raw("\xF0\x9F\x98\x80")), std::u16string(u"\xD83D\xDE00"));
  EXPECT_EQ(OvryTextEncoding_UTF8()->GetChars(Raw("\xC3")), std::u16string(u"\xFFFD"));  // incomplete character
  EXPECT_EQ(OvryTextEncoding_8Bit()->GetChars(Raw("\xE9")), std::u16string(u"\x00E9"));
  EXPECT_EQ(Hex(OvryTextEncoding_UTF8()->GetBytes(std::u16string(u"\xD83D\xDE00"))), "F0 9F 98 80");
}

// The length of the first character, decided by its lead byte or unit and what follows: 0 while
// the bytes end too early to tell, the maximal subpart for an ill-formed sequence.
TEST(TextEncoding, CharByteCountTakesOneSequence) {
  struct Case {
    std::shared_ptr<IOvTextEncoding> encoding;
    std::string bytes;
    size_t length;
  };
  const Case cases[] = {
      {OvryTextEncoding_UTF8(), "a", 1},
      {OvryTextEncoding_UTF8(), "\xC3\xA9", 2},
      {OvryTextEncoding_UTF8(), "\xE2\x82\xAC", 3},
      {OvryTextEncoding_UTF8(), "\xF0\x9F\x98\x80", 4},
      {OvryTextEncoding_UTF8(), "\xF0\x9F\x98", 0},    // truncated: more bytes are needed
      {OvryTextEncoding_UTF8(), "", 0},
      {OvryTextEncoding_UTF8(), "\xFF" "abc", 1},        // an invalid byte takes only itself
      {OvryTextEncoding_UTF8(), "\x80", 1},              // a continuation byte without a lead
      {OvryTextEncoding_UTF8(), "\xE2\x82" "A", 2},     // the maximal subpart
      {OvryTextEncoding_UTF8(), "\xE0\x80\x80", 1},    // overlong
      {OvryTextEncoding_UTF8(), "\xED\xA0\x80", 1},    // a surrogate
      {OvryTextEncoding_UTF8(), "\xF4\x90\x80\x80", 1},  // above U+10FFFF
      {OvryTextEncoding_UTF16LE(), std::string("A\0", 2), 2},
      {OvryTextEncoding_UTF16LE(), "A", 0},
      {OvryTextEncoding_UTF16LE(), std::string("\x3D\xD8\x00\xDE", 4), 4},
      {OvryTextEncoding_UTF16LE(), "\x3D\xD8", 0},
      {OvryTextEncoding_UTF16LE(), std::string("\x3D\xD8" "A\0", 4), 2},  // an unpaired high surrogate
      {OvryTextEncoding_ASCII(), "\xE9", 1},
      {OvryTextEncoding_8Bit(), "\xE9\xE9", 1},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.encoding->CharByteCount(reinterpret_cast<const uint8_t*>(c.bytes.data()), c.bytes.size()), c.length)
        << c.encoding->EncodingName() << " " << testing::PrintToString(c.bytes);
  }
  EXPECT_EQ(OvryTextEncoding_UTF16LE()->CodeUnitSize(), 2u);
  EXPECT_EQ(OvryTextEncoding_UTF8()->CodeUnitSize(), 1u);
}

TEST(TextEncoding, MaximumCountsCoverTheWorstCase) {
  struct Case {
    const std::shared_ptr<IOvTextEncoding>& encoding;
    int32_t maxBytesFor2;
    int32_t maxCharsFor3;
    bool singleByte;
  };
  const Case cases[] = {
      {OvryTextEncoding_ASCII(), 2, 3, true},
      {OvryTextEncoding_8Bit(), 2, 3, true},
      {OvryTextEncoding_UTF8(), 6, 3, false},
      {OvryTextEncoding_UTF16LE(), 4, 2, false},
  };
  for (const auto& c : cases) {
    const std::string name(c.encoding->EncodingName());
    EXPECT_EQ(c.encoding->GetMaxByteCount(2), c.maxBytesFor2) << name;
    EXPECT_EQ(c.encoding->GetMaxCharCount(3), c.maxCharsFor3) << name;
    EXPECT_EQ(c.encoding->IsSingleByte(), c.singleByte) << name;
    EXPECT_EQ(c.encoding->GetMaxByteCount(-1), 0) << name;
    EXPECT_EQ(c.encoding->GetMaxByteCount(INT32_MAX), INT32_MAX) << name;  // clamped, no overflow
  }
}

TEST(TextEncoding, NullMeansTheSharedUtf8Default) {
  EXPECT_EQ(EnsureEncoding(nullptr), OvryTextEncoding_UTF8());
  EXPECT_EQ(OvryTextEncoding_Default(), OvryTextEncoding_UTF8());
  EXPECT_EQ(EnsureEncoding(OvryTextEncoding_ASCII()), OvryTextEncoding_ASCII());
  EXPECT_EQ(OvryTextEncoding_8Bit().get(), OvryTextEncoding_8Bit().get());
}

}  // namespace
}  // namespace ovry
