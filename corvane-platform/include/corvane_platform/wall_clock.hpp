// The precise wall clock: UTC time with a resolution of 100 ns.
#pragma once

#include <chrono>
#include <cstdint>
#include <ratio>

namespace corvane_platform {

// One tick is 100 ns, the finest unit every supported system reports.
using WallClockTicks = std::chrono::duration<std::int64_t, std::ratio<1, 10'000'000>>;
// Time since 1970-01-01T00:00:00Z (Unix time, leap seconds not counted) in 100 ns ticks;
// converts implicitly to std::chrono::system_clock::time_point.
using WallClockTime = std::chrono::sys_time<WallClockTicks>;

// The current UTC time, rounded down to whole ticks. Cannot fail. Not monotonic: it
// follows adjustments of the system clock.
WallClockTime wall_clock_now();

}  // namespace corvane_platform
