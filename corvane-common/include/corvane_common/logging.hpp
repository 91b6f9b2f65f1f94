// Structured diagnostic logging: set-up once per process, and the macros that write
// records (a level, the module's target, a fixed message and named fields).
//
//   CORVANE_LOG_TARGET("corvane_services::events");   // once per source file
//   ...
//   CORVANE_INFO("Network manager online", field("local_ip", ip));
//   CORVANE_WARN("Inbound P2P host attach failed", debug_field("peer", peer),
//                field("error", error));
//
// A statement whose level the filter rejects costs one load and one comparison: the
// decision is cached per statement once logging is set up, and neither the message nor
// the fields are evaluated. Records made before `init` are dropped.
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <type_traits>
#include <utility>

#include "corvane_common/logging_field.hpp"
#include "corvane_common/logging_filter.hpp"
#include "corvane_common/paths.hpp"
#include "corvane_core/result.hpp"

namespace corvane_common::logging {

struct LogSettings {
  // Also write the daily file `corvane-YYYY-MM-DD.log` (UTC date) in the logs folder of
  // the folders init is given.
  bool log_to_file = true;
  // JSON lines instead of text lines on the console; the file always has text lines.
  bool json = false;
  // The level of the program's own targets in the default filter.
  LogLevel level = LogLevel::Info;
};

// The environment variable whose directives replace the default filter.
inline constexpr std::string_view kFilterVariable = "CORVANE_LOG";

// Sets up logging for the process. Only the first call does any work; every later call,
// and every call that waited for a concurrent first one, returns success at once and
// changes nothing. Fails with an Internal error whose text() says why the process-wide
// logger could not be installed (for example, spdlog's default logger was already
// replaced by someone else); trouble with the log file is not a failure (logging
// then goes to the console alone). `paths`: the folders the program resolved, made here
// before the daily file opens in their logs folder; without them there is no file.
corvane_core::Result<void> init(const LogSettings& settings,
                                const std::optional<paths::AppPaths>& paths = std::nullopt);

namespace detail {

// One logging statement. Constant-initialised, so a statement costs no guard either.
class CallSite {
public:
  constexpr CallSite(std::string_view target, LogLevel level) : target_(target), level_(level) {}
  CallSite(const CallSite&) = delete;
  CallSite& operator=(const CallSite&) = delete;

  bool enabled() const {
    const auto state = state_.load(std::memory_order_relaxed);
    if (state != kUnknown) [[likely]] return state == kEnabled;
    return decide();
  }

  std::string_view target() const { return target_; }
  LogLevel level() const { return level_; }

private:
  static constexpr std::uint8_t kUnknown = 0;
  static constexpr std::uint8_t kDisabled = 1;
  static constexpr std::uint8_t kEnabled = 2;

  // Consults the filter and caches its answer; before set-up it answers false and
  // caches nothing.
  bool decide() const;

  std::string_view target_;
  LogLevel level_;
  mutable std::atomic<std::uint8_t> state_{kUnknown};
};

// Formats the record and writes it to every output. Never throws.
void write(const CallSite& site, std::string_view message, std::span<const Field> fields) noexcept;

inline void write(const CallSite& site, std::string_view message) noexcept {
  write(site, message, {});
}

template <class... Fields>
  requires(sizeof...(Fields) > 0 && (std::same_as<std::remove_cvref_t<Fields>, Field> && ...))
void write(const CallSite& site, std::string_view message, Fields&&... fields) {
  const Field all[] = {std::forward<Fields>(fields)...};
  write(site, message, std::span<const Field>(all));
}

}  // namespace detail
}  // namespace corvane_common::logging

// Declares the source file's target, its module path. Use once per .cpp file at
// namespace scope; headers name their target with CORVANE_LOG_AT instead.
#define CORVANE_LOG_TARGET(path)                                   \
  namespace {                                                      \
  [[maybe_unused]] constexpr ::std::string_view corvane_log_target_ = path; \
  }                                                                \
  static_assert(true, "")

// A record with an explicit target and level; the arguments after the message are
// fields, written with `field(name, value)` or `debug_field(name, value)`.
#define CORVANE_LOG_AT(target, level, message, ...)                                  \
  do {                                                                               \
    static constinit const ::corvane_common::logging::detail::CallSite              \
        corvane_log_site_{(target), (level)};                                        \
    if (corvane_log_site_.enabled()) {                                               \
      using ::corvane_common::logging::debug_field;                                  \
      using ::corvane_common::logging::field;                                        \
      ::corvane_common::logging::detail::write(corvane_log_site_,                    \
                                               (message)__VA_OPT__(, ) __VA_ARGS__); \
    }                                                                                \
  } while (0)

#define CORVANE_LOG(level, message, ...) \
  CORVANE_LOG_AT(corvane_log_target_, level, message __VA_OPT__(, ) __VA_ARGS__)

#define CORVANE_TRACE(message, ...) \
  CORVANE_LOG(::corvane_common::logging::LogLevel::Trace, message __VA_OPT__(, ) __VA_ARGS__)
#define CORVANE_DEBUG(message, ...) \
  CORVANE_LOG(::corvane_common::logging::LogLevel::Debug, message __VA_OPT__(, ) __VA_ARGS__)
#define CORVANE_INFO(message, ...) \
  CORVANE_LOG(::corvane_common::logging::LogLevel::Info, message __VA_OPT__(, ) __VA_ARGS__)
#define CORVANE_WARN(message, ...) \
  CORVANE_LOG(::corvane_common::logging::LogLevel::Warn, message __VA_OPT__(, ) __VA_ARGS__)
#define CORVANE_ERROR(message, ...) \
  CORVANE_LOG(::corvane_common::logging::LogLevel::Error, message __VA_OPT__(, ) __VA_ARGS__)
