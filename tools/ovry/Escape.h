#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace ovry::tool {

// One byte as the tool prints peer data: itself when printable ASCII, else an escape (\r, \n,
// \t, \\, \xNN).
std::string Escaped(uint8_t AByte);
// ALength bytes from AData, each as above.
std::string Escaped(const uint8_t* AData, size_t ALength);
// AText for a terminal: every control character (C0, DEL and C1, the latter as UTF-8) as
// Escaped writes its bytes, everything else as it is, so a peer cannot send escape sequences.
std::string WithoutControls(const std::string& AText);

}  // namespace ovry::tool
