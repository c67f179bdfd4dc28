/*
 * Scans a template from left to right, copying plain text and replacing specifiers with formatted
 * arguments. The main loop hands the text after a '%' to the parser, which moves the shared
 * position past the specifier and returns its parts; the loop then picks the argument and appends
 * the text built for it. Use of the arguments is recorded on the way and checked after the scan,
 * so a surplus one is found only at the end. Failures leave as EConvertError, the type
 * LoadResFormat catches to retry with the built-in text.
 */
#include "ovry/rtl/Format.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstdio>
#include <vector>

#include "ovry/rtl/Exception.h"

namespace ovry {

namespace {

// An Index of -1 means take the next argument, and a Precision of -1 means none was given.
// ParseSpec also leaves Width at -1 when it finds no digits, which the padding step treats like 0.
struct TSpec {
  int Index = -1;
  bool LeftJustify = false;
  int Width = 0;
  int Precision = -1;
  char Kind = 0;
};

[[noreturn]] void RaiseFormatError(std::string_view ATemplate, std::string_view AWhy) {
  throw EConvertError("Format '" + std::string(ATemplate) + "' invalid or incompatible with argument: " +
                      std::string(AWhy));
}

// Reads digits at APos; returns -1 when there are none.
int ReadNumber(std::string_view AText, size_t& APos) {
  int value = -1;
  while (APos < AText.size() && AText[APos] >= '0' && AText[APos] <= '9') {
    value = (value < 0 ? 0 : value) * 10 + (AText[APos] - '0');
    // Values above 100000 end in -2, which keeps the int far from overflow and limits the padding
    // a template can request.
    if (value > 100000) {
      return -2;
    }
    ++APos;
  }
  return value;
}

// Parses the specifier after a '%' at APos (which points past the '%').
TSpec ParseSpec(std::string_view ATemplate, size_t& APos) {
  TSpec spec;
  size_t pos = APos;
  // A leading number is an argument index only if a ':' follows. In "%1:5d" 1 is the index and 5
  // the width; in "%5d" the position is rewound and the same digits are read again as the width.
  int first = ReadNumber(ATemplate, pos);
  if (first >= 0 && pos < ATemplate.size() && ATemplate[pos] == ':') {
    spec.Index = first;
    ++pos;
    first = -1;
  } else {
    pos = APos;
  }
  if (pos < ATemplate.size() && ATemplate[pos] == '-') {
    spec.LeftJustify = true;
    ++pos;
  }
  spec.Width = ReadNumber(ATemplate, pos);
  if (pos < ATemplate.size() && ATemplate[pos] == '.') {
    ++pos;
    spec.Precision = ReadNumber(ATemplate, pos);
    if (spec.Precision == -1) {
      RaiseFormatError(ATemplate, "missing precision");
    }
  }
  if (spec.Width == -2 || spec.Precision == -2) {
    RaiseFormatError(ATemplate, "width or precision too large");
  }
  if (pos >= ATemplate.size()) {
    RaiseFormatError(ATemplate, "specifier without a type");
  }
  spec.Kind = ATemplate[pos++];
  APos = pos;
  return spec;
}

std::string FormatInteger(const TFormatArg& AArg, char AKind, std::string_view ATemplate) {
  char text[32];
  const int base = (AKind == 'x' || AKind == 'X') ? 16 : 10;
  std::to_chars_result result{};
  if (const auto* signedValue = std::get_if<int64_t>(&AArg.Value())) {
    if (AKind == 'u' && *signedValue < 0) {
      RaiseFormatError(ATemplate, "negative value for %u");
    }
    // Hex shows the 64-bit two's complement pattern, so -1 gives ffffffffffffffff whatever signed
    // type the caller passed.
    result = base == 16 ? std::to_chars(text, text + sizeof text, static_cast<uint64_t>(*signedValue), 16)
                        : std::to_chars(text, text + sizeof text, *signedValue, 10);
  } else if (const auto* unsignedValue = std::get_if<uint64_t>(&AArg.Value())) {
    result = std::to_chars(text, text + sizeof text, *unsignedValue, base);
  } else {
    RaiseFormatError(ATemplate, std::string("%") + AKind + " needs an integer");
  }
  std::string out(text, result.ptr);
  if (AKind == 'X') {
    for (char& c : out) {
      c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    }
  }
  return out;
}

std::string FormatOne(const TSpec& ASpec, const TFormatArg& AArg, std::string_view ATemplate) {
  std::string out;
  switch (ASpec.Kind) {
    case 's': {
      const auto* text = std::get_if<std::string>(&AArg.Value());
      if (text == nullptr) {
        RaiseFormatError(ATemplate, "%s needs a string");
      }
      // "%.3s" of "abcdef" gives "abc"; a precision beyond the end keeps the whole string.
      out = ASpec.Precision >= 0 ? text->substr(0, static_cast<size_t>(ASpec.Precision)) : *text;
      break;
    }
    case 'd':
    case 'u':
    case 'x':
    case 'X': {
      out = FormatInteger(AArg, ASpec.Kind, ATemplate);
      if (ASpec.Precision > 0 && out.size() < static_cast<size_t>(ASpec.Precision)) {
        const bool negative = !out.empty() && out[0] == '-';
        out.insert(negative ? 1 : 0, static_cast<size_t>(ASpec.Precision) - out.size() + (negative ? 1 : 0), '0');
      }
      break;
    }
    case 'f': {
      double value = 0;
      if (const auto* d = std::get_if<double>(&AArg.Value())) {
        value = *d;
      } else if (const auto* i = std::get_if<int64_t>(&AArg.Value())) {
        value = static_cast<double>(*i);
      } else if (const auto* u = std::get_if<uint64_t>(&AArg.Value())) {
        value = static_cast<double>(*u);
      } else {
        RaiseFormatError(ATemplate, "%f needs a number");
      }
      // Large values need hundreds of digits: measure first, then print.
      const int precision = std::min(ASpec.Precision >= 0 ? ASpec.Precision : 2, 30);
      const int length = std::snprintf(nullptr, 0, "%.*f", precision, value);
      if (length > 0) {
        // One byte more for the terminator that snprintf writes; the second resize drops it again.
        out.resize(static_cast<size_t>(length) + 1);
        std::snprintf(out.data(), out.size(), "%.*f", precision, value);
        out.resize(static_cast<size_t>(length));
      }
      break;
    }
    default:
      RaiseFormatError(ATemplate, std::string("unknown specifier %") + ASpec.Kind);
  }
  // Width is a minimum: 42 with "%5d" gets three spaces in front, "%-5d" puts them after it, and
  // longer text is not cut.
  if (ASpec.Width > 0 && out.size() < static_cast<size_t>(ASpec.Width)) {
    const std::string pad(static_cast<size_t>(ASpec.Width) - out.size(), ' ');
    out = ASpec.LeftJustify ? out + pad : pad + out;
  }
  return out;
}

}  // namespace

std::string Format(std::string_view ATemplate, std::initializer_list<TFormatArg> AArgs) {
  const std::vector<const TFormatArg*> args = [&] {
    std::vector<const TFormatArg*> list;
    for (const auto& arg : AArgs) {
      list.push_back(&arg);
    }
    return list;
  }();
  std::vector<bool> used(args.size(), false);
  std::string out;
  out.reserve(ATemplate.size() + 16 * args.size());
  size_t next = 0;
  size_t pos = 0;
  while (pos < ATemplate.size()) {
    const size_t percent = ATemplate.find('%', pos);
    if (percent == std::string_view::npos) {
      out.append(ATemplate.substr(pos));
      break;
    }
    out.append(ATemplate.substr(pos, percent - pos));
    pos = percent + 1;
    if (pos < ATemplate.size() && ATemplate[pos] == '%') {
      out.push_back('%');
      ++pos;
      continue;
    }
    const TSpec spec = ParseSpec(ATemplate, pos);
    const size_t index = spec.Index >= 0 ? static_cast<size_t>(spec.Index) : next;
    if (index >= args.size()) {
      RaiseFormatError(ATemplate, "too few arguments");
    }
    // An explicit index also moves the sequence: in "%1:s %0:s %s" the last specifier takes
    // argument 1 again. Arguments may be repeated but not left out.
    next = index + 1;
    used[index] = true;
    out.append(FormatOne(spec, *args[index], ATemplate));
  }
  for (bool argumentUsed : used) {
    if (!argumentUsed) {
      RaiseFormatError(ATemplate, "too many arguments");
    }
  }
  return out;
}

}  // namespace ovry
