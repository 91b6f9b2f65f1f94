// Two real programs on two machines of their own, each used through its window as its user
// would: A is set up and hosts, B connects to A's address, sees A's screen and controls it.
// What A's screen shows is drawn by a window of the test on A's X server, which also records
// the input that arrives there. Each test is one pair of programs.
#include <algorithm>
#include <array>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <regex>
#include <stdexcept>
#include <string>
#include <thread>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <gtest/gtest.h>

#include "corvane_test/real_program.hpp"
#include "two_programs.hpp"

// Xlib's macros (Bool, Status) clash with names in Boost.JSON: after it.
#include <X11/Xlib.h>
#include <gdk-pixbuf/gdk-pixbuf.h>

#include "corvane_test/event_window.hpp"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
namespace json = boost::json;
using corvane_test::RealProgram;
using corvane_test::TwoPrograms;

const fs::path kScreenshots = fs::path(CORVANE_PROGRAM_SCREENSHOT_DIR) / "two_programs";

struct Block {
  int x, y, width, height;
  unsigned long rgb;
};

// A's screen: a dark ground with two coloured blocks in known places.
struct Pattern {
  unsigned long ground;
  std::array<Block, 2> blocks;

  void draw(corvane_test::EventWindow& window, int width, int height) const {
    window.fill(0, 0, static_cast<unsigned>(width), static_cast<unsigned>(height), ground);
    for (const Block& b : blocks) window.fill(b.x, b.y, static_cast<unsigned>(b.width), static_cast<unsigned>(b.height), b.rgb);
  }
};

constexpr Pattern kFirst{0x202830, {{{100, 100, 500, 350, 0xe02020}, {900, 500, 500, 350, 0x20c040}}}};
constexpr Pattern kSecond{0x302010, {{{200, 550, 450, 300, 0x2050e0}, {1000, 120, 450, 300, 0xe0c020}}}};

// Where the remote view draws A's screen inside B's window: the image's box, letterboxed.
struct Placement {
  double left, top, scale;
  int natural_width, natural_height;
  std::pair<double, double> window_point(double x, double y) const { return {left + x * scale, top + y * scale}; }
};

// Where A's screen lies in B's window. Between two frames the image can briefly have no
// natural size; the placement is read again until it has one.
Placement remote_placement(RealProgram& viewer) {
  for (const auto end = std::chrono::steady_clock::now() + 10s;; std::this_thread::sleep_for(50ms)) {
    const json::value box = viewer.driver().execute(
        "const i = document.querySelector('.session-viewport img'); if (!i) return null;"
        "const r = i.getBoundingClientRect();"
        "return [r.left, r.top, r.width, r.height, i.naturalWidth, i.naturalHeight];");
    if (box.is_array()) {
      const auto& v = box.as_array();
      const auto number = [&](std::size_t i) { return v[i].to_number<double>(); };
      const double width = number(2), height = number(3), nw = number(4), nh = number(5);
      if (width > 0 && height > 0 && nw > 0 && nh > 0) {
        const double scale = std::min(width / nw, height / nh);
        return {number(0) + (width - nw * scale) / 2, number(1) + (height - nh * scale) / 2, scale,
                static_cast<int>(nw), static_cast<int>(nh)};
      }
    }
    if (std::chrono::steady_clock::now() >= end) throw std::runtime_error("the remote view shows no image");
  }
}

// The mean colour of a 7x7 square of the PNG around (x, y).
std::array<int, 3> colour_at(GdkPixbuf* image, double x, double y) {
  const int stride = gdk_pixbuf_get_rowstride(image);
  const int channels = gdk_pixbuf_get_n_channels(image);
  const guchar* pixels = gdk_pixbuf_get_pixels(image);
  std::array<int, 3> sum{};
  for (int dy = -3; dy <= 3; ++dy) {
    for (int dx = -3; dx <= 3; ++dx) {
      const int px = std::clamp(static_cast<int>(x) + dx, 0, gdk_pixbuf_get_width(image) - 1);
      const int py = std::clamp(static_cast<int>(y) + dy, 0, gdk_pixbuf_get_height(image) - 1);
      const guchar* p = pixels + py * stride + px * channels;
      for (int c = 0; c < 3; ++c) sum[c] += p[c];
    }
  }
  for (int& c : sum) c /= 49;
  return sum;
}

