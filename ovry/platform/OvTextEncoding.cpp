#include "ovry/platform/OvTextEncoding.h"

#include <cstdint>
#include <cstring>

namespace ovry {

namespace {

constexpr char32_t kReplacement = 0xFFFD;

bool IsContinuation(uint8_t AByte) { return (AByte & 0xC0) == 0x80; }

// Reads one character of UTF-8 at AData and moves AData past it. An ill-formed sequence gives
// U+FFFD and consumes its maximal subpart: the lead byte and the continuation bytes that are still
// valid for it, but never the byte that broke the sequence (it starts the next character).
// What a UTF-8 lead byte says: the length of its sequence (1 for ASCII, 0 for a byte that cannot
// start one), the bits it carries, and the valid range of the second byte, which depends on the
// lead byte (this excludes overlong forms, surrogates and values above U+10FFFF).
struct TUtf8Lead {
  int Length = 0;
  char32_t Value = 0;
  uint8_t Low = 0x80;
  uint8_t High = 0xBF;
};

TUtf8Lead Utf8Lead(uint8_t ALead) {
  if (ALead < 0x80) {
    return {1, ALead};
  }
  if (ALead >= 0xC2 && ALead <= 0xDF) {
    return {2, char32_t(ALead & 0x1F)};
  }
  if (ALead >= 0xE0 && ALead <= 0xEF) {
    return {3, char32_t(ALead & 0x0F), uint8_t(ALead == 0xE0 ? 0xA0 : 0x80), uint8_t(ALead == 0xED ? 0x9F : 0xBF)};
  }
  if (ALead >= 0xF0 && ALead <= 0xF4) {
    return {4, char32_t(ALead & 0x07), uint8_t(ALead == 0xF0 ? 0x90 : 0x80), uint8_t(ALead == 0xF4 ? 0x8F : 0xBF)};
  }
  return {};
}

bool ContinuesUtf8(const TUtf8Lead& ALead, int AIndex, uint8_t AByte) {
  return AIndex == 1 ? (AByte >= ALead.Low && AByte <= ALead.High) : IsContinuation(AByte);
}

char32_t DecodeUtf8(const uint8_t*& AData, const uint8_t* AEnd) {
  const TUtf8Lead lead = Utf8Lead(*AData++);
  if (lead.Length == 0) {
    return kReplacement;
  }
  char32_t value = lead.Value;
  for (int i = 1; i < lead.Length; ++i) {
    if (AData == AEnd || !ContinuesUtf8(lead, i, *AData)) {
      return kReplacement;
    }
    value = (value << 6) | (*AData & 0x3F);
    ++AData;
  }
  return value;
}

// The byte count of the UTF-8 sequence at AData, as IOvTextEncoding::CharByteCount says.
size_t Utf8SequenceLength(const uint8_t* AData, size_t ACount) {
  if (ACount == 0) {
    return 0;
  }
  const TUtf8Lead lead = Utf8Lead(AData[0]);
  if (lead.Length == 0) {
    return 1;
  }
  for (int i = 1; i < lead.Length; ++i) {
    if (static_cast<size_t>(i) >= ACount) {
      return 0;
    }
    if (!ContinuesUtf8(lead, i, AData[i])) {
      return static_cast<size_t>(i);
    }
  }
  return static_cast<size_t>(lead.Length);
}

// Appends ACodePoint in UTF-8 to a string or a byte array.
template <class TOut>
void AppendUtf8(char32_t ACodePoint, TOut& AOut) {
  using TUnit = typename TOut::value_type;
  if (ACodePoint < 0x80) {
    AOut.push_back(static_cast<TUnit>(ACodePoint));
  } else if (ACodePoint < 0x800) {
    AOut.push_back(static_cast<TUnit>(0xC0 | (ACodePoint >> 6)));
    AOut.push_back(static_cast<TUnit>(0x80 | (ACodePoint & 0x3F)));
  } else if (ACodePoint < 0x10000) {
    AOut.push_back(static_cast<TUnit>(0xE0 | (ACodePoint >> 12)));
    AOut.push_back(static_cast<TUnit>(0x80 | ((ACodePoint >> 6) & 0x3F)));
    AOut.push_back(static_cast<TUnit>(0x80 | (ACodePoint & 0x3F)));
  } else {
    AOut.push_back(static_cast<TUnit>(0xF0 | (ACodePoint >> 18)));
    AOut.push_back(static_cast<TUnit>(0x80 | ((ACodePoint >> 12) & 0x3F)));
    AOut.push_back(static_cast<TUnit>(0x80 | ((ACodePoint >> 6) & 0x3F)));
    AOut.push_back(static_cast<TUnit>(0x80 | (ACodePoint & 0x3F)));
  }
}

void AppendUtf16(char32_t ACodePoint, std::u16string& AOut) {
  if (ACodePoint < 0x10000) {
    AOut.push_back(static_cast<char16_t>(ACodePoint));
    return;
  }
  const char32_t value = ACodePoint - 0x10000;
  AOut.push_back(static_cast<char16_t>(0xD800 + (value >> 10)));
  AOut.push_back(static_cast<char16_t>(0xDC00 + (value & 0x3FF)));
}

bool IsHighSurrogate(char32_t AUnit) { return AUnit >= 0xD800 && AUnit <= 0xDBFF; }
bool IsLowSurrogate(char32_t AUnit) { return AUnit >= 0xDC00 && AUnit <= 0xDFFF; }

// Reads one character of UTF-16 code units; an unpaired surrogate gives U+FFFD.
char32_t DecodeUtf16(const char16_t*& AData, const char16_t* AEnd) {
  const char32_t unit = *AData++;
  if (IsLowSurrogate(unit)) {
    return kReplacement;
  }
  if (!IsHighSurrogate(unit)) {
    return unit;
  }
  if (AData == AEnd || !IsLowSurrogate(*AData)) {
    return kReplacement;
  }
  const char32_t low = *AData++;
  return 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00);
}

uint64_t LoadWord(const uint8_t* AData) {
  uint64_t word = 0;
  std::memcpy(&word, AData, sizeof(word));
  return word;
}

constexpr uint64_t HighBits = 0x8080808080808080ULL;

// Whether one of the 16 bytes at AData is 0x80 or above.
bool HasHighBit16(const uint8_t* AData) {
  return ((LoadWord(AData) | LoadWord(AData + 8)) & HighBits) != 0;
}

// The number of bytes below 0x80 at the start of AData (at most ACount), tested 16 at a time; the
// last 16 bytes of the range are tested as one block too (overlapping the block before), so that
// bytes are looked at one by one only near a byte of 0x80 or above, or in a range below 16.
size_t AsciiRunLength(const uint8_t* AData, size_t ACount) {
  constexpr size_t Block = 16;
  size_t pos = 0;
  if (ACount >= Block) {
    while (pos + Block <= ACount && !HasHighBit16(AData + pos)) {
      pos += Block;
    }
    if (pos + Block > ACount) {
      if (!HasHighBit16(AData + ACount - Block)) {
        return ACount;
      }
      pos = ACount - Block;
    }
  }
  while (pos < ACount && AData[pos] < 0x80) {
    ++pos;
  }
  return pos;
}

// Whether all ACount bytes at AData are below 0x80, tested without a branch per word: 32 bytes a
// round, the rest as the last 32 bytes of the range (overlapping the rounds before). A range
// below 32 bytes goes through AsciiRunLength.
bool IsAscii(const uint8_t* AData, size_t ACount) {
  constexpr size_t Round = 32;
  if (ACount < Round) {
    return AsciiRunLength(AData, ACount) == ACount;
  }
  const auto roundBits = [](const uint8_t* ARound) {
    return LoadWord(ARound) | LoadWord(ARound + 8) | LoadWord(ARound + 16) | LoadWord(ARound + 24);
  };
  uint64_t bits = roundBits(AData + ACount - Round);
  for (size_t pos = 0; pos + Round <= ACount; pos += Round) {
    bits |= roundBits(AData + pos);
  }
  return (bits & HighBits) == 0;
}

void AppendRaw(std::string& AOut, const uint8_t* AData, size_t ACount) {
  AOut.append(reinterpret_cast<const char*>(AData), ACount);
}

void AppendRaw(TOvBytes& AOut, const uint8_t* AData, size_t ACount) { AOut.insert(AOut.end(), AData, AData + ACount); }

// Translates AData..AEnd between an encoding whose bytes below 0x80 are the ASCII characters and
// UTF-8 text, APos being the first byte of 0x80 or above. Those bytes stand for themselves, and
// so, with AKeepValid, does every character that ADecode reads without error (UTF-8 to UTF-8):
// such runs are copied in one go, not character by character. Every other character is read with
// ADecode and appended with AAppend.
template <class TOut, class TDecode, class TAppend>
TOut TranslateRuns(const uint8_t* AData, const uint8_t* APos, const uint8_t* AEnd, bool AKeepValid, TDecode ADecode,
                   TAppend AAppend) {
  TOut out;
  const uint8_t* pending = AData;  // read, not yet copied, and standing for itself
  const uint8_t* pos = APos;
  while (pos < AEnd) {
    const uint8_t* start = pos;
    const char32_t codePoint = ADecode(pos, AEnd);
    if (!AKeepValid || codePoint == kReplacement) {
      if (pending == AData) {
        out.reserve(static_cast<size_t>(AEnd - AData));
      }
      AppendRaw(out, pending, static_cast<size_t>(start - pending));
      AAppend(codePoint, out);
      pending = pos;
    }
    pos += AsciiRunLength(pos, static_cast<size_t>(AEnd - pos));
  }
  AppendRaw(out, pending, static_cast<size_t>(AEnd - pending));
  return out;
}

// --- The four encodings, each as a set of static per-character operations. AsciiCompatible: the
// bytes below 0x80 are the ASCII characters, both ways; such an encoding also tells
// KeepsValidUtf8: a character read without error is its own UTF-8 bytes.

struct TAsciiCodec {
  static constexpr std::string_view Name = "ASCII";
  static constexpr bool SingleByte = true;
  static constexpr size_t UnitSize = 1;
  static constexpr bool AsciiCompatible = true;
  static constexpr bool KeepsValidUtf8 = false;
  static void Encode(char32_t ACodePoint, TOvBytes& AOut) {
    AOut.push_back(ACodePoint < 0x80 ? static_cast<uint8_t>(ACodePoint) : uint8_t('?'));
  }
  static size_t ByteCount(char32_t /*ACodePoint*/) { return 1; }
  static char32_t Decode(const uint8_t*& AData, const uint8_t* /*AEnd*/) {
    const uint8_t value = *AData++;
    return value < 0x80 ? value : U'?';
  }
  static size_t SequenceLength(const uint8_t* /*AData*/, size_t ACount) { return ACount > 0 ? 1 : 0; }
  static int64_t MaxBytes(int64_t AChars) { return AChars; }
  static int64_t MaxChars(int64_t ABytes) { return ABytes; }
};

struct T8BitCodec {
  static constexpr std::string_view Name = "8-bit";
  static constexpr bool SingleByte = true;
  static constexpr size_t UnitSize = 1;
  static constexpr bool AsciiCompatible = true;
  static constexpr bool KeepsValidUtf8 = false;
  static void Encode(char32_t ACodePoint, TOvBytes& AOut) {
    AOut.push_back(ACodePoint <= 0xFF ? static_cast<uint8_t>(ACodePoint) : uint8_t('?'));
  }
  static size_t ByteCount(char32_t /*ACodePoint*/) { return 1; }
  static char32_t Decode(const uint8_t*& AData, const uint8_t* /*AEnd*/) { return *AData++; }
  static size_t SequenceLength(const uint8_t* /*AData*/, size_t ACount) { return ACount > 0 ? 1 : 0; }
  static int64_t MaxBytes(int64_t AChars) { return AChars; }
  static int64_t MaxChars(int64_t ABytes) { return ABytes; }
};

struct TUtf8Codec {
  static constexpr std::string_view Name = "UTF-8";
  static constexpr bool SingleByte = false;
  static constexpr size_t UnitSize = 1;
  static constexpr bool AsciiCompatible = true;
  static constexpr bool KeepsValidUtf8 = true;
  static void Encode(char32_t ACodePoint, TOvBytes& AOut) { AppendUtf8(ACodePoint, AOut); }
  static size_t ByteCount(char32_t ACodePoint) {
    return ACodePoint < 0x80 ? 1 : ACodePoint < 0x800 ? 2 : ACodePoint < 0x10000 ? 3 : 4;
  }
  static char32_t Decode(const uint8_t*& AData, const uint8_t* AEnd) { return DecodeUtf8(AData, AEnd); }
  static size_t SequenceLength(const uint8_t* AData, size_t ACount) { return Utf8SequenceLength(AData, ACount); }
  // A code unit takes at most 3 bytes (a surrogate pair: 4 bytes for 2 units).
  static int64_t MaxBytes(int64_t AChars) { return AChars * 3; }
  static int64_t MaxChars(int64_t ABytes) { return ABytes; }
};

struct TUtf16LECodec {
  static constexpr std::string_view Name = "UTF-16LE";
  static constexpr bool SingleByte = false;
  static constexpr size_t UnitSize = 2;
  static constexpr bool AsciiCompatible = false;
  static void Encode(char32_t ACodePoint, TOvBytes& AOut) {
    const auto append = [&AOut](char32_t AUnit) {
      AOut.push_back(static_cast<uint8_t>(AUnit & 0xFF));
      AOut.push_back(static_cast<uint8_t>(AUnit >> 8));
    };
    if (ACodePoint < 0x10000) {
      append(ACodePoint);
      return;
    }
    append(0xD800 + ((ACodePoint - 0x10000) >> 10));
    append(0xDC00 + ((ACodePoint - 0x10000) & 0x3FF));
  }
  static size_t ByteCount(char32_t ACodePoint) { return ACodePoint < 0x10000 ? 2 : 4; }
  static char32_t Decode(const uint8_t*& AData, const uint8_t* AEnd) {
    const auto unitAt = [AEnd](const uint8_t* APos) -> int32_t {
      return AEnd - APos < 2 ? -1 : APos[0] | (APos[1] << 8);
    };
    const int32_t unit = unitAt(AData);
    if (unit < 0) {
      AData = AEnd;  // a lone trailing byte
      return kReplacement;
    }
    AData += 2;
    if (IsLowSurrogate(static_cast<char32_t>(unit))) {
      return kReplacement;
    }
    if (!IsHighSurrogate(static_cast<char32_t>(unit))) {
      return static_cast<char32_t>(unit);
    }
    const int32_t low = unitAt(AData);
    if (low < 0 || !IsLowSurrogate(static_cast<char32_t>(low))) {
      return kReplacement;  // the next unit, if any, starts the next character
    }
    AData += 2;
    return 0x10000 + ((static_cast<char32_t>(unit) - 0xD800) << 10) + (static_cast<char32_t>(low) - 0xDC00);
  }
  static size_t SequenceLength(const uint8_t* AData, size_t ACount) {
    if (ACount < 2) {
      return 0;
    }
    if (!IsHighSurrogate(char32_t(AData[0] | (AData[1] << 8)))) {
      return 2;
    }
    if (ACount < 4) {
      return 0;
    }
    return IsLowSurrogate(char32_t(AData[2] | (AData[3] << 8))) ? 4 : 2;  // an unpaired one takes its unit
  }
  static int64_t MaxBytes(int64_t AChars) { return AChars * 2; }
  static int64_t MaxChars(int64_t ABytes) { return (ABytes + 1) / 2; }
};

template <class TCodec>
class TOvTextEncoding final : public IOvTextEncoding {
public:
  std::string_view EncodingName() const override { return TCodec::Name; }
  bool IsSingleByte() const override { return TCodec::SingleByte; }

