// UTC time stamps and their RFC 3339 text forms, shared by the database columns, the
// command results, the audit file and the configuration row.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace corvane_core {

// A UTC instant with nanosecond resolution (the clock itself gives 100 ns steps).
using Timestamp = std::chrono::sys_time<std::chrono::nanoseconds>;

// How the zero offset is written: JSON results and the audit file use "Z",
// database columns and the session log "+00:00".
enum class UtcSuffix { Z, PlusZero };

// "2025-01-31T12:34:56" then ".mmm", ".uuuuuu" or ".nnnnnnnnn" (the fewest digits that
// hold the fraction exactly; nothing when it is zero), then the suffix.
std::string format_rfc3339(Timestamp ts, UtcSuffix suffix);

// Reads an RFC 3339 date-time with any offset and converts it to UTC; nullopt when the
// text is not one.
std::optional<Timestamp> parse_rfc3339(std::string_view text);

}  // namespace corvane_core
