// UTF-8 decoding with replacement, and Latin-1 conversions.
#include "platform/text_encoding.hpp"

#include <cstdint>
#include <optional>

namespace corvane_input::platform {
namespace {

constexpr char32_t kReplacement = 0xFFFD;

void append_utf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (c >> 18)));
    out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

// Decodes the character at `at` and moves `at` past it. An invalid sequence gives
// nullopt and moves past its maximal invalid subpart (at least one byte), as Unicode's
// "substitution of maximal subparts" asks.
std::optional<char32_t> decode(std::string_view in, std::size_t& at) {
  const auto lead = static_cast<std::uint8_t>(in[at++]);
  if (lead < 0x80) return lead;
  std::size_t trailing = 0;
  char32_t value = 0;
  // The first trailing byte's range excludes overlong forms, surrogates and values
  // beyond U+10FFFF.
  std::uint8_t first_low = 0x80;
  std::uint8_t first_high = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    trailing = 1;
    value = lead & 0x1F;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    trailing = 2;
    value = lead & 0x0F;
    if (lead == 0xE0) first_low = 0xA0;
    if (lead == 0xED) first_high = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    trailing = 3;
    value = lead & 0x07;
    if (lead == 0xF0) first_low = 0x90;
    if (lead == 0xF4) first_high = 0x8F;
  } else {
    return std::nullopt;
  }
  for (std::size_t n = 0; n < trailing; ++n) {
    if (at >= in.size()) return std::nullopt;
    const auto byte = static_cast<std::uint8_t>(in[at]);
    const std::uint8_t low = n == 0 ? first_low : 0x80;
    const std::uint8_t high = n == 0 ? first_high : 0xBF;
    if (byte < low || byte > high) return std::nullopt;
    value = (value << 6) | (byte & 0x3F);
    ++at;
  }
  return value;
}

}  // namespace

std::string valid_utf8_until_nul(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (std::size_t at = 0; at < bytes.size();) {
    const auto c = decode(bytes, at);
    if (c == char32_t{0}) break;
    append_utf8(out, c.value_or(kReplacement));
  }
  return out;
}

std::string latin1_to_utf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (const char byte : bytes) {
    if (byte == '\0') break;
    append_utf8(out, static_cast<std::uint8_t>(byte));
  }
  return out;
}

std::string utf8_to_latin1(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t at = 0; at < text.size();) {
    const auto c = decode(text, at);
    out.push_back(c && *c <= 0xFF ? static_cast<char>(*c) : '?');
  }
  return out;
}

}  // namespace corvane_input::platform
