// Plain file access below the portable code: reading a file's start, and appending to a
// file that several writers share.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string_view>

#include "corvane_core/result.hpp"
#include "corvane_platform/private_files.hpp"
#include "corvane_platform/unique_fd.hpp"

namespace corvane_platform {

// Opens `path` for appending, creating it with `access` when missing. Every write goes to
// the file's end, also when other processes append to it at the same time.
corvane_core::Result<UniqueFd> open_for_append(const std::filesystem::path& path, FileAccess access);

// Writes all of `bytes`, going on after partial writes and interruptions.
corvane_core::Result<void> write_all(const UniqueFd& fd, std::span<const std::uint8_t> bytes);
corvane_core::Result<void> write_all(const UniqueFd& fd, std::string_view bytes);

}  // namespace corvane_platform
