// The X11 implementations behind the portable screen-source declarations, and the
// capture texts their X11 sources share.
#pragma once

#include <memory>
#include <string_view>
#include <vector>

#include "corvane_capture/platform/screen_source.hpp"

namespace corvane_x11 {
class DisplayConnection;
}

namespace corvane_capture::platform::x11 {

corvane_core::Result<std::unique_ptr<ScreenSource>> open_screen_source(const ScreenSourceOptions& options);
std::vector<MonitorInfo> enumerate_monitors();

// The connection to $DISPLAY. Failure: Capture "BitBlt failed: cannot open X display …".
corvane_core::Result<std::unique_ptr<corvane_x11::DisplayConnection>> open_display();

// Capture "BitBlt failed: {reason}", the one text every screen-copy failure takes.
corvane_core::CoreError copy_failure(std::string_view reason);

}  // namespace corvane_capture::platform::x11
