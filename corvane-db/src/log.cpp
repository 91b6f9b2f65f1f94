#include "log.hpp"

#include <memory>
#include <string>

#include <spdlog/logger.h>
#include <spdlog/spdlog.h>

namespace corvane_db::log {

void write(spdlog::level::level_enum level, std::string_view target, std::string_view message) {
  const std::shared_ptr<spdlog::logger> base = spdlog::default_logger();
  if (!base || !base->should_log(level)) return;
  // A logger named after the target over the same sinks, made per line: lines are rare
  // (a migration, a failed open), and the default logger may be replaced at any time.
  spdlog::logger logger(std::string(target), base->sinks().begin(), base->sinks().end());
  logger.set_level(base->level());
  logger.log(level, "{}", message);
}

}  // namespace corvane_db::log
