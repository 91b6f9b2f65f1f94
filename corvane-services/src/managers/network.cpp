// The host side of connection orchestration: LAN host listener, password verifier, LAN
// requests and their answers, the approved session's watchdog, the signalling attach and
// its reconnect monitor, and the shutdown.
#include "corvane_services/managers/network.hpp"

#include <algorithm>
#include <atomic>
#include <utility>

#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "corvane_common/logging.hpp"
#include "corvane_common/random_ids.hpp"
#include "corvane_core/models/connection_info.hpp"
#include "corvane_crypto/key_schedule.hpp"
#include "corvane_crypto/key_text.hpp"
#include "corvane_network/lan_session/connect.hpp"
#include "corvane_network/lan_session/handshake.hpp"
#include "corvane_network/stun/client.hpp"
#include "corvane_platform/local_addresses.hpp"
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
using corvane_network::signaling::SignalingClient;
using corvane_network::signaling::SignalingMessage;
using corvane_network::signaling::SignalingState;
namespace message = corvane_network::signaling::message;

namespace {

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
  // The connection manager logs "Connection established" when it stores the record.
  return info;
}

// The summary of what the trail held back, written when its period is over, even if the
// flood has stopped by then.
asio::awaitable<void> record_held_back_later(corvane_common::audit::AuditLog trail) {
  co_await corvane_runtime::sleep(trail.peer_limits().summary_period);
  trail.record_held_back(std::chrono::steady_clock::now());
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

void NetworkManager::install_signaling(std::shared_ptr<corvane_network::signaling::SignalingClient> client,
                                       corvane_crypto::DeviceKey device_key) {
  auto host = std::make_shared<corvane_network::host::SignalingHost>(client, local_device_id_.uuid());
  std::lock_guard lock(link_.mutex);
  link_.client = std::move(client);
  link_.host = std::move(host);
  link_.device_key = std::move(device_key);
}

void NetworkManager::install_discovery(std::shared_ptr<corvane_network::discovery::service::DiscoveryService> discovery) {
  std::lock_guard lock(mutex_);
  discovery_ = std::move(discovery);
}

Result<void> NetworkManager::set_device_identity(std::span<const std::uint8_t> pkcs8) {
  auto key = corvane_crypto::DeviceKey::from_pkcs8(pkcs8);
  if (!key) return std::move(key).error();
  std::lock_guard lock(link_.mutex);
  link_.device_key = std::move(*key);
  return corvane_core::success();
}

std::shared_ptr<corvane_network::host::SignalingHost> NetworkManager::signaling_host() const {
  std::lock_guard lock(link_.mutex);
  return link_.host;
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
  std::lock_guard lock(host_.mutex);
  return host_.lan_host;
}

std::shared_ptr<services::auth::AuthService> NetworkManager::auth() const {
  std::lock_guard lock(mutex_);
  return auth_;
}

std::optional<corvane_common::audit::AuditLog> NetworkManager::audit() const {
  std::lock_guard lock(mutex_);
  return audit_;
}

bool NetworkManager::audit_from_peer(const std::string& source, std::string action, std::string subject) {
  const auto trail = audit();
  if (!trail) return false;
  const auto verdict = trail->record_from_peer(source, std::chrono::steady_clock::now(), AuditCategory::Security,
                                               std::move(action), std::move(subject));
  if (verdict == corvane_common::audit::PeerEntryVerdict::HoldBackFirst) {
    CORVANE_WARN("Connection requests are coming too fast; the audit trail holds back their entries",
                 field("source", source));
    spawn([trail = *trail] { return record_held_back_later(trail); });
  }
  return verdict == corvane_common::audit::PeerEntryVerdict::Record;
}

std::chrono::seconds NetworkManager::approval_window(std::uint32_t approval_timeout_secs) const {
  return std::clamp(std::chrono::seconds(approval_timeout_secs), settings_.min_approval_window,
                    settings_.max_approval_window);
}

std::size_t NetworkManager::running_tasks() const {
  std::size_t monitor = 0;
  {
    std::lock_guard lock(link_.mutex);
    monitor = link_.monitor.valid() && !link_.monitor.is_finished() ? 1 : 0;
  }
  return tasks_.running() + monitor;
}

bool NetworkManager::is_shut_down() const {
  std::lock_guard lock(mutex_);
  return shut_down_;
}

// --- Password verifier.

asio::awaitable<void> NetworkManager::sync_host_password() {
  const auto handles = lan_host();
  if (!handles) co_return;
  {
    auto serial = co_await host_.password_ops.lock();
    if (co_await install_host_password(*handles)) co_return;
  }
  CORVANE_ERROR("The password check could not be locked; LAN hosting stopped");
  auto stopping = host_.listener_ops.lock();
  auto ops = co_await std::move(stopping);
  {
    std::lock_guard lock(host_.mutex);
    host_.listener_running = false;
  }
  co_await handles->manager->end_session();
}

// Runs under host_.password_ops.
asio::awaitable<bool> NetworkManager::install_host_password(const LanHostHandles& handles) {
  const auto host = handles.manager->host();
  const SecurityConfig security = this->security();
  const auto service = auth();
  const std::optional<std::string> phc = service ? service->connection_password_hash() : std::nullopt;
  if (!phc || (!security.unattended_access && !security.require_password)) {
    co_await host->set_password_verifier(std::nullopt);
    co_return true;
  }
  auto verifier = HostPasswordVerifier::from_stored_hash(*phc);
  if (verifier) {
    co_await host->set_password_verifier(std::move(*verifier));
    co_return true;
  }
  CORVANE_ERROR("Stored password hash is unusable; connections are refused until the password is set again",
                field("error", verifier.error()));
  auto locked = co_await host->lock_password();
  if (!locked) CORVANE_ERROR("The password check could not be locked", field("error", locked.error()));
  co_return locked.ok();
}

// --- LAN host listener.

asio::awaitable<void> NetworkManager::start_lan_host_listener() {
  auto serial = co_await host_.listener_ops.lock();
  co_await start_listener_locked();
}

asio::awaitable<void> NetworkManager::restart_lan_host_listener() {
  auto serial = co_await host_.listener_ops.lock();
  {
    std::lock_guard lock(host_.mutex);
    host_.listener_running = false;
  }
  co_await start_listener_locked();
}

asio::awaitable<void> NetworkManager::start_listener_locked() {
  std::optional<LanHostHandles> handles;
  {
    std::lock_guard core_lock(mutex_);
    std::lock_guard host_lock(host_.mutex);
    if (host_.listener_running || shut_down_ || !host_.lan_host) co_return;
    handles = host_.lan_host;
  }
  // The check is in force before the port is bound: no peer ever reaches a listener that
  // has not been told the password yet, however long the rest of the start takes.
  {
    auto serial = co_await host_.password_ops.lock();
    if (!co_await install_host_password(*handles)) {
      CORVANE_WARN("LAN host listener not started: the password check could not be installed");
      co_return;
    }
  }
  // Ends the current session first, and with it the old accept loop: the port is free
  // before it is bound again.
  auto starting = handles->manager->start_host_listener(handles->capture, handles->input);
  auto started = co_await std::move(starting);
  if (!started) {
    // A listener whose screen capture failed would admit viewers to a session that never
    // shows them a frame: it is closed again, the LAN side stays offline, and the next
    // start tries anew.
    if (handles->manager->is_online()) co_await handles->manager->end_session();
    CORVANE_WARN("LAN host listener not started", field("error", started.error()));
    co_return;
  }
  {
    std::lock_guard lock(host_.mutex);
    host_.listener_running = true;
  }
  CORVANE_INFO(fmt::format("LAN session host listener started on port {}", kSessionPort));
}

bool NetworkManager::lan_online() const {
  const auto handles = lan_host();
  return handles && handles->manager->is_online();
}

bool NetworkManager::host_listener_running() const {
  std::lock_guard lock(host_.mutex);
  return host_.listener_running;
}

// --- LAN requests.

void NetworkManager::on_lan_request(std::uint64_t conn_id, const std::array<std::string, 3>& texts) {
  std::string name = peer_text(texts[0]);
  std::string address = peer_text(texts[1]);
  // The address the peer claims is its own to choose; the one it connected from is not.
  std::string source = fmt::format("LAN connection {}", conn_id);
  if (const auto handles = lan_host()) {
    if (const auto from = handles->manager->host()->peer_address(conn_id)) source = "LAN " + from->to_string();
  }
  audit_from_peer(source, "Incoming connection request (LAN)", name + " (" + address + ")");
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

  if (security.unattended_access && password_stored && handles->manager->host()->proved_password(conn_id)) {
    // The peer has proved the connection password in force now. One that has not (its
    // handshake ran before the password check was brought up to date) is asked about.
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
  host_.pending.purge_lan_requests_except(handles->manager->host()->current_conn_id());
  PendingConnectionRequest request;
  request.session_id = random_or_nil<SessionId>().to_string();
  request.peer_name = blank_name ? std::string(kUnnamedLanPeer) : std::move(name);
  request.peer_address = std::move(address);
  request.timeout = approval_window(security.approval_timeout_secs);
  request.peer_device_id = random_or_nil<DeviceId>();
  request.lan_peer_id = conn_id;
  request.permissions = corvane_core::models::kAllPermissions;
  request.via_lan = true;
  const std::string session_id = request.session_id;
  const std::string request_name = request.peer_name;
  const std::string request_address = request.peer_address;
  const auto timeout = request.timeout;
  const auto peer = corvane_common::logging::debug_field("peer", request.peer_address);
  const InsertOutcome outcome = host_.pending.insert(std::move(request));
  switch (outcome) {
    case InsertOutcome::Stored:
      break;
    case InsertOutcome::Duplicate: {
      CORVANE_INFO("LAN connection request dropped: one from this address is already waiting", peer);
      co_return;
    }
    case InsertOutcome::RequesterFull:
    case InsertOutcome::Full: {
      if (outcome == InsertOutcome::Full) {
        CORVANE_WARN("LAN connection request refused: too many requests are waiting", peer);
      } else {
        CORVANE_WARN("LAN connection request refused: this connection has too many requests waiting", peer,
                     field("conn_id", conn_id));
      }
      auto refusing = handles->manager->answer_request(conn_id, false, std::string(kTooManyRequests));
      (void)co_await std::move(refusing);  // a peer that left needs no answer
      co_return;
    }
  }
  CORVANE_INFO("Incoming LAN connection waiting for approval", field("session_id", session_id));
  if (auto shown = SessionId::from_str(session_id)) {
    events_->publish(events::AppEvent{events::ConnectionRequest{request_name, request_address, shown.value().uuid()}});
  }
  spawn([self = shared_from_this(), session_id, timeout, conn_id] {
    return self->lan_request_expiry_task(session_id, timeout, conn_id);
  });
}

asio::awaitable<void> NetworkManager::lan_request_expiry_task(std::string session_id, std::chrono::seconds timeout,
                                                              std::uint64_t conn_id) {
  co_await corvane_runtime::sleep(timeout);
  if (!host_.pending.take_if_expired(session_id)) co_return;  // answered or purged
  const auto handles = lan_host();
  if (!handles) co_return;
  auto refusing = handles->manager->answer_request(conn_id, false, std::string(kRequestExpired));
  auto refused = co_await std::move(refusing);
  if (!refused) CORVANE_DEBUG("Expired LAN request not answered", field("error", refused.error()));
}

asio::awaitable<Result<void>> NetworkManager::respond_lan_request(std::string_view session_id, bool accept) {
  auto request = host_.pending.take_live(session_key_text(session_id), true);
  if (!request) co_return CoreError::invalid(std::string(kNoLongerPendingText));
  if (const auto trail = audit()) {
    trail->record(AuditCategory::Security, accept ? "Connection accepted by user" : "Connection rejected by user",
                  request->peer_name + " (" + request->peer_address + ")");
  }
  const auto handles = lan_host();
  if (!handles) co_return CoreError::invalid(std::string(kNoLongerPendingText));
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
  auto created = sessions_->create_session_with_id(session_id, local_device_id_, peer_device_id,
                                                   corvane_core::models::kAllPermissions);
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
  co_await refuse_lan_requests();
  if (handles) {
    // The one slot goes to the approved viewer: a peer attached or waiting now is dropped
    // (after the refusal queued for it has been written).
    co_await handles->manager->host()->end_peer();
    handles->manager->set_permissions(permissions);
  }
  std::lock_guard lock(host_.approval_mutex);
  // Used once: the viewer that proves it is admitted, and nobody after it, even when it
  // leaves before the watchdog looks.
  if (handles) handles->manager->host()->set_session_key(approval.key, corvane_network::lan_session::LanHost::KeyUse::Once);
  host_.approvals.clear();
  host_.approvals.push_back(HostSide::OpenApproval{std::move(approval), std::nullopt});
}

bool NetworkManager::arm_unattended_session(ApprovedSession approval, std::uint32_t permissions) {
  const auto handles = lan_host();
  std::lock_guard lock(host_.approval_mutex);
  std::erase_if(host_.approvals, [&](const HostSide::OpenApproval& open) {
    if (open.approval.session_id != approval.session_id && open.approval.requester != approval.requester) return false;
    if (handles) handles->manager->host()->disarm_session_key(open.approval.key);
    return true;
  });
  if (host_.approvals.size() >= settings_.max_open_approvals) return false;
  if (handles) {
    // With nobody hosted the grant applies now, so the viewer's first input is judged by
    // it; a session under way keeps its own until the new viewer takes the slot.
    if (!handles->manager->host()->has_peer()) handles->manager->set_permissions(permissions);
    handles->manager->host()->arm_session_key(approval.key);
  }
  host_.approvals.push_back(HostSide::OpenApproval{std::move(approval), permissions});
  return true;
}

bool NetworkManager::withdraw_session(const SessionId& session_id) {
  const auto handles = lan_host();
  std::lock_guard lock(host_.approval_mutex);
  const auto open = host_.find_approval(session_id);
  if (open == host_.approvals.end()) return false;
  if (handles) handles->manager->host()->disarm_session_key(open->approval.key);
  host_.approvals.erase(open);
  return true;
}

std::optional<SessionId> NetworkManager::approved_session_id() const {
  std::lock_guard lock(host_.approval_mutex);
  if (host_.approvals.empty()) return std::nullopt;
  return host_.approvals.back().approval.session_id;
}

std::vector<NetworkManager::HostSide::OpenApproval>::iterator NetworkManager::HostSide::find_approval(
    const SessionId& session_id) {
  return std::find_if(approvals.begin(), approvals.end(),
                      [&](const OpenApproval& open) { return open.approval.session_id == session_id; });
}

std::optional<DeviceId> NetworkManager::HostSide::mark_relayed_if_waiting(
    const SessionId& session_id, const corvane_network::lan_session::LanHost& host) {
  std::lock_guard lock(approval_mutex);
  const auto open = find_approval(session_id);
  if (open == approvals.end() || host.admitted_once_with(open->approval.key) != 0) return std::nullopt;
  open->approval.relayed = true;
  return open->approval.requester;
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
    std::optional<std::uint32_t> unattended_permissions;
    bool relayed = false;
    {
      std::lock_guard lock(host_.approval_mutex);
      const auto open = host_.find_approval(watch.session_id);
      if (open == host_.approvals.end()) {
        outcome = Outcome::Replaced;
      } else if (const auto viewer = host->admitted_once_with(open->approval.key); viewer != 0) {
        // Arrival is tested before the deadline. The approval is used once: the key
        // admits nobody else.
        outcome = Outcome::Arrived;
        // An unattended approval left the session it found alone; its grant applies from
        // its own viewer on, while that viewer holds the slot.
        if (open->unattended_permissions && host->current_conn_id() == viewer) {
          unattended_permissions = open->unattended_permissions;
        }
      } else if (std::chrono::steady_clock::now() >= deadline) {
        outcome = Outcome::Expired;
      }
      if (outcome == Outcome::Arrived || outcome == Outcome::Expired) {
        relayed = open->approval.relayed;
        host->disarm_session_key(open->approval.key);
        host_.approvals.erase(open);
      }
    }
    if (unattended_permissions) handles->manager->set_permissions(*unattended_permissions);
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
                                    watch.local_address, relayed ? "relay" : "p2p");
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
    std::lock_guard lock(link_.mutex);
    if (!link_.registered) return false;
    client = link_.client;
  }
  // A connection that ended takes its registration with it, even before the monitor saw it.
  return client && client->state() == SignalingState::Connected;
}

