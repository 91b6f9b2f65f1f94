// The X11 display layer every X11 backend of the program goes through: an owned display
// connection that survives losing its server, and the scoped trap that turns X protocol
// errors into values. Xlib has one error handler for the whole process, so two backends
// with traps of their own would swap it under each other; here there is one scheme.
// Includes Xlib: for backends' private sources only, never for a public header.
#pragma once

#include <X11/Xlib.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace corvane_x11 {

// What a trap reports once the connection's server is gone.
inline constexpr std::string_view kConnectionLost = "X server connection lost";

// An open connection to an X server. Losing the server marks the connection lost
// instead of ending the process (Xlib's default); every later request on it then fails
// at once. One thread at a time uses it; lost() may be asked from any thread.
//
// Xlib and its extension libraries share records of every connection in the process, and
// change them unguarded when a connection opens or closes and when an extension is first
// used on it. So opening and closing wait for every live trap (see ErrorTrap), and any
// extension call, its set-up included, is made under a trap.
class DisplayConnection {
public:
  // Opens `name`, or $DISPLAY when `name` is empty; nullptr when no server can be
  // reached (display_name(name) then says which one was tried).
  static std::unique_ptr<DisplayConnection> open(const std::string& name = {});
  // Closes under a trap: errors of requests still pending must not reach the process's
  // handler, whose default ends the process.
  ~DisplayConnection();
  DisplayConnection(const DisplayConnection&) = delete;
  DisplayConnection& operator=(const DisplayConnection&) = delete;

  Display* get() const { return display_; }
  bool lost() const { return lost_.load(); }

private:
  explicit DisplayConnection(Display* display) : display_(display) {}
  static void on_connection_lost(Display* display, void* self);

  Display* display_;
  std::atomic<bool> lost_{false};
};

// The display `name` stands for in a text about it: `name` itself, or $DISPLAY when it
// is empty ("" when that is unset too).
std::string display_name(const std::string& name);

// While it lives, the X errors of requests that this thread makes on its connection are
// recorded here rather than handled by the process's handler. Traps are taken one at a
// time in the process, and no connection opens or closes meanwhile (keep them short); a
// thread may nest them, also on different connections, and each error goes to the
// innermost trap of its connection. Errors of other displays, or of other threads, go to
// the handler that was installed before.
// On destruction it waits for requests still unanswered, so that their errors land here
// and not in the handler that comes back.
class ErrorTrap {
public:
  explicit ErrorTrap(const DisplayConnection& connection);
  ~ErrorTrap();
  ErrorTrap(const ErrorTrap&) = delete;
  ErrorTrap& operator=(const ErrorTrap&) = delete;

  // Waits until the server has handled every request sent so far, then reports as
  // check() does.
  std::optional<std::string> sync();
  // Without a round trip, for calls that already waited for their reply: kConnectionLost
  // once the server is gone; otherwise the description of the first error since the trap
  // began or since the last report that named one (which clears it), or nothing.
  std::optional<std::string> check();

private:
  static int on_error(Display* display, XErrorEvent* event);

  const DisplayConnection& connection_;
  std::unique_lock<std::recursive_mutex> serial_;
  ErrorTrap* outer_ = nullptr;
  std::optional<XErrorEvent> first_error_;
};

// "BadMatch (invalid parameter attributes) on request 73.0": the error's text, then the
// major and minor opcode of the request that failed.
std::string describe_error(Display* display, const XErrorEvent& event);

}  // namespace corvane_x11
