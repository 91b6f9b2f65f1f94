// The real window under Xvfb, inside a network namespace of its own: the compiled page
// with its policy, the bridge round trip through a command handler of the test, the
// refused navigation, and the profile that survives a restart. Each scenario is one fresh
// process, since GTK starts once per process.
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <future>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gdk-pixbuf/gdk-pixbuf.h>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <gtest/gtest.h>

#include "corvane_shell/compiled_front_end.hpp"
#include "corvane_shell/shell.hpp"
#include "corvane_test/network_namespace.hpp"
#include "corvane_test/page_policy.hpp"
#include "corvane_test/subprocess.hpp"
#include "corvane_test/temp_dir.hpp"
#include "corvane_test/tray_host.hpp"
#include "corvane_test/xvfb.hpp"

namespace corvane_shell_test {
corvane_shell::AssetTable fixture_front_end();
}

namespace {

using namespace std::chrono_literals;
namespace json = boost::json;

// Answers as the command layer would: at once, later from another thread, with bytes,
// with a failure, never (dropped), or not at all for names it does not know.
class TestCommands {
public:
  ~TestCommands() {
    for (auto& thread : threads_) thread.join();
  }

  bool operator()(corvane_app::Invocation call) {
    const json::value* args = std::get_if<json::value>(&call.payload);
    if (call.name == "echo") {
      call.respond(json::object{{"name", call.name}, {"args", args ? *args : json::value()}});
    } else if (call.name == "bytes") {
      call.respond(std::vector<std::uint8_t>{0, 1, 2, 255});
    } else if (call.name == "fail") {
      call.respond(corvane_app::CommandFailure{"Device not found: 123 456 789"});
    } else if (call.name == "later") {
      threads_.emplace_back([respond = std::move(call.respond)] {
        std::this_thread::sleep_for(20ms);
        respond(json::value("from another thread"));
      });
    } else if (call.name == "drop") {
      // Started, then lost without an answer.
    } else {
      return false;
    }
    return true;
  }

private:
  std::vector<std::thread> threads_;
};

// How many colours a PNG shows; a window that drew nothing shows one.
std::size_t distinct_colours(const std::filesystem::path& png) {
  GdkPixbuf* image = gdk_pixbuf_new_from_file(png.c_str(), nullptr);
  if (!image) return 0;
  std::set<std::uint32_t> colours;
  const int channels = gdk_pixbuf_get_n_channels(image);
  const int stride = gdk_pixbuf_get_rowstride(image);
  const guchar* pixels = gdk_pixbuf_get_pixels(image);
  for (int y = 0; y < gdk_pixbuf_get_height(image); ++y) {
    for (int x = 0; x < gdk_pixbuf_get_width(image); ++x) {
      const guchar* p = pixels + y * stride + x * channels;
      colours.insert(std::uint32_t(p[0]) << 16 | std::uint32_t(p[1]) << 8 | p[2]);
    }
  }
  g_object_unref(image);
  return colours.size();
}

// The scenario's own namespace and X server, then the window.
struct Window {
  explicit Window(corvane_shell::CallHandler calls) : Window(std::move(calls), [](const std::string&) {}) {}

  // `before_window` runs on the X server before the window is made, and `before_loop` on the
  // window before its event loop first runs.
  Window(corvane_shell::CallHandler calls, const std::function<void(const std::string& display)>& before_window,
         corvane_shell::ShellOptions options = {.assets = corvane_shell::compiled_front_end()},
         const std::function<void(corvane_shell::Shell&)>& before_loop = {}) {
    if (!corvane_test::enter_new_network_namespace()) throw std::runtime_error("no network namespace");
    xvfb.emplace(corvane_test::Xvfb::Options{.width = 1600, .height = 1000});
    setenv("DISPLAY", xvfb->display().c_str(), 1);
    before_window(xvfb->display());
    options.website_data_dir = corvane_test::scenario_variable("CORVANE_WEBVIEW_DIR");
    auto created = corvane_shell::Shell::create(std::move(options), std::move(calls));
    if (!created) throw std::runtime_error(created.error().to_string());
    shell = std::move(*created);
    if (before_loop) before_loop(*shell);
    if (!shell->run_until([&] { return shell->page_loaded(); }, 30s)) throw std::runtime_error("page not loaded");
  }

  // Runs an async function body in the page; its result as JSON.
  json::value page(const std::string& body) {
    std::optional<std::pair<bool, std::string>> result;
    shell->call_page_function(body, [&](bool ok, std::string text) { result.emplace(ok, std::move(text)); });
    if (!shell->run_until([&] { return result.has_value(); }, 20s)) throw std::runtime_error("page did not answer");
    if (!result->first) return json::object{{"exception", result->second}};
    return json::parse(result->second);
  }

