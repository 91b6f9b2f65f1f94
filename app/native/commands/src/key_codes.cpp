/*
 * Turns the key code text the page sends (KeyA, ArrowLeft and so on) into the three values
 * send_key_event encodes for the remote host. translate_key_code scans a fixed 103-row table for
 * an exact match. A listed code returns its row whole, and the page's numeric keyCode is ignored.
 * A code not in the table falls back to that keyCode, with 0 as the second value and the flag
 * false.
 */
#include "corvane_app/commands/key_codes.hpp"

#include <array>

namespace corvane_app::commands {
namespace {

// One table row: the code text compared with the page's code, and the key returned for it.
struct KeyRow {
  std::string_view code;
  // Returned by value as a whole, so the caller gets the row's three values unchanged.
  TranslatedKey key;
};

// Letters, digits, function keys and the number pad first, then the rest.
constexpr std::array kKeys = {
    KeyRow{"KeyA", {0x41, 0x1E, false}},
    KeyRow{"KeyB", {0x42, 0x30, false}},
    KeyRow{"KeyC", {0x43, 0x2E, false}},
    KeyRow{"KeyD", {0x44, 0x20, false}},
    KeyRow{"KeyE", {0x45, 0x12, false}},
    KeyRow{"KeyF", {0x46, 0x21, false}},
    KeyRow{"KeyG", {0x47, 0x22, false}},
    KeyRow{"KeyH", {0x48, 0x23, false}},
    KeyRow{"KeyI", {0x49, 0x17, false}},
    KeyRow{"KeyJ", {0x4A, 0x24, false}},
    KeyRow{"KeyK", {0x4B, 0x25, false}},
    KeyRow{"KeyL", {0x4C, 0x26, false}},
    KeyRow{"KeyM", {0x4D, 0x32, false}},
    KeyRow{"KeyN", {0x4E, 0x31, false}},
    KeyRow{"KeyO", {0x4F, 0x18, false}},
    KeyRow{"KeyP", {0x50, 0x19, false}},
    KeyRow{"KeyQ", {0x51, 0x10, false}},
    KeyRow{"KeyR", {0x52, 0x13, false}},
    KeyRow{"KeyS", {0x53, 0x1F, false}},
    KeyRow{"KeyT", {0x54, 0x14, false}},
    KeyRow{"KeyU", {0x55, 0x16, false}},
    KeyRow{"KeyV", {0x56, 0x2F, false}},
    KeyRow{"KeyW", {0x57, 0x11, false}},
    KeyRow{"KeyX", {0x58, 0x2D, false}},
    KeyRow{"KeyY", {0x59, 0x15, false}},
    KeyRow{"KeyZ", {0x5A, 0x2C, false}},
    KeyRow{"Digit0", {0x30, 0x0B, false}},
    KeyRow{"Digit1", {0x31, 0x02, false}},
    KeyRow{"Digit2", {0x32, 0x03, false}},
    KeyRow{"Digit3", {0x33, 0x04, false}},
    KeyRow{"Digit4", {0x34, 0x05, false}},
    KeyRow{"Digit5", {0x35, 0x06, false}},
    KeyRow{"Digit6", {0x36, 0x07, false}},
    KeyRow{"Digit7", {0x37, 0x08, false}},
    KeyRow{"Digit8", {0x38, 0x09, false}},
    KeyRow{"Digit9", {0x39, 0x0A, false}},
    KeyRow{"F1", {0x70, 0x3B, false}},
    KeyRow{"F2", {0x71, 0x3C, false}},
    KeyRow{"F3", {0x72, 0x3D, false}},
    KeyRow{"F4", {0x73, 0x3E, false}},
    KeyRow{"F5", {0x74, 0x3F, false}},
    KeyRow{"F6", {0x75, 0x40, false}},
    KeyRow{"F7", {0x76, 0x41, false}},
    KeyRow{"F8", {0x77, 0x42, false}},
    KeyRow{"F9", {0x78, 0x43, false}},
    KeyRow{"F10", {0x79, 0x44, false}},
    KeyRow{"F11", {0x7A, 0x57, false}},
    KeyRow{"F12", {0x7B, 0x58, false}},
    KeyRow{"Numpad0", {0x60, 0x52, false}},
    KeyRow{"Numpad1", {0x61, 0x4F, false}},
    KeyRow{"Numpad2", {0x62, 0x50, false}},
    KeyRow{"Numpad3", {0x63, 0x51, false}},
    KeyRow{"Numpad4", {0x64, 0x4B, false}},
    KeyRow{"Numpad5", {0x65, 0x4C, false}},
    KeyRow{"Numpad6", {0x66, 0x4D, false}},
    KeyRow{"Numpad7", {0x67, 0x47, false}},
    KeyRow{"Numpad8", {0x68, 0x48, false}},
    KeyRow{"Numpad9", {0x69, 0x49, false}},
    KeyRow{"Backspace", {0x08, 0x0E, false}},
    KeyRow{"Tab", {0x09, 0x0F, false}},
    KeyRow{"Enter", {0x0D, 0x1C, false}},
    KeyRow{"NumpadEnter", {0x0D, 0x1C, true}},
    KeyRow{"CapsLock", {0x14, 0x3A, false}},
    KeyRow{"Escape", {0x1B, 0x01, false}},
    KeyRow{"Space", {0x20, 0x39, false}},
    KeyRow{"PageUp", {0x21, 0x49, true}},
    KeyRow{"PageDown", {0x22, 0x51, true}},
    KeyRow{"End", {0x23, 0x4F, true}},
    KeyRow{"Home", {0x24, 0x47, true}},
    KeyRow{"ArrowLeft", {0x25, 0x4B, true}},
    KeyRow{"ArrowUp", {0x26, 0x48, true}},
    KeyRow{"ArrowRight", {0x27, 0x4D, true}},
    KeyRow{"ArrowDown", {0x28, 0x50, true}},
    KeyRow{"PrintScreen", {0x2C, 0x37, true}},
    KeyRow{"Insert", {0x2D, 0x52, true}},
    KeyRow{"Delete", {0x2E, 0x53, true}},
    KeyRow{"MetaLeft", {0x5B, 0x5B, true}},
    KeyRow{"MetaRight", {0x5C, 0x5C, true}},
    KeyRow{"ContextMenu", {0x5D, 0x5D, true}},
    KeyRow{"NumpadMultiply", {0x6A, 0x37, false}},
    KeyRow{"NumpadAdd", {0x6B, 0x4E, false}},
    KeyRow{"NumpadSubtract", {0x6D, 0x4A, false}},
    KeyRow{"NumpadDecimal", {0x6E, 0x53, false}},
    KeyRow{"NumpadDivide", {0x6F, 0x35, true}},
    KeyRow{"NumLock", {0x90, 0x45, true}},
    KeyRow{"ScrollLock", {0x91, 0x46, false}},
    KeyRow{"ShiftLeft", {0xA0, 0x2A, false}},
    KeyRow{"ShiftRight", {0xA1, 0x36, false}},
    KeyRow{"ControlLeft", {0xA2, 0x1D, false}},
    KeyRow{"ControlRight", {0xA3, 0x1D, true}},
    KeyRow{"AltLeft", {0xA4, 0x38, false}},
    KeyRow{"AltRight", {0xA5, 0x38, true}},
    KeyRow{"Semicolon", {0xBA, 0x27, false}},
    KeyRow{"Equal", {0xBB, 0x0D, false}},
    KeyRow{"Comma", {0xBC, 0x33, false}},
    KeyRow{"Minus", {0xBD, 0x0C, false}},
    KeyRow{"Period", {0xBE, 0x34, false}},
    KeyRow{"Slash", {0xBF, 0x35, false}},
    KeyRow{"Backquote", {0xC0, 0x29, false}},
    KeyRow{"BracketLeft", {0xDB, 0x1A, false}},
    KeyRow{"Backslash", {0xDC, 0x2B, false}},
    KeyRow{"BracketRight", {0xDD, 0x1B, false}},
    KeyRow{"Quote", {0xDE, 0x28, false}},
};
// Guards the row count, so adding or dropping a key also means changing this number. Codes are not
// checked for uniqueness; with a duplicate, the first row would win.
static_assert(kKeys.size() == 103);

}  // namespace

// Example: ("ControlRight", 17) returns that row's {0xA3, 0x1D, true} whatever keyCode was sent.
// Some pairs in the table differ only in their third value (Enter and NumpadEnter, Numpad0 and
// Insert share their second value only), so that flag must travel with the key.
TranslatedKey translate_key_code(std::string_view code, std::uint32_t key_code) {
  for (const auto& row : kKeys) {
    // Comparison is exact string_view equality, so "keya" finds no row and takes the fallback.
    if (row.code == code) return row.key;
  }
  // Unknown code: for example, ("IntlBackslash", 226) yields {226, 0, false}, passing the page's
  // keyCode on as the first value.
  return {key_code, 0, false};
}

}  // namespace corvane_app::commands
