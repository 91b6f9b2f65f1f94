// Parsing and matching of log filter directives.
#include "corvane_common/logging_filter.hpp"

#include <algorithm>
#include <array>
#include <utility>

namespace corvane_common::logging {
namespace {

// The order follows LogLevel from Trace to Error. An index into this array and a cast to LogLevel
// therefore convert both ways, which parse_threshold and filter_text rely on.
constexpr std::array<std::string_view, 5> kLevelTexts = {"trace", "debug", "info", "warn",
                                                         "error"};

// Strips only spaces and tabs from both ends; an all-blank string becomes empty.
std::string_view trim(std::string_view text) {
  constexpr std::string_view kBlanks = " \t";
  const auto first = text.find_first_not_of(kBlanks);
  if (first == std::string_view::npos) return {};
  const auto last = text.find_last_not_of(kBlanks);
  return text.substr(first, last - first + 1);
}

bool equals_ignoring_case(std::string_view a, std::string_view b) {
  return std::ranges::equal(a, b, [](char x, char y) {
    // Folds ASCII letters only, so "WARN" and "Warn" both match "warn".
    const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
    return lower(x) == lower(y);
  });
}

// Reads a level name into `threshold` (empty for "off"); false when it is none.
bool parse_threshold(std::string_view text, std::optional<LogLevel>& threshold) {
  for (std::size_t i = 0; i < kLevelTexts.size(); ++i) {
    if (equals_ignoring_case(text, kLevelTexts[i])) {
      threshold = static_cast<LogLevel>(i);
      return true;
    }
  }
  // "off" leaves threshold empty yet returns true, so a directive can turn a target off; any other
  // unknown word returns false.
  threshold.reset();
  return equals_ignoring_case(text, "off");
}

// Span, field and regular-expression directives are not supported; their punctuation
// makes the entry invalid instead of silently matching nothing.
bool valid_target(std::string_view target) {
  // For example "corvane::net" is accepted, while "corvane[span]" and "a*" are refused.
  return !target.empty() &&
         target.find_first_of(" \t=[]{}\"*") == std::string_view::npos;
}

bool passes(const std::optional<LogLevel>& threshold, LogLevel level) {
  // An empty threshold ("off") lets nothing through. Otherwise levels at or above it pass, e.g.
  // Info lets Warn through but not Debug.
  return threshold.has_value() && level >= *threshold;
}

}  // namespace

std::string_view filter_text(LogLevel level) {
  return kLevelTexts[static_cast<std::size_t>(level)];
}

std::string default_filter_text(LogLevel own_level) {
  return "corvane=" + std::string(filter_text(own_level)) + ",warn";
}

// Splits the text on commas. A bare level sets the fallback, and "target=level" adds a directive;
// a later entry wins for the same target or for the fallback. One bad entry rejects the whole
// text. For example "corvane=debug,info" gives corvane at Debug with an Info fallback, while
// "corvane=loud" gives nullopt.
std::optional<Filter> Filter::parse(std::string_view text) {
  Filter filter;
  while (true) {
    const auto comma = text.find(',');
    const auto entry = trim(text.substr(0, comma));
    if (!entry.empty()) {
      const auto equals = entry.find('=');
      Threshold threshold;
      if (equals == std::string_view::npos) {
        if (!parse_threshold(entry, threshold)) return std::nullopt;
        filter.fallback_ = threshold;
      } else {
        const auto target = trim(entry.substr(0, equals));
        if (!valid_target(target) || !parse_threshold(trim(entry.substr(equals + 1)), threshold)) {
          return std::nullopt;
        }
        filter.add(std::string(target), threshold);
      }
    }
    if (comma == std::string_view::npos) break;
    // Skips past the comma; a trailing comma leaves an empty last entry, which the loop ignores.
    text.remove_prefix(comma + 1);
  }
  return filter;
}

// The same filter that default_filter_text spells as "corvane=<level>,warn".
Filter Filter::default_for(LogLevel own_level) {
  Filter filter;
  filter.add("corvane", own_level);
  filter.fallback_ = LogLevel::Warn;
  return filter;
}

void Filter::add(std::string target, Threshold threshold) {
  // A repeated target overwrites its threshold in place rather than adding a second directive.
  const auto same = std::ranges::find(directives_, target, &Directive::target);
  if (same != directives_.end()) {
    same->threshold = threshold;
    return;
  }
  // Keep longer targets first; stable for equal lengths.
  const auto position = std::ranges::find_if(directives_, [&](const Directive& directive) {
    return directive.target.size() < target.size();
  });
  directives_.insert(position, Directive{std::move(target), threshold});
}

bool Filter::enabled(std::string_view target, LogLevel level) const {
  for (const auto& directive : directives_) {
    // A plain string prefix, so "corvane" also covers "corvanex". The first match decides, even
    // when its threshold turns the target off.
    if (target.starts_with(directive.target)) return passes(directive.threshold, level);
  }
  // A target that matches no directive uses the fallback; with no fallback it is disabled.
  return fallback_.has_value() && passes(*fallback_, level);
}

// Gives the lowest threshold among the directives and the fallback, since lower LogLevel values
// are more verbose. It is nullopt when every entry is off, which the logger set-up maps to
// spdlog's off level.
std::optional<LogLevel> Filter::most_verbose() const {
  std::optional<LogLevel> most;
  const auto consider = [&](const Threshold& threshold) {
    if (threshold && (!most || *threshold < *most)) most = threshold;
  };
  for (const auto& directive : directives_) consider(directive.threshold);
  if (fallback_) consider(*fallback_);
  return most;
}

}  // namespace corvane_common::logging
