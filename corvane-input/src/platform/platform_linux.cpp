// On Linux the desktop's input and clipboard are the X server's.
#include "corvane_input/platform/clipboard.hpp"
#include "corvane_input/platform/input.hpp"
#include "platform/clipboard_x11.hpp"
#include "platform/input_x11.hpp"

namespace corvane_input::platform {

corvane_core::Result<std::unique_ptr<InputBackend>> open_input_backend(const std::string& display) {
  return x11::open_x11_input(display);
}

corvane_core::Result<std::unique_ptr<Clipboard>> open_clipboard(const ClipboardOptions& options) {
  return x11::open_x11_clipboard(options);
}

}  // namespace corvane_input::platform
