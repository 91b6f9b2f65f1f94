// Pointer and keyboard input through the XTest extension. Keys are found by keysym;
// characters that no key types borrow an unused keycode, which keeps its keysym until
// it is needed for another character or the backend closes, because a receiving program
// looks the keysym up only when it handles the event, after this call has returned.
#include "platform/input_x11.hpp"

#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <map>
#include <mutex>
#include <utility>
#include <vector>

#include "corvane_x11/display.hpp"
#include "platform/keysyms_x11.hpp"
#include "platform/virtual_keys.hpp"

namespace corvane_input::platform::x11 {
namespace {

using corvane_core::CoreError;
using corvane_core::Result;
using corvane_x11::DisplayConnection;
using corvane_x11::ErrorTrap;

// X button numbers of left, right, middle, X1 and X2.
constexpr std::array<unsigned, 5> kButtons = {1, 3, 2, 8, 9};
// X buttons that turn the wheel one notch: up, down, left, right.
constexpr unsigned kWheelUp = 4;
constexpr unsigned kWheelDown = 5;
constexpr unsigned kWheelLeft = 6;
constexpr unsigned kWheelRight = 7;

// Root coordinates travel as 16-bit values; the server keeps the pointer on the screen.
constexpr std::int32_t kMaxCoordinate = 32767;

// Names a key independently of the keycode it was pressed with.
std::uint64_t identity_of(const KeyStroke& stroke) {
  return (std::uint64_t{static_cast<std::uint8_t>(stroke.by)} << 40) |
         (std::uint64_t{stroke.extended} << 32) | stroke.code;
}

class X11InputBackend final : public InputBackend {
public:
  X11InputBackend(std::unique_ptr<DisplayConnection> connection, std::vector<KeyCode> spare)
      : connection_(std::move(connection)),
        screen_(DefaultScreen(display())),
        spare_(std::move(spare)) {}

  ~X11InputBackend() override {
    std::lock_guard lock(mutex_);
    ErrorTrap trap(*connection_);
    for (const auto& [identity, keycode] : pressed_) {
      XTestFakeKeyEvent(display(), keycode, False, CurrentTime);
    }
    for (const auto& [keysym, keycode] : borrowed_) {
      KeySym none[] = {NoSymbol, NoSymbol};
      XChangeKeyboardMapping(display(), keycode, 2, none, 1);
    }
    (void)trap.sync();
  }

  Result<void> move_pointer(std::int32_t x, std::int32_t y) override {
    std::lock_guard lock(mutex_);
    ErrorTrap trap(*connection_);
    XTestFakeMotionEvent(display(), screen_, std::clamp(x, 0, kMaxCoordinate),
                         std::clamp(y, 0, kMaxCoordinate), CurrentTime);
    return outcome(trap);
  }

  Result<void> button(std::uint8_t button, bool pressed) override {
    if (button >= kButtons.size()) return CoreError::input("no such button");
    std::lock_guard lock(mutex_);
    ErrorTrap trap(*connection_);
    XTestFakeButtonEvent(display(), kButtons[button], pressed ? True : False, CurrentTime);
    return outcome(trap);
  }

  Result<void> wheel(WheelAxis axis, std::int32_t notches) override {
    const bool vertical = axis == WheelAxis::Vertical;
    const unsigned x_button = notches > 0 ? (vertical ? kWheelUp : kWheelRight)
                                          : (vertical ? kWheelDown : kWheelLeft);
    const std::int64_t count = notches < 0 ? -std::int64_t{notches} : std::int64_t{notches};
    std::lock_guard lock(mutex_);
    ErrorTrap trap(*connection_);
    for (std::int64_t i = 0; i < count; ++i) {
      XTestFakeButtonEvent(display(), x_button, True, CurrentTime);
      XTestFakeButtonEvent(display(), x_button, False, CurrentTime);
    }
    return outcome(trap);
  }

  Result<void> key(const KeyStroke& stroke) override {
    std::lock_guard lock(mutex_);
    take_mapping_changes();
    const auto identity = identity_of(stroke);
    KeyCode keycode = 0;
    if (const auto held = pressed_.find(identity); held != pressed_.end()) {
      keycode = held->second;
      if (!stroke.pressed) pressed_.erase(held);
    } else {
      keycode = keycode_of(stroke);
      if (keycode == 0) {
        // Without a server every lookup comes back empty.
        if (connection_->lost()) return CoreError::input(std::string(corvane_x11::kConnectionLost));
        return CoreError::input("no key for this key event");
      }
      if (stroke.pressed) pressed_.emplace(identity, keycode);
    }
    ErrorTrap trap(*connection_);
    XTestFakeKeyEvent(display(), keycode, stroke.pressed ? True : False, CurrentTime);
    return outcome(trap);
  }

  std::uint32_t scan_code_of(std::uint32_t virtual_key) const override {
    return scan_code_of_virtual_key(virtual_key);
  }

private:
  static Result<void> outcome(ErrorTrap& trap) {
    if (auto error = trap.sync()) return CoreError::input(std::move(*error));
    return corvane_core::success();
  }

  Display* display() const { return connection_->get(); }

  // Keeps Xlib's keysym lookup in step with keyboard mapping changes (ours included).
  void take_mapping_changes() {
    while (!connection_->lost() && XPending(display()) > 0) {
      XEvent event;
      XNextEvent(display(), &event);
      if (event.type == MappingNotify) XRefreshKeyboardMapping(&event.xmapping);
    }
  }