  TOvBytes GetBytes(std::string_view AText) const override {
    const auto* pos = reinterpret_cast<const uint8_t*>(AText.data());
    const auto* end = pos + AText.size();
    if constexpr (TCodec::AsciiCompatible) {
      // Input that needs no change costs one allocation and one copy.
      if (IsAscii(pos, AText.size())) {
        return TOvBytes(pos, end);
      }
      return TranslateRuns<TOvBytes>(pos, pos + AsciiRunLength(pos, AText.size()), end, TCodec::KeepsValidUtf8,
                                     DecodeUtf8, TCodec::Encode);
    } else {
      TOvBytes out;
      out.reserve(AText.size());
      while (pos < end) {
        TCodec::Encode(DecodeUtf8(pos, end), out);
      }
      return out;
    }
  }

  TOvBytes GetBytes(std::u16string_view AChars) const override {
    TOvBytes out;
    out.reserve(AChars.size() * 2);
    const char16_t* pos = AChars.data();
    const char16_t* end = pos + AChars.size();
    while (pos < end) {
      TCodec::Encode(DecodeUtf16(pos, end), out);
    }
    return out;
  }

  int32_t GetByteCount(std::string_view AText) const override {
    size_t count = 0;
    const auto* pos = reinterpret_cast<const uint8_t*>(AText.data());
    const auto* end = pos + AText.size();
    while (pos < end) {
      if constexpr (TCodec::AsciiCompatible) {
        const size_t run = AsciiRunLength(pos, static_cast<size_t>(end - pos));
        count += run;
        pos += run;
        if (pos == end) {
          break;
        }
      }
      count += TCodec::ByteCount(DecodeUtf8(pos, end));
    }
    return static_cast<int32_t>(count);
  }

