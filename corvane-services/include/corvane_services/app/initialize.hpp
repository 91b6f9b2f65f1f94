// Start-up of the native side: app::initialize builds every service once, in a fixed
// order, and starts the long-lived machinery (the pool's thread, the audit thread, the
// network thread with the network manager's start). NativeThreads owns those threads and
// their runtimes, so that AppServices::shutdown can end them in order.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include <boost/asio/awaitable.hpp>

#include "corvane_common/audit.hpp"
#include "corvane_core/result.hpp"
#include "corvane_runtime/broadcast.hpp"
#include "corvane_runtime/notify.hpp"
#include "corvane_runtime/runtime.hpp"
#include "corvane_runtime/task.hpp"
#include "corvane_services/app/app_services.hpp"
#include "corvane_services/events.hpp"

namespace corvane_services::app {

// The line that ends a successful start-up.
inline constexpr std::string_view kInitializedText = "Corvane initialized";
inline constexpr std::string_view kNetworkThreadName = "corvane-net";
inline constexpr std::string_view kNetworkWorkerName = "qx-net";
inline constexpr std::string_view kAuditThreadName = "corvane-audit";

// The start-up's timing; tests shorten it, the defaults are the product's.
struct StartSettings {
  // The database pool's, whose connection wait bounds how long an unopenable database
  // holds start-up up (30 s).
  corvane_db::DbPoolSettings db;
};

// Builds the whole native side; once per process, on a thread outside any runtime (the
// shell's set-up hook on the main thread). Blocks until everything is built; the
// network start it requests runs on afterwards. Errors come back unchanged and nothing
// is logged for them here: "Logging init failed: ..." (Internal), the data folder's
// Config error, a folder's Io error, the pool's and the migration's Database errors, the
// configuration's and the local device's errors, and the lifecycle's Invalid error.
// Whatever was built before the failing step is released, its threads ended.
corvane_core::Result<AppServices> initialize(StartSettings start_settings = {});

// Turns connection events into Session entries of the audit trail until the bus closes.
// A receiver that fell behind skips what it missed.
boost::asio::awaitable<void> audit_event_loop(corvane_runtime::BroadcastReceiver<events::AppEvent> events,
                                              corvane_common::audit::AuditLog audit);

// The threads and runtimes that start-up begins. Created first, so that the network
// manager can be given the network runtime's executor before anything starts.
//
// Owned through AppServices::threads; every member may be called from any thread that is
// not one of the runtimes' own.
class NativeThreads {
public:
  // The network runtime is made here (workers "qx-net", one per logical processor) but
  // started only by start_network; so is the audit runtime, which its thread drives. When
  // the caller already runs inside a runtime, that runtime carries both instead and no
  // thread is made.
  NativeThreads();
  // stop().
  ~NativeThreads();
  NativeThreads(const NativeThreads&) = delete;
  NativeThreads& operator=(const NativeThreads&) = delete;

  // Where the network manager spawns its tasks.
  corvane_runtime::Executor network_executor();

  // Subscribes to `bus` now and runs audit_event_loop: on thread "corvane-audit" with a
  // single-threaded runtime of its own, or as a task of the caller's runtime. Once.
  void spawn_audit_writer(const events::EventBus& bus, corvane_common::audit::AuditLog audit);

  // Requests network->start(address, name) and returns without waiting for it: on thread
  // "corvane-net", whose runtime carries the start and every task it spawns until
  // stop(), or as a task of the caller's runtime. Beside it, `connections` follows the
  // connections this PC hosts, as `bus` announces them. Once; nothing after stop().
  void start_network(std::shared_ptr<managers::network::NetworkManager> network,
                     std::shared_ptr<services::connection::ConnectionService> connections,
                     const events::EventBus& bus, std::string address, std::string name);

  // Cancels the start if it still runs and waits until it has ended; the runtime runs on.
  void end_start();
  // The network manager's and the LAN sessions' shutdown, on the runtime that carries them.
  void shut_network_down(managers::network::NetworkManager& network,
                         managers::lan_session::LanSessionManager& lan_sessions);

  // Ends the start if it still runs, then the network thread and its runtime, then the
  // audit loop and its thread. Idempotent; nothing starts afterwards.
  void stop();

private:
  friend struct AppServices;

  // Held across a whole AppServices::shutdown.
  std::mutex shutdown_mutex_;
  mutable std::mutex mutex_;
  bool stopped_ = false;
  // The runtime of the caller of the constructor, when it had one.
  corvane_runtime::Runtime* outer_;
  std::optional<corvane_runtime::Runtime> network_runtime_;
  corvane_runtime::Notify network_stop_;
  std::thread network_thread_;
  corvane_runtime::TaskHandle<void> network_task_;
  // Outlives the audit thread: the stop's wake-up may still be posting into it when the
  // loop it woke has already ended and the thread returned.
  std::optional<corvane_runtime::Runtime> audit_runtime_;
  corvane_runtime::Notify audit_stop_;
  std::thread audit_thread_;
  corvane_runtime::TaskHandle<void> audit_task_;
};

}  // namespace corvane_services::app
