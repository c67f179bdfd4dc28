#include "ovry/platform/OvTime.h"

#include <gtest/gtest.h>

namespace ovry {
namespace {

TEST(Ticks, MonotonicMillisecondsAndElapsedTime) {
  const TOvTicks start = Ticks64();
  OvrySleep(20);
  const TOvTicks later = Ticks64();
  EXPECT_GE(later, start + 20);  // a sleep lasts at least as long as asked
  EXPECT_GE(GetElapsedTicks(start), 20u);
  EXPECT_EQ(GetElapsedTicks(later + 1000000), 0u);  // a time from the future counts as no time
  OvrySleep(0);
}

}  // namespace
}  // namespace ovry