  std::string GetString(const uint8_t* AData, size_t ACount) const override {
    const uint8_t* end = AData + ACount;
    if constexpr (TCodec::AsciiCompatible) {
      if (IsAscii(AData, ACount)) {
        return std::string(reinterpret_cast<const char*>(AData), ACount);
      }
      return TranslateRuns<std::string>(AData, AData + AsciiRunLength(AData, ACount), end, TCodec::KeepsValidUtf8,
                                        TCodec::Decode, AppendUtf8<std::string>);
    } else {
      std::string out;
      out.reserve(ACount);
      while (AData < end) {
        AppendUtf8(TCodec::Decode(AData, end), out);
      }
      return out;
    }
  }

  std::u16string GetChars(const uint8_t* AData, size_t ACount) const override {
    std::u16string out;
    out.reserve(ACount);
    const uint8_t* end = AData + ACount;
    while (AData < end) {
      AppendUtf16(TCodec::Decode(AData, end), out);
    }
    return out;
  }

  size_t CodeUnitSize() const override { return TCodec::UnitSize; }
  size_t CharByteCount(const uint8_t* AData, size_t ACount) const override {
    return TCodec::SequenceLength(AData, ACount);
  }

  int32_t GetMaxByteCount(int32_t ACharCount) const override { return Clamp(TCodec::MaxBytes(ACharCount)); }
  int32_t GetMaxCharCount(int32_t AByteCount) const override { return Clamp(TCodec::MaxChars(AByteCount)); }

private:
  static int32_t Clamp(int64_t ACount) {
    return ACount <= 0 ? 0 : ACount >= INT32_MAX ? INT32_MAX : static_cast<int32_t>(ACount);
  }
};

template <class TCodec>
const std::shared_ptr<IOvTextEncoding>& Shared() {
  static const std::shared_ptr<IOvTextEncoding> encoding = std::make_shared<TOvTextEncoding<TCodec>>();
  return encoding;
}

}  // namespace

const std::shared_ptr<IOvTextEncoding>& OvryTextEncoding_ASCII() { return Shared<TAsciiCodec>(); }
const std::shared_ptr<IOvTextEncoding>& OvryTextEncoding_8Bit() { return Shared<T8BitCodec>(); }
const std::shared_ptr<IOvTextEncoding>& OvryTextEncoding_UTF8() { return Shared<TUtf8Codec>(); }
const std::shared_ptr<IOvTextEncoding>& OvryTextEncoding_UTF16LE() { return Shared<TUtf16LECodec>(); }
const std::shared_ptr<IOvTextEncoding>& OvryTextEncoding_Default() { return OvryTextEncoding_UTF8(); }

std::shared_ptr<IOvTextEncoding> EnsureEncoding(const std::shared_ptr<IOvTextEncoding>& AEncoding) {
  return AEncoding ? AEncoding : OvryTextEncoding_Default();
}

}  // namespace ovry
