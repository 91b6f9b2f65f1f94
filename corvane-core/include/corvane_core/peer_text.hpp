// The one cleaner for texts that a peer or a server supplies (names, addresses, reasons)
// before anything shows or logs them, and the classes of characters it rests on, which
// the log lines escape too.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace corvane_core {

// Control characters (C0, DEL, C1) and the line and paragraph separators: they end a
// line, or steer a terminal, wherever they are shown.
bool is_control_character(std::uint32_t code);

// Characters that show nothing yet change what is shown around them: format characters
// (direction overrides, embeddings and isolates, zero-width characters, the byte order
// mark, tags) and the other default-ignorable ones (fillers, variation selectors), which
// let a name look blank or read as another one.
bool is_invisible_character(std::uint32_t code);

// The text as it may be shown, logged and audited: invalid UTF-8 and control characters
// become U+FFFD, invisible characters are dropped, and the text is cut at a character
// boundary to `max_bytes`.
std::string peer_text(std::string_view raw, std::size_t max_bytes);

// Characters that show as nothing, or as empty room: Unicode white space (the
// line-ending controls included), the invisible characters, and the blank glyphs such as
// U+2800.
bool is_blank_character(std::uint32_t code);

// True when the text shows nothing: only blank characters and combining marks, which
// with no visible character before them show no name. Such a name counts as absent.
bool is_blank(std::string_view text);

// peer_text, or `absent` when what it leaves shows nothing. Judged after the cleaning and
// the cut: a cut can leave only the blank start of a name.
std::string peer_text_or(std::string_view raw, std::size_t max_bytes, std::string_view absent);

}  // namespace corvane_core
