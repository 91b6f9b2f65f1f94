// The real program, started as a user starts it and driven through its window: inside a
// network namespace of its own, on its own X server, with a fresh data folder and the test
// signalling server configured. Each test is one or two real starts of the program.
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gdk-pixbuf/gdk-pixbuf.h>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <gtest/gtest.h>

#include "corvane_shell/compiled_front_end.hpp"
#include "corvane_shell/compiled_tray_icon.hpp"
#include "corvane_shell/shell.hpp"
#include "corvane_test/page_policy.hpp"
#include "corvane_test/real_program.hpp"
#include "corvane_test/tray_host.hpp"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
namespace json = boost::json;
using corvane_test::RealProgram;

// The English texts of the set-up wizard, as the front end shows them.
json::object wizard_texts() {
  std::ifstream in(CORVANE_UI_STRINGS);
  std::ostringstream text;
  text << in.rdbuf();
  return json::parse(text.str()).as_object()["wizard"].as_object();
}

std::string text_of(const json::object& texts, const char* key) { return std::string(texts.at(key).as_string()); }

// Width and height from a PNG's header; (0, 0) when the bytes are not a PNG.
std::pair<std::uint32_t, std::uint32_t> png_size(const fs::path& png) {
  std::ifstream in(png, std::ios::binary);
  std::vector<unsigned char> head(24);
  in.read(reinterpret_cast<char*>(head.data()), 24);
  const unsigned char signature[] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
  if (!in || !std::equal(std::begin(signature), std::end(signature), head.begin())) return {0, 0};
  auto big_endian = [&](int at) {
    return std::uint32_t(head[at]) << 24 | std::uint32_t(head[at + 1]) << 16 | std::uint32_t(head[at + 2]) << 8 | head[at + 3];
  };
  return {big_endian(16), big_endian(20)};
}

class ProgramWindowTest : public ::testing::Test {
protected:
  void SetUp() override {
    if (!RealProgram::available()) GTEST_SKIP() << "needs root, ip and WebKitWebDriver";
  }

  static corvane_test::RealProgramOptions options() {
    return {.program = CORVANE_PROGRAM, .signaling_server = CORVANE_TEST_SIGNALING_SERVER};
  }
};

TEST_F(ProgramWindowTest, FirstStartShowsTheWizardAtItsSizeAndTitlesTheWindowWithTheAddress) {
  RealProgram program(options());
  program.start();
  auto& driver = program.driver();
  const json::object texts = wizard_texts();

  // The first step of the set-up wizard, over a window of the promised size.
  EXPECT_EQ(driver.text(driver.wait_for_shown(".wizard-step-title")), text_of(texts, "welcomeTitle"));
  EXPECT_EQ(driver.current_url(), "corvane://app/");
  EXPECT_EQ(driver.title(), "Corvane");
  EXPECT_EQ(driver.execute("return [window.innerWidth, window.innerHeight];"), json::parse("[1200, 800]"));
  const auto rect = driver.window_rect();
  EXPECT_EQ(std::pair(rect.width, rect.height), std::pair(1200, 800));

  // A command answered by the native side: the local device, whose address titles the window.
  const json::value device = program.invoke("get_local_device");
  ASSERT_EQ(device.at("status"), 200) << json::serialize(device);
  const std::string address(device.at("body").at("address").as_string());
  EXPECT_TRUE(std::regex_match(address, std::regex("[0-9]{9}"))) << address;
  EXPECT_TRUE(program.wait_for_window_title("Corvane \u2014 " + address)) << program.window_title();
  // Failures come back as the native side's own texts.
  EXPECT_EQ(program.invoke("no_such_command"), json::parse(R"({"status": 404, "body": "Command no_such_command not found"})"));

  // Clicks and keystrokes reach the page as a user's would: on to the device step, and a name typed.
  const auto next = [&] { driver.click(driver.wait_for(".wizard-footer-actions button")); };
  for (const char* step : {"languageTitle", "themeTitle", "deviceTitle"}) {
    next();
    EXPECT_TRUE(program.evaluate("for (let i = 0; i < 400; ++i) {"
                                 "  const t = document.querySelector('.wizard-step-title');"
                                 "  if (t && t.textContent === " + json::serialize(texts.at(step)) + ") return true;"
                                 "  await new Promise(r => setTimeout(r, 50)); }"
                                 "return false;") == true)
        << step;
  }
  const auto name = driver.wait_for_shown("#wizard-device-name");
  EXPECT_EQ(driver.attribute(name, "placeholder"), text_of(texts, "deviceNamePlaceholder"));
  EXPECT_EQ(driver.attribute(name, "no-such-attribute"), std::nullopt);
  driver.clear(name);
  driver.send_keys(name, "Lab PC 7");
  EXPECT_EQ(driver.execute("return document.getElementById('wizard-device-name').value;"), "Lab PC 7");

  const fs::path screenshot = fs::path(CORVANE_PROGRAM_SCREENSHOT_DIR) / "first_start_wizard.png";
  EXPECT_EQ(program.save_window_screenshot(screenshot), std::pair(1200, 800));
  EXPECT_EQ(png_size(screenshot), std::pair(1200u, 800u));
}

