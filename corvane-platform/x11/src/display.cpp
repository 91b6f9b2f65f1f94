// The display connection, its lost-server handling, and the process-wide error trap.
#include "corvane_x11/display.hpp"

#include <algorithm>
#include <cstdlib>
#include <vector>

namespace corvane_x11 {
namespace {

// ---- Lost connections ------------------------------------------------------------------

// Xlib calls one process-wide handler when a connection breaks, then the display's own
// exit handler (by default: exit). Ours hands each connection of this layer to its exit
// handler, which marks it lost; displays of other code keep the handler they had.
std::mutex& connections_mutex() {
  static std::mutex mutex;
  return mutex;
}

std::vector<Display*>& connections() {
  static std::vector<Display*> displays;
  return displays;
}

std::atomic<XIOErrorHandler> previous_io_handler{nullptr};

int on_io_error(Display* display) {
  {
    std::lock_guard lock(connections_mutex());
    const auto& ours = connections();
    if (std::find(ours.begin(), ours.end(), display) != ours.end()) return 0;
  }
  const XIOErrorHandler previous = previous_io_handler.load();
  return previous != nullptr ? previous(display) : 0;
}

// On every open rather than once: a toolkit that sets its own handler later would
// otherwise take our connections' losses for its own.
void install_io_error_handler() {
  static std::mutex installing;
  std::lock_guard lock(installing);
  const XIOErrorHandler before = XSetIOErrorHandler(&on_io_error);
  if (before != &on_io_error) previous_io_handler.store(before);
}

// ---- Serialisation ---------------------------------------------------------------------

// Held by every live trap, and while a connection opens or closes. Traps: the handler is
// swapped by the outermost trap alone, and only one thread at a time may have it swapped.
// Connections: Xlib and its extension libraries keep records of every open connection (and
// of each extension set up on it) that they change on opening, on an extension's first use
// and on closing; two threads doing that at once, or one doing it while another uses an
// extension, corrupt the heap, lock or no lock of Xlib's own.
std::recursive_mutex x_serial;

// ---- Traps -----------------------------------------------------------------------------

// Guarded by x_serial.
int trap_depth = 0;
// The handler the outermost trap replaced, for errors that no trap asked for. Read by
// the handler on whichever thread an error arrives.
std::atomic<XErrorHandler> previous_error_handler{nullptr};

// Xlib reports an error on the thread that reads it off the connection, which is the
// thread that made the request and holds the trap.
thread_local ErrorTrap* innermost_trap = nullptr;

// The server has handled every request sent so far, and any error of theirs is read.
bool all_answered(Display* display) {
  return LastKnownRequestProcessed(display) == NextRequest(display) - 1;
}

}  // namespace

// ---- DisplayConnection -----------------------------------------------------------------

std::unique_ptr<DisplayConnection> DisplayConnection::open(const std::string& name) {
  install_io_error_handler();
  std::lock_guard serial(x_serial);
  Display* display = XOpenDisplay(name.empty() ? nullptr : name.c_str());
  if (display == nullptr) return nullptr;
  std::unique_ptr<DisplayConnection> connection(new DisplayConnection(display));
  {
    std::lock_guard lock(connections_mutex());
    connections().push_back(display);
  }
  XSetIOErrorExitHandler(display, &DisplayConnection::on_connection_lost, connection.get());
  return connection;
}

DisplayConnection::~DisplayConnection() {
  Display* display = display_;
  {
    ErrorTrap trap(*this);
    XCloseDisplay(display);
    // Closed: the trap has nothing left to wait for.
    display_ = nullptr;
  }
  std::lock_guard lock(connections_mutex());
  std::erase(connections(), display);
}

void DisplayConnection::on_connection_lost(Display* display, void* self) {
  // Returning, instead of exiting, leaves the connection marked broken. Xlib locks the
  // display for the thread that met the loss, expecting the process to end; undone, so
  // that the next thread to use the connection (the one closing it, say) does not wait
  // for that thread forever.
  XUnlockDisplay(display);
  static_cast<DisplayConnection*>(self)->lost_.store(true);
}

std::string display_name(const std::string& name) {
  if (!name.empty()) return name;
  const char* variable = std::getenv("DISPLAY");
  return variable != nullptr ? variable : "";
}

// ---- ErrorTrap -------------------------------------------------------------------------

ErrorTrap::ErrorTrap(const DisplayConnection& connection)
    : connection_(connection), serial_(x_serial) {
  if (trap_depth++ == 0) previous_error_handler.store(XSetErrorHandler(&ErrorTrap::on_error));
  outer_ = innermost_trap;
  innermost_trap = this;
}

ErrorTrap::~ErrorTrap() {
  Display* display = connection_.get();
  if (display != nullptr && !connection_.lost() && !all_answered(display)) {
    XSync(display, False);
  }
  innermost_trap = outer_;
  if (--trap_depth == 0) XSetErrorHandler(previous_error_handler.load());
}

std::optional<std::string> ErrorTrap::sync() {
  if (!connection_.lost()) XSync(connection_.get(), False);
  return check();
}

std::optional<std::string> ErrorTrap::check() {
  if (connection_.lost()) return std::string(kConnectionLost);
  if (!first_error_) return std::nullopt;
  const XErrorEvent error = *first_error_;
  first_error_.reset();
  return describe_error(connection_.get(), error);
}

int ErrorTrap::on_error(Display* display, XErrorEvent* event) {
  for (ErrorTrap* trap = innermost_trap; trap != nullptr; trap = trap->outer_) {
    if (trap->connection_.get() == display) {
      if (!trap->first_error_) trap->first_error_ = *event;
      return 0;
    }
  }
  const XErrorHandler previous = previous_error_handler.load();
  if (previous == nullptr || previous == &ErrorTrap::on_error) return 0;
  return previous(display, event);
}

std::string describe_error(Display* display, const XErrorEvent& event) {
  char text[256] = {};
  XGetErrorText(display, event.error_code, text, sizeof text);
  return std::string(text) + " on request " + std::to_string(event.request_code) + "." +
         std::to_string(event.minor_code);
}

}  // namespace corvane_x11
