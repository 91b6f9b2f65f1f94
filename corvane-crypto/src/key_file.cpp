// Key files: whole reads that narrow a file others may read, and creation that never
// replaces a file.
#include "key_file.hpp"

#include <fmt/format.h>

#include "corvane_common/logging.hpp"
#include "corvane_platform/private_files.hpp"

CORVANE_LOG_TARGET("corvane_crypto::key_file");

namespace corvane_crypto::detail {

corvane_core::Result<std::optional<SecretBuffer>> read_key_file(const std::filesystem::path& path,
                                                                std::size_t limit) {
  SecretBuffer bytes(limit + 1);
  CORVANE_TRY_ASSIGN(const auto read, corvane_platform::read_private_file(path, bytes.span()));
  if (!read) return std::optional<SecretBuffer>();
  if (read->narrowed_from) {
    CORVANE_WARN("Key file was readable by others; narrowed to owner-only",
                 field("path", path.string()), field("mode", fmt::format("{:04o}", *read->narrowed_from)));
  }
  return std::optional(SecretBuffer(bytes.span().first(read->size)));
}

corvane_core::Result<bool> create_key_file(const std::filesystem::path& path,
                                           std::span<const std::uint8_t> content) {
  return corvane_platform::create_file_exclusively(path, content,
                                                   corvane_platform::FileAccess::OwnerOnly);
}

}  // namespace corvane_crypto::detail
