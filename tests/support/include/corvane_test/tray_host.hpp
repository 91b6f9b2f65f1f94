// A system tray on an X display, as a desktop panel's notification area runs one: it owns
// the screen's tray selection, announces itself to clients, and embeds every icon that asks
// to dock (the XEmbed tray protocol) in a slot of its own, a square of `icon_size` pixels on
// a background of `background` (0xRRGGBB) that shows through the icon's transparent parts.
// Lives on the test's thread; every call reads what the X server has sent so far.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace corvane_test {

struct TrayIcon {
  unsigned long window = 0;
  // The icon window's WM_CLASS instance and class names and its WM_NAME (empty when unset).
  std::string class_instance;
  std::string class_name;
  std::string title;
  // _NET_WM_PID of the icon window; 0 when unset.
  long pid = 0;
};

class TrayHost {
public:
  // Throws std::runtime_error when the display cannot be opened or another tray holds it.
  explicit TrayHost(const std::string& display, int icon_size = 48, std::uint32_t background = 0xff00ff);
  ~TrayHost();
  TrayHost(const TrayHost&) = delete;
  TrayHost& operator=(const TrayHost&) = delete;

  int icon_size() const { return icon_size_; }
  std::uint32_t background() const { return background_; }

  // The next icon that docks, once embedded; nullopt when none asked within `limit`.
  std::optional<TrayIcon> wait_for_icon(std::chrono::milliseconds limit);
  // What the slot of `icon` shows, icon_size x icon_size, three bytes (RGB) a pixel, row by
  // row; empty when it cannot be read.
  std::vector<std::uint8_t> slot_pixels(const TrayIcon& icon);
  // Waits until `icon`'s window is destroyed or leaves its slot; false when `limit` passed first.
  bool wait_until_gone(const TrayIcon& icon, std::chrono::milliseconds limit);

private:
  struct State;
  std::unique_ptr<State> state_;
  int icon_size_;
  std::uint32_t background_;
};

}  // namespace corvane_test
