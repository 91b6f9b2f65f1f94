// Lifecycle: transitions, the guard and the shutdown notification.
#include "corvane_services/lifecycle.hpp"

#include <string>

#include "corvane_common/logging.hpp"

CORVANE_LOG_TARGET("corvane_services::lifecycle");

namespace corvane_services::lifecycle {

using corvane_core::CoreError;
using corvane_core::Result;

std::string_view display_name(LifecycleState state) {
  switch (state) {
    case LifecycleState::Starting: return "Starting";
    case LifecycleState::Running: return "Running";
    case LifecycleState::Stopping: return "Stopping";
    case LifecycleState::Stopped: return "Stopped";
  }
  return "Stopped";
}

// A stored byte past Stopped is read as Stopped, so callers never get an unnamed state.
LifecycleState Lifecycle::state() const {
  const std::uint8_t value = state_.load();
  if (value > static_cast<std::uint8_t>(LifecycleState::Stopped)) return LifecycleState::Stopped;
  return static_cast<LifecycleState>(value);
}

void Lifecycle::store(LifecycleState state) {
  state_.store(static_cast<std::uint8_t>(state));
  // Entering Stopping or Stopped wakes one waiter in shutdown_started; this relies on those two
  // states comparing above Starting and Running.
  if (state >= LifecycleState::Stopping) shutdown_.notify_one();
}

Result<void> Lifecycle::mark_running() {
  const LifecycleState current = state();
  // Only Starting may become Running. A second call, or a call after shutdown began, returns an
  // invalid error such as "Cannot transition from Running to Running".
  if (current != LifecycleState::Starting) {
    return CoreError::invalid("Cannot transition from " + std::string(display_name(current)) +
                              " to " + std::string(display_name(LifecycleState::Running)));
  }
  store(LifecycleState::Running);
  CORVANE_INFO("Application lifecycle: Running");
  return {};
}

void Lifecycle::begin_shutdown() {
  // Once Stopped, a later shutdown request does not move the state back to Stopping; from Starting
  // or Running it goes straight to Stopping.
  if (state() == LifecycleState::Stopped) return;
  store(LifecycleState::Stopping);
  CORVANE_INFO("Application lifecycle: Stopping");
}

// Stores Stopped from any state, including Starting, without checking the current state.
void Lifecycle::mark_stopped() {
  store(LifecycleState::Stopped);
  CORVANE_INFO("Application lifecycle: Stopped");
}

// Starting is refused with a different message from Stopping and Stopped, so callers can tell
// "still starting" apart from "shutting down".
Result<void> Lifecycle::ensure_running() const {
  switch (state()) {
    case LifecycleState::Running: return {};
    case LifecycleState::Starting: return CoreError::invalid("Application is still starting");
    case LifecycleState::Stopping:
    case LifecycleState::Stopped: break;
  }
  return CoreError::invalid("Application is shutting down");
}

// The state is checked again after each wake, so a wake that comes before shutdown does not end
// the wait early. A call made after shutdown began returns at once.
boost::asio::awaitable<void> Lifecycle::shutdown_started() const {
  while (state() < LifecycleState::Stopping) co_await shutdown_.notified();
  // The notification wakes one waiter; each passes it on to the next.
  shutdown_.notify_one();
}

}  // namespace corvane_services::lifecycle
