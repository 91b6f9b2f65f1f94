// The input injector: pointer moves, mouse buttons, wheel turns and keys injected into
// the local desktop, with the keys (and buttons) it holds down remembered so that a
// viewer who leaves never leaves one pressed.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "corvane_core/result.hpp"
#include "corvane_input/platform/input.hpp"

namespace corvane_input::injector {

// The byte that names a mouse button on the wire and in commands; 5..255 are invalid.
enum class MouseButton : std::uint8_t { Left = 0, Right = 1, Middle = 2, X1 = 3, X2 = 4 };

inline constexpr std::uint8_t kMouseButtonCount = 5;

// Windows virtual-key codes are one byte: key codes from here on name no key.
inline constexpr std::uint32_t kKeyCodeCount = 256;
// Characters typed through keys held down at one time; a press beyond is refused.
inline constexpr std::size_t kMaxHeldCharacters = 64;

// "Left", "Right", "Middle", "X1", "X2".
std::string_view mouse_button_name(MouseButton button);

struct KeyEvent {
  // A character to type instead of a key; the key fields are then kept only to name the
  // event in the held-key list.
  std::optional<char32_t> character;
  std::uint32_t key_code = 0;  // Windows virtual-key code
  std::uint32_t scan_code = 0;  // set-1 scan code; 0 = not given
  bool pressed = false;
  bool extended = false;
};

struct HeldKey {
  std::uint32_t key_code = 0;
  std::uint32_t scan_code = 0;
  bool extended = false;
  std::optional<char32_t> character;

  bool operator==(const HeldKey&) const = default;
};

// Shared by UI command tasks and the LAN session manager's input task; every operation
// runs on the calling thread and none waits beyond one round trip to the display. The
// held-key list has its own mutex, held only to update or take it, never while sending.
class InputInjector {
public:
  // Uses the desktop's input if it can be opened; otherwise every operation fails with
  // the reason (logged once here).
  static std::shared_ptr<InputInjector> create(const std::string& display = {});

  explicit InputInjector(std::unique_ptr<platform::InputBackend> backend);
  // The injector without a desktop: `reason` says why none could be opened.
  explicit InputInjector(std::string reason);
  // Lets go of everything still held.
  ~InputInjector();
  InputInjector(const InputInjector&) = delete;
  InputInjector& operator=(const InputInjector&) = delete;

  // (x, y) in desktop pixels. Fails with "SetCursorPos failed: " and the reason.
  corvane_core::Result<void> mouse_move(std::int32_t x, std::int32_t y);
  // Fails with "Invalid mouse button: N" for codes of 5 and above.
  corvane_core::Result<void> mouse_button(std::uint8_t button, bool pressed);
  // Each delta is clamped to -100..100, in wheel notches (the Windows convention sends
  // delta × 120 wheel units, 120 being one notch); vertical first, a zero delta skipped.
  corvane_core::Result<void> scroll(std::int32_t delta_x, std::int32_t delta_y);
  // Fills a missing scan code from the virtual key, updates the held-key list (before
  // sending, so a press that fails to send is still released later), sends the event.
  // Events that name the same key (by scan code, by virtual key or as one character) are
  // one held key, so the list never holds more than the keys there are. Refused, with
  // nothing sent or held: "Invalid key code: N" (N of kKeyCodeCount and above), "Invalid
  // scan code: N" (more than one byte after an optional 0xE0/0xE1 prefix), "Invalid
  // character: N" (no Unicode scalar value), "Too many characters held" (a new character
  // while kMaxHeldCharacters are held).
  corvane_core::Result<void> key_event(KeyEvent event);
  // Sends a release for every held key in the order of their presses, then for every
  // held button; the lists are empty afterwards. Failures are ignored. Runs even while
  // the injector is disabled, since releasing never does harm.
  void release_all_keys();
  // One keyboard event exactly as its fields say: by scan code when there is one, else
  // by virtual key; a character is typed as that character.
  corvane_core::Result<void> send_key(const KeyEvent& event);

  std::vector<HeldKey> held_keys() const;
  // While disabled every operation but release_all_keys does nothing and succeeds.
  void set_enabled(bool enabled) { enabled_.store(enabled); }
  bool enabled() const { return enabled_.load(); }

private:
  corvane_core::Result<void> sent_or_refused(corvane_core::Result<void> sent) const;
  corvane_core::Result<void> send_button(std::uint8_t button, bool pressed);

  std::unique_ptr<platform::InputBackend> backend_;
  std::string unavailable_reason_;
  std::atomic<bool> enabled_{true};

  // A held key and when it was pressed, under the key it presses.
  struct Held {
    HeldKey key;
    std::uint64_t order = 0;
  };
  std::vector<HeldKey> held_in_press_order() const;  // under held_mutex_

  mutable std::mutex held_mutex_;
  std::unordered_map<std::uint32_t, Held> held_keys_;
  std::size_t held_characters_ = 0;
  std::uint64_t presses_ = 0;
  std::uint8_t held_buttons_ = 0;  // bit n: button n
};

}  // namespace corvane_input::injector
