// Shared pieces of the X11 backend: the owned display connection and the scoped trap
// that turns X protocol errors into values instead of process exits.
#pragma once

#include <X11/Xlib.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "corvane_core/result.hpp"

namespace corvane_capture::platform::x11 {

// An open connection to the X server of $DISPLAY. Losing the server marks the connection
// lost instead of ending the process; every later request on it then fails at once.
class DisplayConnection {
public:
  // Failure: Capture "BitBlt failed: cannot open X display …".
  static corvane_core::Result<std::unique_ptr<DisplayConnection>> open();
  ~DisplayConnection();
  DisplayConnection(const DisplayConnection&) = delete;
  DisplayConnection& operator=(const DisplayConnection&) = delete;

  Display* get() const { return display_; }
  bool lost() const { return lost_.load(std::memory_order_relaxed); }

private:
  DisplayConnection() = default;
  static void on_connection_lost(Display* display, void* self);

  std::atomic<bool> lost_{false};
  Display* display_ = nullptr;
};

// Catches the X errors of the requests made while it lives. Each trap starts clean.
// Traps are serialised process-wide, since Xlib has one error handler for all displays.
class ErrorTrap {
public:
  explicit ErrorTrap(const DisplayConnection& connection);
  ~ErrorTrap();
  ErrorTrap(const ErrorTrap&) = delete;
  ErrorTrap& operator=(const ErrorTrap&) = delete;

  // Waits until the server has handled every request sent so far; then the description of
  // the first error since the trap began ("BadMatch (invalid parameter attributes)", or
  // "X server connection lost"), or nothing.
  std::optional<std::string> sync();
  // The same without the round trip, for calls that already waited for their reply.
  std::optional<std::string> check() const;

private:
  static int on_error(Display* display, XErrorEvent* event);

  const DisplayConnection& connection_;
  std::unique_lock<std::recursive_mutex> serial_;
  int (*previous_)(Display*, XErrorEvent*) = nullptr;
  ErrorTrap* outer_ = nullptr;
  std::optional<std::string> first_error_;
};

// Capture "BitBlt failed: {reason}", the one text every screen-copy failure takes.
corvane_core::CoreError copy_failure(std::string_view reason);

}  // namespace corvane_capture::platform::x11
