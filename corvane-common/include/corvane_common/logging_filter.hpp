// Log levels and the directive filter that decides which records are written.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvane_common::logging {

enum class LogLevel : std::uint8_t {
  Trace = 0,
  Debug = 1,
  Info = 2,
  Warn = 3,
  Error = 4,
};

// "trace", "debug", "info", "warn", "error".
std::string_view filter_text(LogLevel level);

// A list of directives separated by commas, each "target=level" or a bare "level" for
// every target that no other directive names. A record passes when its level is at least
// as severe as that of the directive with the longest target that is a prefix of the
// record's target, the bare level when none is.
//
// Targets match as plain text prefixes, not at "::" boundaries: "corvane" covers
// "corvane_services::events" as well as "corvane_network", which is what lets the one
// directive "corvane=info" cover every target of the program. Targets are compared with
// their case. Level names are matched without regard to case, and "off" passes nothing.
// Blanks around an entry or either side of "=" are ignored; entries left empty are
// skipped. When two directives name the same target, the later one counts.
class Filter {
public:
  // nullopt when any non-empty entry is not a directive of the forms above.
  static std::optional<Filter> parse(std::string_view text);
  // "corvane=" + the level's filter text + ",warn".
  static Filter default_for(LogLevel own_level);

  bool enabled(std::string_view target, LogLevel level) const;
  // The most verbose level that passes for some target; nullopt when nothing passes.
  std::optional<LogLevel> most_verbose() const;

private:
  // A directive's level; nullopt stands for "off".
  using Threshold = std::optional<LogLevel>;
  struct Directive {
    std::string target;
    Threshold threshold;
  };

  Filter() = default;
  void add(std::string target, Threshold threshold);

  // Longest target first, so the first match is the most specific one.
  std::vector<Directive> directives_;
  // The bare level; without one, targets that no directive names pass nothing.
  std::optional<Threshold> fallback_;
};

std::string default_filter_text(LogLevel own_level);

}  // namespace corvane_common::logging
