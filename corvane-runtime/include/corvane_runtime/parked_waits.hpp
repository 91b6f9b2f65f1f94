// How many operations are parked right now on the runtime's wait lists (notify, locks,
// queues, broadcast, join), over the whole process. A test waits for it to grow
// before it acts on a waiter, instead of sleeping and hoping the waiter has parked.
#pragma once

#include <cstddef>

namespace corvane_runtime {

// Any thread; a snapshot that may change at once.
std::size_t parked_waits();

}  // namespace corvane_runtime
