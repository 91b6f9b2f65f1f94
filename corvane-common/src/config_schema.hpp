// The one description of the configuration's JSON shape: each struct's keys in order
// with their members, and the conversion of a JSON scalar into a member. The text
// reader, the value reader and both encoders walk these tables, so a key is named once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "corvane_common/config.hpp"

namespace corvane_common::config::schema {

// Pairs one key with a pointer to the member it fills. M, the member's type, picks the assign
// overload or the nested Schema the readers use for that key.
template <class T, class M>
struct Field {
  std::string_view key;
  M T::*member;
};
// Deduction guide: Field{"key", &S::m} deduces both the struct and the member type from the member
// pointer alone.
template <class T, class M>
Field(std::string_view, M T::*) -> Field<T, M>;

// Specialised for every struct of the configuration: the name that type errors use,
// whether every key is required (a TURN entry has no defaults), and the fields in order.
template <class T>
struct Schema;

// Top-level keys; each member is itself a struct with its own Schema, so readers recurse through
// these tables.
template <>
struct Schema<AppConfig> {
  static constexpr std::string_view name = "AppConfig";
  static constexpr bool all_required = false;
  // A tuple rather than an array because each Field has a different M. The order here is the key
  // order used by for_each_field, by indexes and by the bits of a seen mask.
  static constexpr std::tuple fields{
      Field{"general", &AppConfig::general},
      Field{"network", &AppConfig::network},
      Field{"security", &AppConfig::security},
      Field{"display", &AppConfig::display},
      Field{"audio", &AppConfig::audio},
      Field{"notifications", &AppConfig::notifications},
      Field{"updates", &AppConfig::updates},
  };
};

template <>
struct Schema<GeneralConfig> {
  static constexpr std::string_view name = "GeneralConfig";
  static constexpr bool all_required = false;
  static constexpr std::tuple fields{
      Field{"theme", &GeneralConfig::theme},
      Field{"language", &GeneralConfig::language},
      Field{"auto_launch", &GeneralConfig::auto_launch},
      Field{"minimize_to_tray", &GeneralConfig::minimize_to_tray},
      Field{"show_notifications", &GeneralConfig::show_notifications},
      Field{"crash_reporting", &GeneralConfig::crash_reporting},
      Field{"record_sessions", &GeneralConfig::record_sessions},
      Field{"setup_complete", &GeneralConfig::setup_complete},
  };
};

template <>
struct Schema<TurnServerConfig> {
  static constexpr std::string_view name = "TurnServerConfig";
  // Because this is true, check_required reports the first absent key, and check_length rejects
  // arrays shorter than 3 elements.
  static constexpr bool all_required = true;
  static constexpr std::tuple fields{
      Field{"url", &TurnServerConfig::url},
      Field{"username", &TurnServerConfig::username},
      Field{"credential", &TurnServerConfig::credential},
  };
};

template <>
struct Schema<NetworkConfig> {
  static constexpr std::string_view name = "NetworkConfig";
  static constexpr bool all_required = false;
  static constexpr std::tuple fields{
      Field{"signaling_url", &NetworkConfig::signaling_url},
      Field{"stun_servers", &NetworkConfig::stun_servers},
      Field{"turn_servers", &NetworkConfig::turn_servers},
      Field{"bandwidth_limit_kbps", &NetworkConfig::bandwidth_limit_kbps},
      Field{"auto_reconnect", &NetworkConfig::auto_reconnect},
      Field{"reconnect_interval_secs", &NetworkConfig::reconnect_interval_secs},
      Field{"max_reconnect_attempts", &NetworkConfig::max_reconnect_attempts},
      Field{"connection_timeout_secs", &NetworkConfig::connection_timeout_secs},
      Field{"wake_on_lan", &NetworkConfig::wake_on_lan},
      Field{"signaling_cert_sha256", &NetworkConfig::signaling_cert_sha256},
  };
};

template <>
struct Schema<SecurityConfig> {
  static constexpr std::string_view name = "SecurityConfig";
  static constexpr bool all_required = false;
  static constexpr std::tuple fields{
      Field{"unattended_access", &SecurityConfig::unattended_access},
      Field{"unattended_password_hash", &SecurityConfig::unattended_password_hash},
      Field{"require_password", &SecurityConfig::require_password},
      Field{"enable_otp", &SecurityConfig::enable_otp},
      Field{"otp_validity_secs", &SecurityConfig::otp_validity_secs},
      Field{"default_permissions", &SecurityConfig::default_permissions},
      Field{"approval_timeout_secs", &SecurityConfig::approval_timeout_secs},
      Field{"e2e_encryption", &SecurityConfig::e2e_encryption},
      Field{"tls_enabled", &SecurityConfig::tls_enabled},
  };
};

template <>
struct Schema<DisplayConfig> {
  static constexpr std::string_view name = "DisplayConfig";
  static constexpr bool all_required = false;
  static constexpr std::tuple fields{
      Field{"target_fps", &DisplayConfig::target_fps},
      Field{"quality_preset", &DisplayConfig::quality_preset},
      Field{"adaptive_bitrate", &DisplayConfig::adaptive_bitrate},
      Field{"compression", &DisplayConfig::compression},
      Field{"image_quality", &DisplayConfig::image_quality},
      Field{"capture_cursor", &DisplayConfig::capture_cursor},
      Field{"monitor_index", &DisplayConfig::monitor_index},
      Field{"hardware_encoding", &DisplayConfig::hardware_encoding},
  };
};

template <>
struct Schema<AudioConfig> {
  static constexpr std::string_view name = "AudioConfig";
  static constexpr bool all_required = false;
  static constexpr std::tuple fields{
      Field{"enabled", &AudioConfig::enabled},
      Field{"sample_rate", &AudioConfig::sample_rate},
      Field{"bitrate_kbps", &AudioConfig::bitrate_kbps},
      Field{"codec", &AudioConfig::codec},
  };
};

template <>
struct Schema<NotificationConfig> {
  static constexpr std::string_view name = "NotificationConfig";
  static constexpr bool all_required = false;
  static constexpr std::tuple fields{
      Field{"connection_requests", &NotificationConfig::connection_requests},
      Field{"connections", &NotificationConfig::connections},
      Field{"disconnections", &NotificationConfig::disconnections},
      Field{"transfers", &NotificationConfig::transfers},
      Field{"chat_messages", &NotificationConfig::chat_messages},
      Field{"sound_enabled", &NotificationConfig::sound_enabled},
  };
};

template <>
struct Schema<UpdateConfig> {
  static constexpr std::string_view name = "UpdateConfig";
  static constexpr bool all_required = false;
  static constexpr std::tuple fields{
      Field{"auto_check", &UpdateConfig::auto_check},
      Field{"check_interval_hours", &UpdateConfig::check_interval_hours},
      Field{"update_url", &UpdateConfig::update_url},
      Field{"auto_download", &UpdateConfig::auto_download},
      Field{"auto_install", &UpdateConfig::auto_install},
      Field{"installed_version", &UpdateConfig::installed_version},
  };
};

// ---- walking the tables ----

template <class T>
concept Struct = requires { Schema<T>::fields; };

// Recognises a std::vector of any element type and exposes that type as Element, e.g. for
// turn_servers' entries.
template <class T>
struct IsList : std::false_type {};
template <class E>
struct IsList<std::vector<E>> : std::true_type {
  using Element = E;
};
template <class T>
concept List = IsList<T>::value;

// The number of entries in T's table, e.g. 10 for NetworkConfig and 3 for TurnServerConfig.
template <Struct T>
inline constexpr std::size_t field_count = std::tuple_size_v<decltype(Schema<T>::fields)>;

// Calls f(field) for each field of T, in key order.
template <Struct T, class F>
void for_each_field(F&& f) {
  // The comma fold calls f once per field, left to right, so callbacks see fields in table order
  // and can count an index, as find_field does.
  std::apply([&](const auto&... field) { (f(field), ...); }, Schema<T>::fields);
}

// Calls f(field) for the field at `index` (< field_count<T>) and returns its result.
template <Struct T, class F>
auto visit_field(std::size_t index, F&& f) {
  using R = decltype(f(std::get<0>(Schema<T>::fields)));
  return [&]<std::size_t... I>(std::index_sequence<I...>) {
    // R must be default-constructible and assignable for this to compile.
    R result{};
    ((index == I ? (result = f(std::get<I>(Schema<T>::fields)), true) : false) || ...);
    return result;
  }(std::make_index_sequence<field_count<T>>{});
}

// Linear search returning the key's position. For example find_field<AudioConfig>("codec") gives
// 3, and an unknown key gives nullopt.
template <Struct T>
std::optional<std::size_t> find_field(std::string_view key) {
  std::optional<std::size_t> found;
  std::size_t index = 0;
  for_each_field<T>([&](const auto& field) {
    // for_each_field cannot stop early, so `found` keeps the first match and index keeps counting
    // past it.
    if (!found && field.key == key) found = index;
    ++index;
  });
  return found;
}

template <Struct T>
std::string_view key_at(std::size_t index) {
  // For example key_at<AudioConfig>(1) is "sample_rate".
  return visit_field<T>(index, [](const auto& field) { return field.key; });
}

// ---- reading values ----

// A read failure's message; empty while reading goes well.
using Failure = std::optional<std::string>;

// One JSON scalar as either reader met it. `text` of a String is the decoded string.
struct Scalar {
  // A reader sets kind plus only the payload member that matches it; the other members keep their
  // zero defaults.
  enum class Kind : std::uint8_t { Null, Bool, Int64, Uint64, Double, String };
  // Null is the default kind, so Scalar::null() is simply a default-constructed value.
  Kind kind = Kind::Null;
  bool boolean = false;
  std::int64_t int64 = 0;
  std::uint64_t uint64 = 0;
  double number = 0;
  // A view, not a copy: the characters belong to whatever the reader parsed, which must still be
  // alive while the Scalar is used.
  std::string_view text;

