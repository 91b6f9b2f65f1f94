// Strict Base64 codec for key texts and PHC fields.
#include "base64.hpp"

#include <array>

#include <fmt/format.h>

namespace corvane_crypto::detail {
namespace {

// The position of each character is its 6-bit value: 'A' is 0, 'a' is 26, '/' is 63.
constexpr std::string_view kAlphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
// No 6-bit value reaches 0xff, so it can mark every byte outside the alphabet, '=' included.
constexpr std::uint8_t kInvalid = 0xff;

// Built at compile time: all 256 entries start as kInvalid, then each of the 64 alphabet
// characters gets its index, so one lookup both decodes a symbol and rejects a stranger.
constexpr std::array<std::uint8_t, 256> make_decode_table() {
  std::array<std::uint8_t, 256> table{};
  table.fill(kInvalid);
  for (std::size_t i = 0; i < kAlphabet.size(); ++i) {
    table[static_cast<unsigned char>(kAlphabet[i])] = static_cast<std::uint8_t>(i);
  }
  return table;
}
constexpr auto kDecode = make_decode_table();

// Counts at most two trailing '=': "QQ==" gives 2 and "QUJD" gives 0. A third '=' is left among
// the symbols, where the decode loop reports it as Padding.
std::size_t padding_count(std::string_view text) {
  std::size_t count = 0;
  while (count < 2 && count < text.size() && text[text.size() - 1 - count] == '=') ++count;
  return count;
}

}  // namespace

std::string Base64Failure::text() const {
  switch (kind) {
    case Kind::Length: return "invalid length";
    case Kind::Symbol: return fmt::format("invalid symbol at offset {}", offset);
    case Kind::LastSymbol: return fmt::format("invalid last symbol at offset {}", offset);
    case Kind::Padding: return "invalid padding";
  }
  // Reached only for a kind value outside the enumeration.
  return "invalid Base64";
}

std::string base64_encode(ByteSpan bytes, Base64Padding padding) {
  std::string out;
  // The padded length, enough for either form: 32 bytes give 11 groups, so 44 characters.
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  // Each full group of three bytes becomes four symbols, taken 6 bits at a time from the top of a
  // 24-bit value.
  for (; i + 3 <= bytes.size(); i += 3) {
    const std::uint32_t group = (bytes[i] << 16) | (bytes[i + 1] << 8) | bytes[i + 2];
    out += kAlphabet[(group >> 18) & 63];
    out += kAlphabet[(group >> 12) & 63];
    out += kAlphabet[(group >> 6) & 63];
    out += kAlphabet[group & 63];
  }
  const std::size_t rest = bytes.size() - i;
  if (rest > 0) {
    // One or two leftover bytes, zero-filled on the right. The single byte 0x41 makes 0x410000, so
    // indices 16 and 16 give "QQ", and "QQ==" with padding.
    const std::uint32_t group = (bytes[i] << 16) | (rest == 2 ? bytes[i + 1] << 8 : 0);
    out += kAlphabet[(group >> 18) & 63];
    out += kAlphabet[(group >> 12) & 63];
    if (rest == 2) out += kAlphabet[(group >> 6) & 63];
    if (padding == Base64Padding::Required) out.append(3 - rest, '=');
  }
  return out;
}

std::size_t base64_decoded_size(std::string_view text, Base64Padding padding) {
  if (padding == Base64Padding::Required) {
    const std::size_t pad = padding_count(text);
    // A length that is not a multiple of four subtracts no padding; decoding refuses it anyway.
    // With 44 characters ending in one '=', 11 * 3 - 1 = 32 bytes.
    return text.size() / 4 * 3 - (text.size() % 4 == 0 ? pad : 0);
  }
  // An unpadded tail of 2 symbols carries 1 byte and a tail of 3 carries 2; a tail of 1 never gets
  // here in a text that decodes. 43 characters give 10 * 3 + 2 = 32 bytes.
  constexpr std::size_t kTail[] = {0, 0, 1, 2};
  return text.size() / 4 * 3 + kTail[text.size() % 4];
}

std::optional<Base64Failure> base64_decode(std::string_view text, Base64Padding padding,
                                           std::span<std::uint8_t> out) {
  using Kind = Base64Failure::Kind;
  std::size_t symbols = text.size();
  if (padding == Base64Padding::Required) {
    if (text.size() % 4 != 0) return Base64Failure{Kind::Length};
    symbols -= padding_count(text);
  } else if (text.size() % 4 == 1) {
    return Base64Failure{Kind::Length};
  }

  // `written` is not checked against out.size(): `out` must hold base64_decoded_size(text) bytes.
  std::size_t written = 0;
  std::uint32_t bits = 0;
  int bit_count = 0;
  for (std::size_t i = 0; i < symbols; ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    const std::uint8_t value = kDecode[c];
    if (value == kInvalid) {
      // A '=' before the trailing padding of a padded text is reported as Padding, at its offset;
      // any other stray byte is reported as Symbol.
      return Base64Failure{c == '=' && padding == Base64Padding::Required ? Kind::Padding : Kind::Symbol, i};
    }
    bits = (bits << 6) | value;
    bit_count += 6;
    if (bit_count >= 8) {
      bit_count -= 8;
      out[written++] = static_cast<std::uint8_t>(bits >> bit_count);
      // Keeps only the bits not yet written, so `bits` stays below 2^8 between symbols.
      bits &= (1u << bit_count) - 1;
    }
  }
  // A canonical text leaves no set bits behind its last byte.
  if (bits != 0) return Base64Failure{Kind::LastSymbol, symbols - 1};
  return std::nullopt;
}

}  // namespace corvane_crypto::detail
