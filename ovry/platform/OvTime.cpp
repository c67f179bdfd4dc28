/*
 * Millisecond ticks from the steady clock, the time elapsed since an earlier tick, and a sleep.
 */
#include "ovry/platform/OvTime.h"

#include <chrono>
#include <thread>

namespace ovry {

TOvTicks Ticks64() {
  const auto now = std::chrono::steady_clock::now().time_since_epoch();
  return static_cast<TOvTicks>(std::chrono::duration_cast<std::chrono::milliseconds>(now).count());
}

TOvTicks GetElapsedTicks(TOvTicks AOldTicks) {
  const TOvTicks now = Ticks64();
  // Comparing first avoids subtracting past zero: now 100 with AOldTicks 150 gives 0.
  return now >= AOldTicks ? now - AOldTicks : 0;
}

void OvrySleep(uint32_t AMilliseconds) {
  if (AMilliseconds == 0) {
    std::this_thread::yield();
    return;
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(AMilliseconds));
}

}  // namespace ovry
