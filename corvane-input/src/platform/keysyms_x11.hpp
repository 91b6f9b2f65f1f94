// What the keys that viewers name are called on an X keyboard: the keysym of a US
// keyboard's key for each scan code and virtual key, and the keysym of a character.
#pragma once

#include <X11/X.h>

#include <cstdint>

namespace corvane_input::platform::x11 {

// NoSymbol for codes no key of a US keyboard sends.
KeySym keysym_of_scan_code(std::uint32_t scan_code, bool extended);
KeySym keysym_of_virtual_key(std::uint32_t virtual_key);
// NoSymbol for control characters other than tab, newline, return, backspace, escape
// and delete, and for values beyond Unicode.
KeySym keysym_of_character(char32_t character);

}  // namespace corvane_input::platform::x11
