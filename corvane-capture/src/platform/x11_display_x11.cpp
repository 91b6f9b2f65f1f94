// The X11 display connection and error trap.
#include "x11_display.hpp"

#include <cstdlib>
#include <string>

#include <fmt/format.h>

#include "corvane_common/logging.hpp"

CORVANE_LOG_TARGET("corvane_capture::platform");

namespace corvane_capture::platform::x11 {
namespace {

std::recursive_mutex trap_serial;
thread_local ErrorTrap* current_trap = nullptr;

std::string describe(Display* display, const XErrorEvent& event) {
  char text[160] = {};
  XGetErrorText(display, event.error_code, text, sizeof text);
  return fmt::format("{} on request {}.{}", text, event.request_code, event.minor_code);
}

// Xlib's default handler of a lost connection exits the process. This one says so and
// returns, which hands the decision to each display's exit handler: ours marks the
// connection lost, while displays of other code keep Xlib's default exit.
int on_io_error(Display* display) {
  CORVANE_WARN("X server connection lost", field("display", DisplayString(display)));
  return 0;
}

void install_io_error_handler() {
  static std::once_flag installed;
  std::call_once(installed, [] { XSetIOErrorHandler(&on_io_error); });
}

}  // namespace

corvane_core::CoreError copy_failure(std::string_view reason) {
  return corvane_core::CoreError::capture(std::string("BitBlt failed: ").append(reason));
}

corvane_core::Result<std::unique_ptr<DisplayConnection>> DisplayConnection::open() {
  install_io_error_handler();
  const char* name = std::getenv("DISPLAY");
  std::unique_ptr<DisplayConnection> connection(new DisplayConnection());
  connection->display_ = XOpenDisplay(nullptr);
  if (connection->display_ == nullptr) {
    return copy_failure(fmt::format("cannot open X display \"{}\"", name ? name : ""));
  }
  XSetIOErrorExitHandler(connection->display_, &DisplayConnection::on_connection_lost,
                         connection.get());
  return connection;
}

DisplayConnection::~DisplayConnection() {
  if (display_ == nullptr) return;
  // Closing flushes pending requests; errors they raise must not reach the default handler.
  ErrorTrap trap(*this);
  XCloseDisplay(display_);
}

void DisplayConnection::on_connection_lost(Display*, void* self) {
  // Returning (instead of exiting, Xlib's default) leaves the connection marked broken.
  static_cast<DisplayConnection*>(self)->lost_.store(true, std::memory_order_relaxed);
}

ErrorTrap::ErrorTrap(const DisplayConnection& connection)
    : connection_(connection), serial_(trap_serial) {
  previous_ = XSetErrorHandler(&ErrorTrap::on_error);
  outer_ = current_trap;
  current_trap = this;
}

ErrorTrap::~ErrorTrap() {
  current_trap = outer_;
  XSetErrorHandler(previous_);
}

std::optional<std::string> ErrorTrap::sync() {
  if (!connection_.lost()) XSync(connection_.get(), False);
  return check();
}

std::optional<std::string> ErrorTrap::check() const {
  if (connection_.lost()) return std::string("X server connection lost");
  return first_error_;
}

int ErrorTrap::on_error(Display* display, XErrorEvent* event) {
  ErrorTrap* trap = current_trap;
  if (trap != nullptr && trap->connection_.get() == display) {
    if (!trap->first_error_) trap->first_error_ = describe(display, *event);
    return 0;
  }
  // An error outside any trap of this thread (another module's request): never fatal.
  CORVANE_WARN("Unexpected X error", field("error", describe(display, *event)));
  return 0;
}

}  // namespace corvane_capture::platform::x11