std::shared_ptr<corvane_network::signaling::SignalingClient> NetworkManager::signaling_client() const {
  std::lock_guard lock(link_.mutex);
  return link_.client;
}

corvane_network::lan_session::RelayTarget NetworkManager::relay_target(const SessionId& session_id, std::string host,
                                                                       std::uint16_t port, std::string token) const {
  const auto client = signaling_client();
  const bool server_on_loopback = client && corvane_network::signaling::is_loopback_url(client->url());
  return {std::move(host), port, session_id.to_string(), std::move(token), server_on_loopback};
}

void NetworkManager::mark_local_status(DeviceStatus status) {
  auto saved = devices_->set_local_status(status);
  if (!saved) CORVANE_DEBUG("Local device status not saved", field("error", saved.error()));
}

asio::awaitable<Result<void>> NetworkManager::connect_signaling(std::string address, std::string name) {
  auto serial = co_await link_.ops.lock();
  auto attaching = attach_locked(std::move(address), std::move(name));
  auto attached = co_await corvane_runtime::timeout(settings_.signaling_attach_limit, std::move(attaching));
  if (!attached) {
    CORVANE_ERROR("Signaling attach timed out");
    co_return CoreError::network("Signaling attach timed out");
  }
  co_return std::move(*attached);
}

// Runs under link_.ops.
asio::awaitable<Result<void>> NetworkManager::attach_locked(std::string address, std::string name,
                                                            std::shared_ptr<std::atomic<bool>> registering) {
  std::shared_ptr<corvane_network::signaling::SignalingClient> client;
  std::shared_ptr<corvane_network::host::SignalingHost> host;
  std::optional<corvane_crypto::DeviceKey> key;
  {
    std::lock_guard core_lock(mutex_);
    std::lock_guard link_lock(link_.mutex);
    // Checked under the signalling lock, which shutdown takes before it closes the client:
    // an attach either finishes before that close or never opens a connection.
    if (shut_down_) co_return CoreError::network(std::string(kShutDownText));
    client = link_.client;
    host = link_.host;
    key = link_.device_key;
  }
  if (!client || !host || !key) co_return CoreError::network(std::string(kNoSignalingText));
  if (client->state() != SignalingState::Connected) {
    CORVANE_INFO("Connecting to signaling server", field("url", client->url()));
    auto connected = co_await client->connect();
    if (!connected) {
      CORVANE_ERROR("Signaling connect failed", field("url", client->url()), field("error", connected.error()));
      co_return std::move(connected).error();
    }
    CORVANE_INFO("Connected to signaling server", field("url", client->url()));
  }
  if (registering) registering->store(true);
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
    std::lock_guard lock(link_.mutex);
    link_.registered = true;
  }
  CORVANE_INFO("Device registered and marked online", field("address", address), field("name", name),
               field("url", client->url()));
  co_return corvane_core::success();
}

