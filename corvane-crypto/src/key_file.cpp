// Key files on POSIX: whole reads, and creation that never replaces a file.
#include "key_file.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "corvane_platform/private_files.hpp"

namespace corvane_crypto::detail {
namespace {

corvane_core::CoreError os_error(int code) { return corvane_core::CoreError::from_errno(code); }

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }

 private:
  int fd_;
};

}  // namespace

corvane_core::Result<std::optional<SecretBuffer>> read_key_file(const std::filesystem::path& path,
                                                                std::size_t limit) {
  const Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) {
    if (errno == ENOENT) return std::optional<SecretBuffer>();
    return os_error(errno);
  }
  SecretBuffer bytes(limit + 1);
  std::size_t filled = 0;
  while (filled < bytes.size()) {
    const ssize_t got = ::read(fd.get(), bytes.data() + filled, bytes.size() - filled);
    if (got < 0) {
      if (errno == EINTR) continue;
      return os_error(errno);
    }
    if (got == 0) break;
    filled += static_cast<std::size_t>(got);
  }
  return std::optional(SecretBuffer(bytes.span().first(filled)));
}

corvane_core::Result<bool> create_key_file(const std::filesystem::path& path,
                                           std::span<const std::uint8_t> content) {
  return corvane_platform::create_file_exclusively(path, content,
                                                   corvane_platform::FileAccess::OwnerOnly);
}

}  // namespace corvane_crypto::detail
