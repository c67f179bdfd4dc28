// Names for the time-out values that are not a number of milliseconds to wait.
#pragma once

#include <chrono>
#include <cstdint>
#include <limits>

namespace ovry {

// For the ATimeout argument of a read or a wait (ReadLn, Readable, ReadFromSource, Listen, ...):
inline constexpr int32_t Ov_TimeoutDefault = -1;   // the component's own time-out setting
inline constexpr int32_t Ov_TimeoutInfinite = -2;  // wait without limit
inline constexpr int32_t Ov_TimeoutPoll = 0;       // look once, never wait

// For a time-out setting (ReadTimeout, ConnectTimeout): no limit. ReadTimeout also takes -1 for
// that.
inline constexpr int32_t Ov_TimeoutNone = 0;

// AValue in whole milliseconds for an int32_t time-out, clamped to what one can hold. Negative
// durations keep their value, so Ov_TimeoutDefault and Ov_TimeoutInfinite pass through.
constexpr int32_t TimeoutMS(std::chrono::milliseconds AValue) {
  const auto count = AValue.count();
  if (count > std::numeric_limits<int32_t>::max()) {
    return std::numeric_limits<int32_t>::max();
  }
  if (count < std::numeric_limits<int32_t>::min()) {
    return std::numeric_limits<int32_t>::min();
  }
  return static_cast<int32_t>(count);
}

}  // namespace ovry
