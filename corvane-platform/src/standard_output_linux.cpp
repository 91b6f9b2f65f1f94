// Standard output lines through glibc's stdio under the stream lock.
#include "corvane_platform/standard_output.hpp"

#include <stdio.h>
#include <unistd.h>

#include <cerrno>

#include "os_error.hpp"

namespace corvane_platform {

// Holding the stream lock keeps the text and its newline together when threads write at once, and
// the unlocked calls rely on that lock.
corvane_core::Result<void> write_stdout_line(std::string_view line) {
  ::flockfile(stdout);
  ::clearerr_unlocked(stdout);
  // errno is cleared first so that a failure which sets no errno reports EIO instead of an old
  // number.
  errno = 0;
  ::fwrite_unlocked(line.data(), 1, line.size(), stdout);
  ::fputc_unlocked('\n', stdout);
  const bool failed = ::fflush_unlocked(stdout) != 0 || ::ferror_unlocked(stdout) != 0;
  const int error = errno;
  ::funlockfile(stdout);
  if (failed) return os_error(error != 0 ? error : EIO);
  return corvane_core::success();
}

bool stdout_is_terminal() { return ::isatty(STDOUT_FILENO) == 1; }

}  // namespace corvane_platform
