// UTF-8 well-formedness, for texts that arrive from files, databases, the OS and peers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace corvane_core {

// Length of the well-formed UTF-8 sequence at the start of `text` (not empty), or 0
// when none starts there: overlong forms, surrogates, code points above U+10FFFF and
// truncated sequences are not well formed.
std::size_t utf8_sequence_length(std::string_view text);

// The well-formed UTF-8 character at the start of `text` (not empty): its length and
// code point; length 0 when none starts there.
struct Utf8Character {
  std::size_t length = 0;
  std::uint32_t code = 0;
};
Utf8Character next_utf8_character(std::string_view text);

// True when all of `text` is well-formed UTF-8.
bool is_valid_utf8(std::string_view text);

// `text` with each maximal ill-formed subpart replaced by U+FFFD, the Unicode
// recommendation, so the result can go into JSON and the UI unchanged.
std::string to_valid_utf8(std::string_view text);

}  // namespace corvane_core