asio::awaitable<void> NetworkManager::start(std::string address, std::string name) {
  std::shared_ptr<SignalingClient> client;
  {
    std::lock_guard core_lock(mutex_);
    std::lock_guard link_lock(link_.mutex);
    if (shut_down_) co_return;
    client = link_.client;
  }
  if (lan_services_online() && registered() && client && client->state() == SignalingState::Connected) co_return;
  if (starting_.exchange(true)) co_return;
  // Cleared however the start ends, a cancelled one included.
  struct Clear {
    std::atomic<bool>& flag;
    ~Clear() { flag.store(false); }
  } clear{starting_};

  auto lan = co_await start_lan_services(address, name);
  if (!lan) CORVANE_WARN("LAN services failed to start", field("error", lan.error()));
  // Attaches and starts the reconnect monitor once.
  co_await start_signaling(address, name);
  co_await sync_host_password();
  start_incoming_loop();
  CORVANE_INFO("Network manager online", field("address", address), field("name", name),
               field("signaling_url", client ? client->url() : std::string()), field("lan_online", lan_services_online()),
               field("registered", registered()));
}

asio::awaitable<Result<void>> NetworkManager::start_lan_services(std::string address, std::string name) {
  auto lan_ip = corvane_platform::local_lan_ip();
  const std::string local_ip = lan_ip ? *lan_ip : std::string("127.0.0.1");
  std::shared_ptr<corvane_network::discovery::service::DiscoveryService> discovery;
  {
    std::lock_guard lock(mutex_);
    if (shut_down_) co_return CoreError::network(std::string(kShutDownText));
    discovery = discovery_;
  }
  if (discovery) {
    discovery->set_local_address(address);
    corvane_network::discovery::service::LanBeacon beacon;
    beacon.magic = "corvane-beacon-v1";
    beacon.name = name;
    beacon.address = address;
    beacon.ip = local_ip;
    beacon.status = "online";
    beacon.port = kBeaconPort;
    beacon.timestamp = static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count());
    // A running discovery keeps its beacon.
    auto started = discovery->start(executor_, std::move(beacon));
    if (!started) CORVANE_WARN("LAN discovery not started", field("error", started.error()));
  }
  co_await start_lan_host_listener();
  auto saving = corvane_runtime::spawn_blocking([devices = devices_] {
    return devices->set_local_status(DeviceStatus::Online);
  });
  auto saved = co_await std::move(saving);
  if (!saved) co_return std::move(saved).error();
  {
    std::lock_guard lock(mutex_);
    lan_services_online_ = true;
  }
  CORVANE_INFO("LAN discovery and host listener active", field("address", address), field("name", name),
               field("local_ip", local_ip));
  co_return corvane_core::success();
}