bool close_to(const std::array<int, 3>& seen, unsigned long rgb) {
  const std::array<int, 3> wanted{int(rgb >> 16 & 0xff), int(rgb >> 8 & 0xff), int(rgb & 0xff)};
  for (int c = 0; c < 3; ++c) {
    if (std::abs(seen[c] - wanted[c]) > 40) return false;
  }
  return true;
}

// Screenshots of B's window until the remote view shows the pattern at its place (the last
// one is kept as `name`); what was seen when it never did.
std::string wait_for_pattern(RealProgram& viewer, const Pattern& pattern, const std::string& name) {
  std::string seen;
  for (const auto end = std::chrono::steady_clock::now() + 30s; std::chrono::steady_clock::now() < end;
       std::this_thread::sleep_for(200ms)) {
    const fs::path png = kScreenshots / name;
    viewer.save_window_screenshot(png);
    const Placement at = remote_placement(viewer);
    std::unique_ptr<GdkPixbuf, void (*)(gpointer)> image(gdk_pixbuf_new_from_file(png.c_str(), nullptr), g_object_unref);
    if (!image) return "unreadable screenshot " + png.string();
    seen.clear();
    bool all = true;
    const auto probe = [&](double x, double y, unsigned long rgb) {
      const auto [wx, wy] = at.window_point(x, y);
      const auto colour = colour_at(image.get(), wx, wy);
      seen += "(" + std::to_string(colour[0]) + "," + std::to_string(colour[1]) + "," + std::to_string(colour[2]) + ") ";
      all = all && close_to(colour, rgb);
    };
    for (const Block& b : pattern.blocks) probe(b.x + b.width / 2.0, b.y + b.height / 2.0, b.rgb);
    probe(pattern.blocks[0].x + pattern.blocks[0].width + 150, pattern.blocks[0].y + 60, pattern.ground);
    if (all) return {};
  }
  return "never saw the pattern; last colours " + seen;
}

// B's pointer on the remote view over the point (x, y) of A's screen, one press there.
void click_remote(RealProgram& viewer, double x, double y) {
  const auto [wx, wy] = remote_placement(viewer).window_point(x, y);
  json::object pointer{{"type", "pointer"}, {"id", "mouse"}, {"parameters", {{"pointerType", "mouse"}}}};
  pointer["actions"] = json::array{
      json::object{{"type", "pointerMove"}, {"x", std::lround(wx)}, {"y", std::lround(wy)}, {"origin", "viewport"}, {"duration", 0}},
      json::object{{"type", "pointerDown"}, {"button", 0}},
      json::object{{"type", "pointerUp"}, {"button", 0}}};
  viewer.driver().command("POST", "/actions", json::object{{"actions", json::array{pointer}}});
  viewer.driver().command("DELETE", "/actions");
}

// Keystrokes to B's window with no field focused, as a user types over the remote view.
void type_remote(RealProgram& viewer, const std::string& text) {
  json::array keys;
  for (char c : text) {
    keys.push_back(json::object{{"type", "keyDown"}, {"value", std::string(1, c)}});
    keys.push_back(json::object{{"type", "keyUp"}, {"value", std::string(1, c)}});
  }
  json::object keyboard{{"type", "key"}, {"id", "keyboard"}, {"actions", std::move(keys)}};
  viewer.driver().command("POST", "/actions", json::object{{"actions", json::array{keyboard}}});
}

