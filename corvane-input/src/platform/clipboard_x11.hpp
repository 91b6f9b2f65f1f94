// The X11 clipboard backend, made by the Linux factory.
#pragma once

#include <memory>

#include "corvane_input/platform/clipboard.hpp"

namespace corvane_input::platform::x11 {

corvane_core::Result<std::unique_ptr<Clipboard>> open_x11_clipboard(const ClipboardOptions& options);

}  // namespace corvane_input::platform::x11
