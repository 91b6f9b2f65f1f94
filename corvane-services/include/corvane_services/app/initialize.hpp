// Start-up of the native side: app::initialize builds every service once, in a fixed
// order, and starts the long-lived machinery (the pool's thread, the audit thread, the
// network thread with the network manager's start). NativeThreads owns those threads,
// their runtimes and their tasks, so that AppServices::shutdown can end them in order.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "corvane_common/audit.hpp"
#include "corvane_common/paths.hpp"
#include "corvane_core/result.hpp"
#include "corvane_runtime/broadcast.hpp"
#include "corvane_runtime/notify.hpp"
#include "corvane_runtime/runtime.hpp"
#include "corvane_runtime/task.hpp"
#include "corvane_runtime/task_set.hpp"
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

// Builds the whole native side in the data folders `paths` (as the process entry
// resolved them, once); once per process, on a thread outside any runtime (the shell's
// set-up hook on the main thread). Blocks until everything is built; the network start
// it requests runs on afterwards. Errors come back unchanged and nothing is logged for
// them here: "Logging init failed: ..." (Internal), a folder's Io error, the pool's and
// the migration's Database errors, the configuration's and the local device's errors,
// and the lifecycle's Invalid error. Whatever was built before the failing step is
// released, its threads ended.
corvane_core::Result<AppServices> initialize(const corvane_common::paths::AppPaths& paths,
                                             StartSettings start_settings = {});

// Turns connection events into Session entries of the audit trail until the bus closes or
// `finish` is notified; then writes the events still queued and the trail's pending
// summaries (AuditLog::record_pending_summaries). A receiver that fell behind skips what it
// missed. An abort ends it at once, writing nothing more.
boost::asio::awaitable<void> audit_event_loop(corvane_runtime::BroadcastReceiver<events::AppEvent> events,
                                              corvane_common::audit::AuditLog audit,
                                              corvane_runtime::Notify finish = {});

// The threads and runtimes that start-up begins. Created first, so that the network
// manager can be given the network runtime's executor before anything starts.
//
// Each long-lived loop (the network start, the audit writer) is a task that this object
// owns, carried by a named thread, and ended by abort and join.
//
// Owned through AppServices::threads; every member may be called from any thread that is
// not one of the runtimes' own.
class NativeThreads {
public:
  // Decides once where the loops run: on two runtimes made here, the network's started
  // at once (workers "qx-net") and the audit's driven by its thread; or, when the caller
  // already runs inside a runtime, on that one.
  NativeThreads();
  // stop().
  ~NativeThreads();
  NativeThreads(const NativeThreads&) = delete;
  NativeThreads& operator=(const NativeThreads&) = delete;

  // Where the network manager spawns its tasks.
  corvane_runtime::Executor network_executor();

  // Subscribes to `bus` now and runs audit_event_loop on the audit runtime, carried by
  // thread "corvane-audit". Once.
  void spawn_audit_writer(const events::EventBus& bus, corvane_common::audit::AuditLog audit);

  // Requests network->start(address, name) and returns without waiting for it: a task of
  // the network runtime, which carries the start and every task it spawns until stop(),
  // watched by thread "corvane-net". Beside it, `connections` follows the connections
  // this PC hosts, as `bus` announces them. Once; nothing after stop().
  void start_network(std::shared_ptr<managers::network::NetworkManager> network,
                     std::shared_ptr<services::connection::ConnectionService> connections,
                     const events::EventBus& bus, std::string address, std::string name);
  // Requests network->start(address, name) once more, as a task of `executor`'s runtime
  // (the set-up hook asks from the UI runtime), which end_start ends with the first.
  // Nothing after stop().
  void request_start(const corvane_runtime::Executor& executor,
                     std::shared_ptr<managers::network::NetworkManager> network, std::string address,
                     std::string name);

  // Aborts the starts that still run and waits until they have ended; the runtime runs on.
  void end_start();
  // The network manager's and the LAN sessions' shutdown, on the runtime that carries them.
  void shut_network_down(managers::network::NetworkManager& network,
                         managers::lan_session::LanSessionManager& lan_sessions);

  // Ends the starts, then the network runtime, then the audit loop (after it has written
  // what is queued and the pending summaries) and its thread.
  // Idempotent; nothing starts afterwards.
  void stop();

private:
  friend struct AppServices;
  class LoopThread;

  // Held across a whole AppServices::shutdown.
  std::mutex shutdown_mutex_;
  mutable std::mutex mutex_;
  bool stopped_ = false;
  // Made here unless the constructor's caller ran inside a runtime. The audit runtime
  // outlives its thread: an abort may still be posting into it when the loop it ended has
  // already returned.
  std::optional<corvane_runtime::Runtime> own_network_;
  std::optional<corvane_runtime::Runtime> own_audit_;
  // Tells the audit loop to write what is left and end.
  corvane_runtime::Notify audit_finish_;
  // The runtimes that carry the loops: the ones above, or the caller's.
  corvane_runtime::Runtime* network_ = nullptr;
  corvane_runtime::Runtime* audit_ = nullptr;
  std::unique_ptr<LoopThread> network_loop_;
  std::unique_ptr<LoopThread> audit_loop_;
  corvane_runtime::TaskSet start_requests_;
};

}  // namespace corvane_services::app