TEST_F(ProgramWindowTest, AnUnknownPathShowsThePageUnderAPolicyThatRefusesInlineScript) {
  RealProgram program(options());
  program.start();
  auto& driver = program.driver();
  driver.wait_for(".wizard-step-title");

  driver.navigate("corvane://app/no/such/screen");
  EXPECT_EQ(driver.current_url(), "corvane://app/no/such/screen");
  // The page itself, its script running (the application mounts its toast area first).
  driver.wait_for("#root .toast-container");
  const json::value served = program.evaluate(
      "const r = await fetch('/no/such/screen'); const home = await fetch('/');"
      "return {status: r.status, policy: r.headers.get('Content-Security-Policy'), type: r.headers.get('Content-Type'),"
      "        same_as_home: (await r.text()) === (await home.text())};");
  EXPECT_EQ(served, (json::value{{"status", 200},
                                 {"policy", corvane_test::expected_page_policy(corvane_shell::compiled_front_end().script_hashes)},
                                 {"type", "text/html"},
                                 {"same_as_home", true}}));
  // An inline script the page adds never runs, and the page hears of the violation.
  const json::value inline_script = program.evaluate(
      "let violated = '';"
      "document.addEventListener('securitypolicyviolation', e => { violated = e.effectiveDirective; });"
      "const s = document.createElement('script'); s.textContent = 'window.__inlineRan = true;';"
      "document.body.appendChild(s);"
      "for (let i = 0; i < 500 && !violated; ++i) await new Promise(r => setTimeout(r, 20));"
      "return {ran: window.__inlineRan === true, violated};");
  EXPECT_EQ(inline_script, json::parse(R"({"ran": false, "violated": "script-src-elem"})"));
}

TEST_F(ProgramWindowTest, LocalStorageAndTheAddressSurviveARestart) {
  RealProgram program(options());
  program.start();
  program.driver().wait_for(".wizard-step-title");
  const json::value first = program.invoke("get_local_device");
  program.evaluate("localStorage.setItem('corvane-restart-check', 'kept'); return null;");
  program.stop();
  EXPECT_TRUE(program.program_pids().empty());

  program.start();
  program.driver().wait_for(".wizard-step-title");
  EXPECT_EQ(program.evaluate("return localStorage.getItem('corvane-restart-check');"), "kept");
  EXPECT_EQ(program.invoke("get_local_device").at("body").at("address"), first.at("body").at("address"));
}

// The colour of the pixel at (x, y) of a PNG, as "#rrggbb"; empty when it cannot be read.
std::string pixel_colour(const fs::path& png, int x, int y) {
  std::unique_ptr<GdkPixbuf, void (*)(gpointer)> image(gdk_pixbuf_new_from_file(png.c_str(), nullptr), g_object_unref);
  if (!image || x >= gdk_pixbuf_get_width(image.get()) || y >= gdk_pixbuf_get_height(image.get())) return {};
  const guchar* p = gdk_pixbuf_read_pixels(image.get()) + y * gdk_pixbuf_get_rowstride(image.get()) +
                    x * gdk_pixbuf_get_n_channels(image.get());
  char text[8];
  std::snprintf(text, sizeof text, "#%02x%02x%02x", p[0], p[1], p[2]);
  return text;
}

