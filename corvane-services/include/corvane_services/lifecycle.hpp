// Lifecycle: which phase the native side is in (starting, running, stopping, stopped),
// the guard of the operations that need a running application, and a notification that
// shutdown has begun.
//
// One per process, shared by pointer. Any thread: the state is one atomic byte; the
// transitions read and then store, as only start-up and the shutdown command make them.
#pragma once

#include <atomic>
#include <cstdint>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "corvane_core/result.hpp"
#include "corvane_runtime/notify.hpp"

namespace corvane_services::lifecycle {

enum class LifecycleState : std::uint8_t {
  Starting = 0,
  Running = 1,
  Stopping = 2,
  Stopped = 3,
};

// "Starting", "Running", "Stopping" or "Stopped": the state's only text form.
std::string_view display_name(LifecycleState state);

class Lifecycle {
public:
  // Starts in Starting.
  Lifecycle() = default;
  Lifecycle(const Lifecycle&) = delete;
  Lifecycle& operator=(const Lifecycle&) = delete;

  // A stored value above Stopped reads as Stopped.
  LifecycleState state() const;

  // Starting becomes Running. From any other state fails with the Invalid error
  // "Cannot transition from {state} to Running" and changes nothing.
  corvane_core::Result<void> mark_running();
  // Any state below Stopped becomes Stopping; Stopped stays.
  void begin_shutdown();
  // Any state becomes Stopped.
  void mark_stopped();

  // Succeeds only in Running; fails with the Invalid error "Application is still
  // starting" in Starting, "Application is shutting down" in Stopping and Stopped.
  corvane_core::Result<void> ensure_running() const;

  // Completes once shutdown has begun (Stopping or Stopped), at once when it already has.
  // Any number of tasks may wait, each resumed on its own executor; a cancelled wait
  // throws operation_aborted.
  boost::asio::awaitable<void> shutdown_started() const;

private:
  void store(LifecycleState state);

  std::atomic<std::uint8_t> state_{static_cast<std::uint8_t>(LifecycleState::Starting)};
  corvane_runtime::Notify shutdown_;
};

}  // namespace corvane_services::lifecycle
