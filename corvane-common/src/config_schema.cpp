// Scalar conversions and the wording of read failures, shared by both readers.
#include "config_schema.hpp"

#include <limits>

#include <fmt/format.h>

#include "corvane_core/error.hpp"

namespace corvane_common::config::schema {
namespace {

// A float as type errors show it: the shortest form that reads back, with a decimal
// point when it would otherwise look like an integer.
std::string float_text(double value) {
  // fmt's "{}" gives the shortest text that reads back. A whole number such as 3 prints as "3" and
  // becomes "3.0". Text holding a letter, '.' or '+' is kept as is, e.g. "2.5", "1e+20" or "inf".
  std::string text = fmt::format("{}", value);
  if (text.find_first_not_of("-0123456789") == std::string::npos) text += ".0";
  return text;
}

std::string invalid_value(const Scalar& value, const std::string& expected) {
  return "invalid value: " + describe(value) + ", expected " + expected;
}

// One range check for every integer width. The limits are widened to int64 before comparing, so
// for u8 an Int64 of 300 or -1 gives an "invalid value" error instead of wrapping.
template <class Int>
Failure assign_integer(const Scalar& value, Int& out) {
  using Limits = std::numeric_limits<Int>;
  switch (value.kind) {
    case Scalar::Kind::Int64:
      if (value.int64 < static_cast<std::int64_t>(Limits::min()) ||
          value.int64 > static_cast<std::int64_t>(Limits::max())) {
        return invalid_value(value, expected_name<Int>());
      }
      out = static_cast<Int>(value.int64);
      return std::nullopt;
    case Scalar::Kind::Uint64:
      // Only values beyond the signed 64-bit range arrive as Uint64.
      if (value.uint64 > static_cast<std::uint64_t>(Limits::max())) {
        return invalid_value(value, expected_name<Int>());
      }
      out = static_cast<Int>(value.uint64);
      return std::nullopt;
    // Null, Bool, Double and String give a type error; a whole-valued float such as 3.0 is not
    // accepted as an integer.
    default:
      return invalid_type(describe(value), expected_name<Int>());
  }
}

}  // namespace

// Produces the "unexpected" half of type and value errors. For example an Int64 of 7 gives
// "integer `7`", and a Double of 3 gives "floating point `3.0`".
std::string describe(const Scalar& value) {
  switch (value.kind) {
    case Scalar::Kind::Null:
      return "null";
    case Scalar::Kind::Bool:
      return value.boolean ? "boolean `true`" : "boolean `false`";
    case Scalar::Kind::Int64:
      return fmt::format("integer `{}`", value.int64);
    case Scalar::Kind::Uint64:
      return fmt::format("integer `{}`", value.uint64);
    case Scalar::Kind::Double:
      return "floating point `" + float_text(value.number) + "`";
    case Scalar::Kind::String:
      return "string " + corvane_core::debug_quote(value.text);
  }
  // Reached only when kind holds a value outside the six enumerators, since the switch handles
  // each of them.
  return "null";
}

// Any value other than Object is named "sequence".
std::string describe(Container container) {
  return container == Container::Object ? "map" : "sequence";
}

std::string invalid_type(const std::string& unexpected, const std::string& expected) {
  return "invalid type: " + unexpected + ", expected " + expected;
}

std::string invalid_length(std::size_t length, const std::string& expected) {
  return fmt::format("invalid length {}, expected {}", length, expected);
}

std::string duplicate_field(std::string_view key) { return fmt::format("duplicate field `{}`", key); }

std::string missing_field(std::string_view key) { return fmt::format("missing field `{}`", key); }

Failure assign(const Scalar& value, std::string& out) {
  // On a type mismatch `out` is left as it was, so the member keeps its default.
  if (value.kind != Scalar::Kind::String) return invalid_type(describe(value), expected_name<std::string>());
  out.assign(value.text);
  return std::nullopt;
}

Failure assign(const Scalar& value, bool& out) {
  if (value.kind != Scalar::Kind::Bool) return invalid_type(describe(value), expected_name<bool>());
  out = value.boolean;
  return std::nullopt;
}

Failure assign(const Scalar& value, std::uint8_t& out) { return assign_integer(value, out); }
Failure assign(const Scalar& value, std::uint32_t& out) { return assign_integer(value, out); }
Failure assign(const Scalar& value, std::int32_t& out) { return assign_integer(value, out); }

// Null clears the optional instead of failing. Any other kind goes through the string overload, so
// a boolean reports "expected a string", and on failure `out` keeps its old value.
Failure assign(const Scalar& value, std::optional<std::string>& out) {
  if (value.kind == Scalar::Kind::Null) {
    out.reset();
    return std::nullopt;
  }
  std::string text;
  if (auto failure = assign(value, text)) return failure;
  out = std::move(text);
  return std::nullopt;
}

}  // namespace corvane_common::config::schema