TEST_F(ProgramWindowTest, AStoredDarkThemeIsWhatTheWindowShowsWhereThePageHasNotPainted) {
  RealProgram program(options());
  program.start();
  program.driver().wait_for(".wizard-step-title");
  json::value config = program.invoke("get_config").at("body");
  config.at("general").as_object()["theme"] = "dark";
  ASSERT_EQ(program.invoke("update_config", json::object{{"config", config}}).at("status"), 200);
  program.stop();

  program.start();
  program.driver().wait_for(".wizard-step-title");
  // Without its style sheet the page paints no background: what shows is what showed before it painted.
  program.evaluate("document.querySelectorAll('link[rel=stylesheet], style').forEach(e => e.remove());"
                   "await new Promise(r => requestAnimationFrame(() => requestAnimationFrame(r))); return null;");
  const fs::path screenshot = fs::path(CORVANE_PROGRAM_SCREENSHOT_DIR) / "dark_before_the_page.png";
  // The styled page's light frame stays on the window until the unstyled one is drawn, which a
  // busy machine delays; the limit only keeps a frame that never changes from hanging the test.
  const std::string styled_page = "#f8fafc";
  std::string shown;
  for (const auto end = std::chrono::steady_clock::now() + 60s;; std::this_thread::sleep_for(200ms)) {
    ASSERT_EQ(program.save_window_screenshot(screenshot), std::pair(1200, 800));
    shown = pixel_colour(screenshot, 1190, 790);
    if (shown != styled_page || std::chrono::steady_clock::now() >= end) break;
  }
  EXPECT_EQ(shown, "#0f1117");
}

// The value of `name` in the environment process `pid` was started with; empty when unset.
std::string start_environment(int pid, const std::string& name) {
  std::ifstream in(fs::path("/proc") / std::to_string(pid) / "environ", std::ios::binary);
  for (std::string entry; std::getline(in, entry, '\0');) {
    if (entry.rfind(name + "=", 0) == 0) return entry.substr(name.size() + 1);
  }
  return {};
}

// The TCP ports process `pid` listens on.
std::set<int> listening_ports(int pid) {
  const fs::path proc = fs::path("/proc") / std::to_string(pid);
  std::set<std::string> sockets;
  for (const auto& fd : fs::directory_iterator(proc / "fd")) {
    std::error_code ignored;
    const std::string target = fs::read_symlink(fd.path(), ignored).string();
    if (target.rfind("socket:[", 0) == 0) sockets.insert(target.substr(8, target.size() - 9));
  }
  std::set<int> ports;
  for (const char* table : {"net/tcp", "net/tcp6"}) {
    std::ifstream in(proc / table);
    std::string line;
    std::getline(in, line);  // the header
    while (std::getline(in, line)) {
      std::istringstream fields(line);
      std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
      fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode;
      if (state == "0A" && sockets.count(inode)) ports.insert(std::stoi(local.substr(local.find(':') + 1), nullptr, 16));
    }
  }
  return ports;
}

