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

}  // namespace ovry::tool
