// Text conversions of the clipboard: UTF-8 that other programs hand over is checked and
// cut at its first NUL, and the Latin-1 of older programs is converted both ways.
#pragma once

#include <string>
#include <string_view>

namespace corvane_input::platform {

// `bytes` up to the first NUL, each maximal invalid UTF-8 subpart replaced by U+FFFD.
std::string valid_utf8_until_nul(std::string_view bytes);
// Latin-1 `bytes` up to the first NUL, as UTF-8.
std::string latin1_to_utf8(std::string_view bytes);
// UTF-8 `text` as Latin-1; characters beyond Latin-1 and invalid bytes become '?'.
std::string utf8_to_latin1(std::string_view text);

}  // namespace corvane_input::platform