bool NetworkManager::lan_services_online() const {
  std::lock_guard lock(mutex_);
  return lan_services_online_;
}

asio::awaitable<void> NetworkManager::start_signaling(std::string address, std::string name) {
  auto attached = co_await connect_signaling(std::move(address), std::move(name));
  if (!attached) {
    CORVANE_WARN("Signaling server unavailable — LAN connections on same subnet still work",
                 field("error", attached.error()));
  }
  std::lock_guard core_lock(mutex_);
  std::lock_guard link_lock(link_.mutex);
  if (link_.monitor.valid() || shut_down_) co_return;
  // Ended by the shutdown's abort, before anything it would reconnect is closed.
  link_.monitor = corvane_runtime::spawn(executor_, [self = shared_from_this()] { return self->reconnect_monitor(); });
}

asio::awaitable<void> NetworkManager::reconnect_monitor() {
  corvane_runtime::Interval interval(settings_.reconnect_period, corvane_runtime::MissedTick::Delay);
  co_await interval.tick();  // the first tick is due at once; the first check is a period later
  // A server that turns the registration down will likely do so again: each refusal in a
  // row doubles the wait before the next attempt, up to the limit.
  std::chrono::steady_clock::duration backoff{};
  std::chrono::steady_clock::time_point not_before{};
  for (;;) {
    co_await interval.tick();
    if (std::chrono::steady_clock::now() < not_before) continue;
    auto passing = reconnect_pass();
    auto failed = co_await std::move(passing);
    if (!failed) {
      backoff = {};
      not_before = {};
      continue;
    }
    backoff = std::min<std::chrono::steady_clock::duration>(
        backoff == std::chrono::steady_clock::duration{} ? 2 * settings_.reconnect_period : 2 * backoff,
        settings_.registration_retry_limit);
    not_before = std::chrono::steady_clock::now() + backoff;
    CORVANE_WARN("Signaling re-registration failed", field("error", failed->error), field("address", failed->address),
                 field("retry_in_ms", std::chrono::duration_cast<std::chrono::milliseconds>(backoff).count()));
  }
}

