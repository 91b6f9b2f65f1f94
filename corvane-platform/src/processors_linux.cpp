// The usable processors from the scheduler's affinity mask.
#include "corvane_platform/processors.hpp"

#include <sched.h>

#include <algorithm>
#include <thread>

namespace corvane_platform {

unsigned usable_processors() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) == 0) return static_cast<unsigned>(std::max(CPU_COUNT(&set), 1));
  return std::max(std::thread::hardware_concurrency(), 1u);
}

}  // namespace corvane_platform
