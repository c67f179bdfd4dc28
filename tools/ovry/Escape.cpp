/*
 * Makes bytes from a peer printable, either escaping everything outside printable ASCII or, for
 * terminal text, just the control characters.
 */
#include "Escape.h"

#include <cstdio>

namespace ovry::tool {

std::string Escaped(uint8_t AByte) {
  switch (AByte) {
    case '\r':
      return "\\r";
    case '\n':
      return "\\n";
    case '\t':
      return "\\t";
    case '\\':
      return "\\\\";
    default:
      break;
  }
  if (AByte >= 32 && AByte < 127) {
    return std::string(1, static_cast<char>(AByte));
  }
  // An escape takes four characters and the terminating zero, for example \x1B.
  char text[8];
  std::snprintf(text, sizeof(text), "\\x%02X", AByte);
  return text;
}

std::string Escaped(const uint8_t* AData, size_t ALength) {
  std::string text;
  for (size_t i = 0; i < ALength; ++i) {
    text += Escaped(AData[i]);
  }
  return text;
}

std::string WithoutControls(const std::string& AText) {
  std::string text;
  text.reserve(AText.size());
  for (size_t i = 0; i < AText.size(); ++i) {
    const auto byte = static_cast<uint8_t>(AText[i]);
    // The bytes C2 9B are U+009B and become \xC2\x9B, with ++i consuming the second; C2 A9 is no
    // control and passes unchanged.
    const bool c1 = byte == 0xC2 && i + 1 < AText.size() && static_cast<uint8_t>(AText[i + 1]) >= 0x80 &&
                    static_cast<uint8_t>(AText[i + 1]) <= 0x9F;  // U+0080 to U+009F
    if (c1) {
      text += Escaped(byte) + Escaped(static_cast<uint8_t>(AText[++i]));
    } else if (byte < 32 || byte == 127) {
      text += Escaped(byte);
    } else {
      text += AText[i];
    }
  }
  return text;
}

}  // namespace ovry::tool
