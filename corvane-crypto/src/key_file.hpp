// Reading and first-time creation of the small owner-only files that hold key material.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>

#include "corvane_core/result.hpp"
#include "corvane_crypto/secret_bytes.hpp"

namespace corvane_crypto::detail {

// The whole file, or none when it does not exist. At most `limit` + 1 bytes are read, so
// an oversized file still reads as the wrong size without being loaded whole. A file
// that others may use is first narrowed to owner-only (0600), with one warning; a mode
// that cannot be narrowed fails the read.
corvane_core::Result<std::optional<SecretBuffer>> read_key_file(const std::filesystem::path& path,
                                                                std::size_t limit);

// Creates `path` with `content`, owner-only (0600), whole and flushed to disk, or not at
// all: the content goes to a temporary file that is then linked into place, which fails
// instead of replacing a file that appeared meanwhile. Returns false when `path` already
// exists (nothing is written), true when this call created it.
corvane_core::Result<bool> create_key_file(const std::filesystem::path& path,
                                           std::span<const std::uint8_t> content);

}  // namespace corvane_crypto::detail
