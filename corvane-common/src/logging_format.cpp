// Formatting of log records as text lines and JSON lines.
#include "logging_format.hpp"

#include <time.h>

#include <algorithm>
#include <array>
#include <iterator>

#include <boost/json/object.hpp>
#include <boost/json/serialize.hpp>
#include <fmt/format.h>

#include "corvane_core/peer_text.hpp"
#include "corvane_core/utf8.hpp"

namespace corvane_common::logging {
namespace {

constexpr std::array<std::string_view, 5> kPaddedNames = {"TRACE", "DEBUG", " INFO", " WARN",
                                                          "ERROR"};
constexpr std::array<std::string_view, 5> kLevelColours = {
    "\x1b[35m",  // trace: magenta
    "\x1b[34m",  // debug: blue
    "\x1b[32m",  // info: green
    "\x1b[33m",  // warn: yellow
    "\x1b[31m",  // error: red
};
constexpr std::string_view kDim = "\x1b[2m";
constexpr std::string_view kReset = "\x1b[0m";

std::size_t index(LogLevel level) { return static_cast<std::size_t>(level); }

struct UtcTime {
  tm calendar{};
  long microseconds = 0;
};

UtcTime split(std::chrono::system_clock::time_point time) {
  const auto since_epoch = std::chrono::duration_cast<std::chrono::microseconds>(
      time.time_since_epoch());
  auto seconds = std::chrono::floor<std::chrono::seconds>(since_epoch);
  UtcTime out;
  out.microseconds = static_cast<long>((since_epoch - seconds).count());
  const time_t whole = static_cast<time_t>(seconds.count());
  ::gmtime_r(&whole, &out.calendar);
  return out;
}

// Writes `text` framed by `style` and a reset when colour is on.
void styled(fmt::memory_buffer& out, bool colour, std::string_view style, std::string_view text) {
  if (colour) out.append(style);
  out.append(text);
  if (colour) out.append(kReset);
}

// Texts may carry what a peer or server sent: control characters, line separators and
// invisible ones are written as escapes, so that no text can end its line, forge the next
// one, steer a terminal or reorder what is shown.
bool is_escaped(const corvane_core::Utf8Character& character) {
  if (character.length == 1) return corvane_core::is_control_character(character.code);
  return character.length == 0 || corvane_core::is_control_character(character.code) ||
         corvane_core::is_invisible_character(character.code);
}

void append_text(fmt::memory_buffer& out, std::string_view text) {
  while (!text.empty()) {
    const corvane_core::Utf8Character character = corvane_core::next_utf8_character(text);
    const std::size_t length = character.length == 0 ? 1 : character.length;
    if (!is_escaped(character)) {
      out.append(text.substr(0, length));
    } else if (character.code == '\n') {
      out.append(std::string_view("\\n"));
    } else if (character.code == '\r') {
      out.append(std::string_view("\\r"));
    } else if (character.code == '\t') {
      out.append(std::string_view("\\t"));
    } else if (character.length <= 1) {
      fmt::format_to(std::back_inserter(out), "\\x{:02x}", static_cast<unsigned char>(text[0]));
    } else {
      fmt::format_to(std::back_inserter(out), "\\u{{{:x}}}", character.code);
    }
    text.remove_prefix(length);
  }
}

// A display text that holds a blank, "=", a quote, a backslash or anything escaped is
// written in quotes, so that what a peer sent reads as one value and never as more fields.
bool needs_quotes(std::string_view text) {
  while (!text.empty()) {
    const corvane_core::Utf8Character character = corvane_core::next_utf8_character(text);
    if (is_escaped(character)) return true;
    const char c = text[0];
    if (c == ' ' || c == '=' || c == '"' || c == '\\') return true;
    if (character.length > 1 && corvane_core::is_blank_character(character.code)) return true;
    text.remove_prefix(character.length);
  }
  return false;
}

void append_quoted(fmt::memory_buffer& out, std::string_view text) {
  out.push_back('"');
  std::size_t start = 0;
  for (std::size_t i = 0; i <= text.size(); ++i) {
    if (i < text.size() && text[i] != '"' && text[i] != '\\') continue;
    append_text(out, text.substr(start, i - start));
    if (i < text.size()) {
      out.push_back('\\');
      out.push_back(text[i]);
    }
    start = i + 1;
  }
  out.push_back('"');
}

void append_value(fmt::memory_buffer& out, const Field& field) {
  std::visit(
      [&](const auto& v) {
        using V = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<V, std::string>) {
          // A debug text is already quoted and escaped.
          if (!field.debug && needs_quotes(v)) {
            append_quoted(out, v);
          } else {
            append_text(out, v);
          }
        } else {
          fmt::format_to(std::back_inserter(out), "{}", v);
        }
      },
      field.value);
}

boost::json::value json_value(const FieldValue& value) {
  return std::visit([](const auto& v) { return boost::json::value(v); }, value);
}

}  // namespace

std::string utc_timestamp(std::chrono::system_clock::time_point time) {
  const auto utc = split(time);
  const auto& c = utc.calendar;
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:06}Z", c.tm_year + 1900, c.tm_mon + 1,
                     c.tm_mday, c.tm_hour, c.tm_min, c.tm_sec, utc.microseconds);
}

std::string utc_date(std::chrono::system_clock::time_point time) {
  const auto& c = split(time).calendar;
  return fmt::format("{:04}-{:02}-{:02}", c.tm_year + 1900, c.tm_mon + 1, c.tm_mday);
}

std::string text_line(const Record& record, bool colour) {
  fmt::memory_buffer out;
  styled(out, colour, kDim, utc_timestamp(record.time));
  out.push_back(' ');
  styled(out, colour, kLevelColours[index(record.level)], kPaddedNames[index(record.level)]);
  out.push_back(' ');
  if (colour) out.append(kDim);
  out.append(record.target);
  out.push_back(':');
  if (colour) out.append(kReset);
  out.push_back(' ');
  append_text(out, record.message);
  for (const auto& field : record.fields) {
    out.push_back(' ');
    out.append(field.name);
    styled(out, colour, kDim, "=");
    append_value(out, field);
  }
  return fmt::to_string(out);
}

std::string json_line(const Record& record) {
  boost::json::object fields;
  fields["message"] = record.message;
  for (const auto& field : record.fields) fields[field.name] = json_value(field.value);

  boost::json::object line;
  line["timestamp"] = utc_timestamp(record.time);
  line["level"] = kPaddedNames[index(record.level)].substr(
      kPaddedNames[index(record.level)].find_first_not_of(' '));
  line["fields"] = std::move(fields);
  line["target"] = record.target;
  return boost::json::serialize(line);
}

}  // namespace corvane_common::logging
