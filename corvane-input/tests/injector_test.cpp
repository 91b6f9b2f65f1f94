// The input injector against a real X server: pointer positions read back with xdotool,
// buttons and keys seen by a second client's window, held keys by the server's keymap.
#include "corvane_input/injector.hpp"

// GoogleTest before Xlib, whose macros (None, Bool) clash with its names.
#include <gtest/gtest.h>

#include <X11/XF86keysym.h>
#include <X11/Xlib.h>
#include <X11/keysym.h>
#include <fcntl.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "corvane_common/logging.hpp"
#include "corvane_test/subprocess.hpp"
#include "corvane_test/temp_dir.hpp"
#include "corvane_test/xvfb.hpp"
#include "corvane_test/event_window.hpp"

namespace corvane_input::injector {
namespace {

using corvane_test::EventWindow;

constexpr std::uint32_t kVkShift = 0x10;
constexpr std::uint32_t kVkRightControl = 0xA3;

KeyEvent key(std::uint32_t key_code, bool pressed, std::uint32_t scan_code = 0,
             bool extended = false) {
  return KeyEvent{std::nullopt, key_code, scan_code, pressed, extended};
}

KeyEvent character(char32_t c, bool pressed) {
  return KeyEvent{c, 0, 0, pressed, false};
}

class InjectorTest : public ::testing::Test {
protected:
  static void SetUpTestSuite() { xvfb_ = new corvane_test::Xvfb(); }
  static void TearDownTestSuite() {
    delete xvfb_;
    xvfb_ = nullptr;
  }

  void SetUp() override {
    window_ = std::make_unique<EventWindow>(display());
    injector_ = InputInjector::create(display());
  }

  void TearDown() override {
    injector_.reset();
    window_.reset();
  }

  static const std::string& display() { return xvfb_->display(); }
  Display* observer() const { return window_->display(); }
  KeyCode keycode(KeySym keysym) const { return XKeysymToKeycode(observer(), keysym); }

  std::pair<int, int> pointer_location() const { return xvfb_->pointer_location(); }

  bool key_down(KeyCode code) const {
    char keys[32] = {};
    XQueryKeymap(observer(), keys);
    return (keys[code / 8] >> (code % 8)) & 1;
  }

  unsigned pointer_buttons() const {
    Window root = 0;
    Window child = 0;
    int root_x = 0, root_y = 0, x = 0, y = 0;
    unsigned mask = 0;
    XQueryPointer(observer(), DefaultRootWindow(observer()), &root, &child, &root_x, &root_y,
                  &x, &y, &mask);
    return mask & (Button1Mask | Button2Mask | Button3Mask | Button4Mask | Button5Mask);
  }

  // The next event's type and its button or keycode.
  std::pair<int, unsigned> next_input() {
    auto event = window_->next_input();
    if (!event) return {0, 0};
    if (event->type == ButtonPress || event->type == ButtonRelease) {
      return {event->type, event->xbutton.button};
    }
    return {event->type, event->xkey.keycode};
  }