asio::awaitable<std::optional<NetworkManager::RegistrationFailure>> NetworkManager::reconnect_pass() {
  std::shared_ptr<corvane_network::signaling::SignalingClient> client;
  {
    std::lock_guard lock(link_.mutex);
    client = link_.client;
  }
  if (!client) co_return std::nullopt;
  const auto state = client->state();
  if (state == SignalingState::Connecting) co_return std::nullopt;
  if (state == SignalingState::Connected && registered()) co_return std::nullopt;
  if (state == SignalingState::Connected) {
    // The connection stands; only the registration is missing.
    CORVANE_WARN("Signaling registration missing; registering again", field("url", client->url()));
  } else {
    CORVANE_WARN("Signaling connection lost; attempting reconnect",
                 field("state", corvane_network::signaling::state_name(state)), field("url", client->url()));
  }
  {
    std::lock_guard lock(link_.mutex);
    link_.registered = false;
  }
  auto loading = corvane_runtime::spawn_blocking([self = shared_from_this()] {
    self->mark_local_status(DeviceStatus::Offline);
    return self->devices_->local_device();
  });
  auto local = co_await std::move(loading);
  if (!local) {
    CORVANE_WARN("Signaling reconnect skipped: local device unavailable", field("error", local.error()));
    co_return std::nullopt;
  }
  auto serial = co_await link_.ops.lock();
  // Another attach may have finished while this pass waited for the lock.
  if (registered()) co_return std::nullopt;
  auto registering = std::make_shared<std::atomic<bool>>(false);
  auto attaching = attach_locked(local->address, local->name, registering);
  auto attached = co_await corvane_runtime::timeout(settings_.signaling_attach_limit, std::move(attaching));
  if (!attached) {
    CORVANE_WARN("Signaling reconnect timed out", field("address", local->address), field("url", client->url()));
  } else if (!*attached && registering->load()) {
    // The connection stood and the registration is what failed: the monitor says so and
    // spaces the next try out.
    co_return RegistrationFailure{std::move(*attached).error(), local->address};
  } else if (!*attached) {
    CORVANE_WARN("Signaling reconnect failed", field("error", attached->error()), field("address", local->address),
                 field("url", client->url()));
  } else {
    CORVANE_INFO("Signaling reconnected and device re-registered", field("address", local->address),
                 field("url", client->url()));
  }
  co_return std::nullopt;
}

// --- Internet requests.

asio::awaitable<P2pEndpoint> own_p2p_endpoint(std::vector<std::string> stun_servers) {
  P2pEndpoint own;
  if (auto lan_ip = corvane_platform::local_lan_ip()) own.lan_ip = *lan_ip;
  auto discovering = corvane_network::stun::discover_public_ip(std::move(stun_servers));
  if (auto public_ip = co_await std::move(discovering)) own.public_ip = *public_ip;
  co_return own;
}

asio::awaitable<Result<P2pEndpoint>> exchange_p2p_endpoints(OutboundExchange& exchange,
                                                            std::vector<std::string> stun_servers,
                                                            std::chrono::steady_clock::duration wait) {
  auto finding = own_p2p_endpoint(std::move(stun_servers));
  const P2pEndpoint own = co_await std::move(finding);
  message::IceCandidate candidate{.session_id = exchange.session_id().uuid(),
                                  .candidate = corvane_network::lan_session::endpoint_json(own),
                                  .sdp_mid = std::string(kEndpointTag),
                                  .sdp_mline_index = std::nullopt};
  auto sending = exchange.client()->send(std::move(candidate));
  CORVANE_CO_TRY(co_await std::move(sending));
  CORVANE_INFO("Published local P2P endpoint", field("session_id", exchange.session_id().to_string()),
               field("lan_ip", own.lan_ip), field("public_ip", own.public_ip.value_or("none")));
  auto text = exchange.take_endpoint();
  if (!text) {
    std::optional<std::string> arrived;
    auto waiting = exchange.wait(
        [&exchange, &arrived](const SignalingMessage&) {
          arrived = exchange.take_endpoint();
          return arrived.has_value();
        },
        wait);
    auto waited = co_await std::move(waiting);
    if (!waited) {
      if (waited.error().outcome() == CoreError::Outcome::TimedOut) {
        co_return CoreError::network(std::string(kEndpointTimedOut)).with_outcome(CoreError::Outcome::TimedOut);
      }
      co_return std::move(waited).error();
    }
    text = std::move(arrived);
  }
  co_return corvane_network::lan_session::parse_endpoint(*text);
}

