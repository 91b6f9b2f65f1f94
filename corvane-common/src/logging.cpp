// Process-wide set-up of logging, and the path of a record from its statement to the
// console and the daily file.
#include "corvane_common/logging.hpp"
#include "corvane_core/utf8.hpp"
#include "corvane_platform/standard_output.hpp"

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <spdlog/logger.h>
#include <spdlog/sinks/ansicolor_sink.h>
#include <spdlog/spdlog.h>

#include "corvane_common/paths.hpp"
#include "logging_format.hpp"
#include "logging_sinks.hpp"

namespace corvane_common::logging {
namespace {

using corvane_core::CoreError;
using corvane_core::Result;

// Targets of records that come through spdlog's default logger carry no module path.
constexpr std::string_view kFacadeTarget = "spdlog";

spdlog::level::level_enum to_spdlog(LogLevel level) {
  switch (level) {
    case LogLevel::Trace: return spdlog::level::trace;
    case LogLevel::Debug: return spdlog::level::debug;
    case LogLevel::Info: return spdlog::level::info;
    case LogLevel::Warn: return spdlog::level::warn;
    case LogLevel::Error: return spdlog::level::err;
  }
  return spdlog::level::err;
}

std::optional<LogLevel> from_spdlog(spdlog::level::level_enum level) {
  switch (level) {
    case spdlog::level::trace: return LogLevel::Trace;
    case spdlog::level::debug: return LogLevel::Debug;
    case spdlog::level::info: return LogLevel::Info;
    case spdlog::level::warn: return LogLevel::Warn;
    case spdlog::level::err:
    case spdlog::level::critical: return LogLevel::Error;
    default: return std::nullopt;
  }
}

// A variable's value when it is present and valid UTF-8; otherwise it counts as absent.
std::optional<std::string_view> utf8_environment(std::string_view name) {
  const char* value = std::getenv(std::string(name).c_str());
  if (value == nullptr || !corvane_core::is_valid_utf8(value)) return std::nullopt;
  return std::string_view(value);
}

Filter choose_filter(LogLevel own_level) {
  if (const auto text = utf8_environment(kFilterVariable)) {
    if (auto filter = Filter::parse(*text)) return std::move(*filter);
  }
  return Filter::default_for(own_level);
}

// Colour is for a person at a terminal; a pipe or a file gets plain lines.
bool colour_wanted() {
  if (!corvane_platform::stdout_is_terminal()) return false;
  const auto no_colour = utf8_environment("NO_COLOR");
  return !no_colour || no_colour->empty();
}

// Makes the data, logs, config and cache folders and opens the day's file (UTC date at
// set-up; the name does not change at midnight). Any failure means no file output.
std::shared_ptr<AppendFileSink> open_daily_file(const paths::AppPaths& layout,
                                                std::chrono::system_clock::time_point now) {
  if (!paths::create_dirs(layout)) return nullptr;
  return AppendFileSink::open(layout.logs_dir / ("corvane-" + utc_date(now) + ".log"));
}

class Logger {
public:
  Logger(Filter filter, bool json, bool colour, std::shared_ptr<spdlog::sinks::sink> file)
      : filter_(std::move(filter)),
        json_(json),
        colour_(colour),
        console_(std::make_shared<StdoutLineSink>()),
        file_(std::move(file)) {}

  const Filter& filter() const { return filter_; }

  void write(LogLevel level, std::string_view target, std::string_view message,
             std::span<const Field> fields) const noexcept {
    try {
      const Record record{std::chrono::system_clock::now(), level, target, message, fields};
      const auto spdlog_level = to_spdlog(level);
      std::string plain;
      if (file_ || (!json_ && !colour_)) plain = text_line(record, false);
      const std::string console_line = json_     ? json_line(record)
                                       : colour_ ? text_line(record, true)
                                                 : plain;
      console_->log(spdlog::details::log_msg(target, spdlog_level, console_line));
      if (file_) file_->log(spdlog::details::log_msg(target, spdlog_level, plain));
    } catch (const std::exception& e) {
      std::fprintf(stderr, "corvane logging: a record could not be written: %s\n", e.what());
    }
  }

private:
  Filter filter_;
  bool json_;
  bool colour_;
  std::shared_ptr<spdlog::sinks::sink> console_;
  std::shared_ptr<spdlog::sinks::sink> file_;
};

constinit std::atomic<const Logger*> g_logger{nullptr};

const Logger* installed_logger() { return g_logger.load(std::memory_order_acquire); }

// spdlog's default logger, for libraries that log through spdlog: the same filter under
// the target "spdlog" (or the logger's name), the same outputs.
class FacadeSink final : public spdlog::sinks::base_sink<spdlog::details::null_mutex> {
public:
  explicit FacadeSink(const Logger& logger) : logger_(logger) {}

protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    const auto level = from_spdlog(msg.level);
    const std::string_view name(msg.logger_name.data(), msg.logger_name.size());
    const auto target = name.empty() ? kFacadeTarget : name;
    if (!level || !logger_.filter().enabled(target, *level)) return;
    logger_.write(*level, target, std::string_view(msg.payload.data(), msg.payload.size()), {});
  }
  void flush_() override {}

private:
  const Logger& logger_;
};

// spdlog's own default logger is a nameless logger with one colour console sink; any
// other one was installed by someone else, who then owns the facade.
bool facade_taken() {
  const auto* current = spdlog::default_logger_raw();
  if (current == nullptr) return false;
  const auto& sinks = current->sinks();
  return !current->name().empty() || sinks.size() != 1 ||
         dynamic_cast<spdlog::sinks::ansicolor_stdout_sink_mt*>(sinks.front().get()) == nullptr;
}

Result<void> install(const LogSettings& settings, const std::optional<paths::AppPaths>& layout) {
  try {
    if (facade_taken()) return CoreError::internal("a default spdlog logger is already installed");
    auto file = settings.log_to_file && layout ? open_daily_file(*layout, std::chrono::system_clock::now()) : nullptr;
    auto logger = std::make_unique<Logger>(choose_filter(settings.level), settings.json,
                                           colour_wanted(), std::move(file));

    auto facade = std::make_shared<spdlog::logger>("", std::make_shared<FacadeSink>(*logger));
    const auto most_verbose = logger->filter().most_verbose();
    facade->set_level(most_verbose ? to_spdlog(*most_verbose) : spdlog::level::off);
    spdlog::set_default_logger(std::move(facade));

    // Never freed: statements may still run while the process's statics are destroyed.
    g_logger.store(logger.release(), std::memory_order_release);
    return corvane_core::success();
  } catch (const std::exception& e) {
    return CoreError::internal(e.what());
  }
}

}  // namespace

Result<void> init(const LogSettings& settings, const std::optional<paths::AppPaths>& paths) {
  static constinit std::once_flag once;
  std::optional<Result<void>> outcome;
  std::call_once(once, [&] { outcome.emplace(install(settings, paths)); });
  if (outcome && !*outcome) return std::move(*outcome).error();
  return corvane_core::success();
}

namespace detail {

bool CallSite::decide() const {
  const auto* logger = installed_logger();
  if (logger == nullptr) return false;
  const bool on = logger->filter().enabled(target_, level_);
  state_.store(on ? kEnabled : kDisabled, std::memory_order_relaxed);
  return on;
}

void write(const CallSite& site, std::string_view message, std::span<const Field> fields) noexcept {
  if (const auto* logger = installed_logger()) {
    logger->write(site.level(), site.target(), message, fields);
  }
}

}  // namespace detail
}  // namespace corvane_common::logging