  // The designated initialisers set kind and one payload member, leaving all the others at their
  // defaults.
  static Scalar null() { return {}; }
  static Scalar of_bool(bool v) { return {.kind = Kind::Bool, .boolean = v}; }
  static Scalar of_int64(std::int64_t v) { return {.kind = Kind::Int64, .int64 = v}; }
  static Scalar of_uint64(std::uint64_t v) { return {.kind = Kind::Uint64, .uint64 = v}; }
  static Scalar of_double(double v) { return {.kind = Kind::Double, .number = v}; }
  static Scalar of_string(std::string_view v) { return {.kind = Kind::String, .text = v}; }
};

// The two containers that can wrongly appear where a scalar belongs; describe names them "map" and
// "sequence".
enum class Container : std::uint8_t { Object, Array };

// What a reader expected at a place, as type errors name it.
template <class T>
std::string expected_name() {
  // For example expected_name<AudioConfig>() is "struct AudioConfig". Any std::vector gives "a
  // sequence", whatever its element type.
  if constexpr (Struct<T>) {
    return "struct " + std::string(Schema<T>::name);
  } else if constexpr (List<T>) {
    return "a sequence";
  } else if constexpr (std::is_same_v<T, bool>) {
    return "a boolean";
  } else if constexpr (std::is_same_v<T, std::uint8_t>) {
    return "u8";
  } else if constexpr (std::is_same_v<T, std::uint32_t>) {
    return "u32";
  } else if constexpr (std::is_same_v<T, std::int32_t>) {
    return "i32";
  } else {
    // A member type not listed here fails to compile, so a new member type needs both a name here
    // and an assign overload.
    static_assert(std::is_same_v<T, std::string> || std::is_same_v<T, std::optional<std::string>>);
    return "a string";
  }
}

std::string describe(const Scalar& value);
std::string describe(Container container);

std::string invalid_type(const std::string& unexpected, const std::string& expected);
std::string invalid_length(std::size_t length, const std::string& expected);
std::string duplicate_field(std::string_view key);
std::string missing_field(std::string_view key);

// "struct TurnServerConfig with 3 elements": what an array too short for T expected.
template <Struct T>
std::string expected_elements() {
  // For TurnServerConfig, field_count is 3, which gives exactly the text quoted above.
  return expected_name<T>() + " with " + std::to_string(field_count<T>) + " elements";
}

Failure assign(const Scalar& value, std::string& out);
Failure assign(const Scalar& value, bool& out);
Failure assign(const Scalar& value, std::uint8_t& out);
Failure assign(const Scalar& value, std::uint32_t& out);
Failure assign(const Scalar& value, std::int32_t& out);
Failure assign(const Scalar& value, std::optional<std::string>& out);

// A scalar given where a struct or a list belongs.
template <class T>
  requires(Struct<T> || List<T>)
Failure assign(const Scalar& value, T&) {
  // Always fails, naming both what was met and what was expected, e.g. "invalid type: integer `5`,
  // expected a sequence".
  return invalid_type(describe(value), expected_name<T>());
}

// The first key of T that an object left out although T requires every key.
template <Struct T>
Failure check_required(std::uint32_t seen_mask) {
  // Bit i of seen_mask means the key at index i was read, and the loop is compiled out for structs
  // with defaults. For TurnServerConfig with only url and credential seen, the mask is 0b101; bit
  // 1 is clear, so the result is "missing field `username`".
  if constexpr (Schema<T>::all_required) {
    for (std::size_t i = 0; i < field_count<T>; ++i) {
      // 1u << i needs i below 32, which is what the static_assert at the end of this header
      // guards.
      if ((seen_mask & (1u << i)) == 0) return missing_field(key_at<T>(i));
    }
  }
  return std::nullopt;
}

// An array of `length` values for T that is too short for a struct without defaults.
template <Struct T>
Failure check_length(std::size_t length) {
  // For example, 2 values for TurnServerConfig give "invalid length 2, expected struct
  // TurnServerConfig with 3 elements". Longer arrays, and arrays of any length for structs with
  // defaults, pass this check.
  if (Schema<T>::all_required && length < field_count<T>) {
    return invalid_length(length, expected_elements<T>());
  }
  return std::nullopt;
}

// NetworkConfig, with 10 keys, is the longest table here, so every mask bit index shown stays
// below 32.
static_assert(field_count<NetworkConfig> <= 32, "seen masks are 32 bits wide");

}  // namespace corvane_common::config::schema
