// Log lines of this library. They go to the process's default logger's sinks under the
// module's target as the logger name, so the process-wide logging set-up decides where
// they end up and which are kept.
#pragma once

#include <string_view>

#include <spdlog/common.h>

namespace corvane_db::log {

void write(spdlog::level::level_enum level, std::string_view target, std::string_view message);

}  // namespace corvane_db::log
