// UTF-8 well-formedness (the table of well-formed byte sequences of Unicode 3.9).
#include "corvane_core/utf8.hpp"

namespace corvane_core {
namespace {

struct Sequence {
  std::size_t length;  // bytes examined
  bool valid;          // false: those bytes are one maximal ill-formed subpart
};

// Classifies the sequence at the front of `text` by its lead byte, narrows the allowed range of
// the second byte for the leads E0, ED, F0 and F4, then checks each following byte in turn. `text`
// must hold at least one byte. For example, E0 9F stops at the second byte and returns {1, false},
// and a text that ends after E2 82 returns {2, false}.
Sequence scan(std::string_view text) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char lead = byte(0);
  if (lead < 0x80) return {1, true};
  std::size_t length = 0;
  unsigned char low = 0x80;  // bounds of the second byte
  unsigned char high = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    if (lead == 0xE0) low = 0xA0;   // no overlong forms
    if (lead == 0xED) high = 0x9F;  // no surrogates
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;  // nothing above U+10FFFF
  } else {
    // Continuation bytes, C0, C1 and leads above F4 start no sequence, so they count as one bad
    // byte.
    return {1, false};
  }
  for (std::size_t k = 1; k < length; ++k) {
    // A text that ends inside a sequence reports only the bytes it has, so a cut-off tail is a
    // single ill-formed subpart.
    if (k >= text.size()) return {k, false};
    const unsigned char c = byte(k);
    // Only the second byte uses the narrowed bounds; later bytes need only be continuation bytes.
    if (c < (k == 1 ? low : 0x80) || c > (k == 1 ? high : 0xBF)) return {k, false};
  }
  return {length, true};
}

}  // namespace

std::size_t utf8_sequence_length(std::string_view text) {
  const Sequence sequence = scan(text);
  return sequence.valid ? sequence.length : 0;
}

Utf8Character next_utf8_character(std::string_view text) {
  const Sequence sequence = scan(text);
  if (!sequence.valid) return {};
  const auto byte = [&](std::size_t i) { return static_cast<std::uint32_t>(static_cast<unsigned char>(text[i])); };
  static constexpr std::uint32_t kLeadBits[] = {0, 0x7F, 0x1F, 0x0F, 0x07};
  // The lead keeps only its payload bits for the sequence length, and each continuation byte adds
  // six bits. For example, C3 A9 gives (0x03 << 6) | 0x29 = 0xE9.
  std::uint32_t code = byte(0) & kLeadBits[sequence.length];
  for (std::size_t i = 1; i < sequence.length; ++i) code = (code << 6) | (byte(i) & 0x3F);
  return {sequence.length, code};
}

bool is_valid_utf8(std::string_view text) {
  while (!text.empty()) {
    const Sequence sequence = scan(text);
    if (!sequence.valid) return false;
    // Every length is at least 1, so the loop always advances and ends.
    text.remove_prefix(sequence.length);
  }
  return true;
}

std::string to_valid_utf8(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  while (!text.empty()) {
    const Sequence sequence = scan(text);
    if (sequence.valid) {
      out.append(text.substr(0, sequence.length));
    } else {
      // One fixed three-byte sequence replaces each maximal ill-formed subpart. A cut-off E2 82
      // therefore becomes one replacement, not two.
      out.append("\xEF\xBF\xBD");
    }
    text.remove_prefix(sequence.length);
  }
  return out;
}

}  // namespace corvane_core
