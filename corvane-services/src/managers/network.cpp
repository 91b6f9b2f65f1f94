// The network manager's core: its creation and installed parts, the configuration
// copies, bringing the network side online, and the shutdown.
#include "corvane_services/managers/network.hpp"

#include <algorithm>
#include <utility>

#include "corvane_common/logging.hpp"
#include "corvane_platform/local_addresses.hpp"
#include "corvane_runtime/blocking.hpp"
#include "corvane_runtime/task.hpp"
#include "corvane_runtime/time.hpp"
#include "network_spawn.hpp"

CORVANE_LOG_TARGET("corvane_services::managers::network");

namespace corvane_services::managers::network {

namespace asio = boost::asio;
using corvane_common::audit::AuditCategory;
using corvane_common::config::NetworkConfig;
using corvane_common::config::SecurityConfig;
using corvane_core::CoreError;
using corvane_core::Result;
using corvane_core::models::DeviceStatus;
using corvane_network::signaling::SignalingClient;
using corvane_network::signaling::SignalingState;

namespace {

// A summary of the trail's, written when its period is over, even if what it counts has
// stopped by then.
template <class Record>
asio::awaitable<void> record_when_due(std::optional<std::chrono::steady_clock::time_point> due, Record record) {
  if (due) co_await corvane_runtime::sleep_until(*due);
  record(std::chrono::steady_clock::now());
}

}  // namespace

std::shared_ptr<NetworkManager> NetworkManager::create(NetworkConfig network, SecurityConfig security,
                                                       std::shared_ptr<session::SessionManager> sessions,
                                                       std::shared_ptr<device::DeviceManager> devices,
                                                       std::shared_ptr<events::EventBus> events,
                                                       DeviceId local_device_id, corvane_runtime::Executor executor,
                                                       NetworkSettings settings) {
  return std::shared_ptr<NetworkManager>(new NetworkManager(std::move(network), std::move(security),
                                                            std::move(sessions), std::move(devices), std::move(events),
                                                            local_device_id, std::move(executor), settings));
}

NetworkManager::NetworkManager(NetworkConfig network, SecurityConfig security,
                               std::shared_ptr<session::SessionManager> sessions,
                               std::shared_ptr<device::DeviceManager> devices, std::shared_ptr<events::EventBus> events,
                               DeviceId local_device_id, corvane_runtime::Executor executor, NetworkSettings settings)
    : local_device_id_(local_device_id),
      executor_(std::move(executor)),
      settings_(settings),
      sessions_(std::move(sessions)),
      devices_(std::move(devices)),
      events_(std::move(events)),
      host_(settings.pending),
      network_(std::move(network)),
      security_(std::move(security)),
      viewer_(settings.max_relay_offers) {}

NetworkManager::~NetworkManager() = default;

void NetworkManager::install_lan_host(LanHostHandles handles) {
  // The handler holds the manager weakly: the LAN host outlives it in the container.
  handles.manager->set_request_handler(
      [weak = weak_from_this()](std::uint64_t conn_id, const std::array<std::string, 3>& texts) {
        // Once the manager is gone, a LAN request is dropped without reply.
        if (auto self = weak.lock()) self->on_lan_request(conn_id, texts);
      });
  handles.manager->host()->set_arrival_handler(
      [weak = weak_from_this()](const corvane_network::lan_session::KeyArrival& arrival) {
        const auto self = weak.lock();
        // A manager that is gone answers false, the same answer as an arrival whose key matches no
        // open approval.
        return self && self->on_viewer_arrival(arrival);
      });
  // The handles are stored only after both handlers are set on them.
  std::lock_guard lock(host_.mutex);
  host_.lan_host = std::move(handles);
}

void NetworkManager::install_auth(std::shared_ptr<services::auth::AuthService> auth) {
  std::lock_guard lock(mutex_);
  auth_ = std::move(auth);
}

void NetworkManager::install_audit(corvane_common::audit::AuditLog audit) {
  std::lock_guard lock(mutex_);
  audit_ = std::move(audit);
}

void NetworkManager::install_signaling(std::shared_ptr<corvane_network::signaling::SignalingClient> client) {
  // The host is built outside link_.mutex, and the client and its host are then swapped together
  // under it, so a reader under that lock never pairs a new client with an old host.
  auto host = std::make_shared<corvane_network::host::SignalingHost>(client, local_device_id_.uuid());
  std::lock_guard lock(link_.mutex);
  link_.client = std::move(client);
  link_.host = std::move(host);
}

void NetworkManager::install_discovery(std::shared_ptr<corvane_network::discovery::service::DiscoveryService> discovery) {
  std::lock_guard lock(mutex_);
  discovery_ = std::move(discovery);
}

void NetworkManager::set_device_identity(std::span<const std::uint8_t> pkcs8) {
  // A key that does not parse leaves any earlier link_.device_key in place and only logs.
  auto key = corvane_crypto::DeviceKey::from_pkcs8(pkcs8);
  if (!key) {
    CORVANE_ERROR("Invalid device identity; the device does not register with signaling", field("error", key.error()));
    return;
  }
  std::lock_guard lock(link_.mutex);
  link_.device_key = std::move(*key);
}

// Returns a copy made under mutex_, so a caller keeps one consistent config while set_security
// replaces it.
SecurityConfig NetworkManager::security() const {
  std::lock_guard lock(mutex_);
  return security_;
}

void NetworkManager::set_security(SecurityConfig security) {
  std::lock_guard lock(mutex_);
  security_ = std::move(security);
}

NetworkConfig NetworkManager::network_config() const {
  std::lock_guard lock(mutex_);
  return network_;
}

std::shared_ptr<services::auth::AuthService> NetworkManager::auth() const {
  std::lock_guard lock(mutex_);
  return auth_;
}

std::optional<corvane_common::audit::AuditLog> NetworkManager::audit() const {
  std::lock_guard lock(mutex_);
  return audit_;
}

std::optional<TrailEntry> NetworkManager::audit_from_peer(const std::string& source, std::string action,
                                                             std::string subject) {
  // Returns nothing when there is no trail or when the trail recorded the request now. Otherwise
  // it returns the held-back entry, which the caller writes only once the request comes to
  // something.
  const auto trail = audit();
  if (!trail) return std::nullopt;
  const auto verdict = trail->record_from_peer(source, std::chrono::steady_clock::now(), AuditCategory::Security,
                                               action, subject);
  if (verdict == corvane_common::audit::PeerEntryVerdict::HoldBackFirst) {
    CORVANE_WARN("Connection requests are coming too fast; the audit trail holds back their entries",
                 field("source", source));
    // Only the HoldBackFirst verdict spawns the summary. The task holds its own copy of the trail
    // and records at held_back_due(), or at once if that is empty.
    spawn([trail = *trail] {
      return record_when_due(trail.held_back_due(), [trail](auto now) { trail.record_held_back(now); });
    });
  }
  if (verdict == corvane_common::audit::PeerEntryVerdict::Record) return std::nullopt;
  return TrailEntry{std::move(action), std::move(subject)};
}

bool NetworkManager::itemise_session(const std::string& source) {
  const auto trail = audit();
  // With no audit log, every session counts as itemised.
  if (!trail) return true;
  const auto verdict = trail->admit_session(source, std::chrono::steady_clock::now());
  // FoldFirst schedules the folded-sessions summary. It still returns false, as every other
  // verdict except Itemise does.
  if (verdict == corvane_common::audit::SessionVerdict::FoldFirst) {
    CORVANE_INFO("Sessions are opening often; the audit trail counts them in a summary", field("source", source));
    spawn([trail = *trail] {
      return record_when_due(trail.folded_sessions_due(), [trail](auto now) { trail.record_folded_sessions(now); });
    });
  }
  return verdict == corvane_common::audit::SessionVerdict::Itemise;
}

std::chrono::seconds NetworkManager::approval_window(std::uint32_t approval_timeout_secs) const {
  // The requested timeout is clamped into the configured bounds. If the bounds were 30 s and 600
  // s, a timeout of 0 would give 30 s and one of 3600 would give 600 s.
  return std::clamp(std::chrono::seconds(approval_timeout_secs), settings_.min_approval_window,
                    settings_.max_approval_window);
}

std::size_t NetworkManager::running_tasks() const {
  std::size_t monitor = 0;
  {
    std::lock_guard lock(link_.mutex);
    // The monitor is read under link_.mutex because shutdown moves it out. It counts as at most
    // one, and only while it is valid and unfinished.
    monitor = link_.monitor.valid() && !link_.monitor.is_finished() ? 1 : 0;
  }
  return tasks_.running() + monitor;
}

bool NetworkManager::is_shut_down() const {
  std::lock_guard lock(mutex_);
  return shut_down_;
}

// --- Bringing the network side online.

asio::awaitable<void> NetworkManager::start(std::string address, std::string name) {
  std::shared_ptr<SignalingClient> client;
  {
    std::lock_guard core_lock(mutex_);
    std::lock_guard link_lock(link_.mutex);
    // The locks are taken in the order mutex_ then link_.mutex, the same order shutdown uses. A
    // start after shutdown does nothing.
    if (shut_down_) co_return;
    client = link_.client;
  }
  // The start is skipped only when the LAN side serves, the device is registered and signalling is
  // connected. Any missing part runs the whole start again.
  if (lan_online() && registered() && client && client->state() == SignalingState::Connected) co_return;
  // A start that overlaps one already running returns at once. The running start clears starting_
  // through Clear.
  if (starting_.exchange(true)) co_return;
  // Cleared however the start ends, a cancelled one included.
  struct Clear {
    std::atomic<bool>& flag;
    ~Clear() { flag.store(false); }
  } clear{starting_};

  // A LAN failure is only logged, and signalling is still brought up.
  auto lan = co_await start_lan_services(address, name);
  if (!lan) CORVANE_WARN("LAN services failed to start", field("error", lan.error()));
  // Attaches and starts the reconnect monitor once.
  co_await start_signaling(address, name);
  co_await sync_host_password();
  // The incoming loop starts last, after signalling and the password check have been brought up to
  // date.
  start_incoming_loop();
  CORVANE_INFO("Network manager online", field("address", address), field("name", name),
               field("signaling_url", client ? client->url() : std::string()), field("lan_online", lan_online()),
               field("registered", registered()));
}

asio::awaitable<Result<void>> NetworkManager::start_lan_services(std::string address, std::string name) {
  auto lan_ip = corvane_platform::local_lan_ip();
  // Without a LAN address, the beacon advertises the loopback address.
  const std::string local_ip = lan_ip ? *lan_ip : std::string("127.0.0.1");
  corvane_network::discovery::service::LanBeacon beacon;
  beacon.magic = "corvane-beacon-v1";
  beacon.name = name;
  beacon.address = address;
  beacon.ip = local_ip;
  beacon.status = "online";
  beacon.port = kBeaconPort;
  // The timestamp is in whole seconds of system time since the epoch.
  beacon.timestamp = static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count());
  Result<void> discovering = corvane_core::success();
  {
    // Started under the lock the shutdown sets its flag under: a shutdown either comes
    // after the start and stops discovery, or before it, and nothing starts.
    std::lock_guard lock(mutex_);
    if (shut_down_) co_return CoreError::network(std::string(kShutDownText));
    if (discovery_) {
      discovery_->set_local_address(address);
      // A running discovery keeps its beacon.
      discovering = discovery_->start(executor_, std::move(beacon));
    }
    // When no discovery service is installed, discovering stays a success, so lan_started_ is
    // still set and the listener alone decides lan_online().
    if (discovering) lan_started_ = true;
  }
  if (!discovering) CORVANE_WARN("LAN discovery not started", field("error", discovering.error()));
  // Also saves the device row for what now serves.
  co_await start_lan_host_listener();
  if (is_shut_down()) co_return CoreError::network(std::string(kShutDownText));
  // A shutdown is checked before the listener result. A listener that failed to start gives
  // kLanNotStartedText, even though discovery may be running.
  if (!lan_online()) co_return CoreError::network(std::string(kLanNotStartedText));
  CORVANE_INFO("LAN discovery and host listener active", field("address", address), field("name", name),
               field("local_ip", local_ip));
  co_return corvane_core::success();
}

