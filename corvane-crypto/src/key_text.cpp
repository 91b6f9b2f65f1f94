// Session key texts, Base64 key texts and fingerprints.
#include "corvane_crypto/key_text.hpp"

#include <algorithm>

#include "base64.hpp"
#include "corvane_crypto/primitives.hpp"

namespace corvane_crypto {
namespace {

constexpr std::string_view kHexDigits = "0123456789abcdef";
// The first 8 digest bytes, shown as 16 hex digits.
constexpr std::size_t kFingerprintBytes = 8;

// Lowercase, high nibble first: 0x3c becomes "3c".
std::string hex(ByteSpan bytes) {
  std::string out;
  out.reserve(bytes.size() * 2);
  for (std::uint8_t byte : bytes) {
    out += kHexDigits[byte >> 4];
    out += kHexDigits[byte & 0x0f];
  }
  return out;
}

// Both letter cases are accepted; -1 marks a non-hex character.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool is_white_space(char32_t c) {
  // Unicode white-space code points, covering ASCII controls, no-break spaces and the wide spaces.
  return (c >= 0x09 && c <= 0x0d) || c == 0x20 || c == 0x85 || c == 0xa0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200a) || c == 0x2028 || c == 0x2029 || c == 0x202f || c == 0x205f ||
         c == 0x3000;
}

// The code point of the well-formed UTF-8 sequence `bytes`, or none.
std::optional<char32_t> decode_utf8(std::string_view bytes) {
  // The caller passes exactly one sequence of the length `sequence_length` gives (1 to 4 bytes),
  // which indexes both tables.
  const auto lead = static_cast<unsigned char>(bytes[0]);
  static constexpr unsigned char kLeadMask[] = {0, 0x7f, 0x1f, 0x0f, 0x07};
  static constexpr char32_t kSmallest[] = {0, 0, 0x80, 0x800, 0x10000};
  const std::size_t length = bytes.size();
  char32_t c = lead & kLeadMask[length];
  for (std::size_t i = 1; i < length; ++i) {
    const auto next = static_cast<unsigned char>(bytes[i]);
    if ((next & 0xc0) != 0x80) return std::nullopt;
    c = (c << 6) | (next & 0x3f);
  }
  // Rejects overlong forms and values past U+10FFFF. C2 A0 gives (0x02 << 6) | 0x20 = 0xA0, which
  // is accepted, while C1 81 gives 0x41, which is below 0x80 and refused.
  if (c < kSmallest[length] || c > 0x10ffff) return std::nullopt;
  return c;
}

std::size_t sequence_length(unsigned char lead) {
  if (lead < 0x80) return 1;
  if ((lead & 0xe0) == 0xc0) return 2;
  if ((lead & 0xf0) == 0xe0) return 3;
  if ((lead & 0xf8) == 0xf0) return 4;
  // Continuation bytes and invalid lead bytes give 0.
  return 0;
}

// Length of the white-space character that `text` starts with, or 0.
std::size_t leading_white_space(std::string_view text) {
  // `text` must be non-empty; both callers check this first.
  const std::size_t length = sequence_length(static_cast<unsigned char>(text[0]));
  if (length == 0 || length > text.size()) return 0;
  const auto c = decode_utf8(text.substr(0, length));
  return c && is_white_space(*c) ? length : 0;
}

// Length of the white-space character that `text` ends with, or 0.
std::size_t trailing_white_space(std::string_view text) {
  // Step back over continuation bytes to the last character's lead byte.
  for (std::size_t length = 1; length <= std::min<std::size_t>(4, text.size()); ++length) {
    const auto byte = static_cast<unsigned char>(text[text.size() - length]);
    if ((byte & 0xc0) == 0x80) continue;
    // Counts only when the tail from that lead byte is one complete white-space character; E3 80
    // 80 (U+3000) trims 3 bytes.
    return leading_white_space(text.substr(text.size() - length)) == length ? length : 0;
  }
  return 0;
}

std::string_view trim_white_space(std::string_view text) {
  // Leading characters are stripped first, then trailing ones, each until the first
  // non-white-space character.
  while (!text.empty()) {
    const std::size_t length = leading_white_space(text);
    if (length == 0) break;
    text.remove_prefix(length);
  }
  while (!text.empty()) {
    const std::size_t length = trailing_white_space(text);
    if (length == 0) break;
    text.remove_suffix(length);
  }
  return text;
}

}  // namespace

std::string hex_encode_key(std::span<const std::uint8_t, kSessionKeySize> key) { return hex(key); }

std::optional<SessionKey> parse_session_key(std::string_view text) {
  text = trim_white_space(text);
  // After trimming, exactly two hex digits per key byte; internal spaces or a prefix fail.
  if (text.size() != 2 * kSessionKeySize) return std::nullopt;
  SessionKey key;
  for (std::size_t i = 0; i < kSessionKeySize; ++i) {
    const int high = hex_value(text[2 * i]);
    const int low = hex_value(text[2 * i + 1]);
    if (high < 0 || low < 0) return std::nullopt;
    key.data()[i] = static_cast<std::uint8_t>((high << 4) | low);
  }
  return key;
}

std::string base64_encode(ByteSpan bytes) {
  return detail::base64_encode(bytes, detail::Base64Padding::Required);
}

KeyFingerprint key_fingerprint(std::span<const std::uint8_t, kX25519KeySize> public_key) {
  const Sha256Digest digest = sha256({public_key});
  // The full key in padded Base64, plus a short hex digest prefix for display.
  return {base64_encode(public_key), hex(ByteSpan(digest).first(kFingerprintBytes))};
}

}  // namespace corvane_crypto
