// Owner-only folders and files, whole-file atomic writes and appends for the data folder.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string_view>

#include "corvane_core/result.hpp"

namespace corvane_platform {

enum class FileAccess : std::uint8_t {
  // Readable and writable by the owner alone (0600): keys, settings, databases.
  OwnerOnly,
  // The system's default for new files (0666 less the umask on Linux).
  Default,
};

// Creates `dir` and any missing parents, each new folder owner-only (0700). An existing
// `dir` that we own is narrowed to 0700, since it may hold secrets; existing parents are
// left as they are. Fails with an Io error carrying the OS error, or of kind
// PermissionDenied when `dir` belongs to another user (its mode is then not touched).
corvane_core::Result<void> create_private_dir(const std::filesystem::path& dir);

// Replaces `target` as a whole: writes a new file beside it, flushes it to disk and
// renames it over the target, so a reader or a crash sees the old or the new content,
// never a mixture. The new file gets `access` whatever the umask. A symbolic link at
// `target` is replaced, not followed. Fails with an Io error and leaves the target as
// it was and no temporary file behind.
corvane_core::Result<void> write_file_atomically(const std::filesystem::path& target,
                                                 std::span<const std::uint8_t> content,
                                                 FileAccess access);
corvane_core::Result<void> write_file_atomically(const std::filesystem::path& target,
                                                 std::string_view content, FileAccess access);

// Creates `target` whole or not at all, like write_file_atomically, but never replaces
// an existing file: returns false when `target` already exists (nothing is written),
// true when this call created it.
corvane_core::Result<bool> create_file_exclusively(const std::filesystem::path& target,
                                                   std::span<const std::uint8_t> content,
                                                   FileAccess access);
corvane_core::Result<bool> create_file_exclusively(const std::filesystem::path& target,
                                                   std::string_view content, FileAccess access);

// Narrows an existing file that others may use (any group or other permission bit) to
// owner-only (0600). Returns the permission bits it had when this call narrowed it,
// nothing when it let no one else in. Fails with an Io error: of kind NotFound when it
// is missing, EISDIR or EINVAL when it is not a regular file, or the refusal to change
// the mode (a file of another user).
corvane_core::Result<std::optional<std::uint32_t>> narrow_to_owner_only(
    const std::filesystem::path& file);

// What read_private_file found.
struct PrivateFileContent {
  // Bytes read into the buffer.
  std::size_t size = 0;
  // As narrow_to_owner_only returns it.
  std::optional<std::uint32_t> narrowed_from;
};

// Narrows `file` like narrow_to_owner_only, then reads at most `buffer.size()` bytes of it
// into `buffer`, both through one open file. Nothing when the file does not exist.
corvane_core::Result<std::optional<PrivateFileContent>> read_private_file(
    const std::filesystem::path& file, std::span<std::uint8_t> buffer);

// Appends `content` to the end of `file`, creating it with `access` when it is missing.
// The content goes in one write unless the system takes less, so that lines appended by
// concurrent callers do not interleave. A symbolic link at `file` is refused (ELOOP).
corvane_core::Result<void> append_to_file(const std::filesystem::path& file,
                                          std::string_view content, FileAccess access);

// Makes sure a file that others will open by name is owner-only: creates an empty
// owner-only (0600) file when there is none, and takes the group's and others' bits off an
// existing regular file of ours. A file of another user, or not a regular file, is left as
// it is for whoever opens it to judge. Never opens an existing file. Fails with an Io error.
corvane_core::Result<void> prepare_owner_only_file(const std::filesystem::path& path);

}  // namespace corvane_platform
