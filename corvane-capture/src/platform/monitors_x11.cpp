// The monitor list from XRandR, or one monitor covering the root window.
#include <X11/Xlib.h>
#include <X11/extensions/Xrandr.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "corvane_common/logging.hpp"
#include "corvane_x11/display.hpp"
#include "x11_backend.hpp"

CORVANE_LOG_TARGET("corvane_capture::platform");

namespace corvane_capture::platform::x11 {
namespace {

struct MonitorsDeleter {
  void operator()(XRRMonitorInfo* monitors) const { XRRFreeMonitors(monitors); }
};

struct XFreeDeleter {
  void operator()(char* text) const { XFree(text); }
};

// XRRGetMonitors needs RandR 1.5 or later, so 1.4 fails while 1.5 and 2.0 pass.
bool has_randr_monitors(Display* display) {
  int event_base = 0, error_base = 0, major = 0, minor = 0;
  return XRRQueryExtension(display, &event_base, &error_base) &&
         XRRQueryVersion(display, &major, &minor) && (major > 1 || (major == 1 && minor >= 5));
}

// Uses "Monitor N" when the atom is None or its name cannot be read.
std::string atom_name(Display* display, Atom atom, std::size_t index) {
  if (atom != None) {
    std::unique_ptr<char, XFreeDeleter> name(XGetAtomName(display, atom));
    if (name) return name.get();
  }
  return "Monitor " + std::to_string(index);
}

std::vector<MonitorInfo> randr_monitors(Display* display, Window root) {
  std::vector<MonitorInfo> list;
  if (!has_randr_monitors(display)) return list;
  int count = 0;
  // Only active monitors are requested; `count` receives how many came back.
  std::unique_ptr<XRRMonitorInfo, MonitorsDeleter> monitors(XRRGetMonitors(display, root, True, &count));
  if (!monitors) return list;
  for (int i = 0; i < count; ++i) {
    const XRRMonitorInfo& m = monitors.get()[i];
    // Sizeless entries are skipped, and indices come from the list size, so they stay contiguous:
    // entries 0, (skipped), 2 become 0 and 1.
    if (m.width <= 0 || m.height <= 0) continue;
    MonitorInfo info;
    info.index = static_cast<std::uint32_t>(list.size());
    info.name = atom_name(display, m.name, list.size());
    info.width = static_cast<std::uint32_t>(m.width);
    info.height = static_cast<std::uint32_t>(m.height);
    info.x = m.x;
    info.y = m.y;
    info.is_primary = m.primary != 0;
    list.push_back(std::move(info));
  }
  return list;
}

// One monitor spans the root window; index and origin keep MonitorInfo's defaults.
std::vector<MonitorInfo> root_monitor(Display* display, Window root) {
  XWindowAttributes attributes{};
  if (!XGetWindowAttributes(display, root, &attributes)) return {};
  MonitorInfo info;
  info.name = "Primary Display";
  info.width = static_cast<std::uint32_t>(attributes.width);
  info.height = static_cast<std::uint32_t>(attributes.height);
  info.is_primary = true;
  return {info};
}

}  // namespace

std::vector<MonitorInfo> enumerate_monitors() {
  auto connection = open_display();
  if (!connection) {
    CORVANE_DEBUG("No display to list monitors of", field("error", connection.error()));
    return {};
  }
  Display* display = (*connection)->get();
  const Window root = DefaultRootWindow(display);

  // X errors arrive asynchronously, so the trap collects them and sync() reports any.
  corvane_x11::ErrorTrap trap(**connection);
  auto list = randr_monitors(display, root);
  // Any error during the RandR queries discards the partial list.
  if (auto error = trap.sync()) {
    CORVANE_DEBUG("XRandR monitor list unreadable", field("error", *error));
    list.clear();
  }
  if (list.empty()) list = root_monitor(display, root);
  // An error from the root-window query yields an empty list, which list_monitors replaces with
  // its fixed entry.
  if (trap.sync()) return {};

  // X11 may name no primary monitor; the system's primary display is then the first.
  if (!list.empty() && std::none_of(list.begin(), list.end(), [](const MonitorInfo& m) { return m.is_primary; })) {
    // Only the first entry is marked, so exactly one monitor ends up primary in this case.
    list.front().is_primary = true;
  }
  return list;
}

}  // namespace corvane_capture::platform::x11
