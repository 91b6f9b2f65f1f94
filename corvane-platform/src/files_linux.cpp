// Reading and appending with POSIX calls.
#include "corvane_platform/files.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "os_error.hpp"

namespace corvane_platform {

// The mode only applies when the call creates the file, and the umask can still narrow it. With
// O_APPEND, each write goes to the file's current end.
corvane_core::Result<UniqueFd> open_for_append(const std::filesystem::path& path, FileAccess access) {
  const mode_t mode = access == FileAccess::OwnerOnly ? 0600 : 0666;
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, mode));
  if (!fd.valid()) return last_os_error();
  return fd;
}

corvane_core::Result<void> write_all(const UniqueFd& fd, std::span<const std::uint8_t> bytes) {
  while (!bytes.empty()) {
    const ssize_t written = ::write(fd.get(), bytes.data(), bytes.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      return last_os_error();
    }
    // write may take fewer bytes than asked, and the rest goes in the next round. For example, 10
    // of 25 bytes written leaves a span of 15 for the next call.
    bytes = bytes.subspan(static_cast<std::size_t>(written));
  }
  return corvane_core::success();
}

corvane_core::Result<void> write_all(const UniqueFd& fd, std::string_view bytes) {
  const auto* data = reinterpret_cast<const std::uint8_t*>(bytes.data());
  return write_all(fd, std::span(data, bytes.size()));
}

}  // namespace corvane_platform