  static corvane_test::Xvfb* xvfb_;
  std::unique_ptr<EventWindow> window_;
  std::shared_ptr<InputInjector> injector_;
};

corvane_test::Xvfb* InjectorTest::xvfb_ = nullptr;

// ---- Pointer ------------------------------------------------------------------------

TEST_F(InjectorTest, MovesThePointerToDesktopCoordinatesKeepingItOnTheScreen) {
  struct Case {
    std::int32_t x, y;
    int expected_x, expected_y;
  };
  const Case cases[] = {
      {100, 50, 100, 50},   {0, 0, 0, 0},           {1279, 799, 1279, 799},
      {5000, -20, 1279, 0}, {INT32_MIN, INT32_MAX, 0, 799}, {640, 400, 640, 400},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(injector_->mouse_move(c.x, c.y).ok());
    EXPECT_EQ(pointer_location(), std::make_pair(c.expected_x, c.expected_y))
        << "move to " << c.x << "," << c.y;
  }
}

TEST_F(InjectorTest, ButtonCodesPressAndReleaseTheirXButtons) {
  const unsigned x_buttons[] = {1, 3, 2, 8, 9};
  for (std::uint8_t code = 0; code < 5; ++code) {
    ASSERT_TRUE(injector_->mouse_button(code, true).ok());
    EXPECT_EQ(next_input(), std::make_pair(ButtonPress, x_buttons[code])) << int(code);
    ASSERT_TRUE(injector_->mouse_button(code, false).ok());
    EXPECT_EQ(next_input(), std::make_pair(ButtonRelease, x_buttons[code])) << int(code);
  }
  EXPECT_TRUE(window_->nothing_pending());
}

TEST_F(InjectorTest, InvalidButtonFailsAndSendsNothing) {
  for (const std::uint8_t code : {5, 7, 255}) {
    const auto result = injector_->mouse_button(code, true);
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error().to_string(),
              "Input error: Invalid mouse button: " + std::to_string(code));
  }
  EXPECT_TRUE(window_->nothing_pending());
  EXPECT_EQ(pointer_buttons(), 0u);
}

TEST_F(InjectorTest, WheelTurnsOneXClickPerNotchVerticalFirst) {
  struct Case {
    std::int32_t dx, dy;
    std::vector<std::pair<unsigned, int>> clicks;  // X button, count, in order
  };
  const Case cases[] = {
      {0, 3, {{4, 3}}},
      {0, -2, {{5, 2}}},
      {2, 0, {{7, 2}}},
      {-1, 0, {{6, 1}}},
      {1, 1, {{4, 1}, {7, 1}}},
      {250, -250, {{5, 100}, {7, 100}}},
      {0, 0, {}},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(injector_->scroll(c.dx, c.dy).ok());
    for (const auto& [button, count] : c.clicks) {
      for (int i = 0; i < count; ++i) {
        ASSERT_EQ(next_input(), std::make_pair(ButtonPress, button)) << c.dx << "," << c.dy;
        ASSERT_EQ(next_input(), std::make_pair(ButtonRelease, button)) << c.dx << "," << c.dy;
      }
    }
    EXPECT_TRUE(window_->nothing_pending()) << c.dx << "," << c.dy;
  }
}

// ---- Keys ---------------------------------------------------------------------------

struct KeyCase {
  const char* name;
  std::uint32_t key_code;
  std::uint32_t scan_code;
  bool extended;
  KeySym expected;
};

class KeyMapping : public InjectorTest, public ::testing::WithParamInterface<KeyCase> {};

TEST_P(KeyMapping, PressesAndReleasesTheKeyOfAUsKeyboard) {
  const auto& c = GetParam();
  const KeyCode expected = keycode(c.expected);
  ASSERT_NE(expected, 0);
  ASSERT_TRUE(injector_->key_event(key(c.key_code, true, c.scan_code, c.extended)).ok());
  EXPECT_EQ(next_input(), std::make_pair(KeyPress, unsigned{expected}));
  EXPECT_TRUE(key_down(expected));
  ASSERT_TRUE(injector_->key_event(key(c.key_code, false, c.scan_code, c.extended)).ok());
  EXPECT_EQ(next_input(), std::make_pair(KeyRelease, unsigned{expected}));
  EXPECT_FALSE(key_down(expected));
  EXPECT_TRUE(injector_->held_keys().empty());
}

INSTANTIATE_TEST_SUITE_P(
    Cases, KeyMapping,
    ::testing::Values(
        KeyCase{"LetterByVirtualKey", 0x41, 0, false, XK_a},
        KeyCase{"LetterByScanCode", 0, 0x1E, false, XK_a},
        KeyCase{"ScanCodeWinsOverVirtualKey", 0x41, 0x30, false, XK_b},
        KeyCase{"DigitByVirtualKey", 0x37, 0, false, XK_7},
        KeyCase{"ArrowByVirtualKey", 0x26, 0, false, XK_Up},
        KeyCase{"ArrowByExtendedScanCode", 0, 0x48, true, XK_Up},
        KeyCase{"NumpadEightByPlainScanCode", 0, 0x48, false, XK_KP_Up},
        KeyCase{"NumpadEightByVirtualKey", 0x68, 0, false, XK_KP_Up},
        KeyCase{"RightControlByVirtualKey", kVkRightControl, 0, false, XK_Control_R},
        KeyCase{"RightControlByExtendedScanCode", 0, 0x1D, true, XK_Control_R},
        KeyCase{"LeftControlByScanCode", 0, 0x1D, false, XK_Control_L},
        KeyCase{"ControlByVirtualKeyIsTheLeftOne", 0x11, 0, false, XK_Control_L},
        KeyCase{"NumpadEnterByExtendedScanCode", 0, 0x1C, true, XK_KP_Enter},
        KeyCase{"PrefixInsideTheScanCode", 0, 0xE01C, false, XK_KP_Enter},
        KeyCase{"MainEnterByVirtualKey", 0x0D, 0, false, XK_Return},
        KeyCase{"NumpadDivideByVirtualKey", 0x6F, 0, false, XK_KP_Divide},
        KeyCase{"SlashByScanCode", 0, 0x35, false, XK_slash},
        KeyCase{"RightAltByVirtualKey", 0xA5, 0, false, XK_Alt_R},
        KeyCase{"LeftWindowsByVirtualKey", 0x5B, 0, false, XK_Super_L},
        KeyCase{"ApplicationsByVirtualKey", 0x5D, 0, false, XK_Menu},
        KeyCase{"DeleteByVirtualKey", 0x2E, 0, false, XK_Delete},
        KeyCase{"NumpadDecimalByVirtualKey", 0x6E, 0, false, XK_KP_Delete},
        KeyCase{"PauseHasOnlyItsVirtualKey", 0x13, 0, false, XK_Pause},
        KeyCase{"PrintScreenByVirtualKey", 0x2C, 0, false, XK_Print},
        KeyCase{"F12ByVirtualKey", 0x7B, 0, false, XK_F12},
        KeyCase{"F1ByScanCode", 0, 0x3B, false, XK_F1},
        KeyCase{"SemicolonByVirtualKey", 0xBA, 0, false, XK_semicolon},
        KeyCase{"RightShiftByScanCode", 0, 0x36, false, XK_Shift_R},
        KeyCase{"VolumeUpByVirtualKey", 0xAF, 0, false, XF86XK_AudioRaiseVolume}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(InjectorTest, ModifiersShapeWhatTheKeysType) {
  const std::vector<KeyEvent> strokes = {
      key(kVkShift, true),  key(0x48, true), key(0x48, false), key(kVkShift, false),
      key(0x49, true),      key(0x49, false),
      key(kVkShift, true),  key(0x31, true), key(0x31, false), key(kVkShift, false),
      key(kVkRightControl, true), key(0x43, true), key(0x43, false), key(kVkRightControl, false),
  };
  for (const auto& stroke : strokes) ASSERT_TRUE(injector_->key_event(stroke).ok());

  std::string typed;
  unsigned c_state = 0;
  for (std::size_t i = 0; i < strokes.size(); ++i) {
    auto event = window_->next_input();
    ASSERT_TRUE(event.has_value());
    if (event->type != KeyPress) continue;
    if (event->xkey.keycode == keycode(XK_c)) {
      c_state = event->xkey.state;
    } else {
      typed += EventWindow::typed(*event);
    }
  }
  EXPECT_EQ(typed, "Hi!");
  EXPECT_TRUE(c_state & ControlMask);
  EXPECT_TRUE(injector_->held_keys().empty());
}

TEST_F(InjectorTest, HeldKeysAreRecordedOnceAndReleasedInPressOrder) {
  ASSERT_TRUE(injector_->key_event(key(kVkShift, true)).ok());
  ASSERT_TRUE(injector_->key_event(key(kVkShift, true)).ok());
  ASSERT_TRUE(injector_->key_event(key(0x41, true)).ok());
  ASSERT_TRUE(injector_->key_event(key(0, true, 0x1D, true)).ok());  // right Ctrl
  ASSERT_TRUE(injector_->key_event(key(0, false, 0x1D, true)).ok());
  EXPECT_EQ(injector_->held_keys(),
            (std::vector<HeldKey>{{kVkShift, 0x2A, false, {}}, {0x41, 0x1E, false, {}}}));
  EXPECT_TRUE(key_down(keycode(XK_Shift_L)));
  EXPECT_TRUE(key_down(keycode(XK_a)));
  // A second press of a held key reaches clients as a repeat (release and press), so
  // read up to the last event sent.
  const auto last = std::make_pair(KeyRelease, unsigned{keycode(XK_Control_R)});
  for (auto event = next_input(); event != last; event = next_input()) {
    ASSERT_NE(event.first, 0);
  }

  injector_->release_all_keys();
  EXPECT_EQ(next_input(), std::make_pair(KeyRelease, unsigned{keycode(XK_Shift_L)}));
  EXPECT_EQ(next_input(), std::make_pair(KeyRelease, unsigned{keycode(XK_a)}));
  EXPECT_FALSE(key_down(keycode(XK_Shift_L)));
  EXPECT_FALSE(key_down(keycode(XK_a)));
  EXPECT_TRUE(injector_->held_keys().empty());

  injector_->release_all_keys();
  EXPECT_TRUE(window_->nothing_pending());
}

TEST_F(InjectorTest, ReleasedKeyIsNotReleasedAgainByReleaseAll) {
  ASSERT_TRUE(injector_->key_event(key(0x41, true)).ok());
  ASSERT_TRUE(injector_->key_event(key(0x41, false)).ok());
  EXPECT_EQ(next_input().first, KeyPress);
  EXPECT_EQ(next_input().first, KeyRelease);
  injector_->release_all_keys();
  EXPECT_TRUE(window_->nothing_pending());
}

TEST_F(InjectorTest, ReleaseAllLetsGoOfHeldButtonsToo) {
  ASSERT_TRUE(injector_->mouse_button(0, true).ok());
  ASSERT_TRUE(injector_->mouse_button(2, true).ok());
  EXPECT_EQ(pointer_buttons(), unsigned{Button1Mask | Button2Mask});
  injector_->release_all_keys();
  EXPECT_EQ(pointer_buttons(), 0u);
}

TEST_F(InjectorTest, DestroyingTheInjectorReleasesWhatItHolds) {
  ASSERT_TRUE(injector_->key_event(key(kVkShift, true)).ok());
  ASSERT_TRUE(injector_->mouse_button(1, true).ok());
  injector_.reset();
  EXPECT_FALSE(key_down(keycode(XK_Shift_L)));
  EXPECT_EQ(pointer_buttons(), 0u);
}

TEST_F(InjectorTest, KeyWithoutAKeyFailsButIsStillRemembered) {
  const auto result = injector_->key_event(key(0, true, 0x7F));
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().to_string(), "Input error: SendInput: sent 0 of 1 events");
  EXPECT_EQ(injector_->held_keys(), (std::vector<HeldKey>{{0, 0x7F, false, {}}}));
  EXPECT_TRUE(window_->nothing_pending());
}

TEST_F(InjectorTest, EventsNamingNoKeyAreRefusedAndNothingIsSentOrHeld) {
  struct Case {
    KeyEvent event;
    std::string error;
  };
  const Case cases[] = {
      {key(0x100, true), "Invalid key code: 256"},
      {key(0x10041, true), "Invalid key code: 65601"},  // its low bits are A
      {key(0xFFFFFFFF, true, 0x1E), "Invalid key code: 4294967295"},
      {key(0, true, 0x11E), "Invalid scan code: 286"},
      {key(0x41, true, 0x1001E), "Invalid scan code: 65566"},  // its low bits are A's
      {key(0, true, 0xE0E01D), "Invalid scan code: 14737437"},
      {character(0x110000, true), "Invalid character: 1114112"},
      {character(0xD800, true), "Invalid character: 55296"},
  };
  for (const auto& c : cases) {
    for (const bool pressed : {true, false}) {
      KeyEvent event = c.event;
      event.pressed = pressed;
      const auto result = injector_->key_event(event);
      ASSERT_FALSE(result.ok()) << c.error;
      EXPECT_EQ(result.error().to_string(), "Input error: " + c.error);
    }
  }
  EXPECT_TRUE(injector_->held_keys().empty());
  EXPECT_TRUE(window_->nothing_pending());
  // Both ends of the table are keys.
  ASSERT_TRUE(injector_->key_event(key(0xFF, true, 0xE05B)).ok());
  EXPECT_EQ(next_input(), std::make_pair(KeyPress, unsigned{keycode(XK_Super_L)}));
}

TEST_F(InjectorTest, EveryNameOfAKeyIsTheOneHeldKey) {
  // A by virtual key, by scan code, and by scan code with a virtual key of another name.
  ASSERT_TRUE(injector_->key_event(key(0x41, true)).ok());
  ASSERT_TRUE(injector_->key_event(key(0, true, 0x1E)).ok());
  ASSERT_TRUE(injector_->key_event(key(0x42, true, 0x1E)).ok());
  // Right Ctrl by virtual key and by prefixed scan code.
  ASSERT_TRUE(injector_->key_event(key(kVkRightControl, true)).ok());
  ASSERT_TRUE(injector_->key_event(key(0, true, 0xE01D)).ok());
  EXPECT_EQ(injector_->held_keys(),
            (std::vector<HeldKey>{{0x41, 0x1E, false, {}}, {kVkRightControl, 0x1D, true, {}}}));

  ASSERT_TRUE(injector_->key_event(key(0, false, 0x1E)).ok());
  ASSERT_TRUE(injector_->key_event(key(0, false, 0x1D, true)).ok());
  EXPECT_TRUE(injector_->held_keys().empty());
  EXPECT_FALSE(key_down(keycode(XK_a)));
  EXPECT_FALSE(key_down(keycode(XK_Control_R)));

  // Every virtual key and every one-byte scan code, plain and prefixed, pressed twice:
  // the list holds no more keys than there are.
  for (int round = 0; round < 2; ++round) {
    for (std::uint32_t code = 1; code < kKeyCodeCount; ++code) {
      (void)injector_->key_event(key(code, true));
      (void)injector_->key_event(key(0, true, code));
      (void)injector_->key_event(key(0, true, 0xE000 | code));
    }
  }
  const std::size_t held = injector_->held_keys().size();
  EXPECT_GT(held, kKeyCodeCount);
  EXPECT_LE(held, 3 * kKeyCodeCount);
  injector_->release_all_keys();
  EXPECT_TRUE(injector_->held_keys().empty());
}

TEST_F(InjectorTest, CharactersHeldAtOnceAreBounded) {
  // Whether each one is typed depends on the keycodes free to borrow; each is held either way.
  for (std::size_t i = 0; i < kMaxHeldCharacters; ++i) {
    (void)injector_->key_event(character(static_cast<char32_t>(0x4E00 + i), true));
  }
  EXPECT_EQ(injector_->held_keys().size(), kMaxHeldCharacters);
  const KeyEvent one_more = character(0x4FFF, true);
  const auto refused = injector_->key_event(one_more);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().to_string(), "Input error: Too many characters held");
  EXPECT_EQ(injector_->held_keys().size(), kMaxHeldCharacters);

  (void)injector_->key_event(character(0x4E00, false));
  const auto admitted = injector_->key_event(one_more);
  EXPECT_TRUE(admitted.ok() || admitted.error().to_string() != refused.error().to_string());
  EXPECT_EQ(injector_->held_keys().size(), kMaxHeldCharacters);
}

TEST_F(InjectorTest, CharactersWithoutAKeyBorrowAnUnusedKeycodeUntilTheInjectorCloses) {
  struct Case {
    char32_t character;
    KeySym expected;
  };
  const Case cases[] = {
      {U'a', XK_a},             // on its own key
      {U'A', XK_A},             // shifted on its key: borrowed, so no Shift is needed
      {U'é', XK_eacute},        // Latin-1 keysym
      {U'東', 0x1006771},       // Unicode keysyms
      {U'🚀', 0x101F680},
  };
  std::vector<KeyCode> borrowed;
  for (const auto& c : cases) {
    ASSERT_TRUE(injector_->key_event(character(c.character, true)).ok());
    auto [type, code] = next_input();
    ASSERT_EQ(type, KeyPress);
    int per_keycode = 0;
    KeySym* syms = XGetKeyboardMapping(observer(), static_cast<KeyCode>(code), 1, &per_keycode);
    ASSERT_NE(syms, nullptr);
    EXPECT_EQ(syms[0], c.expected) << std::hex << std::uint32_t(c.character);
    XFree(syms);
    ASSERT_TRUE(injector_->key_event(character(c.character, false)).ok());
    EXPECT_EQ(next_input(), std::make_pair(KeyRelease, code));
    if (c.expected != XK_a) borrowed.push_back(static_cast<KeyCode>(code));
  }
  EXPECT_EQ(borrowed.size(), 4u);
  EXPECT_EQ(injector_->held_keys().size(), 0u);

  injector_.reset();
  for (const KeyCode code : borrowed) {
    int per_keycode = 0;
    KeySym* syms = XGetKeyboardMapping(observer(), code, 1, &per_keycode);
    ASSERT_NE(syms, nullptr);
    EXPECT_EQ(syms[0], static_cast<KeySym>(NoSymbol)) << int(code);
    XFree(syms);
  }
}

// ---- Without a desktop, disabled, and logging ---------------------------------------

TEST_F(InjectorTest, DisabledInjectorDoesNothingAndSucceeds) {
  ASSERT_TRUE(injector_->mouse_move(300, 200).ok());
  injector_->set_enabled(false);
  EXPECT_TRUE(injector_->mouse_move(10, 10).ok());
  EXPECT_TRUE(injector_->mouse_button(7, true).ok());
  EXPECT_TRUE(injector_->mouse_button(0, true).ok());
  EXPECT_TRUE(injector_->scroll(3, 3).ok());
  EXPECT_TRUE(injector_->key_event(key(0x41, true)).ok());
  EXPECT_TRUE(injector_->send_key(key(0x41, true)).ok());
  EXPECT_TRUE(window_->nothing_pending());
  EXPECT_TRUE(injector_->held_keys().empty());
  EXPECT_EQ(pointer_location(), std::make_pair(300, 200));
}

TEST(InjectorWithoutDisplay, EveryOperationFailsWithItsOwnText) {
  const auto injector = InputInjector::create(":4093");
  EXPECT_EQ(injector->mouse_move(1, 1).error().to_string(),
            "Input error: SetCursorPos failed: Cannot open display \":4093\"");
  const std::string refused = "Input error: SendInput: sent 0 of 1 events";
  EXPECT_EQ(injector->mouse_button(0, true).error().to_string(), refused);
  EXPECT_EQ(injector->scroll(0, 1).error().to_string(), refused);
  EXPECT_EQ(injector->key_event(key(0x41, true)).error().to_string(), refused);
  EXPECT_EQ(injector->mouse_button(5, true).error().to_string(),
            "Input error: Invalid mouse button: 5");
  EXPECT_TRUE(injector->scroll(0, 0).ok());
}

// A process of its own: logging is set up once per process.
CORVANE_TEST_REPORTING_SCENARIO(injected_keys_logged) {
  const std::string display_name = corvane_test::scenario_variable("CORVANE_TEST_DISPLAY");
  corvane_test::TempDir dir;
  const auto out_path = dir.path() / "out.log";
  const int fd = ::open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  ::dup2(fd, STDOUT_FILENO);
  ::dup2(fd, STDERR_FILENO);
  ::setenv("CORVANE_LOG", "trace", 1);
  ::setenv("NO_COLOR", "1", 1);
  if (!corvane_common::logging::init({.log_to_file = false})) return std::string("no logging");
  {
    const auto injector = InputInjector::create(display_name);
    (void)injector->key_event(key(0x51, true, 0, false));  // Q
    (void)injector->key_event(key(0x51, false, 0, false));
    (void)injector->key_event(character(U'Z', true));
    (void)injector->key_event(character(U'Z', false));
    (void)injector->mouse_move(12, 34);
  }
  std::fflush(stdout);
  std::ifstream in(out_path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

TEST_F(InjectorTest, KeyEventsAreLoggedWithoutWhatWasTyped) {
  const auto child = corvane_test::run_scenario("injected_keys_logged",
                                                {.environment = {{"CORVANE_TEST_DISPLAY", display()}}});
  ASSERT_TRUE(child.finished);
  ASSERT_EQ(child.exit_code, 0) << child.output;
  std::istringstream lines(child.output);
  int key_lines = 0;
  for (std::string line; std::getline(lines, line);) {
    if (line.find("Key event") != std::string::npos) {
      ++key_lines;
      EXPECT_TRUE(line.ends_with("corvane_input::injector: Key event")) << line;
    }
  }
  EXPECT_EQ(key_lines, 4) << child.output;
  EXPECT_NE(child.output.find("Mouse moved x=12 y=34"), std::string::npos) << child.output;
}

}  // namespace
}  // namespace corvane_input::injector
