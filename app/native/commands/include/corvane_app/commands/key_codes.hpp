// The page's physical key names (KeyboardEvent.code) as the key records carry them: a
// Windows virtual-key code, a set-1 scan code and whether the scan code is an extended one.
#pragma once

#include <cstdint>
#include <string_view>

namespace corvane_app::commands {

struct TranslatedKey {
  std::uint32_t virtual_key = 0;
  std::uint16_t scan_code = 0;
  bool extended = false;

  bool operator==(const TranslatedKey&) const = default;
};

// The table's row for `code` (whole and case-sensitive; 103 keys). Any other code, the
// empty one too, gives `key_code` as the virtual key with scan code 0, not extended.
TranslatedKey translate_key_code(std::string_view code, std::uint32_t key_code);

}  // namespace corvane_app::commands
