// Key files: whole reads, and creation that never replaces a file.
#include "key_file.hpp"

#include "corvane_platform/files.hpp"
#include "corvane_platform/private_files.hpp"

namespace corvane_crypto::detail {

corvane_core::Result<std::optional<SecretBuffer>> read_key_file(const std::filesystem::path& path,
                                                                std::size_t limit) {
  // One byte more than `limit`, so a file over the limit is seen as too long.
  SecretBuffer bytes(limit + 1);
  CORVANE_TRY_ASSIGN(const auto filled, corvane_platform::read_file_start(path, bytes.span()));
  // An empty count means the file did not exist.
  if (!filled) return std::optional<SecretBuffer>();
  // Copies only the bytes read into a buffer of exactly that size.
  return std::optional(SecretBuffer(bytes.span().first(*filled)));
}

corvane_core::Result<bool> create_key_file(const std::filesystem::path& path,
                                           std::span<const std::uint8_t> content) {
  // The owner-only access and the no-replace rule come from this platform call.
  return corvane_platform::create_file_exclusively(path, content,
                                                   corvane_platform::FileAccess::OwnerOnly);
}

}  // namespace corvane_crypto::detail
