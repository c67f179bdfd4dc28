#include "Command.h"

#include <charconv>

namespace ovry::tool {

int64_t Number(const std::string& AText, int64_t AMin, int64_t AMax, const std::string& AWhat) {
  int64_t value = 0;
  const auto [end, error] = std::from_chars(AText.data(), AText.data() + AText.size(), value);
  if (AText.empty() || error != std::errc() || end != AText.data() + AText.size() || value < AMin || value > AMax) {
    throw TUsageError{AWhat + " must be a number from " + std::to_string(AMin) + " to " + std::to_string(AMax) +
                      ", not '" + AText + "'"};
  }
  return value;
}

}  // namespace ovry::tool