asio::awaitable<Result<P2pEndpoint>> publish_p2p_endpoint(std::shared_ptr<SignalingClient> client,
                                                          corvane_core::Uuid session_id,
                                                          std::vector<std::string> stun_servers,
                                                          std::chrono::steady_clock::duration wait) {
  // Subscribed before anything else: the peer's endpoint may come while the STUN servers
  // are still being asked.
  OutboundExchange exchange(client, SessionId(session_id), client->subscribe());
  auto exchanging = exchange_p2p_endpoints(exchange, std::move(stun_servers), wait);
  co_return co_await std::move(exchanging);
}

void NetworkManager::start_incoming_loop() {
  std::shared_ptr<SignalingClient> client;
  {
    std::lock_guard core_lock(mutex_);
    std::lock_guard link_lock(link_.mutex);
    if (link_.incoming_loop_started || shut_down_ || !link_.client) return;
    link_.incoming_loop_started = true;
    client = link_.client;
  }
  // Subscribed now: the loop sees everything broadcast from here on.
  auto subscription = std::make_shared<corvane_network::signaling::Subscription>(client->subscribe());
  spawn([self = shared_from_this(), subscription] { return self->incoming_request_loop(std::move(*subscription)); });
}

asio::awaitable<void> NetworkManager::incoming_request_loop(corvane_network::signaling::Subscription subscription) {
  for (;;) {
    auto next = co_await subscription.recv();
    if (std::holds_alternative<corvane_runtime::Closed>(next)) {
      CORVANE_INFO("Signaling broadcast closed; incoming requests are no longer served");
      co_return;
    }
    if (const auto* lagged = std::get_if<corvane_runtime::Lagged>(&next)) {
      // Lost requests time out on the viewer's side; the next ones are still served.
      CORVANE_WARN("Incoming request loop fell behind; signaling messages were lost",
                   field("skipped", lagged->skipped));
      continue;
    }
    const auto& received = std::get<SignalingMessage>(next);
    if (const auto* request = received.get_if<message::ConnectRequest>()) {
      co_await on_connect_request(*request);
    } else if (const auto* offer = received.get_if<message::SessionRelayReady>()) {
      on_relay_ready(*offer);
    }
  }
}

asio::awaitable<void> NetworkManager::on_connect_request(message::ConnectRequest request) {
  const SecurityConfig security = this->security();
  const auto service = auth();
  const bool password_stored = service && service->has_connection_password();
  const std::string short_id = corvane_common::ids::short_form(request.initiator_id);
  std::string name = is_blank(request.initiator_name) ? "Peer " + short_id : peer_text(request.initiator_name);
  std::string address = is_blank(request.initiator_address) ? short_id : peer_text(request.initiator_address);
  const SessionId session_id(request.session_id);
  const DeviceId initiator(request.initiator_id);
  // The server forwards the request as the requester wrote it: the device it names is all
  // there is to tell requesters apart by.
  const bool audited = audit_from_peer("device " + initiator.uuid().to_string(), "Incoming connection request (internet)",
                                       name + " (" + address + ")");

  if (security.unattended_access && password_stored) {
    // The viewer still proves the connection password in the session handshake: the key
    // sent here alone does not admit it.
    const auto trail = audit();
    // Goes with the request's own entry: held back with it.
    if (trail && audited) trail->record(AuditCategory::Security, "Accepted automatically (unattended access)", name);
    auto accepting = accept_request(session_id, initiator, std::move(name),
                                    request.permissions & security.default_permissions, Acceptance::Unattended);
    auto accepted = co_await std::move(accepting);
    if (!accepted) CORVANE_ERROR("Unattended accept failed", field("error", accepted.error()));
    co_return;
  }

  PendingConnectionRequest pending;
  pending.session_id = session_id.to_string();
  pending.peer_name = name;
  pending.peer_address = address;
  pending.timeout = approval_window(security.approval_timeout_secs);
  pending.peer_device_id = initiator;
  pending.permissions = request.permissions;
  const auto timeout = pending.timeout;
  const InsertOutcome outcome = host_.pending.insert(std::move(pending));
  switch (outcome) {
    case InsertOutcome::Stored:
      break;
    case InsertOutcome::Duplicate:
      CORVANE_DEBUG("Repeated connection request dropped", field("session_id", session_id.to_string()));
      co_return;
    case InsertOutcome::RequesterFull:
    case InsertOutcome::Full: {
      if (outcome == InsertOutcome::Full) {
        CORVANE_WARN("Internet connection request refused: too many requests are waiting",
                     field("session_id", session_id.to_string()));
      } else {
        CORVANE_WARN("Internet connection request refused: this device has too many requests waiting",
                     field("session_id", session_id.to_string()), field("device", initiator.to_string()));
      }
      auto refusing = reject_request(session_id, std::string(kTooManyRequests));
      if (auto refused = co_await std::move(refusing); !refused) {
        CORVANE_DEBUG("Refusal not sent", field("error", refused.error()));
      }
      co_return;
    }
  }
  CORVANE_INFO("Incoming connection waiting for approval", field("session_id", session_id.to_string()));
  events_->publish(events::AppEvent{events::ConnectionRequest{std::move(name), std::move(address), session_id.uuid()}});
  spawn([self = shared_from_this(), session_id, timeout] { return self->request_expiry_task(session_id, timeout); });
}

