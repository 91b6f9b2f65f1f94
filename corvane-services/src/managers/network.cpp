// The host side of connection orchestration: LAN host listener, password verifier, LAN
// requests and their answers, the approved session's watchdog, the signalling attach and
// its reconnect monitor, and the shutdown.
#include "corvane_services/managers/network.hpp"

#include <algorithm>
#include <utility>

#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "corvane_common/logging.hpp"
#include "corvane_common/random_ids.hpp"
#include "corvane_core/models/connection_info.hpp"
#include "corvane_network/lan_session/handshake.hpp"
#include "corvane_runtime/blocking.hpp"
#include "corvane_runtime/task.hpp"
#include "corvane_runtime/time.hpp"

CORVANE_LOG_TARGET("corvane_services::managers::network");

namespace corvane_services::managers::network {

namespace asio = boost::asio;
using corvane_common::audit::AuditCategory;
using corvane_common::config::NetworkConfig;
using corvane_common::config::SecurityConfig;
using corvane_core::CoreError;
using corvane_core::Result;
using corvane_core::models::ConnectionInfo;
using corvane_core::models::DeviceStatus;
using corvane_network::lan_session::HostPasswordVerifier;
using corvane_network::signaling::SignalingState;

namespace {

constexpr std::uint32_t kLanPermissions = 127;

std::string session_key_text(std::string_view session_id) {
  std::string key(SessionId::kPrefix);
  if (session_id.substr(0, key.size()) == key) session_id.remove_prefix(key.size());
  key += session_id;
  return key;
}

template <class Id>
Id random_or_nil() {
  auto id = corvane_common::ids::new_random<Id>();
  return id ? *id : Id{};
}

// What the user interface shows of a session this host now serves.
ConnectionInfo host_connection(const SessionId& session_id, const DeviceId& peer_device_id, std::string peer_name,
                               std::optional<std::string> local_address, std::string transport) {
  ConnectionInfo info;
  info.id = random_or_nil<DeviceId>().uuid();
  info.session_id = session_id.uuid();
  info.peer_device_id = peer_device_id.uuid();
  info.peer_name = std::move(peer_name);
  info.is_host = true;
  info.encrypted = true;
  info.local_address = std::move(local_address);
  info.transport = std::move(transport);
  // The connection manager takes the record here once it exists; until then the event is
  // where the current connection is seen.
  CORVANE_INFO("Connection established", debug_field("peer", info.peer_name), field("transport", info.transport));
  return info;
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
      pending_(settings.pending),
      network_(std::move(network)),
      security_(std::move(security)) {}

NetworkManager::~NetworkManager() = default;

template <class F>
void NetworkManager::spawn(F body) {
  std::lock_guard lock(mutex_);
  // Under the lock: a task either joins the set before shutdown aborts it, or never
  // starts. The body begins after a post, so it never runs inside this lock.
  if (shut_down_) return;
  tasks_.spawn(executor_, [body = std::move(body)]() mutable -> asio::awaitable<void> {
    co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
    co_await body();
  });
}

void NetworkManager::install_lan_host(LanHostHandles handles) {
  // The handler holds the manager weakly: the LAN host outlives it in the container.
  handles.manager->set_request_handler(
      [weak = weak_from_this()](std::uint64_t conn_id, const std::array<std::string, 3>& texts) {
        if (auto self = weak.lock()) self->on_lan_request(conn_id, texts);
      });
  std::lock_guard lock(mutex_);
  lan_host_ = std::move(handles);
}

void NetworkManager::install_auth(std::shared_ptr<services::auth::AuthService> auth) {
  std::lock_guard lock(mutex_);
  auth_ = std::move(auth);
}

void NetworkManager::install_audit(corvane_common::audit::AuditLog audit) {
  std::lock_guard lock(mutex_);
  audit_ = std::move(audit);
}

void NetworkManager::install_signaling(std::shared_ptr<corvane_network::signaling::SignalingClient> client,
                                       corvane_crypto::DeviceKey device_key) {
  auto host = std::make_shared<corvane_network::host::SignalingHost>(client, local_device_id_.uuid());
  std::lock_guard lock(mutex_);
  signaling_ = std::move(client);
  signaling_host_ = std::move(host);
  device_key_ = std::move(device_key);
}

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

std::optional<LanHostHandles> NetworkManager::lan_host() const {
  std::lock_guard lock(mutex_);
  return lan_host_;
}

std::shared_ptr<services::auth::AuthService> NetworkManager::auth() const {
  std::lock_guard lock(mutex_);
  return auth_;
}

std::optional<corvane_common::audit::AuditLog> NetworkManager::audit() const {
  std::lock_guard lock(mutex_);
  return audit_;
}

std::chrono::seconds NetworkManager::approval_window(std::uint32_t approval_timeout_secs) const {
  return std::clamp(std::chrono::seconds(approval_timeout_secs), settings_.min_approval_window,
                    settings_.max_approval_window);
}

bool NetworkManager::is_shut_down() const {
  std::lock_guard lock(mutex_);
  return shut_down_;
}

// --- Password verifier.

asio::awaitable<void> NetworkManager::sync_host_password() {
  auto serial = co_await password_ops_.lock();
  const auto handles = lan_host();
  if (!handles) co_return;
  const auto host = handles->manager->host();
  const SecurityConfig security = this->security();
  const auto service = auth();
  const std::optional<std::string> phc = service ? service->connection_password_hash() : std::nullopt;
  if (!phc || (!security.unattended_access && !security.require_password)) {
    host->set_password_verifier(std::nullopt);
    co_return;
  }
  auto verifier = HostPasswordVerifier::from_stored_hash(*phc);
  if (verifier) {
    host->set_password_verifier(std::move(*verifier));
    co_return;
  }
  CORVANE_ERROR("Stored password hash is unusable; connections are refused until the password is set again",
                field("error", verifier.error()));
  // The lock derives a key with Argon2: blocking work.
  auto locking = corvane_runtime::spawn_blocking([host] { return host->lock_password(); });
  auto locked = co_await std::move(locking);
  if (locked) co_return;
  CORVANE_ERROR("The password check could not be locked; LAN hosting stopped", field("error", locked.error()));
  auto stopping = listener_ops_.lock();
  auto ops = co_await std::move(stopping);
  {
    std::lock_guard lock(mutex_);
    host_listener_running_ = false;
  }
  co_await handles->manager->end_session();
}

// --- LAN host listener.

asio::awaitable<void> NetworkManager::start_lan_host_listener() {
  auto serial = co_await listener_ops_.lock();
  co_await start_listener_locked();
}

asio::awaitable<void> NetworkManager::restart_lan_host_listener() {
  auto serial = co_await listener_ops_.lock();
  {
    std::lock_guard lock(mutex_);
    host_listener_running_ = false;
  }
  co_await start_listener_locked();
}

asio::awaitable<void> NetworkManager::start_listener_locked() {
  std::optional<LanHostHandles> handles;
  {
    std::lock_guard lock(mutex_);
    if (host_listener_running_ || shut_down_ || !lan_host_) co_return;
    handles = lan_host_;
  }
  // Ends the current session first, and with it the old accept loop: the port is free
  // before it is bound again.
  auto starting = handles->manager->start_host_listener(handles->capture, handles->input);
  auto started = co_await std::move(starting);
  if (!started && !handles->manager->is_online()) {
    CORVANE_WARN("LAN host listener not started", field("error", started.error()));
    co_return;
  }
  // A capture that failed leaves the listener bound: viewers still reach the host and
  // learn that no frames come. It is said once.
  if (!started) CORVANE_WARN("LAN host listener started without screen capture", field("error", started.error()));
  {
    std::lock_guard lock(mutex_);
    host_listener_running_ = true;
  }
  CORVANE_INFO(fmt::format("LAN session host listener started on port {}", kLanSessionPort));
}

bool NetworkManager::lan_online() const {
  const auto handles = lan_host();
  return handles && handles->manager->is_online();
}

bool NetworkManager::host_listener_running() const {
  std::lock_guard lock(mutex_);
  return host_listener_running_;
}

// --- LAN requests.

void NetworkManager::on_lan_request(std::uint64_t conn_id, const std::array<std::string, 3>& texts) {
  std::string name = peer_text(texts[0]);
  std::string address = peer_text(texts[1]);
  if (const auto trail = audit()) {
    trail->record(AuditCategory::Security, "Incoming connection request (LAN)", name + " (" + address + ")");
  }
  spawn([self = shared_from_this(), conn_id, name = std::move(name), address = std::move(address),
         blank = is_blank(texts[0])]() mutable {
    return self->lan_request_handler(conn_id, std::move(name), std::move(address), blank);
  });
}

asio::awaitable<void> NetworkManager::lan_request_handler(std::uint64_t conn_id, std::string name, std::string address,
                                                          bool blank_name) {
  const auto handles = lan_host();
  if (!handles) co_return;
  const SecurityConfig security = this->security();
  const auto service = auth();
  const bool password_stored = service && service->has_connection_password();

  if (security.unattended_access && password_stored) {
    // The peer has proved the connection password in its handshake: the verifier that
    // sync_host_password installs asks for it whenever a password is stored.
    auto answering = handles->manager->answer_request(conn_id, true, "", security.default_permissions);
    auto answered = co_await std::move(answering);
    if (!answered) {
      CORVANE_INFO("Unattended LAN accept not delivered", field("conn_id", conn_id), field("error", answered.error()));
      co_return;
    }
    record_connection(random_or_nil<SessionId>(), random_or_nil<DeviceId>(), std::move(name), "lan");
    co_return;
  }

  // A request of a peer that has left can never be answered: it gives way.
  pending_.purge_lan_requests_except(handles->manager->host()->current_conn_id());
  PendingConnectionRequest request;
  request.session_id = random_or_nil<SessionId>().to_string();
  request.peer_name = blank_name ? std::string(kUnnamedLanPeer) : std::move(name);
  request.peer_address = std::move(address);
  request.timeout = approval_window(security.approval_timeout_secs);
  request.peer_device_id = random_or_nil<DeviceId>();
  request.lan_peer_id = conn_id;
  request.permissions = kLanPermissions;
  request.via_lan = true;
  const std::string session_id = request.session_id;
  const auto timeout = request.timeout;
  const auto peer = corvane_common::logging::debug_field("peer", request.peer_address);
  switch (pending_.insert(std::move(request))) {
    case InsertOutcome::Stored:
      break;
    case InsertOutcome::Duplicate: {
      CORVANE_INFO("LAN connection request dropped: one from this address is already waiting", peer);
      co_return;
    }
    case InsertOutcome::Full: {
      CORVANE_WARN("LAN connection request refused: too many requests are waiting", peer);
      auto refusing = handles->manager->answer_request(conn_id, false, std::string(kTooManyRequests));
      (void)co_await std::move(refusing);  // a peer that left needs no answer
      co_return;
    }
  }
  CORVANE_INFO("Incoming LAN connection waiting for approval", field("session_id", session_id));
  spawn([self = shared_from_this(), session_id, timeout, conn_id] {
    return self->lan_request_expiry_task(session_id, timeout, conn_id);
  });
}

asio::awaitable<void> NetworkManager::lan_request_expiry_task(std::string session_id, std::chrono::seconds timeout,
                                                              std::uint64_t conn_id) {
  co_await corvane_runtime::sleep(timeout);
  if (!pending_.take_if_expired(session_id)) co_return;  // answered or purged
  const auto handles = lan_host();
  if (!handles) co_return;
  auto refusing = handles->manager->answer_request(conn_id, false, std::string(kRequestExpired));
  auto refused = co_await std::move(refusing);
  if (!refused) CORVANE_DEBUG("Expired LAN request not answered", field("error", refused.error()));
}

asio::awaitable<Result<void>> NetworkManager::respond_lan_request(std::string_view session_id, bool accept) {
  auto request = pending_.take_live(session_key_text(session_id), true);
  if (!request) co_return CoreError::invalid("This request is no longer pending");
  if (const auto trail = audit()) {
    trail->record(AuditCategory::Security, accept ? "Connection accepted by user" : "Connection rejected by user",
                  request->peer_name + " (" + request->peer_address + ")");
  }
  const auto handles = lan_host();
  if (!handles) co_return CoreError::network("The requesting PC is no longer connected");
  if (!accept) {
    auto refusing = handles->manager->answer_request(request->lan_peer_id, false, std::string(kRejectedByUser));
    co_return co_await std::move(refusing);
  }
  auto answering =
      handles->manager->answer_request(request->lan_peer_id, true, "", security().default_permissions);
  auto answered = co_await std::move(answering);
  if (!answered) co_return answered;
  auto parsed = SessionId::from_str(request->session_id);
  record_connection(parsed ? parsed.value() : random_or_nil<SessionId>(), request->peer_device_id,
                    std::move(request->peer_name), "lan");
  co_return corvane_core::success();
}

void NetworkManager::record_connection(const SessionId& session_id, const DeviceId& peer_device_id,
                                       std::string peer_name, std::string transport) {
  std::optional<std::string> local_address;
  if (auto local = devices_->local_device()) local_address = local->address;
  auto created = sessions_->create_session_with_id(session_id, local_device_id_, peer_device_id, kLanPermissions);
  if (!created) CORVANE_WARN("Session not recorded", field("error", created.error()));
  auto accepted = sessions_->accept_session(session_id);
  if (accepted) {
    events_->publish(events::AppEvent{events::SessionUpdated{*accepted}});
  } else {
    CORVANE_WARN("Session not accepted", field("error", accepted.error()));
  }
  auto info = host_connection(session_id, peer_device_id, std::move(peer_name), std::move(local_address),
                              std::move(transport));
  events_->publish(events::AppEvent{events::Connected{std::move(info)}});
}

// --- The approved session.

asio::awaitable<void> NetworkManager::approve_session(ApprovedSession approval, std::uint32_t permissions) {
  const auto handles = lan_host();
  if (handles) {
    // The one slot goes to the approved viewer: a peer attached or waiting now is dropped,
    // and the LAN requests it made with it.
    co_await handles->manager->host()->end_peer();
    pending_.purge_flagged_pending_requests();
    handles->manager->set_permissions(permissions);
  }
  std::lock_guard lock(approval_mutex_);
  if (handles) handles->manager->host()->set_session_key(approval.key);
  approved_ = std::move(approval);
}

bool NetworkManager::withdraw_session(const SessionId& session_id) {
  const auto handles = lan_host();
  std::lock_guard lock(approval_mutex_);
  if (!approved_ || approved_->session_id != session_id) return false;
  approved_.reset();
  if (handles) handles->manager->host()->set_session_key(std::nullopt);
  return true;
}

std::optional<SessionId> NetworkManager::approved_session_id() const {
  std::lock_guard lock(approval_mutex_);
  if (!approved_) return std::nullopt;
  return approved_->session_id;
}

void NetworkManager::watch_approval(ApprovalWatch watch) {
  spawn([self = shared_from_this(), watch = std::move(watch)]() mutable {
    return self->approval_watchdog(std::move(watch));
  });
}

asio::awaitable<void> NetworkManager::approval_watchdog(ApprovalWatch watch) {
  const auto deadline = std::chrono::steady_clock::now() + settings_.approval_deadline;
  const auto handles = lan_host();
  if (!handles) co_return;
  const auto host = handles->manager->host();
  for (;;) {
    enum class Outcome { Waiting, Replaced, Arrived, Expired } outcome = Outcome::Waiting;
    {
      std::lock_guard lock(approval_mutex_);
      if (!approved_ || approved_->session_id != watch.session_id) {
        outcome = Outcome::Replaced;
      } else if (host->peer_admitted_with(approved_->key) != 0) {
        // Arrival is tested before the deadline. The approval is used once: the key
        // admits nobody else.
        outcome = Outcome::Arrived;
      } else if (std::chrono::steady_clock::now() >= deadline) {
        outcome = Outcome::Expired;
      }
      if (outcome == Outcome::Arrived || outcome == Outcome::Expired) {
        approved_.reset();
        host->set_session_key(std::nullopt);
      }
    }
    switch (outcome) {
      case Outcome::Waiting:
        break;
      case Outcome::Replaced:
        co_return;
      case Outcome::Arrived: {
        auto accepted = sessions_->accept_session(watch.session_id);
        if (!accepted) {
          CORVANE_WARN("Approved viewer arrived for a session that is gone", field("error", accepted.error()));
          co_return;
        }
        auto info = host_connection(watch.session_id, watch.peer_device_id, std::move(watch.peer_name),
                                    watch.local_address, "p2p");
        events_->publish(events::AppEvent{events::Connected{std::move(info)}});
        events_->publish(events::AppEvent{events::SessionUpdated{std::move(*accepted)}});
        co_return;
      }
      case Outcome::Expired: {
        CORVANE_WARN("Approved viewer never authenticated; closing session", field("session_id", watch.session_id));
        auto rejected = sessions_->reject_session(watch.session_id);
        if (!rejected) CORVANE_DEBUG("Expired approval had no pending session", field("error", rejected.error()));
        co_return;
      }
    }
    co_await corvane_runtime::sleep(settings_.approval_check_period);
  }
}

// --- Signalling.

bool NetworkManager::registered() const {
  std::shared_ptr<corvane_network::signaling::SignalingClient> client;
  {
    std::lock_guard lock(mutex_);
    if (!registered_) return false;
    client = signaling_;
  }
  // A connection that ended takes its registration with it, even before the monitor saw it.
  return client && client->state() == SignalingState::Connected;
}

std::shared_ptr<corvane_network::signaling::SignalingClient> NetworkManager::signaling_client() const {
  std::lock_guard lock(mutex_);
  return signaling_;
}

void NetworkManager::mark_local_status(DeviceStatus status) {
  auto saved = devices_->set_local_status(status);
  if (!saved) CORVANE_DEBUG("Local device status not saved", field("error", saved.error()));
}

asio::awaitable<Result<void>> NetworkManager::connect_signaling(std::string address, std::string name) {
  auto serial = co_await signaling_ops_.lock();
  auto attaching = attach_locked(std::move(address), std::move(name));
  auto attached = co_await corvane_runtime::timeout(settings_.signaling_attach_limit, std::move(attaching));
  if (!attached) {
    CORVANE_ERROR("Signaling attach timed out");
    co_return CoreError::network("Signaling attach timed out");
  }
  co_return std::move(*attached);
}

// Runs under signaling_ops_.
asio::awaitable<Result<void>> NetworkManager::attach_locked(std::string address, std::string name) {
  std::shared_ptr<corvane_network::signaling::SignalingClient> client;
  std::shared_ptr<corvane_network::host::SignalingHost> host;
  std::optional<corvane_crypto::DeviceKey> key;
  {
    std::lock_guard lock(mutex_);
    // Checked under the signalling lock, which shutdown takes before it closes the client:
    // an attach either finishes before that close or never opens a connection.
    if (shut_down_) co_return CoreError::network(std::string(kShutDownText));
    client = signaling_;
    host = signaling_host_;
    key = device_key_;
  }
  if (!client || !host || !key) co_return CoreError::network("Signaling is not installed");
  if (client->state() != SignalingState::Connected) {
    CORVANE_INFO("Connecting to signaling server", field("url", client->url()));
    auto connected = co_await client->connect();
    if (!connected) {
      CORVANE_ERROR("Signaling connect failed", field("url", client->url()), field("error", connected.error()));
      co_return std::move(connected).error();
    }
    CORVANE_INFO("Connected to signaling server", field("url", client->url()));
  }
  CORVANE_INFO("Registering device with signaling server", field("address", address), field("name", name));
  auto registered = co_await host->register_device(address, name, *key);
  if (!registered) {
    CORVANE_ERROR("Signaling registration failed", field("address", address), field("name", name),
                  field("error", registered.error()));
    co_return std::move(registered).error();
  }
  client->start_heartbeat(executor_);
  auto saving = corvane_runtime::spawn_blocking([devices = devices_] {
    return devices->set_local_status(DeviceStatus::Online);
  });
  auto saved = co_await std::move(saving);
  if (!saved) co_return std::move(saved).error();
  {
    std::lock_guard lock(mutex_);
    registered_ = true;
  }
  CORVANE_INFO("Device registered and marked online", field("address", address), field("name", name),
               field("url", client->url()));
  co_return corvane_core::success();
}

asio::awaitable<void> NetworkManager::start(std::string address, std::string name) {
  co_await start_lan_host_listener();
  co_await start_signaling(std::move(address), std::move(name));
  co_await sync_host_password();
}

asio::awaitable<void> NetworkManager::start_signaling(std::string address, std::string name) {
  auto attached = co_await connect_signaling(std::move(address), std::move(name));
  if (!attached) {
    CORVANE_WARN("Signaling server unavailable — LAN connections on same subnet still work",
                 field("error", attached.error()));
  }
  bool spawn_monitor = false;
  {
    std::lock_guard lock(mutex_);
    spawn_monitor = !monitor_started_ && !shut_down_;
    monitor_started_ = true;
  }
  if (spawn_monitor) spawn([self = shared_from_this()] { return self->reconnect_monitor(); });
}

asio::awaitable<void> NetworkManager::reconnect_monitor() {
  corvane_runtime::Interval interval(settings_.reconnect_period, corvane_runtime::MissedTick::Delay);
  co_await interval.tick();  // the first tick is due at once; the first check is a period later
  for (;;) {
    co_await interval.tick();
    {
      std::lock_guard lock(mutex_);
      if (shut_down_) co_return;
    }
    co_await reconnect_pass();
  }
}

asio::awaitable<void> NetworkManager::reconnect_pass() {
  std::shared_ptr<corvane_network::signaling::SignalingClient> client;
  {
    std::lock_guard lock(mutex_);
    client = signaling_;
  }
  if (!client) co_return;
  const auto state = client->state();
  if (state == SignalingState::Connecting) co_return;
  if (state == SignalingState::Connected && registered()) co_return;
  CORVANE_WARN("Signaling connection lost; attempting reconnect",
               field("state", corvane_network::signaling::state_name(state)), field("url", client->url()));
  {
    std::lock_guard lock(mutex_);
    registered_ = false;
  }
  auto loading = corvane_runtime::spawn_blocking([self = shared_from_this()] {
    self->mark_local_status(DeviceStatus::Offline);
    return self->devices_->local_device();
  });
  auto local = co_await std::move(loading);
  if (!local) {
    CORVANE_WARN("Signaling reconnect skipped: local device unavailable", field("error", local.error()));
    co_return;
  }
  auto serial = co_await signaling_ops_.lock();
  // Another attach may have finished while this pass waited for the lock.
  if (registered()) co_return;
  auto attaching = attach_locked(local->address, local->name);
  auto attached = co_await corvane_runtime::timeout(settings_.signaling_attach_limit, std::move(attaching));
  if (!attached) {
    CORVANE_WARN("Signaling reconnect timed out", field("address", local->address), field("url", client->url()));
  } else if (!*attached) {
    CORVANE_WARN("Signaling reconnect failed", field("error", attached->error()), field("address", local->address),
                 field("url", client->url()));
  } else {
    CORVANE_INFO("Signaling reconnected and device re-registered", field("address", local->address),
                 field("url", client->url()));
  }
}

// --- Shutdown.

asio::awaitable<void> NetworkManager::shutdown() {
  {
    std::lock_guard lock(mutex_);
    shut_down_ = true;
    host_listener_running_ = false;
  }
  // The signalling side (discovery, the outbound client, the host agent, the signalling
  // connection and the registered flag) is taken down here once it exists.
  const auto handles = lan_host();
  {
    auto serial = co_await listener_ops_.lock();
    if (handles) co_await handles->manager->end_session();
  }
  {
    const auto handles_now = handles;
    std::lock_guard lock(approval_mutex_);
    approved_.reset();
    if (handles_now) handles_now->manager->host()->set_session_key(std::nullopt);
  }
  co_await tasks_.abort_and_join();
  {
    // After the monitor is gone and any attach under way has finished (each bounded), so
    // nothing opens the connection again once it is closed here.
    auto serial = co_await signaling_ops_.lock();
    std::shared_ptr<corvane_network::signaling::SignalingClient> client;
    {
      std::lock_guard lock(mutex_);
      client = signaling_;
      registered_ = false;
    }
    if (client) co_await client->close();
  }
  pending_.clear();
  auto saving = corvane_runtime::spawn_blocking([devices = devices_] {
    return devices->set_local_status(DeviceStatus::Offline);
  });
  auto saved = co_await std::move(saving);
  if (!saved) CORVANE_WARN("Local device not saved as offline", field("error", saved.error()));
  CORVANE_INFO("Network manager shut down");
}

}  // namespace corvane_services::managers::network
