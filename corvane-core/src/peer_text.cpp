// The cleaner of peer texts.
#include "corvane_core/peer_text.hpp"

#include <algorithm>
#include <iterator>

#include "corvane_core/utf8.hpp"

namespace corvane_core {

namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";  // U+FFFD

struct Range {
  std::uint32_t first, last;
};

template <std::size_t N>
bool in(const Range (&ranges)[N], std::uint32_t code) {
  return std::any_of(std::begin(ranges), std::end(ranges),
                     [code](const Range& range) { return code >= range.first && code <= range.last; });
}

bool is_white_space(std::uint32_t c) {
  // Unicode white space: the ASCII controls 9-13, space, NEL, NBSP, the Ogham space, the
  // spaces of U+2000-U+200A, the line and paragraph separators, NNBSP, MMSP, the
  // ideographic space.
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

}  // namespace

bool is_control_character(std::uint32_t code) {
  return code < 0x20 || (code >= 0x7F && code <= 0x9F) || code == 0x2028 || code == 0x2029;
}

bool is_invisible_character(std::uint32_t code) {
  // Unicode's format characters (category Cf) and default-ignorable code points.
  static constexpr Range kInvisible[] = {
      {0x00AD, 0x00AD},   {0x034F, 0x034F},   {0x0600, 0x0605},   {0x061C, 0x061C},   {0x06DD, 0x06DD},
      {0x070F, 0x070F},   {0x0890, 0x0891},   {0x08E2, 0x08E2},   {0x115F, 0x1160},   {0x17B4, 0x17B5},
      {0x180B, 0x180F},   {0x200B, 0x200F},   {0x202A, 0x202E},   {0x2060, 0x206F},   {0x3164, 0x3164},
      {0xFE00, 0xFE0F},   {0xFEFF, 0xFEFF},   {0xFFA0, 0xFFA0},   {0xFFF0, 0xFFFB},   {0x110BD, 0x110BD},
      {0x110CD, 0x110CD}, {0x13430, 0x1343F}, {0x1BCA0, 0x1BCA3}, {0x1D173, 0x1D17A}, {0xE0000, 0xE0FFF},
  };
  return in(kInvisible, code);
}

std::string peer_text(std::string_view raw, std::size_t max_bytes) {
  std::string out;
  while (!raw.empty()) {
    Utf8Character character = next_utf8_character(raw);
    // A C1 control counts as bytes that are no character: each is replaced.
    if (character.code >= 0x80 && character.code <= 0x9F) character = {};
    const std::size_t length = character.length == 0 ? 1 : character.length;
    std::string_view piece = kReplacement;
    if (character.length != 0 && is_invisible_character(character.code)) {
      piece = {};
    } else if (character.length != 0 && !is_control_character(character.code)) {
      piece = raw.substr(0, length);
    }
    if (out.size() + piece.size() > max_bytes) break;
    out += piece;
    raw.remove_prefix(length);
  }
  return out;
}

bool is_blank(std::string_view text) {
  while (!text.empty()) {
    const Utf8Character character = next_utf8_character(text);
    if (character.length == 0 || !(is_white_space(character.code) || is_invisible_character(character.code))) {
      return false;
    }
    text.remove_prefix(character.length);
  }
  return true;
}

}  // namespace corvane_core
