// Secure random bytes from getrandom(2).
#include "corvane_platform/secure_random.hpp"

#include <sys/random.h>

#include <cerrno>

#include "os_error.hpp"

namespace corvane_platform {

corvane_core::Result<void> fill_random(std::span<std::uint8_t> out) {
  // Requests above 256 bytes may return short or be interrupted by a signal.
  std::size_t filled = 0;
  while (filled < out.size()) {
    const ssize_t got = ::getrandom(out.data() + filled, out.size() - filled, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      return last_os_error();
    }
    filled += static_cast<std::size_t>(got);
  }
  return corvane_core::success();
}

}  // namespace corvane_platform
