// The X11 pieces every backend here shares: an owned display connection and a scoped
// trap that turns X protocol errors into values instead of the default handler's exit.
#pragma once

#include <X11/Xlib.h>

#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace corvane_input::platform::x11 {

struct DisplayCloser {
  void operator()(Display* display) const { XCloseDisplay(display); }
};
using UniqueDisplay = std::unique_ptr<Display, DisplayCloser>;

// Opens `name` ("" for $DISPLAY); on failure `reason` says which display could not be
// reached.
UniqueDisplay open_display(const std::string& name, std::string& reason);

// While it lives, errors of requests on `display` made by this thread are recorded here
// rather than handled by the process's handler. Traps are taken one at a time in the
// process, so keep them short. Errors of other displays go to the handler that was
// installed before.
class ErrorTrap {
public:
  explicit ErrorTrap(Display* display);
  ~ErrorTrap();
  ErrorTrap(const ErrorTrap&) = delete;
  ErrorTrap& operator=(const ErrorTrap&) = delete;

  // Waits until the server has handled every request made so far and returns the text
  // of the first error since the trap (or the last sync) began; the record then clears.
  std::optional<std::string> sync();

private:
  static int handle(Display* display, XErrorEvent* event);

  std::unique_lock<std::mutex> lock_;
  Display* display_;
  XErrorHandler previous_;
  std::optional<XErrorEvent> first_error_;
};

}  // namespace corvane_input::platform::x11
