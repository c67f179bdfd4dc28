#pragma once

#include <cstdint>

#include "ovry/platform/OvGlobal.h"

namespace ovry {

// Milliseconds on the system's monotonic clock (CLOCK_MONOTONIC): it never goes backwards and is
// unaffected by changes of the wall-clock time. Only differences between two values mean anything.
TOvTicks Ticks64();

// Milliseconds from AOldTicks (an earlier Ticks64 value) until now. A value from the future (which
// a monotonic clock never produces, but a corrupted packet can carry) gives 0.
TOvTicks GetElapsedTicks(TOvTicks AOldTicks);

// Blocks the calling thread for AMilliseconds (0: gives up the rest of its time slice).
void OvrySleep(uint32_t AMilliseconds);

}  // namespace ovry
