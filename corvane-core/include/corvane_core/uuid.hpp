// Uuid: a 16-byte universally unique identifier, its text forms, its JSON form and the
// error that says why a text is not one.
#pragma once

#include <array>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <iosfwd>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include <boost/json/fwd.hpp>
#include <fmt/format.h>

#include "corvane_core/result.hpp"

namespace corvane_core {

// Why a text is not a UUID. Positions and lengths refer to the text that was handed to the
// UUID reader (for an identifier, the text after its prefix).
struct UuidParseError {
  enum class Kind : std::uint8_t {
    // A text of hexadecimal digits alone whose length is not 32.
    WrongLength,
    // A byte that is neither a hexadecimal digit nor a hyphen.
    InvalidCharacter,
    // Hyphens that do not split the text into five groups.
    WrongGroupCount,
    // Five groups, one of which is not 8-4-4-4-12 long.
    WrongGroupLength,
  };

  Kind kind = Kind::WrongLength;
  // WrongLength: the text's length. WrongGroupLength: the group's length.
  std::size_t length = 0;
  // InvalidCharacter: the byte's 0-based offset. WrongGroupLength: where the group starts.
  std::size_t position = 0;
  // InvalidCharacter: the offending byte.
  char character = 0;
  // WrongGroupLength: the 0-based group number. WrongGroupCount: the number of groups found.
  std::size_t group = 0;

  static UuidParseError wrong_length(std::size_t length);
  static UuidParseError invalid_character(char character, std::size_t position);
  static UuidParseError wrong_group_count(std::size_t count);
  static UuidParseError wrong_group_length(std::size_t group, std::size_t length,
                                           std::size_t position);

  std::string to_string() const;
  bool operator==(const UuidParseError&) const = default;
};

// The outcome of reading a UUID text: the value, or why the text is not one.
template <class T>
class [[nodiscard]] UuidParseResult {
public:
  UuidParseResult(T value) : state_(std::in_place_index<0>, std::move(value)) {}
  UuidParseResult(UuidParseError error) : state_(std::in_place_index<1>, error) {}

  bool ok() const { return state_.index() == 0; }
  explicit operator bool() const { return ok(); }
  // Reading the value of a failed outcome (or the error of a good one) is a programming fault.
  const T& value() const { return std::get<0>(state_); }
  const UuidParseError& error() const { return std::get<1>(state_); }

private:
  std::variant<T, UuidParseError> state_;
};

class Uuid {
public:
  using Bytes = std::array<std::uint8_t, 16>;

  // The nil UUID: all sixteen bytes zero.
  constexpr Uuid() = default;
  // The bytes in the order the hexadecimal text writes them.
  constexpr explicit Uuid(const Bytes& bytes) : bytes_(bytes) {}

  static constexpr Uuid nil() { return Uuid(); }
  // The version-4 UUID made of 16 random bytes: the version and variant bits are set, the
  // other 122 bits kept. Fresh identifiers come from corvane_common::ids::new_random_uuid.
  static constexpr Uuid from_random_bytes(Bytes random) {
    random[6] = static_cast<std::uint8_t>((random[6] & 0x0f) | 0x40);  // version 4
    random[8] = static_cast<std::uint8_t>((random[8] & 0x3f) | 0x80);  // variant bits 1 0
    return Uuid(random);
  }

  // Reads the 32-digit, hyphenated (36), braced (38) or "urn:uuid:" (45) form. Hexadecimal
  // digits may be of either case; nothing is trimmed.
  static UuidParseResult<Uuid> parse(std::string_view text);

  // Reads the JSON form: a string holding one of the forms that parse accepts. A failure is
  // a Serialization error whose message begins "UUID parsing failed: ".
  static Result<Uuid> from_json(const boost::json::value& value);
  static Result<Uuid> from_json_string(std::string_view text);

  constexpr const Bytes& bytes() const { return bytes_; }
  constexpr bool is_nil() const { return bytes_ == Bytes{}; }

  // 36 characters: lowercase hexadecimal in groups 8-4-4-4-12 joined by hyphens.
  std::string to_string() const;

  friend constexpr bool operator==(const Uuid&, const Uuid&) = default;
  friend constexpr auto operator<=>(const Uuid&, const Uuid&) = default;

private:
  Bytes bytes_{};
};

std::ostream& operator<<(std::ostream& out, const Uuid& uuid);

// JSON form: the 36-character text.
void tag_invoke(const boost::json::value_from_tag&, boost::json::value& out, const Uuid& uuid);

}  // namespace corvane_core

template <>
struct std::hash<corvane_core::Uuid> {
  std::size_t operator()(const corvane_core::Uuid& uuid) const noexcept;
};

template <>
struct fmt::formatter<corvane_core::Uuid> : fmt::formatter<std::string_view> {
  auto format(const corvane_core::Uuid& uuid, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(uuid.to_string(), ctx);
  }
};
