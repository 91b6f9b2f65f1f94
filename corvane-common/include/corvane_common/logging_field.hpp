// Named values attached to a log record: `field` records a value's display text,
// `debug_field` its debug text (texts in double quotes, escaped).
#pragma once

#include <concepts>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

#include <fmt/format.h>
#include <fmt/ostream.h>

#include "corvane_core/error.hpp"

namespace corvane_common::logging {

// Numbers and flags keep their type so that JSON lines carry them as JSON numbers and
// booleans; everything else is text.
using FieldValue = std::variant<std::string, bool, std::int64_t, std::uint64_t, double>;

// The name is a view: fields live only for the logging statement that builds them.
struct Field {
  std::string_view name;
  FieldValue value;
  // The value is a debug text: quoted and escaped already.
  bool debug = false;
};

namespace detail {

template <class T>
concept TextLike = std::is_convertible_v<const T&, std::string_view> ||
                   std::same_as<std::remove_cvref_t<T>, char>;

template <class T>
concept Boolean = std::same_as<std::remove_cvref_t<T>, bool>;

template <class T>
concept Number = std::is_arithmetic_v<std::remove_cvref_t<T>> && !Boolean<T> && !TextLike<T>;

template <class T>
concept HasToString = requires(const T& value) {
  { value.to_string() } -> std::convertible_to<std::string>;
};

template <class T>
concept HasDebugString = requires(const T& value) {
  { value.debug_string() } -> std::convertible_to<std::string>;
};

template <class T>
concept Streamable = requires(std::ostream& out, const T& value) { out << value; };

template <class T>
std::string_view as_text(const T& value) {
  if constexpr (std::same_as<std::remove_cvref_t<T>, char>) {
    return std::string_view(&value, 1);
  } else {
    return std::string_view(value);
  }
}

template <Number T>
FieldValue number_value(T value) {
  if constexpr (std::is_floating_point_v<T>) {
    return static_cast<double>(value);
  } else if constexpr (std::is_signed_v<T>) {
    return static_cast<std::int64_t>(value);
  } else {
    return static_cast<std::uint64_t>(value);
  }
}

}  // namespace detail

// A value's display text: texts as they are, numbers and flags as such, types with
// `to_string()` (CoreError and its payloads), then anything fmt or an ostream can print.
template <class T>
FieldValue display_value(const T& value) {
  using Plain = std::remove_cvref_t<T>;
  if constexpr (detail::TextLike<T>) {
    return std::string(detail::as_text(value));
  } else if constexpr (std::same_as<Plain, std::filesystem::path>) {
    return value.string();
  } else if constexpr (detail::Boolean<T>) {
    return value;
  } else if constexpr (detail::Number<T>) {
    return detail::number_value(value);
  } else if constexpr (detail::HasToString<T>) {
    return std::string(value.to_string());
  } else if constexpr (fmt::is_formattable<T>::value) {
    return fmt::format("{}", value);
  } else {
    static_assert(detail::Streamable<T>, "a log field needs a printable value");
    return fmt::format("{}", fmt::streamed(value));
  }
}

// A value's debug text: texts quoted and escaped, types with `debug_string()` by it,
// everything else as its display text.
template <class T>
FieldValue debug_value(const T& value) {
  using Plain = std::remove_cvref_t<T>;
  if constexpr (detail::TextLike<T>) {
    return corvane_core::debug_quote(detail::as_text(value));
  } else if constexpr (std::same_as<Plain, std::filesystem::path>) {
    return corvane_core::debug_quote(value.string());
  } else if constexpr (detail::HasDebugString<T>) {
    return std::string(value.debug_string());
  } else {
    return display_value(value);
  }
}

template <class T>
Field field(std::string_view name, const T& value) {
  return {name, display_value(value)};
}

// Use for texts that a peer or the server supplied: the quotes and escapes keep a log
// line one line whatever the text holds.
template <class T>
Field debug_field(std::string_view name, const T& value) {
  using Plain = std::remove_cvref_t<T>;
  constexpr bool quoted =
      detail::TextLike<T> || std::same_as<Plain, std::filesystem::path> || detail::HasDebugString<T>;
  return {name, debug_value(value), quoted};
}

}  // namespace corvane_common::logging
