// The Linux screen backend: X11.
#include "corvane_capture/platform/screen_source.hpp"
#include "x11_backend.hpp"

namespace corvane_capture::platform {

// On Linux, both entry points forward to the X11 backend unchanged, so its display and visual
// failures reach callers as is.
corvane_core::Result<std::unique_ptr<ScreenSource>> open_screen_source(const ScreenSourceOptions& options) {
  return x11::open_screen_source(options);
}

std::vector<MonitorInfo> enumerate_monitors() { return x11::enumerate_monitors(); }

}  // namespace corvane_capture::platform
