// The text and JSON forms of one log line.
#pragma once

#include <chrono>
#include <span>
#include <string>
#include <string_view>

#include "corvane_common/logging_field.hpp"
#include "corvane_common/logging_filter.hpp"

namespace corvane_common::logging {

struct Record {
  std::chrono::system_clock::time_point time;
  LogLevel level;
  std::string_view target;
  std::string_view message;
  std::span<const Field> fields;
};

// "2025-01-31T12:34:56.123456Z".
std::string utc_timestamp(std::chrono::system_clock::time_point time);
// "2025-01-31".
std::string utc_date(std::chrono::system_clock::time_point time);

// Time, level in five characters, target, ": ", message and " name=value" per field,
// without the line feed. With colour the level is coloured by kind and the time,
// target and separators are dimmed.
std::string text_line(const Record& record, bool colour);
// {"timestamp":…,"level":"INFO","fields":{"message":…,…},"target":…}, no line feed.
std::string json_line(const Record& record);

}  // namespace corvane_common::logging