  json::value call(const std::string& command, const std::string& args_json) {
    return page("const r = await fetch('/__ipc/" + command + "', {method: 'POST', headers: {'Content-Type': "
                "'application/json'}, body: " + args_json + "});"
                "const type = r.headers.get('Content-Type');"
                "const body = type.startsWith('application/octet-stream') ?"
                "  Array.from(new Uint8Array(await r.arrayBuffer())) : await r.text();"
                "return {status: r.status, type, body};");
  }

  std::optional<corvane_test::Xvfb> xvfb;
  std::unique_ptr<corvane_shell::Shell> shell;
};

CORVANE_TEST_REPORTING_SCENARIO(window_shows_the_page_and_answers_calls) {
  TestCommands commands;
  Window window(std::ref(commands));
  json::object seen;
  seen["title"] = window.shell->title();
  seen["uri"] = window.shell->page_uri();
  // The front end renders into #root once its script has run.
  window.shell->run_until([&] { return window.page("return document.querySelectorAll('#root *').length > 10;") == true; },
                          20s);
  seen["rendered"] = window.page("return document.querySelectorAll('#root *').length;");
  seen["size"] = window.page("return [window.innerWidth, window.innerHeight];");
  seen["page"] = window.page(
      "const r = await fetch('/'); return {status: r.status, policy: r.headers.get('Content-Security-Policy'),"
      " type: r.headers.get('Content-Type'), text: await r.text()};");
  seen["route"] = window.page("const r = await fetch('/connect'); return {status: r.status, text: await r.text()};");
  seen["inline_script"] = window.page(
      "let violated = false;"
      "document.addEventListener('securitypolicyviolation', () => { violated = true; });"
      "const s = document.createElement('script'); s.textContent = 'window.__inlineRan = true;';"
      "document.body.appendChild(s);"
      "await new Promise(r => setTimeout(r, 50));"
      "return {ran: window.__inlineRan === true, violated};");
  seen["echo"] = window.call("echo", "JSON.stringify({address: '123456789', nested: {n: 1}})");
  seen["bytes"] = window.call("bytes", "'{}'");
  seen["fail"] = window.call("fail", "'{}'");
  seen["unknown"] = window.call("no_such_command", "'{}'");
  seen["later"] = window.call("later", "'{}'");
  seen["drop"] = window.call("drop", "'{}'");
  seen["bad_json"] = window.call("echo", "'{not json'");
  seen["permission"] = window.call("notification_is_permission_granted", "'{}'");
  seen["focus"] = window.call("window_set_focus", "'{}'");
  seen["notification_permission"] = window.page("return Notification.permission;");
  // What the X server shows of the window, as a screen capture sees it.
  const auto screenshot = std::filesystem::path(CORVANE_SHELL_SCREENSHOT_DIR) / "window.png";
  std::filesystem::create_directories(screenshot.parent_path());
  seen["screenshot"] = window.shell->save_screenshot(screenshot);
  seen["screenshot_colours"] = distinct_colours(screenshot);
  return json::serialize(seen);
}

CORVANE_TEST_REPORTING_SCENARIO(window_refuses_to_leave_its_origin) {
  TestCommands commands;
  Window window(std::ref(commands));
  json::object seen;
  window.shell->navigate("http://192.0.2.1/");
  seen["left_refused"] = window.shell->run_until([&] { return window.shell->refused_navigations() >= 1; }, 10s);
  window.page("window.open('http://192.0.2.1/popup'); return null;");
  window.shell->navigate("corvane://app/settings");
  seen["inside_followed"] =
      window.shell->run_until([&] { return window.shell->page_uri() == "corvane://app/settings"; }, 10s);
  seen["uri"] = window.shell->page_uri();
  seen["refused"] = window.shell->refused_navigations();
  // The bridge still answers the page after the refused attempts.
  seen["echo"] = window.call("echo", "'{}'");
  return json::serialize(seen);
}

CORVANE_TEST_REPORTING_SCENARIO(window_stores_a_value) {
  TestCommands commands;
  Window window(std::ref(commands));
  window.page("localStorage.setItem('corvane-theme', 'dark'); return null;");
  // Closing the window ends the loop, as a user closing it would.
  window.call("window_close", "'{}'");
  window.shell->run();
  return "stored";
}

CORVANE_TEST_REPORTING_SCENARIO(window_reads_the_stored_value) {
  TestCommands commands;
  Window window(std::ref(commands));
  return json::serialize(window.page("return localStorage.getItem('corvane-theme');"));
}

// The colour at the centre of a PNG, as "#rrggbb"; empty when it cannot be read.
std::string centre_colour(const std::filesystem::path& png) {
  GdkPixbuf* image = gdk_pixbuf_new_from_file(png.c_str(), nullptr);
  if (!image) return {};
  const guchar* p = gdk_pixbuf_get_pixels(image) + gdk_pixbuf_get_height(image) / 2 * gdk_pixbuf_get_rowstride(image) +
                    gdk_pixbuf_get_width(image) / 2 * gdk_pixbuf_get_n_channels(image);
  char text[8];
  std::snprintf(text, sizeof text, "#%02x%02x%02x", p[0], p[1], p[2]);
  g_object_unref(image);
  return text;
}

// A desktop's tray is up before the window starts, as a panel is; the window has a tray icon
// and the stored theme CORVANE_THEME, and shows a page that paints no background of its own,
// so what it shows there is what shows before a page paints.
CORVANE_TEST_REPORTING_SCENARIO(window_starts_with_a_tray_and_the_stored_theme) {
  const std::string theme = corvane_test::scenario_variable("CORVANE_THEME");
  // The tray answers on a thread of its own while the window's loop runs on this one, and
  // docks every icon that asks until the page has painted.
  std::promise<void> tray_up;
  json::array docked;
  std::atomic<bool> any_docked = false;
  std::atomic<bool> stop = false;
  std::thread tray;
  const std::vector<std::uint8_t> red(16 * 16 * 4, 0xff);
  Window window(
      nullptr,
      [&](const std::string& display) {
        tray = std::thread([&, display] {
          try {
            corvane_test::TrayHost host(display);
            tray_up.set_value();
            // Once stopped, one more look takes in a request already sent.
            for (bool last = false; !last;) {
              last = stop.load();
              if (auto icon = host.wait_for_icon(last ? 0ms : 100ms)) {
                docked.push_back(json::value(icon->class_instance));
                any_docked = true;
              }
            }
          } catch (...) {
            if (!any_docked && !stop) tray_up.set_exception(std::current_exception());
          }
        });
        tray_up.get_future().get();
      },
      {.assets = corvane_shell_test::fixture_front_end(), .tray_icon = corvane_shell::RgbaImage{16, 16, red}},
      [&](corvane_shell::Shell& shell) { shell.show_theme(theme); });
  window.shell->run_until([&] { return any_docked.load(); }, 30s);
  // Two frames after the load, what the page drew has reached the window.
  window.page("await new Promise(r => requestAnimationFrame(() => requestAnimationFrame(r))); return null;");
  stop = true;
  tray.join();
  const auto screenshot = std::filesystem::path(CORVANE_SHELL_SCREENSHOT_DIR) / ("before_the_page_" + theme + ".png");
  std::filesystem::create_directories(screenshot.parent_path());
  json::object seen;
  seen["docked"] = docked;
  seen["shown"] = window.shell->save_screenshot(screenshot) ? json::value(centre_colour(screenshot)) : json::value(nullptr);
  return json::serialize(seen);
}

corvane_test::ChildOptions options_for(const corvane_test::TempDir& profile) {
  return {.environment = {{"CORVANE_WEBVIEW_DIR", profile.path().string()},
                          // No desktop session here: nothing to reach on a session bus.
                          {"DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/corvane-test-bus"},
                          {"NO_AT_BRIDGE", "1"}},
          .deadline = 90s};
}

json::object run_window(const std::string& scenario, const corvane_test::TempDir& profile) {
  auto outcome = corvane_test::run_scenario(scenario, options_for(profile));
  EXPECT_EQ(outcome.exit_code, 0) << outcome.output << "\n" << outcome.stderr_text;
  if (outcome.exit_code != 0) return {};
  return json::parse(outcome.output).as_object();
}

TEST(ShellWindow, ShowsTheCompiledPageUnderItsPolicyAndCarriesCallsBothWays) {
  corvane_test::TempDir profile;
  json::object seen = run_window("window_shows_the_page_and_answers_calls", profile);
  ASSERT_FALSE(seen.empty());
  SCOPED_TRACE(json::serialize(seen));
  EXPECT_EQ(seen["title"], "Corvane");
  EXPECT_EQ(seen["uri"], "corvane://app/");
  EXPECT_GT(seen["rendered"].as_int64(), 10) << "the layout, not a bare splash";
  EXPECT_EQ(seen["size"], json::parse("[1200, 800]"));

  const auto scripts = corvane_shell::compiled_front_end().script_hashes;
  ASSERT_FALSE(scripts.empty()) << "the page runs compiled scripts";
  auto& page = seen["page"].as_object();
  EXPECT_EQ(page["status"], 200);
  EXPECT_EQ(page["policy"], json::value(corvane_test::expected_page_policy(scripts)));
  EXPECT_EQ(page["type"], "text/html");
  EXPECT_EQ(seen["route"].as_object()["text"], page["text"]) << "a client route loads the page";
  EXPECT_EQ(seen["inline_script"], json::parse(R"({"ran": false, "violated": true})"));

  struct Expected {
    const char* call;
    int status;
    const char* type;
    json::value body;
  };
  const Expected expected[] = {
      {"echo", 200, "application/json", R"({"name":"echo","args":{"address":"123456789","nested":{"n":1}}})"},
      {"bytes", 200, "application/octet-stream", json::parse("[0, 1, 2, 255]")},
      {"fail", 400, "text/plain; charset=utf-8", "Device not found: 123 456 789"},
      {"unknown", 404, "text/plain; charset=utf-8", "Command no_such_command not found"},
      {"later", 200, "application/json", "\"from another thread\""},
      {"drop", 400, "text/plain; charset=utf-8", "Command drop ended without an answer"},
      {"permission", 200, "application/json", "true"},
      {"focus", 200, "application/json", "null"},
  };
  for (const auto& [call, status, type, body] : expected) {
    auto& answer = seen[call].as_object();
    EXPECT_EQ(answer["status"], status) << call;
    EXPECT_EQ(answer["type"], type) << call;
    EXPECT_EQ(answer["body"], body) << call;
  }
  EXPECT_EQ(seen["bad_json"].as_object()["status"], 400);
  EXPECT_EQ(seen["notification_permission"], "granted");
  EXPECT_EQ(seen["screenshot"], true);
  EXPECT_GT(seen["screenshot_colours"].to_number<std::uint64_t>(), 16u) << "the window shows the page, not a blank surface";
}

TEST(ShellWindow, RefusesNavigationAwayAndFollowsItsOwnRoutes) {
  corvane_test::TempDir profile;
  json::object seen = run_window("window_refuses_to_leave_its_origin", profile);
  ASSERT_FALSE(seen.empty());
  SCOPED_TRACE(json::serialize(seen));
  EXPECT_EQ(seen["left_refused"], true);
  EXPECT_EQ(seen["inside_followed"], true);
  EXPECT_EQ(seen["uri"], "corvane://app/settings");
  EXPECT_GE(seen["refused"].as_int64(), 1);
  EXPECT_EQ(seen["echo"].as_object()["status"], 200);
}

TEST(ShellWindow, LocalStorageSurvivesARestart) {
  corvane_test::TempDir profile;
  auto first = corvane_test::run_scenario("window_stores_a_value", options_for(profile));
  ASSERT_EQ(first.exit_code, 0) << first.output << "\n" << first.stderr_text;
  auto second = corvane_test::run_scenario("window_reads_the_stored_value", options_for(profile));
  ASSERT_EQ(second.exit_code, 0) << second.output << "\n" << second.stderr_text;
  EXPECT_EQ(second.output, "\"dark\"");
}

}  // namespace

