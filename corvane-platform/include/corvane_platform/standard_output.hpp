// Whole lines on the process's standard output.
#pragma once

#include <string_view>

#include "corvane_core/result.hpp"

namespace corvane_platform {

// Writes `line` and a line feed to the C standard output under the stream's own lock, and
// flushes them, so lines of different threads stay whole and stay in order with other
// writes to stdout. Fails with the Io error of the write or the flush.
corvane_core::Result<void> write_stdout_line(std::string_view line);

// Whether standard output is a terminal (and not a pipe or a file).
bool stdout_is_terminal();

}  // namespace corvane_platform
