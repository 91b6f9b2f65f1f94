// Closing and duplicating POSIX descriptors.
#include "corvane_platform/unique_fd.hpp"

#include <fcntl.h>
#include <unistd.h>

#include "os_error.hpp"

namespace corvane_platform {

corvane_core::Result<void> UniqueFd::close() {
  // Linux releases the descriptor even when close reports an error, so it is never retried.
  if (::close(release()) != 0) return last_os_error();
  return corvane_core::success();
}

void UniqueFd::reset() noexcept {
  if (fd_ >= 0) ::close(release());
}

corvane_core::Result<UniqueFd> duplicate_fd(int fd) {
  const int duplicate = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (duplicate < 0) return last_os_error();
  return UniqueFd(duplicate);
}

}  // namespace corvane_platform