class TwoProgramsTest : public ::testing::Test {
protected:
  void SetUp() override {
    if (!TwoPrograms::available()) GTEST_SKIP() << "needs root, ip, nft and WebKitWebDriver";
    programs_ = std::make_unique<TwoPrograms>(
        corvane_test::TwoProgramsOptions{.program = CORVANE_PROGRAM, .signaling_server = CORVANE_TEST_SIGNALING_SERVER});
  }

  RealProgram& a() { return programs_->a(); }
  RealProgram& b() { return programs_->b(); }

  // Both set up through their wizards; A's password is `password`.
  void set_up_both(const std::string& password) {
    corvane_test::finish_wizard(a(), "Host A", password);
    corvane_test::finish_wizard(b(), "Viewer B", "viewer-secret");
    address_a_ = corvane_test::address_of(a());
  }

  // B asks for A with `password` and A's user accepts; B's remote view then shows a frame.
  void connect(const std::string& password) {
    corvane_test::request_session(b(), address_a_, password);
    corvane_test::answer_request(a(), true);
    ASSERT_TRUE(corvane_test::wait_for_remote_frame(b(), 60s))
        << corvane_test::wait_for_connect_error(b(), 1ms) << "\n" << b().log();
  }

  void disconnect() {
    corvane_test::click(b(), ".session-toolbar-btn.danger");
    // The view then goes home, or, when the connection poll saw the end first, shows the idle
    // connect page in its place; either way the session view is gone.
    ASSERT_TRUE(corvane_test::wait_in_page(b(), "!document.querySelector('.session-viewport')")) << b().log();
    EXPECT_TRUE(corvane_test::connection_state(b()).is_null());
  }

  std::unique_ptr<TwoPrograms> programs_;
  std::string address_a_;
};

TEST_F(TwoProgramsTest, BSeesAndControlsAsScreenDirectlyAndAfterADisconnectOverTheRelay) {
  set_up_both("first-pass-1");
  ASSERT_TRUE(std::regex_match(address_a_, std::regex("[0-9]{9}"))) << address_a_;
  a().save_window_screenshot(kScreenshots / "a_dashboard.png");

  corvane_test::request_session(b(), address_a_, "first-pass-1");
  // A's user sees who asks before answering.
  ASSERT_TRUE(corvane_test::wait_in_page(a(), "document.querySelector('.connection-request-overlay')", 30s)) << a().log();
  const std::string asked = a().driver().text(a().driver().wait_for_shown(".connection-request-meta"));
  EXPECT_NE(asked.find("Viewer B"), std::string::npos) << asked;
  EXPECT_NE(asked.find(corvane_test::address_of(b())), std::string::npos) << asked;
  a().save_window_screenshot(kScreenshots / "a_incoming_request.png");
  corvane_test::answer_request(a(), true);
  ASSERT_TRUE(corvane_test::wait_for_remote_frame(b())) << b().log();
  EXPECT_EQ(corvane_test::connection_state(b()).at("transport"), "p2p");

  {
    corvane_test::EventWindow screen(a().display());
    kFirst.draw(screen, 1600, 1000);
    EXPECT_EQ(wait_for_pattern(b(), kFirst, "b_remote_view_direct.png"), "");

    // A press over the red block lands inside it on A's screen.
    const Block& red = kFirst.blocks[0];
    click_remote(b(), red.x + 130, red.y + 90);
    auto press = screen.next_input(10s);
    ASSERT_TRUE(press);
    ASSERT_EQ(press->type, ButtonPress);
    EXPECT_EQ(press->xbutton.button, 1u);
    EXPECT_NEAR(press->xbutton.x_root, red.x + 130, 3);
    EXPECT_NEAR(press->xbutton.y_root, red.y + 90, 3);
    auto release = screen.next_input(10s);
    ASSERT_TRUE(release);
    EXPECT_EQ(release->type, ButtonRelease);

    // Typed text arrives as the keys of that text. A's own key repeat is off: on a busy machine
    // a key's release can arrive after the repeat delay, and the repeat would be the X server's.
    XKeyboardControl no_repeat{};
    no_repeat.auto_repeat_mode = AutoRepeatModeOff;
    XChangeKeyboardControl(screen.display(), KBAutoRepeatMode, &no_repeat);
    XSync(screen.display(), False);
    const std::string text = "corvane 42";
    type_remote(b(), text);
    std::string typed;
    for (auto event = screen.next_input(10s); event && typed.size() < text.size(); event = screen.next_input(10s)) {
      if (event->type == KeyPress) typed += corvane_test::EventWindow::typed(*event);
    }
    EXPECT_EQ(typed, text);
  }

  disconnect();

  // A hosts again; with the direct way to it closed, the relay carries the next session.
  programs_->block_direct_sessions();
  connect("first-pass-1");
  EXPECT_EQ(corvane_test::connection_state(b()).at("transport"), "relay");
  EXPECT_GT(programs_->dropped_session_packets(), 0u);
  corvane_test::EventWindow screen(a().display());
  kSecond.draw(screen, 1600, 1000);
  EXPECT_EQ(wait_for_pattern(b(), kSecond, "b_remote_view_relay.png"), "");
}

