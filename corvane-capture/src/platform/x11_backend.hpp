// The X11 implementations behind the portable screen-source declarations.
#pragma once

#include <memory>
#include <vector>

#include "corvane_capture/platform/screen_source.hpp"

namespace corvane_capture::platform::x11 {

corvane_core::Result<std::unique_ptr<ScreenSource>> open_screen_source(const ScreenSourceOptions& options);
std::vector<MonitorInfo> enumerate_monitors();

}  // namespace corvane_capture::platform::x11
