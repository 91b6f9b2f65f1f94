// Reading what a test's child programs write to their files while they run.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>

namespace corvane_test {

// The whole of a file, empty when it cannot be read.
std::string read_text(const std::filesystem::path& path);

// The rest of the first whole line of `path` that starts with `prefix`, once one appears within
// `limit`; nullopt after it.
std::optional<std::string> wait_for_line(const std::filesystem::path& path, const std::string& prefix,
                                         std::chrono::milliseconds limit);

}  // namespace corvane_test