// The toasts a page shows now, for failure messages.
std::string toasts(RealProgram& program) {
  return json::serialize(program.driver().execute(
      "return [...document.querySelectorAll('.toast')].map(t => t.textContent);"));
}

// Chat is kept on the computer that sends it: nothing of it crosses the session, and the
// screen says so.
TEST_F(TwoProgramsTest, AChatMessageSentDuringASessionIsShownAsTextOnTheSendersSideOnly) {
  set_up_both("first-pass-1");
  connect("first-pass-1");

  corvane_test::open_screen(b(), "/chat");
  corvane_test::open_screen(a(), "/chat");
  const std::string text = "hello from B <b>not bold</b>";
  corvane_test::type_into(b(), ".chat-composer input", text);
  // Sent with Enter from the field: under the sanitizers a driver's click on the send button
  // was sometimes lost (nothing sent, no error shown, the text left in the field).
  b().driver().send_keys(b().driver().wait_for(".chat-composer input"), "\xee\x80\x87");
  EXPECT_TRUE(corvane_test::wait_in_page(b(), "document.querySelector('.chat-composer input').value === ''", 10s))
      << "the message was not sent: " << toasts(b());
  const std::string mine = "[...document.querySelectorAll('.chat-bubble.mine .chat-bubble-text')]"
                           ".some(e => e.textContent === " + json::serialize(json::value(text)) + ")";
  EXPECT_TRUE(corvane_test::wait_in_page(b(), mine)) << toasts(b());
  EXPECT_EQ(b().driver().execute("return document.querySelectorAll('.chat-bubble-text b').length;"), 0);
  EXPECT_EQ(a().driver().execute("return document.querySelectorAll('.chat-bubble').length;"), 0);
  a().save_window_screenshot(kScreenshots / "a_chat.png");
  b().save_window_screenshot(kScreenshots / "b_chat.png");
}

// A falls silent in the middle of a session: B's user is told that the connection was lost,
// at once and in the notification centre, not that A ended the session.
TEST_F(TwoProgramsTest, WhenAFallsSilentBsUserIsToldTheConnectionWasLost) {
  set_up_both("first-pass-1");
  connect("first-pass-1");
  ASSERT_EQ(corvane_test::connection_state(b()).at("transport"), "p2p");

  programs_->cut_direct_sessions();
  const std::string lost = json::serialize(json::value("The connection to the remote computer was lost"));
  // The program's own silent-host and dead-peer limits (under 30 s) end the session; the limit
  // here only keeps an end that never comes from hanging the test.
  EXPECT_TRUE(corvane_test::wait_in_page(
      b(), "[...document.querySelectorAll('.toast-message')].some(t => t.textContent === " + lost + ")", 120s))
      << toasts(b()) << "\n" << b().log();
  b().save_window_screenshot(kScreenshots / "b_connection_lost.png");
  EXPECT_EQ(b().driver().execute("const n = JSON.parse(localStorage.getItem('corvane-notifications')).state.items[0];"
                                 " return [n.kind, n.message];"),
            json::parse(R"(["disconnected", "The connection to the remote computer was lost"])"));
  EXPECT_TRUE(corvane_test::connection_state(b()).is_null());
}

