// UTF-8 well-formedness, for texts that arrive from files, databases and peers.
#pragma once

#include <string_view>

namespace corvane_core {

// True when `text` is well-formed UTF-8: no overlong forms, no surrogates, nothing above
// U+10FFFF, no truncated sequence.
bool is_valid_utf8(std::string_view text);

}  // namespace corvane_core
