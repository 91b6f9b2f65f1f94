// Display connections and the scoped X error trap.
#include "platform/x11_display.hpp"

#include <atomic>
#include <cstdlib>

namespace corvane_input::platform::x11 {
namespace {

std::mutex& trap_mutex() {
  static std::mutex mutex;
  return mutex;
}

// Xlib reports an error on the thread that reads the reply, which is the thread that
// holds the trap for its display.
thread_local ErrorTrap* active_trap = nullptr;
// The handler installed before the current trap, for errors that are not ours.
std::atomic<XErrorHandler> outer_handler{nullptr};

}  // namespace

UniqueDisplay open_display(const std::string& name, std::string& reason) {
  UniqueDisplay display(XOpenDisplay(name.empty() ? nullptr : name.c_str()));
  if (!display) {
    const char* shown = name.empty() ? std::getenv("DISPLAY") : name.c_str();
    reason = "Cannot open display \"" + std::string(shown ? shown : "") + "\"";
  }
  return display;
}

ErrorTrap::ErrorTrap(Display* display) : lock_(trap_mutex()), display_(display) {
  previous_ = XSetErrorHandler(&ErrorTrap::handle);
  outer_handler.store(previous_);
  active_trap = this;
}

ErrorTrap::~ErrorTrap() {
  // Errors still in flight belong to this trap, not to whatever handler comes back.
  XSync(display_, False);
  active_trap = nullptr;
  outer_handler.store(nullptr);
  XSetErrorHandler(previous_);
}

std::optional<std::string> ErrorTrap::sync() {
  XSync(display_, False);
  if (!first_error_) return std::nullopt;
  const XErrorEvent error = *first_error_;
  first_error_.reset();
  char text[256] = {};
  XGetErrorText(display_, error.error_code, text, sizeof(text));
  return std::string(text) + " (request " + std::to_string(error.request_code) + "." +
         std::to_string(error.minor_code) + ")";
}

int ErrorTrap::handle(Display* display, XErrorEvent* event) {
  ErrorTrap* trap = active_trap;
  if (trap != nullptr && trap->display_ == display) {
    if (!trap->first_error_) trap->first_error_ = *event;
    return 0;
  }
  const XErrorHandler outer = outer_handler.load();
  return outer != nullptr ? outer(display, event) : 0;
}

}  // namespace corvane_input::platform::x11
