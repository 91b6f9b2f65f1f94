// Owner-only folders and atomic whole-file writes with POSIX calls.
#include "corvane_platform/private_files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <utility>

#include "corvane_platform/files.hpp"
#include "corvane_platform/secure_random.hpp"
#include "corvane_platform/unique_fd.hpp"
#include "os_error.hpp"

namespace corvane_platform {
namespace {

constexpr mode_t kPrivateDirMode = 0700;
constexpr mode_t kPrivateFileMode = 0600;
constexpr mode_t kDefaultFileMode = 0666;

// Makes one folder whose parent exists. Returns 0 or the errno.
int make_private_dir(const std::filesystem::path& dir) {
  if (::mkdir(dir.c_str(), kPrivateDirMode) != 0) return errno;
  // mkdir's mode is filtered by the umask, which may be stricter than 0700.
  if (::chmod(dir.c_str(), kPrivateDirMode) != 0) return errno;
  return 0;
}

int create_dirs(const std::filesystem::path& dir) {
  struct stat info{};
  if (::stat(dir.c_str(), &info) == 0) return S_ISDIR(info.st_mode) ? 0 : ENOTDIR;
  if (errno != ENOENT) return errno;
  const auto parent = dir.parent_path();
  if (!parent.empty() && parent != dir) {
    if (const int error = create_dirs(parent); error != 0) return error;
  }
  const int error = make_private_dir(dir);
  // Another process may have made it meanwhile.
  return error == EEXIST ? 0 : error;
}

// A name for the temporary file beside the target that no one else will guess.
corvane_core::Result<std::filesystem::path> temporary_sibling(const std::filesystem::path& target) {
  CORVANE_TRY_ASSIGN(const auto suffix, random_array<8>());
  // Appended, not `"." + string`: GCC 12 at -O2 and above misreads that insert as an
  // overlapping copy (-Wrestrict).
  std::string name = ".";
  name += target.filename().string();
  name += ".tmp-";
  for (const std::uint8_t byte : suffix) {
    constexpr char kHex[] = "0123456789abcdef";
    name.push_back(kHex[byte >> 4]);
    name.push_back(kHex[byte & 0x0F]);
  }
  return target.parent_path() / name;
}

// Makes the rename durable. File systems that cannot sync a folder say EINVAL; the
// rename has happened all the same.
int sync_dir(const std::filesystem::path& dir) {
  const UniqueFd fd(::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd.valid()) return errno;
  if (::fsync(fd.get()) != 0 && errno != EINVAL) return errno;
  return 0;
}

// Removes the temporary file unless it has been renamed into place.
class TemporaryFile {
public:
  explicit TemporaryFile(std::filesystem::path path) : path_(std::move(path)) {}
  TemporaryFile(TemporaryFile&& other) noexcept : path_(std::exchange(other.path_, {})) {}
  TemporaryFile& operator=(TemporaryFile&&) = delete;
  TemporaryFile(const TemporaryFile&) = delete;
  TemporaryFile& operator=(const TemporaryFile&) = delete;
  ~TemporaryFile() {
    if (!path_.empty()) ::unlink(path_.c_str());
  }
  const std::filesystem::path& path() const { return path_; }
  void release() { path_.clear(); }

private:
  std::filesystem::path path_;
};

// Writes `content` to a new file beside `target`, complete and flushed to disk, so that
// it only has to be given the target's name.
corvane_core::Result<TemporaryFile> write_temporary(const std::filesystem::path& target,
                                                    std::span<const std::uint8_t> content,
                                                    FileAccess access) {
  if (target.filename().empty()) return os_error(EISDIR);
  CORVANE_TRY_ASSIGN(auto temporary_path, temporary_sibling(target));

  const mode_t mode = access == FileAccess::OwnerOnly ? kPrivateFileMode : kDefaultFileMode;
  // O_EXCL also refuses a symbolic link planted at the temporary name.
  UniqueFd fd(::open(temporary_path.c_str(),
                     O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, mode));
  if (!fd.valid()) return last_os_error();
  TemporaryFile temporary(std::move(temporary_path));

  // The umask may only narrow the default mode, but the owner-only mode must be exact.
  if (access == FileAccess::OwnerOnly && ::fchmod(fd.get(), kPrivateFileMode) != 0) {
    return last_os_error();
  }
  CORVANE_TRY(write_all(fd, content));
  if (::fsync(fd.get()) != 0) return last_os_error();
  CORVANE_TRY(fd.close());
  return temporary;
}

// Narrows the open regular file `fd` to owner-only when it lets others in. Returns 0 or
// the errno; `narrowed_from` gets the bits it had when it was narrowed.
int narrow_open_file(int fd, std::optional<std::uint32_t>& narrowed_from) {
  struct stat info{};
  if (::fstat(fd, &info) != 0) return errno;
  if (S_ISDIR(info.st_mode)) return EISDIR;
  if (!S_ISREG(info.st_mode)) return EINVAL;
  const mode_t bits = info.st_mode & 07777;
  if ((bits & 077) == 0) return 0;
  if (::fchmod(fd, kPrivateFileMode) != 0) return errno;
  narrowed_from = bits;
  return 0;
}

std::span<const std::uint8_t> as_bytes(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

}  // namespace

corvane_core::Result<void> create_private_dir(const std::filesystem::path& dir) {
  if (dir.empty()) return os_error(ENOENT);
  if (const int error = create_dirs(dir); error != 0) return os_error(error);

  struct stat info{};
  if (::stat(dir.c_str(), &info) != 0) return last_os_error();
  if (!S_ISDIR(info.st_mode)) return os_error(ENOTDIR);
  if (info.st_uid != ::geteuid()) {
    return corvane_core::CoreError::io(corvane_core::IoError::with_message(
        corvane_core::IoErrorKind::PermissionDenied,
        "folder " + dir.string() + " belongs to another user"));
  }
  if ((info.st_mode & 07777) != kPrivateDirMode && ::chmod(dir.c_str(), kPrivateDirMode) != 0) {
    return last_os_error();
  }
  return corvane_core::success();
}

corvane_core::Result<void> write_file_atomically(const std::filesystem::path& target,
                                                 std::span<const std::uint8_t> content,
                                                 FileAccess access) {
  CORVANE_TRY_ASSIGN(auto temporary, write_temporary(target, content, access));
  if (::rename(temporary.path().c_str(), target.c_str()) != 0) return last_os_error();
  temporary.release();
  if (const int error = sync_dir(target.parent_path()); error != 0) return os_error(error);
  return corvane_core::success();
}

corvane_core::Result<void> write_file_atomically(const std::filesystem::path& target,
                                                 std::string_view content, FileAccess access) {
  return write_file_atomically(target, as_bytes(content), access);
}

corvane_core::Result<bool> create_file_exclusively(const std::filesystem::path& target,
                                                   std::span<const std::uint8_t> content,
                                                   FileAccess access) {
  CORVANE_TRY_ASSIGN(auto temporary, write_temporary(target, content, access));
  // link() refuses an existing name where rename() would replace it; the temporary
  // name goes when `temporary` does.
  if (::link(temporary.path().c_str(), target.c_str()) != 0) {
    if (errno == EEXIST) return false;
    return last_os_error();
  }
  if (const int error = sync_dir(target.parent_path()); error != 0) return os_error(error);
  return true;
}

corvane_core::Result<bool> create_file_exclusively(const std::filesystem::path& target,
                                                   std::string_view content, FileAccess access) {
  return create_file_exclusively(target, as_bytes(content), access);
}

corvane_core::Result<std::optional<std::uint32_t>> narrow_to_owner_only(
    const std::filesystem::path& file) {
  const UniqueFd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (!fd.valid()) return last_os_error();
  std::optional<std::uint32_t> narrowed_from;
  if (const int error = narrow_open_file(fd.get(), narrowed_from); error != 0) {
    return os_error(error);
  }
  return narrowed_from;
}

corvane_core::Result<std::optional<PrivateFileContent>> read_private_file(
    const std::filesystem::path& file, std::span<std::uint8_t> buffer) {
  const UniqueFd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (!fd.valid()) {
    if (errno == ENOENT) return std::optional<PrivateFileContent>();
    return last_os_error();
  }
  PrivateFileContent content;
  if (const int error = narrow_open_file(fd.get(), content.narrowed_from); error != 0) {
    return os_error(error);
  }
  while (content.size < buffer.size()) {
    const ssize_t got = ::read(fd.get(), buffer.data() + content.size, buffer.size() - content.size);
    if (got < 0) {
      if (errno == EINTR) continue;
      return last_os_error();
    }
    if (got == 0) break;
    content.size += static_cast<std::size_t>(got);
  }
  return std::optional(content);
}

corvane_core::Result<void> append_to_file(const std::filesystem::path& file,
                                          std::string_view content, FileAccess access) {
  const mode_t mode = access == FileAccess::OwnerOnly ? kPrivateFileMode : kDefaultFileMode;
  UniqueFd fd(::open(file.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, mode));
  if (!fd.valid()) return last_os_error();
  CORVANE_TRY(write_all(fd, content));
  CORVANE_TRY(fd.close());
  return corvane_core::success();
}

corvane_core::Result<void> prepare_owner_only_file(const std::filesystem::path& path) {
  // O_EXCL: only a file made here is opened. Closing a descriptor of a file that another
  // part of the process has open would drop that holder's POSIX locks (SQLite's among them).
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, kPrivateFileMode));
  if (fd.valid()) {
    // The umask may have taken the owner's bits too.
    if (::fchmod(fd.get(), kPrivateFileMode) != 0) return last_os_error();
    return fd.close();
  }
  if (errno != EEXIST) return last_os_error();
  struct stat info{};
  if (::stat(path.c_str(), &info) != 0) return last_os_error();
  if (!S_ISREG(info.st_mode) || info.st_uid != ::geteuid() || (info.st_mode & 077) == 0) {
    return corvane_core::success();
  }
  if (::chmod(path.c_str(), info.st_mode & 0700) != 0) return last_os_error();
  return corvane_core::success();
}

}  // namespace corvane_platform