asio::awaitable<void> NetworkManager::request_expiry_task(SessionId session_id, std::chrono::seconds timeout) {
  co_await corvane_runtime::sleep(timeout);
  if (!host_.pending.take_if_expired(session_id.to_string())) co_return;  // answered or purged
  auto refusing = reject_request(session_id, std::string(kRequestExpired));
  if (auto refused = co_await std::move(refusing); !refused) {
    CORVANE_DEBUG("Expired request not answered", field("error", refused.error()));
  }
}

void NetworkManager::on_relay_ready(const message::SessionRelayReady& ready) {
  const SessionId session_id(ready.session_id);
  RelayOffer offer{peer_text(ready.relay_host), ready.relay_port, ready.token, ready.role,
                   std::chrono::steady_clock::now()};
  CORVANE_INFO("Session relay ready", field("session_id", session_id.to_string()), field("relay_host", offer.relay_host),
               field("relay_port", offer.relay_port), field("role", peer_text(offer.role)));
  const bool host_role = offer.role == "host";
  if (!host_role && offer.role != "viewer") return;
  if (!host_role) {
    // Kept for this PC's own connect attempt, which waits for it.
    note_relay_offer(ready);
    return;
  }
  {
    std::lock_guard lock(host_.approval_mutex);
    if (host_.find_approval(session_id) == host_.approvals.end()) {
      CORVANE_WARN("Ignoring relay offer for a session this PC did not approve",
                   field("session_id", session_id.to_string()));
      return;
    }
  }
  if (!lan_host()) return;
  {
    std::lock_guard lock(host_.mutex);
    if (host_.relay_tasks.contains(ready.session_id)) {
      CORVANE_INFO("Relay offer repeated; the session's relay task is already running",
                   field("session_id", session_id.to_string()));
      return;
    }
    if (host_.relay_tasks.size() >= settings_.max_relay_offers) {
      CORVANE_WARN("Relay offer dropped: too many relay tasks are running", field("session_id", session_id.to_string()));
      return;
    }
    host_.relay_tasks.insert(ready.session_id);
  }
  spawn([self = shared_from_this(), session_id, offer = std::move(offer)]() mutable {
    return self->internet_host_session_task(session_id, std::move(offer));
  });
}

asio::awaitable<void> NetworkManager::internet_host_session_task(SessionId session_id, RelayOffer offer) {
  // The session's id is held from the spawn until the task ends, however it ends; a task
  // that never starts (the manager shut down) is cleared by the shutdown.
  struct Release {
    NetworkManager& manager;
    corvane_core::Uuid id;
    ~Release() {
      std::lock_guard lock(manager.host_.mutex);
      manager.host_.relay_tasks.erase(id);
    }
  } release{*this, session_id.uuid()};
  co_await corvane_runtime::sleep(settings_.relay_head_start);
  const auto handles = lan_host();
  if (!handles) co_return;
  // Marked with the approval itself, so the mark goes when the approval goes.
  const auto requester = host_.mark_relayed_if_waiting(session_id, *handles->manager->host());
  if (!requester) {
    // Its viewer arrived directly, or the approval was withdrawn or replaced.
    if (handles->manager->has_active_session()) {
      CORVANE_INFO("P2P session established — VPS relay not used", field("session_id", session_id.to_string()));
    } else {
      CORVANE_INFO("Relay not used: the approval is no longer open", field("session_id", session_id.to_string()));
    }
    co_return;
  }
  auto target = relay_target(session_id, offer.relay_host, offer.relay_port, std::move(offer.token));
  auto starting =
      handles->manager->start_relay_host(std::move(target), settings_.relay_connect_limit, requester->to_string());
  auto started = co_await std::move(starting);
  if (!started) {
    CORVANE_WARN("Internet host relay failed to start", field("error", started.error()));
    std::lock_guard lock(host_.approval_mutex);
    if (const auto open = host_.find_approval(session_id); open != host_.approvals.end()) open->approval.relayed = false;
  }
}

asio::awaitable<void> NetworkManager::host_punch_task(SessionId session_id) {
  std::shared_ptr<SignalingClient> client;
  {
    std::lock_guard lock(link_.mutex);
    client = link_.client;
  }
  if (!client) co_return;
  auto exchanging =
      publish_p2p_endpoint(client, session_id.uuid(), network_config().stun_servers, settings_.endpoint_wait);
  auto peer = co_await std::move(exchanging);
  if (!peer) {
    CORVANE_WARN("Host P2P endpoint exchange failed", field("error", peer.error()));
    co_return;
  }
  // Only addresses a peer may send us to are ever used.
  const auto hosts = corvane_network::lan_session::candidate_addresses(peer->lan_ip, peer->public_ip);
  std::string listed;
  for (const auto& host : hosts) listed += (listed.empty() ? "" : ",") + host;
  // No outbound connection is made: the viewer's own listener on the session port would
  // run the host side of the handshake against ours (and hold its one slot), so a host
  // punch can never become this session. The viewer's inbound connection and the relay are
  // the ways in.
  CORVANE_INFO("Viewer P2P endpoint received", field("session_id", session_id.to_string()), field("hosts", listed));
}

asio::awaitable<void> NetworkManager::refuse_lan_requests() {
  const auto handles = lan_host();
  for (auto& request : host_.pending.purge_flagged_pending_requests()) {
    if (!handles) continue;
    auto refusing = handles->manager->answer_request(request.lan_peer_id, false, std::string(kAnotherSessionAccepted));
    if (auto refused = co_await std::move(refusing); !refused) {
      CORVANE_DEBUG("Waiting LAN request not answered", field("error", refused.error()));
    }
  }
}

