#include "corvane_platform/wall_clock.hpp"

#include <gtest/gtest.h>

namespace corvane_platform {
namespace {

TEST(WallClockTest, ReadsTheSystemClockInWholeTicks) {
  using namespace std::chrono;
  const auto before = system_clock::now();
  const WallClockTime now = wall_clock_now();
  const auto after = system_clock::now();

  const system_clock::time_point as_system = now;  // implicit, lossless
  EXPECT_GE(as_system, floor<WallClockTicks>(before));
  EXPECT_LE(as_system, after);
  EXPECT_EQ(duration_cast<nanoseconds>(now.time_since_epoch()).count() % 100, 0);
  // Plausibly today's time, not the epoch or a raw tick count mistaken for seconds.
  EXPECT_GT(now, sys_days(year(2024) / 1 / 1));
  EXPECT_LT(now, sys_days(year(2200) / 1 / 1));
}

}  // namespace
}  // namespace corvane_platform
