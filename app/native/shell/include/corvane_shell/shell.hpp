// The desktop shell: the one window "main" whose web view shows the compiled front end under
// the application's own origin, and the bridge that carries the page's calls to the command
// layer. Lives on the main thread: create, drive and destroy it there; only the responders it
// hands out may be called from other threads.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "corvane_app/invocation.hpp"
#include "corvane_core/result.hpp"
#include "corvane_shell/asset_table.hpp"

namespace corvane_shell {

// The page's origin; the bridge answers only pages of it.
inline constexpr std::string_view kScheme = "corvane";
inline constexpr std::string_view kOrigin = "corvane://app";
inline constexpr std::string_view kIpcPrefix = "/__ipc/";
inline constexpr std::string_view kProductName = "Corvane";

// Starts the command named in the call, which answers through call.respond; false when the
// name is unknown (the page then receives "Command {name} not found").
using CallHandler = std::function<bool(corvane_app::Invocation)>;

// Straight (not premultiplied) RGBA, rows top to bottom, four bytes a pixel.
struct RgbaImage {
  int width = 0;
  int height = 0;
  std::span<const std::uint8_t> pixels;
};

// The name the notification-area icon carries; trays may sort by it, nobody sees it.
inline constexpr std::string_view kTrayIconName = "main";

struct Rgb {
  std::uint8_t red = 0;
  std::uint8_t green = 0;
  std::uint8_t blue = 0;
  friend bool operator==(const Rgb&, const Rgb&) = default;
};

// The page's own background in a stored theme: "light", "dark", or "system" (which any
// other value counts as, as the page counts it), resolved by `system_prefers_dark`.
Rgb page_background(std::string_view theme, bool system_prefers_dark);

struct ShellOptions {
  AssetTable assets;
  // The notification-area icon, shown while the shell lives: no title, tooltip or menu, and
  // a click on it does nothing. None: no icon.
  std::optional<RgbaImage> tray_icon;
  // The browser profile (local storage, caches); kept between runs.
  std::filesystem::path website_data_dir;
  // Lets a WebDriver session drive the window; only for a start made by tests.
  bool automation_allowed = false;
};

class Shell {
public:
  // Creates the window "main" and starts loading the page; the window shows once the event
  // loop first runs, so what is set before then is what it first shows. Needs a display.
  static corvane_core::Result<std::unique_ptr<Shell>> create(ShellOptions options, CallHandler calls);
  ~Shell();
  Shell(const Shell&) = delete;
  Shell& operator=(const Shell&) = delete;

  void set_title(std::string_view title);
  std::string title() const;
  // Until the page paints, the window and the web view show the page's background in the
  // stored `theme` ("light", "dark" or "system"); "system" until this is called.
  void show_theme(std::string_view theme);

  // Runs the event loop until the window closes; returns the exit code.
  int run();
  // Runs the event loop until `done` holds or the deadline passes; true when it held.
  bool run_until(const std::function<bool()>& done, std::chrono::milliseconds deadline);

  // For tests and start-up measurements: true once the page has finished loading.
  bool page_loaded() const;
  // How many navigations away from the application's origin were refused.
  std::size_t refused_navigations() const;
  std::string page_uri() const;
  // Runs `body` as an async function in the page's main frame; `done` receives, on the main
  // thread, true and the result as JSON text, or false and the exception's text.
  using PageResult = std::function<void(bool ok, std::string text)>;
  void call_page_function(std::string body, PageResult done);
  // Asks the web view to navigate, as a link in the page would.
  void navigate(std::string_view uri);
  // Writes what the window shows as a PNG.
  bool save_screenshot(const std::filesystem::path& png) const;

private:
  struct Impl;
  explicit Shell(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// The page's content security policy: the fixed directives plus the table's script hashes.
std::string content_security_policy(const AssetTable& assets);

}  // namespace corvane_shell
