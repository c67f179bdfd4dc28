/*
 * Turns raw bytes into printable text one at a time; the range form joins the results of the
 * single-byte form.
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
  // Always two hex digits: 0 gives \x00 and 255 gives \xFF, which fit with the terminator.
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

}  // namespace ovry::tool
