// The desktop's pointer and keyboard as the input injector drives them. The interface
// speaks the codes that viewers send (Windows virtual keys, set-1 scan codes); each
// backend turns them into its own system's input.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "corvane_core/result.hpp"

namespace corvane_input::platform {

// One keyboard event: a key named by its scan code (set 1; `extended` for the E0/E1
// prefixed keys), a key named by its virtual-key code, or a Unicode character to type.
struct KeyStroke {
  enum class By : std::uint8_t { ScanCode, VirtualKey, Character };

  By by = By::ScanCode;
  // The scan code's low byte, the virtual-key code, or the code point.
  std::uint32_t code = 0;
  bool extended = false;
  bool pressed = false;
};

enum class WheelAxis : std::uint8_t { Vertical, Horizontal };

// Any thread; a backend serialises the calls made on it. Failures are Input errors whose
// text says what the system reported.
class InputBackend {
public:
  virtual ~InputBackend() = default;

  // Places the pointer at (x, y) in desktop pixels; a point off the desktop lands on
  // its nearest edge.
  virtual corvane_core::Result<void> move_pointer(std::int32_t x, std::int32_t y) = 0;
  // `button`: 0 left, 1 right, 2 middle, 3 X1, 4 X2; acts where the pointer is.
  virtual corvane_core::Result<void> button(std::uint8_t button, bool pressed) = 0;
  // Turns the wheel by whole notches: positive forward (vertical) or right (horizontal).
  virtual corvane_core::Result<void> wheel(WheelAxis axis, std::int32_t notches) = 0;
  virtual corvane_core::Result<void> key(const KeyStroke& stroke) = 0;
  // The scan code of a virtual key on a US keyboard, with 0xE0 (or 0xE1) in its second
  // byte for prefixed keys; 0 when the key has no scan code of its own.
  virtual std::uint32_t scan_code_of(std::uint32_t virtual_key) const = 0;
};

// Opens the desktop's input; `display` names the X display ("" for $DISPLAY).
corvane_core::Result<std::unique_ptr<InputBackend>> open_input_backend(
    const std::string& display = {});

}  // namespace corvane_input::platform