TEST_F(ProgramWindowTest, ANormalStartRefusesAutomationAndListensForNoInspector) {
  auto normal = options();
  normal.automation = false;
  RealProgram program(normal);
  // The driver waits for an inspector that never comes; the bound only ends that wait.
  EXPECT_ANY_THROW(program.start(15s));

  // Yet the program did start: its window is up and titled.
  const auto end = std::chrono::steady_clock::now() + 20s;
  while (program.window_title().rfind("Corvane \u2014 ", 0) != 0 && std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_TRUE(std::regex_match(program.window_title(), std::regex("Corvane \u2014 [0-9]{9}"))) << program.window_title();
  const std::vector<int> pids = program.program_pids();
  ASSERT_EQ(pids.size(), 1u) << program.log();
  // The driver named an inspector address; nothing of the program listens there.
  const std::string inspector = start_environment(pids[0], "WEBKIT_INSPECTOR_SERVER");
  ASSERT_FALSE(inspector.empty());
  const int inspector_port = std::stoi(inspector.substr(inspector.rfind(':') + 1));
  EXPECT_EQ(listening_ports(pids[0]).count(inspector_port), 0u) << inspector;
  EXPECT_NE(program.log().find("Remote inspection refused outside a test start"), std::string::npos) << program.log();
}

// The compiled tray image as a tray slot of `size` pixels on `background` shows it: scaled to
// the slot, as GTK scales it, and laid over the background. Three bytes a pixel.
std::vector<std::uint8_t> icon_in_slot(int size, std::uint32_t background) {
  const corvane_shell::RgbaImage icon = corvane_shell::compiled_tray_icon();
  std::unique_ptr<GdkPixbuf, void (*)(gpointer)> full(
      gdk_pixbuf_new_from_data(icon.pixels.data(), GDK_COLORSPACE_RGB, TRUE, 8, icon.width, icon.height,
                               icon.width * 4, nullptr, nullptr),
      g_object_unref);
  std::unique_ptr<GdkPixbuf, void (*)(gpointer)> scaled(
      gdk_pixbuf_scale_simple(full.get(), size, size, GDK_INTERP_BILINEAR), g_object_unref);
  const int stride = gdk_pixbuf_get_rowstride(scaled.get());
  const guchar* pixels = gdk_pixbuf_read_pixels(scaled.get());
  const int under[] = {int(background >> 16 & 0xff), int(background >> 8 & 0xff), int(background & 0xff)};
  std::vector<std::uint8_t> shown;
  for (int y = 0; y < size; ++y) {
    for (int x = 0; x < size; ++x) {
      const guchar* p = pixels + y * stride + x * 4;
      for (int c = 0; c < 3; ++c) shown.push_back(static_cast<std::uint8_t>((p[c] * p[3] + under[c] * (255 - p[3]) + 127) / 255));
    }
  }
  return shown;
}

// How many pixels of two RGB images of one size differ by more than `tolerance` in a channel.
std::size_t differing_pixels(const std::vector<std::uint8_t>& a, const std::vector<std::uint8_t>& b, int tolerance) {
  std::size_t differing = 0;
  for (std::size_t i = 0; i + 2 < std::min(a.size(), b.size()); i += 3) {
    for (std::size_t c = 0; c < 3; ++c) {
      if (std::abs(int(a[i + c]) - int(b[i + c])) > tolerance) {
        ++differing;
        break;
      }
    }
  }
  return differing;
}

TEST_F(ProgramWindowTest, TheNotificationAreaShowsTheIconWhileTheProgramRunsAndNotAfter) {
  RealProgram program(options());
  // The desktop's tray is up before the program starts, as a panel is.
  corvane_test::TrayHost tray(program.display());
  program.start();
  const std::optional<corvane_test::TrayIcon> icon = tray.wait_for_icon(30s);
  ASSERT_TRUE(icon) << "no icon docked in the tray";
  EXPECT_EQ(program.program_pids(), std::vector<int>{int(icon->pid)}) << "the icon is the program's";
  EXPECT_EQ(icon->class_instance, "main");
  EXPECT_EQ(icon->title, "") << "the icon has no title";
  // Docking the icon upsets no toolkit check.
  EXPECT_EQ(program.log().find("CRITICAL"), std::string::npos) << program.log();

  // The slot shows the compiled image, whole, once the program has drawn it.
  const std::vector<std::uint8_t> expected = icon_in_slot(tray.icon_size(), tray.background());
  std::vector<std::uint8_t> shown;
  const auto end = std::chrono::steady_clock::now() + 20s;
  do {
    shown = tray.slot_pixels(*icon);
    if (differing_pixels(shown, expected, 4) == 0) break;
    std::this_thread::sleep_for(50ms);
  } while (std::chrono::steady_clock::now() < end);
  ASSERT_EQ(shown.size(), expected.size());
  EXPECT_EQ(differing_pixels(shown, expected, 4), 0u);
  // Written out for a person to look at.
  std::unique_ptr<GdkPixbuf, void (*)(gpointer)> written(
      gdk_pixbuf_new_from_data(shown.data(), GDK_COLORSPACE_RGB, FALSE, 8, tray.icon_size(), tray.icon_size(),
                               tray.icon_size() * 3, nullptr, nullptr),
      g_object_unref);
  fs::create_directories(CORVANE_PROGRAM_SCREENSHOT_DIR);
  gdk_pixbuf_save(written.get(), (fs::path(CORVANE_PROGRAM_SCREENSHOT_DIR) / "tray_icon.png").c_str(), "png",
                  nullptr, nullptr);

  program.stop();
  EXPECT_TRUE(tray.wait_until_gone(*icon, 10s)) << "the icon outlived the program";
}

}  // namespace