  KeySym first_keysym(KeyCode keycode) {
    int per_keycode = 0;
    KeySym* syms = XGetKeyboardMapping(display(), keycode, 1, &per_keycode);
    if (syms == nullptr) return NoSymbol;
    const KeySym first = per_keycode > 0 ? syms[0] : NoSymbol;
    XFree(syms);
    return first;
  }

  KeyCode keycode_of(const KeyStroke& stroke) {
    KeySym keysym = NoSymbol;
    switch (stroke.by) {
      case KeyStroke::By::ScanCode: keysym = keysym_of_scan_code(stroke.code, stroke.extended); break;
      case KeyStroke::By::VirtualKey: keysym = keysym_of_virtual_key(stroke.code); break;
      case KeyStroke::By::Character: keysym = keysym_of_character(stroke.code); break;
    }
    if (keysym == NoSymbol) return 0;
    if (const auto borrowed = find_borrowed(keysym)) return borrowed;
    // A key is found on any shift level; a character must be its key's unshifted symbol,
    // or it would come out with whatever shift state happens to be on.
    if (const KeyCode keycode = XKeysymToKeycode(display(), keysym);
        keycode != 0 &&
        (stroke.by != KeyStroke::By::Character || first_keysym(keycode) == keysym)) {
      return keycode;
    }
    return stroke.pressed ? borrow(keysym) : 0;
  }

  KeyCode find_borrowed(KeySym keysym) {
    const auto found = std::find_if(borrowed_.begin(), borrowed_.end(),
                                    [&](const auto& entry) { return entry.first == keysym; });
    if (found == borrowed_.end()) return 0;
    // Most recently used last.
    std::rotate(found, found + 1, borrowed_.end());
    return borrowed_.back().second;
  }

  bool is_held(KeyCode keycode) const {
    return std::any_of(pressed_.begin(), pressed_.end(),
                       [&](const auto& entry) { return entry.second == keycode; });
  }

  // Maps `keysym` onto a keycode that had none (or onto the least recently used borrowed
  // one that is not held down); 0 when every candidate is in use.
  KeyCode borrow(KeySym keysym) {
    KeyCode keycode = 0;
    while (!spare_.empty() && keycode == 0) {
      const KeyCode candidate = spare_.back();
      spare_.pop_back();
      // Another program may have mapped it since we looked.
      if (first_keysym(candidate) == NoSymbol) keycode = candidate;
    }
    if (keycode == 0) {
      const auto reusable = std::find_if(borrowed_.begin(), borrowed_.end(),
                                         [&](const auto& entry) { return !is_held(entry.second); });
      if (reusable == borrowed_.end()) return 0;
      keycode = reusable->second;
      borrowed_.erase(reusable);
    }
    KeySym syms[] = {keysym, keysym};
    ErrorTrap trap(*connection_);
    XChangeKeyboardMapping(display(), keycode, 2, syms, 1);
    if (trap.sync()) return 0;
    borrowed_.emplace_back(keysym, keycode);
    return keycode;
  }

  std::mutex mutex_;
  std::unique_ptr<DisplayConnection> connection_;
  int screen_;
  // Keycodes without keysyms, free to borrow.
  std::vector<KeyCode> spare_;
  // Borrowed keycodes with their keysym, least recently used first.
  std::vector<std::pair<KeySym, KeyCode>> borrowed_;
  // The keycode each held key went down with, so its release lets go of that very key.
  std::map<std::uint64_t, KeyCode> pressed_;
};

// Keycodes that carry no keysym at all.
std::vector<KeyCode> unmapped_keycodes(Display* display) {
  int min_keycode = 0;
  int max_keycode = 0;
  XDisplayKeycodes(display, &min_keycode, &max_keycode);
  int per_keycode = 0;
  KeySym* syms = XGetKeyboardMapping(display, static_cast<KeyCode>(min_keycode),
                                     max_keycode - min_keycode + 1, &per_keycode);
  std::vector<KeyCode> spare;
  if (syms == nullptr) return spare;
  for (int keycode = min_keycode; keycode <= max_keycode; ++keycode) {
    const KeySym* row = syms + static_cast<std::ptrdiff_t>(keycode - min_keycode) * per_keycode;
    if (std::all_of(row, row + per_keycode, [](KeySym s) { return s == NoSymbol; })) {
      spare.push_back(static_cast<KeyCode>(keycode));
    }
  }
  XFree(syms);
  return spare;
}

}  // namespace

Result<std::unique_ptr<InputBackend>> open_x11_input(const std::string& name) {
  auto connection = DisplayConnection::open(name);
  if (!connection) {
    return CoreError::input("Cannot open display \"" + corvane_x11::display_name(name) + "\"");
  }
  Display* display = connection->get();
  std::vector<KeyCode> spare;
  {
    // The extension's set-up, like every use of it, under a trap (see DisplayConnection).
    ErrorTrap trap(*connection);
    int event_base = 0;
    int error_base = 0;
    int major = 0;
    int minor = 0;
    if (!XTestQueryExtension(display, &event_base, &error_base, &major, &minor)) {
      return CoreError::input("The X server has no XTEST extension");
    }
    // Fake input must not be held back by another client's server grab.
    XTestGrabControl(display, True);
    spare = unmapped_keycodes(display);
  }
  return std::unique_ptr<InputBackend>(
      std::make_unique<X11InputBackend>(std::move(connection), std::move(spare)));
}

}  // namespace corvane_input::platform::x11
