// Names of threads as debuggers and the process list show them.
#pragma once

#include <string_view>

namespace corvane_platform {

// Names the calling thread. Systems with a shorter limit keep the name's start (15 bytes
// on Linux). Cannot fail.
void set_current_thread_name(std::string_view name);

}  // namespace corvane_platform