TEST_F(TwoProgramsTest, APasswordSetOnTheSecurityScreenIsTheOneTheNextConnectionNeeds) {
  set_up_both("first-pass-1");

  // A's user sets a new password on the security screen.
  corvane_test::open_screen(a(), "/security");
  corvane_test::type_into(a(), "#security-password", "second-pass-2");
  corvane_test::click(a(), "#security-password + .btn");
  ASSERT_TRUE(corvane_test::wait_in_page(a(), "document.querySelector('#security-password').value === ''"))
      << toasts(a());
  a().save_window_screenshot(kScreenshots / "a_security.png");

  // The old password no longer opens a session, though A's user accepts the request.
  corvane_test::request_session(b(), address_a_, "first-pass-1");
  corvane_test::answer_request(a(), true);
  const std::string refused = corvane_test::wait_for_connect_error(b());
  EXPECT_NE(refused.find("Wrong password"), std::string::npos) << refused << "\n" << b().log();
  EXPECT_TRUE(corvane_test::connection_state(b()).is_null());
  b().save_window_screenshot(kScreenshots / "b_wrong_password.png");

  connect("second-pass-2");
  EXPECT_FALSE(corvane_test::connection_state(b()).is_null());
}

class OneProgramTest : public ::testing::Test {
protected:
  void SetUp() override {
    if (!RealProgram::available()) GTEST_SKIP() << "needs root, ip and WebKitWebDriver";
  }
};

TEST_F(OneProgramTest, SavedSettingsSurviveARestart) {
  RealProgram program({.program = CORVANE_PROGRAM, .signaling_server = CORVANE_TEST_SIGNALING_SERVER});
  program.start();
  corvane_test::finish_wizard(program, "Settings PC", "settings-pass");
  corvane_test::open_screen(program, "/settings");
  corvane_test::type_into(program, "#settings-fps", "24");
  corvane_test::click(program, "#settings-theme option[value='light']");
  corvane_test::click(program, ".page-header-actions button:not([disabled])");
  // Saved once the native side holds it.
  bool saved = false;
  for (const auto end = std::chrono::steady_clock::now() + 20s; !saved && std::chrono::steady_clock::now() < end;
       std::this_thread::sleep_for(100ms)) {
    saved = program.invoke("get_config").at("body").at("display").at("target_fps") == 24;
  }
  ASSERT_TRUE(saved);
  program.save_window_screenshot(kScreenshots / "settings_saved.png");
  program.stop();

  program.start();
  // Set up once: the wizard stays done.
  ASSERT_TRUE(corvane_test::wait_in_page(program, "document.querySelector('.sidebar-nav')", 30s)) << program.log();
  EXPECT_FALSE(program.driver().find(".wizard-overlay"));
  corvane_test::open_screen(program, "/settings");
  ASSERT_TRUE(corvane_test::wait_in_page(program, "document.querySelector('#settings-fps')"));
  EXPECT_EQ(program.driver().execute("return [document.querySelector('#settings-fps').value,"
                                     " document.querySelector('#settings-theme').value];"),
            json::parse(R"(["24", "light"])"));
  const json::value config = program.invoke("get_config").at("body");
  EXPECT_EQ(config.at("display").at("target_fps"), 24);
  EXPECT_EQ(config.at("general").at("theme"), "light");
  program.save_window_screenshot(kScreenshots / "settings_after_restart.png");
}

}  // namespace
