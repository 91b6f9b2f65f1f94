// Windows virtual-key codes and where they sit on a US keyboard, as viewers send them.
#pragma once

#include <cstdint>

namespace corvane_input::platform {

// The set-1 scan code of a virtual key with its prefix in the second byte (0xE0 for the
// extended keys), as a US keyboard produces it; 0 for keys without a scan code of their
// own (Pause, whose E1 sequence has no one-byte form, among them).
std::uint32_t scan_code_of_virtual_key(std::uint32_t virtual_key);

}  // namespace corvane_input::platform
