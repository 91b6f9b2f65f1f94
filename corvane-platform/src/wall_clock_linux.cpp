// The precise wall clock from CLOCK_REALTIME.
#include "corvane_platform/wall_clock.hpp"

#include <time.h>

namespace corvane_platform {

WallClockTime wall_clock_now() {
  timespec now{};
  // CLOCK_REALTIME with a valid buffer cannot fail.
  ::clock_gettime(CLOCK_REALTIME, &now);
  const auto since_epoch =
      std::chrono::seconds(now.tv_sec) + std::chrono::nanoseconds(now.tv_nsec);
  return WallClockTime(std::chrono::floor<WallClockTicks>(since_epoch));
}

}  // namespace corvane_platform
