// How many processors this process may run on.
#pragma once

namespace corvane_platform {

// The processors the calling thread may be scheduled on (its affinity, so a process pinned
// to two cores counts two); at least 1. Cannot fail.
unsigned usable_processors();

}  // namespace corvane_platform