namespace {

TEST(ShellTheme, ThePageBackgroundFollowsTheStoredThemeAndTheSystemForTheRest) {
  const corvane_shell::Rgb light{0xf5, 0xf7, 0xfb};
  const corvane_shell::Rgb dark{0x0f, 0x11, 0x17};
  const struct {
    const char* theme;
    bool system_dark;
    corvane_shell::Rgb expected;
  } cases[] = {
      {"light", true, light}, {"dark", false, dark}, {"system", true, dark},
      {"system", false, light}, {"", true, dark}, {"blue", false, light},
  };
  for (const auto& [theme, system_dark, expected] : cases) {
    EXPECT_TRUE(corvane_shell::page_background(theme, system_dark) == expected) << theme << " " << system_dark;
  }
}

// No toolkit warning at a start with a tray, the icon docked once under its name, and the stored
// theme's page colour where the page has painted nothing.
TEST(ShellWindow, StartsWithATrayWithoutAToolkitWarningAndShowsTheStoredThemeBeforeThePage) {
  for (const auto& [theme, colour] : {std::pair("dark", "#0f1117"), std::pair("light", "#f5f7fb")}) {
    corvane_test::TempDir profile;
    auto options = options_for(profile);
    options.environment["CORVANE_THEME"] = theme;
    auto outcome = corvane_test::run_scenario("window_starts_with_a_tray_and_the_stored_theme", options);
    ASSERT_EQ(outcome.exit_code, 0) << outcome.output << "\n" << outcome.stderr_text;
    EXPECT_EQ(outcome.stderr_text.find("CRITICAL"), std::string::npos) << outcome.stderr_text;
    EXPECT_EQ(json::parse(outcome.output), (json::value{{"docked", {"main"}}, {"shown", colour}})) << theme;
  }
}

}  // namespace