asio::awaitable<Result<void>> NetworkManager::accept_request(SessionId session_id, DeviceId initiator,
                                                             std::string peer_name, std::uint32_t permissions,
                                                             Acceptance acceptance) {
  auto local = devices_->local_device();
  if (!local) co_return std::move(local).error();
  auto key = corvane_crypto::random_key();
  if (!key) co_return std::move(key).error();
  const std::string key_text = corvane_crypto::hex_encode_key(key->span());
  if (acceptance == Acceptance::User) {
    co_await approve_session(ApprovedSession{session_id, *key, initiator}, permissions);
  } else if (!arm_unattended_session(ApprovedSession{session_id, *key, initiator}, permissions)) {
    // Nothing a requester asks for unattended takes the place of an approval already
    // given: past the bound it is turned away.
    auto refusing = reject_request(session_id, std::string(kTooManyRequests));
    if (auto refused = co_await std::move(refusing); !refused) {
      CORVANE_DEBUG("Refusal not sent", field("error", refused.error()));
    }
    co_return CoreError::network(std::string(kTooManyRequests));
  }
  if (auto created = sessions_->create_session_with_id(session_id, local->id, initiator, permissions); !created) {
    CORVANE_WARN("Session not recorded", field("error", created.error()));
  }
  const auto host = signaling_host();
  Result<void> answered = CoreError::network(std::string(kNoSignalingText));
  if (host) {
    auto answering = host->accept_request(session_id.uuid(), key_text);
    answered = co_await std::move(answering);
  }
  if (!answered) {
    withdraw_session(session_id);
    auto refusing = reject_request(session_id, answered.error().to_string());
    if (auto refused = co_await std::move(refusing); !refused) {
      CORVANE_DEBUG("Refusal after a failed accept not sent", field("error", refused.error()));
    }
    if (auto rejected = sessions_->reject_session(session_id); !rejected) {
      CORVANE_DEBUG("Failed accept left no pending session", field("error", rejected.error()));
    }
    co_return answered;
  }
  spawn([self = shared_from_this(), session_id] { return self->host_punch_task(session_id); });
  if (!lan_host()) co_return corvane_core::success();
  watch_approval(ApprovalWatch{session_id, initiator, std::move(peer_name), local->address});
  CORVANE_INFO("Incoming connection request accepted", field("session_id", session_id.to_string()));
  co_return corvane_core::success();
}

asio::awaitable<Result<void>> NetworkManager::reject_request(SessionId session_id, std::string reason) {
  const auto host = signaling_host();
  if (!host) co_return CoreError::network(std::string(kNoSignalingText));
  auto refusing = host->reject_request(session_id.uuid(), std::move(reason));
  co_return co_await std::move(refusing);
}

asio::awaitable<Result<void>> NetworkManager::respond_connection_request(std::string_view session_id, bool accept) {
  const std::string key = session_key_text(session_id);
  auto request = host_.pending.take_live(key, false);
  if (!request) {
    auto answering = respond_lan_request(session_id, accept);
    co_return co_await std::move(answering);
  }
  if (const auto trail = audit()) {
    trail->record(AuditCategory::Security, accept ? "Connection accepted by user" : "Connection rejected by user",
                  request->peer_name + " (" + request->peer_address + ")");
  }
  auto parsed = SessionId::from_str(key);
  if (!parsed) co_return CoreError::invalid(std::string(kNoLongerPendingText));
  if (!accept) {
    auto refusing = reject_request(parsed.value(), std::string(kRejectedByUser));
    co_return co_await std::move(refusing);
  }
  auto accepting = accept_request(parsed.value(), request->peer_device_id, std::move(request->peer_name),
                                  request->permissions & security().default_permissions);
  co_return co_await std::move(accepting);
}

// --- Shutdown.

asio::awaitable<void> NetworkManager::shutdown() {
  corvane_runtime::TaskHandle<void> monitor;
  {
    std::lock_guard core_lock(mutex_);
    std::lock_guard host_lock(host_.mutex);
    std::lock_guard link_lock(link_.mutex);
    shut_down_ = true;
    host_.listener_running = false;
    monitor = std::move(link_.monitor);
  }
  // No reconnect pass begins once the shutdown has: the monitor goes first.
  if (monitor.valid()) {
    monitor.abort();
    auto joined = co_await monitor.join();
    if (!joined) corvane_runtime::report_task_failure(joined.error());
  }
  std::shared_ptr<corvane_network::discovery::service::DiscoveryService> discovery;
  {
    std::lock_guard lock(mutex_);
    discovery = discovery_;
  }
  if (discovery) {
    discovery->stop();
    co_await discovery->wait_stopped();
  }
  const auto handles = lan_host();
  {
    auto serial = co_await host_.listener_ops.lock();
    if (handles) co_await handles->manager->end_session();
  }
  {
    const auto handles_now = handles;
    std::lock_guard lock(host_.approval_mutex);
    host_.approvals.clear();
    if (handles_now) handles_now->manager->host()->set_session_key(std::nullopt);
  }
  co_await tasks_.abort_and_join();
  {
    // After the monitor is gone and any attach under way has finished (each bounded), so
    // nothing opens the connection again once it is closed here.
    auto serial = co_await link_.ops.lock();
    std::shared_ptr<corvane_network::signaling::SignalingClient> client;
    {
      std::lock_guard lock(link_.mutex);
      client = link_.client;
      link_.registered = false;
    }
    if (client) co_await client->close();
  }
  host_.pending.clear();
  {
    std::lock_guard core_lock(mutex_);
    std::lock_guard host_lock(host_.mutex);
    host_.relay_tasks.clear();
    lan_services_online_ = false;
  }
  auto saving = corvane_runtime::spawn_blocking([devices = devices_] {
    return devices->set_local_status(DeviceStatus::Offline);
  });
  auto saved = co_await std::move(saving);
  if (!saved) CORVANE_WARN("Local device not saved as offline", field("error", saved.error()));
  CORVANE_INFO("Network manager shut down");
}

}  // namespace corvane_services::managers::network
