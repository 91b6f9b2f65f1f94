// Key files on POSIX: whole reads, and creation that never replaces a file.
#include "key_file.hpp"

#include <fcntl.h>
#include <stdlib.h>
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

// A fresh empty file beside the target whose name no one else holds.
corvane_core::Result<std::filesystem::path> reserve_staging_path(
    const std::filesystem::path& target) {
  std::string name =
      (target.parent_path() / ("." + target.filename().string() + ".new-XXXXXX")).string();
  const Fd fd(::mkostemp(name.data(), O_CLOEXEC));
  if (fd.get() < 0) return os_error(errno);
  return std::filesystem::path(name);
}

int sync_dir(const std::filesystem::path& dir) {
  const Fd fd(::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd.get() < 0) return errno;
  // Some file systems cannot sync a folder; the link has happened all the same.
  if (::fsync(fd.get()) != 0 && errno != EINVAL) return errno;
  return 0;
}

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
  // The staged copy is complete and on disk before link() makes it visible under the
  // real name; link() refuses an existing name where rename() would replace it.
  CORVANE_TRY_ASSIGN(const auto staged, reserve_staging_path(path));
  if (auto written = corvane_platform::write_file_atomically(
          staged, content, corvane_platform::FileAccess::OwnerOnly);
      !written) {
    ::unlink(staged.c_str());
    return std::move(written).error();
  }
  const int link_error = ::link(staged.c_str(), path.c_str()) == 0 ? 0 : errno;
  ::unlink(staged.c_str());
  if (link_error == EEXIST) return false;
  if (link_error != 0) return os_error(link_error);
  if (const int error = sync_dir(path.parent_path()); error != 0) return os_error(error);
  return true;
}

}  // namespace corvane_crypto::detail