// --- Shutdown.

asio::awaitable<void> NetworkManager::shutdown() {
  corvane_runtime::TaskHandle<void> monitor;
  {
    std::lock_guard core_lock(mutex_);
    std::lock_guard host_lock(host_.mutex);
    std::lock_guard link_lock(link_.mutex);
    // These are the same three locks in the same order as start, start_listener_locked and
    // lan_online, so no start sees the flag half set.
    shut_down_ = true;
    host_.listener_running = false;
    // Moving the handle out leaves link_.monitor invalid, so running_tasks stops counting it.
    monitor = std::move(link_.monitor);
  }
  // No reconnect pass begins once the shutdown has: the monitor goes first.
  if (monitor.valid()) {
    monitor.abort();
    auto joined = co_await monitor.join();
    // A failed join is reported, not returned; the shutdown goes on.
    if (!joined) corvane_runtime::report_task_failure(joined.error());
  }
  std::shared_ptr<corvane_network::discovery::service::DiscoveryService> discovery;
  {
    std::lock_guard lock(mutex_);
    discovery = discovery_;
  }
  if (discovery) {
    discovery->stop();
    // Waits until discovery has really stopped before the listener side is torn down.
    co_await discovery->wait_stopped();
  }
  const auto handles = lan_host();
  {
    // Holding listener_ops keeps any listener start, retry or status save from running alongside
    // end_session.
    auto serial = co_await host_.listener_ops.lock();
    if (handles) co_await handles->manager->end_session();
  }
  {
    const auto handles_now = handles;
    // The approvals are cleared and the session key dropped under approval_mutex, so no viewer
    // arriving now finds an approval or a usable key.
    std::lock_guard lock(host_.approval_mutex);
    host_.approvals.clear();
    if (handles_now) handles_now->manager->host()->set_session_key(std::nullopt);
  }
  // Every spawned task, including any attach, is aborted and joined before the signalling client
  // is closed.
  co_await tasks_.abort_and_join();
  {
    // After the monitor is gone and any attach under way has finished (each bounded), so
    // nothing opens the connection again once it is closed here.
    auto serial = co_await link_.ops.lock();
    std::shared_ptr<corvane_network::signaling::SignalingClient> client;
    {
      std::lock_guard lock(link_.mutex);
      client = link_.client;
      // registered is cleared before close, so registered() reports false from here on.
      link_.registered = false;
    }
    if (client) co_await client->close();
  }
  // Pending requests are cleared only after their expiry tasks were aborted above.
  host_.pending.clear();
  {
    std::lock_guard core_lock(mutex_);
    std::lock_guard host_lock(host_.mutex);
    host_.relay_tasks.clear();
    // These sets are emptied here because a task that never ran never triggers its ReleaseOnEnd.
    host_.punch_tasks.clear();
    lan_started_ = false;
  }
  // The database write runs as a blocking task and is the last step, after listener_ops has been
  // released. No listener status save can then land after this Offline.
  auto saving = corvane_runtime::spawn_blocking([devices = devices_] {
    return devices->set_local_status(DeviceStatus::Offline);
  });
  auto saved = co_await std::move(saving);
  // A failed save is only logged; the shutdown still completes.
  if (!saved) CORVANE_WARN("Local device not saved as offline", field("error", saved.error()));
  CORVANE_INFO("Network manager shut down");
}

}  // namespace corvane_services::managers::network
