/*
 * Reads a command's named arguments from its payload and produces the texts the page sees for a
 * missing key, a wrong type or an out-of-range number. Every typed reader starts with `value()`,
 * which rejects a bytes payload or an absent key, and then checks the JSON kind. Every failure
 * goes through `fail()`, which throws ArgumentError naming the key and the command. Integers pass
 * through `to_integer`, which range-checks them against the target type, and `bytes()` applies it
 * to each element.
 */
#include "arguments.hpp"

#include <limits>

#include <fmt/format.h>

#include "corvane_common/config_json.hpp"
#include "corvane_core/error.hpp"

namespace corvane_app::commands {
namespace {

// A whole double prints without a point, so ".0" is added: 3.0 prints "3" and becomes "3.0".
// "1e+20" and "-2.5" hold other characters and are left as they are.
std::string float_text(double value) {
  std::string text = fmt::format("{}", value);
  if (text.find_first_not_of("-0123456789") == std::string::npos) text += ".0";
  return text;
}

// How a type error names the value it found.
std::string describe(const boost::json::value& value) {
  switch (value.kind()) {
    case boost::json::kind::null: return "null";
    case boost::json::kind::bool_: return value.get_bool() ? "boolean `true`" : "boolean `false`";
    case boost::json::kind::int64: return fmt::format("integer `{}`", value.get_int64());
    case boost::json::kind::uint64: return fmt::format("integer `{}`", value.get_uint64());
    case boost::json::kind::double_: return "floating point `" + float_text(value.get_double()) + "`";
    case boost::json::kind::string: return "string " + corvane_core::debug_quote(value.get_string());
    case boost::json::kind::array: return "sequence";
    case boost::json::kind::object: return "map";
  }
  // Reached only if `kind()` holds a value outside the cases above.
  return "null";
}

std::string invalid_type(const boost::json::value& value, std::string_view expected) {
  return fmt::format("invalid type: {}, expected {}", describe(value), expected);
}

// The integer `value` holds when it fits Int, or the reason it does not.
template <class Int>
std::variant<Int, std::string> to_integer(const boost::json::value& value, std::string_view type_name) {
  using Limits = std::numeric_limits<Int>;
  // Only int64 values are range-checked. For example, 300 read as u8 falls through to "invalid
  // value: integer `300`, expected u8", while 1.0 read as u32 gives "invalid type: floating point
  // `1.0`, expected u32".
  if (value.is_int64()) {
    const std::int64_t n = value.get_int64();
    if (n >= static_cast<std::int64_t>(Limits::min()) && n <= static_cast<std::int64_t>(Limits::max())) {
      return static_cast<Int>(n);
    }
  } else if (value.is_uint64()) {
    // Only numbers beyond the signed 64-bit range arrive as uint64, and no Int here holds them.
  } else {
    return invalid_type(value, type_name);
  }
  return fmt::format("invalid value: {}, expected {}", describe(value), type_name);
}

}  // namespace

// Always throws, so no line after a call to `fail` runs.
void Arguments::fail(std::string_view key, std::string_view reason) const {
  throw ArgumentError(fmt::format("invalid args `{}` for command `{}`: {}", key, command_, reason));
}

// A bytes payload fails for every key. A JSON payload that is not an object counts as missing the
// key.
const boost::json::value& Arguments::value(std::string_view key) const {
  if (std::holds_alternative<std::vector<std::uint8_t>>(payload_)) {
    fail(key, fmt::format("command {} expected a value for key {} but the IPC call used a bytes payload", command_,
                          key));
  }
  const auto& json = std::get<boost::json::value>(payload_);
  const auto* object = json.if_object();
  const auto* found = object ? object->if_contains(key) : nullptr;
  if (!found) fail(key, fmt::format("command {} missing required key {}", command_, key));
  return *found;
}

std::string Arguments::text(std::string_view key) const {
  const auto& v = value(key);
  if (!v.is_string()) fail(key, invalid_type(v, "a string"));
  return std::string(v.get_string());
}

// An absent or null key gives nullopt. A present value that is not a string fails in `text()`, and
// so does any key of a bytes payload.
std::optional<std::string> Arguments::optional_text(std::string_view key) const {
  if (const auto* json = std::get_if<boost::json::value>(&payload_)) {
    const auto* object = json->if_object();
    const auto* found = object ? object->if_contains(key) : nullptr;
    if (!found || found->is_null()) return std::nullopt;
  }
  return text(key);
}

bool Arguments::boolean(std::string_view key) const {
  const auto& v = value(key);
  if (!v.is_bool()) fail(key, invalid_type(v, "a boolean"));
  return v.get_bool();
}

// Shared by `i32`, `u32` and `u8`. `type_name` is the name shown in the error text.
template <class Int>
Int Arguments::integer(std::string_view key, std::string_view type_name) const {
  auto read = to_integer<Int>(value(key), type_name);
  if (auto* reason = std::get_if<std::string>(&read)) fail(key, *reason);
  return std::get<Int>(read);
}

std::int32_t Arguments::i32(std::string_view key) const { return integer<std::int32_t>(key, "i32"); }
std::uint32_t Arguments::u32(std::string_view key) const { return integer<std::uint32_t>(key, "u32"); }
std::uint8_t Arguments::u8(std::string_view key) const { return integer<std::uint8_t>(key, "u8"); }

// The length is checked before any element is read, so an oversized array fails without being
// converted. Each element must be an integer from 0 to 255, and the first bad one fails the whole
// call.
std::vector<std::uint8_t> Arguments::bytes(std::string_view key, std::uint64_t max_size) const {
  const auto& v = value(key);
  const auto* array = v.if_array();
  if (!array) fail(key, invalid_type(v, "a sequence"));
  if (array->size() > max_size) {
    fail(key, fmt::format("invalid length {}, expected at most {} bytes", array->size(), max_size));
  }
  std::vector<std::uint8_t> out;
  out.reserve(array->size());
  for (const auto& element : *array) {
    auto read = to_integer<std::uint8_t>(element, "u8");
    if (auto* reason = std::get_if<std::string>(&read)) fail(key, *reason);
    out.push_back(std::get<std::uint8_t>(read));
  }
  return out;
}

// The config reader's own error text becomes the reason.
corvane_common::config::AppConfig Arguments::config(std::string_view key) const {
  auto read = corvane_common::config::read_json_value(value(key));
  if (!read) fail(key, read.error().text());
  return std::move(*read);
}

}  // namespace corvane_app::commands
