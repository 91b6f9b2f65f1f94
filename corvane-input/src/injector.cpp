// The input injector: the platform-neutral rules (button codes, wheel limits, scan-code
// lookup, the held-key list) in front of the desktop's input backend.
#include "corvane_input/injector.hpp"

#include <algorithm>
#include <array>
#include <utility>

#include "corvane_common/logging.hpp"

CORVANE_LOG_TARGET("corvane_input::injector");

namespace corvane_input::injector {
namespace {

using corvane_core::CoreError;
using corvane_core::Result;

// The wheel turns at most this many notches per axis and call.
constexpr std::int32_t kMaxWheelNotches = 100;

bool is_prefix(std::uint32_t byte) { return byte == 0xE0 || byte == 0xE1; }

platform::KeyStroke stroke_of(const KeyEvent& event) {
  using By = platform::KeyStroke::By;
  platform::KeyStroke stroke{.pressed = event.pressed};
  if (event.character) {
    stroke.by = By::Character;
    stroke.code = *event.character;
  } else if (event.scan_code != 0) {
    // Only the low 16 bits are a scan code; a prefix byte there names an extended key.
    const std::uint32_t scan = event.scan_code & 0xFFFF;
    stroke.by = By::ScanCode;
    stroke.extended = event.extended || is_prefix(scan >> 8);
    stroke.code = is_prefix(scan >> 8) ? (scan & 0xFF) : scan;
  } else {
    stroke.by = By::VirtualKey;
    stroke.code = event.key_code & 0xFFFF;
  }
  return stroke;
}

// The key a stroke presses, as one number: what it is named by, the extended flag and the
// code (a code point needs 21 bits).
std::uint32_t key_slot(const platform::KeyStroke& stroke) {
  return (static_cast<std::uint32_t>(stroke.by) << 24) | (stroke.extended ? 1u << 23 : 0u) | stroke.code;
}

bool is_scalar_value(char32_t c) { return c <= 0x10FFFF && (c < 0xD800 || c > 0xDFFF); }

// Why an event names no key of the table, if it does not.
std::optional<std::string> invalid_key(const KeyEvent& event) {
  if (event.key_code >= kKeyCodeCount) return "Invalid key code: " + std::to_string(event.key_code);
  const bool one_byte = event.scan_code <= 0xFF || (event.scan_code <= 0xFFFF && is_prefix(event.scan_code >> 8));
  if (!one_byte) return "Invalid scan code: " + std::to_string(event.scan_code);
  if (event.character && !is_scalar_value(*event.character)) {
    return "Invalid character: " + std::to_string(static_cast<std::uint32_t>(*event.character));
  }
  return std::nullopt;
}

}  // namespace

std::string_view mouse_button_name(MouseButton button) {
  static constexpr std::array<std::string_view, kMouseButtonCount> kNames = {
      "Left", "Right", "Middle", "X1", "X2"};
  const auto index = static_cast<std::size_t>(button);
  return index < kNames.size() ? kNames[index] : std::string_view("Invalid");
}

std::shared_ptr<InputInjector> InputInjector::create(const std::string& display) {
  auto backend = platform::open_input_backend(display);
  if (!backend) {
    CORVANE_WARN("Input injection unavailable", field("error", backend.error()));
    return std::make_shared<InputInjector>(std::string(backend.error().text()));
  }
  return std::make_shared<InputInjector>(std::move(backend).value());
}

InputInjector::InputInjector(std::unique_ptr<platform::InputBackend> backend)
    : backend_(std::move(backend)) {}

InputInjector::InputInjector(std::string reason) : unavailable_reason_(std::move(reason)) {}

InputInjector::~InputInjector() { release_all_keys(); }

Result<void> InputInjector::sent_or_refused(Result<void> sent) const {
  if (sent) return sent;
  // The system's reason stays in the debug log; callers see the injector's one text.
  CORVANE_DEBUG("Input event refused", field("reason", sent.error().text()));
  return CoreError::input("SendInput: sent 0 of 1 events");
}

Result<void> InputInjector::mouse_move(std::int32_t x, std::int32_t y) {
  if (!enabled()) return corvane_core::success();
  if (!backend_) return CoreError::input("SetCursorPos failed: " + unavailable_reason_);
  if (auto moved = backend_->move_pointer(x, y); !moved) {
    return CoreError::input("SetCursorPos failed: " + std::string(moved.error().text()));
  }
  CORVANE_TRACE("Mouse moved", field("x", x), field("y", y));
  return corvane_core::success();
}

Result<void> InputInjector::send_button(std::uint8_t button, bool pressed) {
  if (!backend_) return sent_or_refused(CoreError::input(unavailable_reason_));
  return sent_or_refused(backend_->button(button, pressed));
}

Result<void> InputInjector::mouse_button(std::uint8_t button, bool pressed) {
  if (!enabled()) return corvane_core::success();
  if (button >= kMouseButtonCount) {
    return CoreError::input("Invalid mouse button: " + std::to_string(button));
  }
  {
    std::lock_guard lock(held_mutex_);
    const auto bit = static_cast<std::uint8_t>(1u << button);
    held_buttons_ = pressed ? (held_buttons_ | bit) : (held_buttons_ & ~bit);
  }
  CORVANE_TRY(send_button(button, pressed));
  CORVANE_TRACE("Mouse button event",
                field("button", mouse_button_name(static_cast<MouseButton>(button))),
                field("pressed", pressed));
  return corvane_core::success();
}

Result<void> InputInjector::scroll(std::int32_t delta_x, std::int32_t delta_y) {
  if (!enabled()) return corvane_core::success();
  const std::pair<platform::WheelAxis, std::int32_t> turns[] = {
      {platform::WheelAxis::Vertical, delta_y}, {platform::WheelAxis::Horizontal, delta_x}};
  for (const auto& [axis, delta] : turns) {
    if (delta == 0) continue;
    const auto notches = std::clamp(delta, -kMaxWheelNotches, kMaxWheelNotches);
    if (!backend_) return sent_or_refused(CoreError::input(unavailable_reason_));
    CORVANE_TRY(sent_or_refused(backend_->wheel(axis, notches)));
  }
  CORVANE_TRACE("Mouse scroll event", field("delta_x", delta_x), field("delta_y", delta_y));
  return corvane_core::success();
}

Result<void> InputInjector::key_event(KeyEvent event) {
  if (!enabled()) return corvane_core::success();
  if (auto invalid = invalid_key(event)) return CoreError::input(std::move(*invalid));
  if (!event.character && event.scan_code == 0 && event.key_code != 0 && backend_) {
    if (const auto scan = backend_->scan_code_of(event.key_code); scan != 0) {
      event.scan_code = scan & 0xFF;
      if (is_prefix((scan >> 8) & 0xFF)) event.extended = true;
    }
  }
  {
    const std::uint32_t slot = key_slot(stroke_of(event));
    std::lock_guard lock(held_mutex_);
    const auto held = held_keys_.find(slot);
    if (event.pressed && held == held_keys_.end()) {
      if (event.character && held_characters_ >= kMaxHeldCharacters) {
        return CoreError::input("Too many characters held");
      }
      const HeldKey key{event.key_code, event.scan_code, event.extended, event.character};
      held_keys_.emplace(slot, Held{key, presses_++});
      held_characters_ += event.character.has_value();
    } else if (!event.pressed && held != held_keys_.end()) {
      held_characters_ -= held->second.key.character.has_value();
      held_keys_.erase(held);
    }
  }
  CORVANE_TRY(send_key(event));
  // Keystrokes are never logged: the line says only that one happened.
  CORVANE_TRACE("Key event");
  return corvane_core::success();
}

Result<void> InputInjector::send_key(const KeyEvent& event) {
  if (!enabled()) return corvane_core::success();
  if (!backend_) return sent_or_refused(CoreError::input(unavailable_reason_));
  return sent_or_refused(backend_->key(stroke_of(event)));
}

void InputInjector::release_all_keys() {
  std::vector<HeldKey> keys;
  std::uint8_t buttons = 0;
  {
    std::lock_guard lock(held_mutex_);
    keys = held_in_press_order();
    held_keys_.clear();
    held_characters_ = 0;
    buttons = std::exchange(held_buttons_, 0);
  }
  if (!backend_) return;
  for (const auto& key : keys) {
    const KeyEvent release{key.character, key.key_code, key.scan_code, false, key.extended};
    (void)backend_->key(stroke_of(release));
  }
  for (std::uint8_t button = 0; button < kMouseButtonCount; ++button) {
    if (buttons & (1u << button)) (void)backend_->button(button, false);
  }
}

std::vector<HeldKey> InputInjector::held_keys() const {
  std::lock_guard lock(held_mutex_);
  return held_in_press_order();
}

std::vector<HeldKey> InputInjector::held_in_press_order() const {
  std::vector<const Held*> held;
  held.reserve(held_keys_.size());
  for (const auto& [slot, entry] : held_keys_) held.push_back(&entry);
  std::sort(held.begin(), held.end(), [](const Held* a, const Held* b) { return a->order < b->order; });
  std::vector<HeldKey> keys;
  keys.reserve(held.size());
  for (const Held* entry : held) keys.push_back(entry->key);
  return keys;
}

}  // namespace corvane_input::injector
