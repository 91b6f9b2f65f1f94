// Feeds arbitrary texts to the reader of log filter directives. For an accepted filter,
// each named target gets the level its last directive gave it, a target no directive
// covers gets the bare level, a record that passes at one level passes at every more severe
// one, and the most verbose level is one that some target passes at.
#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "corvane_common/logging_filter.hpp"
#include "fuzz_check.hpp"

namespace logging = corvane_common::logging;
using corvane_fuzz::require;
using logging::LogLevel;

namespace {

constexpr std::array<LogLevel, 5> kLevels = {LogLevel::Trace, LogLevel::Debug, LogLevel::Info, LogLevel::Warn,
                                             LogLevel::Error};

std::string_view trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

// The level text of a directive as the least severe level it passes; none for "off".
std::optional<LogLevel> threshold(std::string_view text) {
  std::string lowered(text);
  for (char& c : lowered) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  for (const LogLevel level : kLevels) {
    if (lowered == logging::filter_text(level)) return level;
  }
  require(lowered == "off");
  return std::nullopt;
}

bool passes(const std::optional<LogLevel>& least, LogLevel level) { return least && level >= *least; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = corvane_fuzz::as_text(data, size);
  const auto filter = logging::Filter::parse(text);
  if (!filter) return 0;

  // What each entry says, the later one winning.
  std::map<std::string, std::optional<LogLevel>, std::less<>> targets;
  std::optional<std::optional<LogLevel>> fallback;
  std::string_view rest = text;
  while (true) {
    const auto comma = rest.find(',');
    const auto entry = trim(rest.substr(0, comma));
    if (!entry.empty()) {
      const auto equals = entry.find('=');
      if (equals == std::string_view::npos) {
        fallback = threshold(entry);
      } else {
        targets.insert_or_assign(std::string(trim(entry.substr(0, equals))), threshold(trim(entry.substr(equals + 1))));
      }
    }
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }

  const auto most_verbose = filter->most_verbose();
  const auto check_target = [&](std::string_view target) {
    bool passed_before = false;
    for (const LogLevel level : kLevels) {
      const bool passed = filter->enabled(target, level);
      require(passed || !passed_before);
      if (passed) require(most_verbose && *most_verbose <= level);
      passed_before = passed;
    }
  };
  for (const auto& [target, least] : targets) {
    for (const LogLevel level : kLevels) require(filter->enabled(target, level) == passes(least, level));
    check_target(target);
    check_target(target + "::more");
  }
  // The empty target starts with no directive's target.
  for (const LogLevel level : kLevels) {
    require(filter->enabled("", level) == (fallback && passes(*fallback, level)));
  }
  check_target("");
  if (most_verbose) {
    bool reached = fallback && passes(*fallback, *most_verbose);
    for (const auto& [target, least] : targets) reached = reached || filter->enabled(target, *most_verbose);
    require(reached);
  }
  return 0;
}
