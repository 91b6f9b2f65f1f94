// The host side of connection orchestration: LAN host listener, password verifier, LAN
// requests and their answers, internet requests, the approved session and its watchdog,
// and the host-side relay and endpoint-exchange tasks.
#include <algorithm>
#include <mutex>
#include <unordered_set>
#include <utility>

#include <fmt/format.h>

#include "corvane_common/logging.hpp"
#include "corvane_common/random_ids.hpp"
#include "corvane_core/models/connection_info.hpp"
#include "corvane_crypto/key_schedule.hpp"
#include "corvane_crypto/key_text.hpp"
#include "corvane_network/lan_session/connect.hpp"
#include "corvane_network/lan_session/handshake.hpp"
#include "corvane_runtime/race.hpp"
#include "corvane_runtime/time.hpp"
#include "corvane_services/managers/network.hpp"
#include "network_spawn.hpp"

CORVANE_LOG_TARGET("corvane_services::managers::network");

namespace corvane_services::managers::network {

namespace asio = boost::asio;
using corvane_core::CoreError;
using corvane_core::Result;
using corvane_core::models::ConnectionInfo;
using corvane_core::models::DeviceStatus;
using corvane_common::audit::AuditCategory;
using corvane_common::config::SecurityConfig;
using corvane_network::lan_session::HostPasswordVerifier;
using corvane_network::lan_session::kAnotherPeerText;
using corvane_network::lan_session::kRejectedByUserText;
using corvane_network::lan_session::kRequestExpiredText;
using corvane_network::lan_session::RelayVouch;
using corvane_network::signaling::SignalingClient;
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

// Holds a task's session id in `running` from the spawn until the task ends, however it
// ends; a task that never starts (the manager shut down) is cleared by the shutdown.
struct ReleaseOnEnd {
  std::mutex& mutex;
  std::unordered_set<corvane_core::Uuid>& running;
  corvane_core::Uuid id;
  ~ReleaseOnEnd() {
    std::lock_guard lock(mutex);
    running.erase(id);
  }
};

// What the host's user is told, and the trail keeps, of an approval that the requester's
// own failed password attempts since made void: the wait it was sent.
std::string approval_held_off_text(const corvane_network::lan_session::RefusedForNow& refusal) {
  return "The requesting PC is refused for now after failed password attempts; it was told to try again in " +
         std::to_string(std::max<std::int64_t>(refusal.retry_in.count(), 1)) + " s";
}

// The requester as the trail names it beside the user's decision.
std::string decision_subject(const PendingConnectionRequest& request) {
  return request.peer_name + " (" + request.peer_address + ")";
}

}  // namespace

std::optional<LanHostHandles> NetworkManager::lan_host() const {
  std::lock_guard lock(host_.mutex);
  return host_.lan_host;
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
  co_await save_listener_status();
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
  auto starting = start_listener_locked(ListenerStart::IfStopped);
  if (co_await std::move(starting)) retry_listener_later();
}

asio::awaitable<void> NetworkManager::restart_lan_host_listener() {
  auto serial = co_await host_.listener_ops.lock();
  auto starting = start_listener_locked(ListenerStart::Again);
  if (co_await std::move(starting)) retry_listener_later();
}

void NetworkManager::retry_listener_later() {
  {
    std::lock_guard lock(host_.mutex);
    if (std::exchange(host_.listener_retrying, true)) return;
  }
  spawn([self = shared_from_this()] { return self->listener_retry_task(); });
}

asio::awaitable<void> NetworkManager::listener_retry_task() {
  // The port may be held for a while (another program, or an outbound connection of this
  // PC that the system gave it as its own port while the listener did not hold it, until
  // that connection's close is done): nobody could reach this PC until the next start
  // otherwise.
  for (auto wait = settings_.listener_retry_wait;; wait = std::min(wait * 2, settings_.listener_retry_limit)) {
    co_await corvane_runtime::sleep(wait);
    auto serial = co_await host_.listener_ops.lock();
    auto retrying = start_listener_locked(ListenerStart::Retry);
    if (!co_await std::move(retrying)) {
      // Under listener_ops: a start that fails after this starts a task of its own.
      std::lock_guard lock(host_.mutex);
      host_.listener_retrying = false;
      co_return;
    }
  }
}

asio::awaitable<bool> NetworkManager::start_listener_locked(ListenerStart how) {
  std::optional<LanHostHandles> handles;
  bool served = false;
  {
    std::lock_guard core_lock(mutex_);
    std::lock_guard host_lock(host_.mutex);
    if (shut_down_ || !host_.lan_host) co_return false;
    served = lan_started_ && host_.listener_running;
    // Running already: the LAN side may have come up around it since.
    if (!host_.listener_running || how == ListenerStart::Again) handles = host_.lan_host;
  }
  bool port_taken = false;
  if (handles) {
    auto opening = open_listener_locked(*handles, how == ListenerStart::Retry);
    const Opened opened = co_await std::move(opening);
    if (opened == Opened::Superseded) co_return false;
    const bool started = opened == Opened::Serving;
    port_taken = opened == Opened::PortTaken;
    {
      std::lock_guard core_lock(mutex_);
      std::lock_guard host_lock(host_.mutex);
      // A shutdown that began meanwhile ends this listener once the start lets go of it.
      if (shut_down_) co_return false;
      host_.listener_running = started;
    }
    if (started) CORVANE_INFO(fmt::format("LAN session host listener started on port {}", kSessionPort));
    // A retry that failed changes nothing that the row says.
    if (!started && how == ListenerStart::Retry) co_return port_taken;
  } else if (how == ListenerStart::Retry) {
    co_return false;
  }
  // Served throughout (the restart after a session this PC viewed): a row already saved
  // Online stays as it is, and the user's disconnect does not wait for the database.
  if (served && lan_online() && saved_online()) co_return port_taken;
  co_await save_listener_status();
  co_return port_taken;
}

bool NetworkManager::saved_online() const {
  const auto local = devices_->local_device();
  return local && local->status == DeviceStatus::Online;
}

// Under host_.listener_ops, which the shutdown takes before it saves the device Offline:
// a save here never lands after that one.
asio::awaitable<void> NetworkManager::save_listener_status() {
  // Online while something serves: the LAN side, or a registration that signalling made
  // (and saves itself).
  const bool serves = lan_online();
  if (!serves && registered()) co_return;
  auto saving = corvane_runtime::spawn_blocking([self = shared_from_this(), serves] {
    self->mark_local_status(serves ? DeviceStatus::Online : DeviceStatus::Offline);
  });
  co_await std::move(saving);
}

asio::awaitable<NetworkManager::Opened> NetworkManager::open_listener_locked(const LanHostHandles& handles,
                                                                             bool retry) {
  if (retry && !handles.manager->bind_failed()) co_return Opened::Superseded;
  // The check is in force before the port is bound: no peer ever reaches a listener that
  // has not been told the password yet, however long the rest of the start takes.
  {
    auto serial = co_await host_.password_ops.lock();
    if (!co_await install_host_password(handles)) {
      CORVANE_WARN("LAN host listener not started: the password check could not be installed");
      // Hosting does not come back: the port that a pause held goes too.
      co_await handles.manager->release_port();
      co_return Opened::Down;
    }
  }
  // Ends the current session first, and with it the old accept loop: no socket of the old
  // listener holds the port when it is bound again (something else still may).
  std::optional<Result<void>> started;
  if (retry) {
    auto retrying = handles.manager->retry_host_listener(handles.capture, handles.input);
    started = co_await std::move(retrying);
    if (!started) co_return Opened::Superseded;
  } else {
    auto starting = handles.manager->start_host_listener(handles.capture, handles.input);
    started = co_await std::move(starting);
  }
  if (!*started) {
    // Its bind failed: tried again after a while. A listener whose screen capture failed
    // would admit viewers to a session that never shows them a frame: it is closed again,
    // the LAN side stays offline, and the next start tries anew.
    const bool port_taken = handles.manager->bind_failed();
    if (handles.manager->is_online()) co_await handles.manager->end_session();
    CORVANE_WARN("LAN host listener not started", field("error", started->error()));
    co_return port_taken ? Opened::PortTaken : Opened::Down;
  }
  co_return Opened::Serving;
}

bool NetworkManager::lan_online() const {
  std::lock_guard core_lock(mutex_);
  std::lock_guard host_lock(host_.mutex);
  return lan_started_ && host_.listener_running;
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
  const auto handles = lan_host();
  const auto host = handles ? handles->manager->host() : nullptr;
  if (host) {
    const auto from = host->peer_address(conn_id);
    if (!from && host->current_conn_id() != conn_id) {
      // The peer has left: nobody can answer its request, and under a name of its own it
      // would escape the allowance of the address it came from.
      CORVANE_DEBUG("LAN connection request of a peer that has left dropped", field("conn_id", conn_id));
      return;
    }
    if (from) source = "LAN " + from->to_string();
  }
  auto held_back = audit_from_peer(source, "Incoming connection request (LAN)", name + " (" + address + ")");
  bool unattended = false;
  if (host) {
    const auto service = auth();
    // The peer has proved the connection password in force now. One that has not (its
    // handshake ran before the password check was brought up to date) is asked about.
    unattended = security().unattended_access && service && service->has_connection_password() &&
                 host->proved_password(conn_id);
    const bool approved = host->is_approved(conn_id);
    std::lock_guard lock(host_.mutex);
    if (approved || host_.lan_unattended_conn == conn_id) {
      // The peer holds the session already: asking again makes no new session, record or
      // event, and its entry above counts against its allowance like any other.
      CORVANE_DEBUG("LAN connection request of a peer that holds the session dropped", field("conn_id", conn_id));
      return;
    }
    // Requests come here one at a time: a repeat sent before this one's accept has landed
    // finds the claim.
    if (unattended) host_.lan_unattended_conn = conn_id;
  }
  const bool blank = is_blank(name);  // as shown: cleaned and cut
  spawn([self = shared_from_this(), conn_id, name = std::move(name), address = std::move(address),
         source = std::move(source), blank, unattended, held_back = std::move(held_back)]() mutable {
    return self->lan_request_handler(conn_id, std::move(name), std::move(address), std::move(source), blank,
                                     unattended, std::move(held_back));
  });
}

asio::awaitable<void> NetworkManager::lan_request_handler(std::uint64_t conn_id, std::string name, std::string address,
                                                          std::string source, bool blank_name, bool unattended,
                                                          std::optional<TrailEntry> held_back) {
  const auto handles = lan_host();
  if (!handles) co_return;
  const SecurityConfig security = this->security();

  if (unattended) {
    auto answering = handles->manager->answer_request(conn_id, true, "", security.default_permissions, [&] {
      // The peer proved the password and is about to hold the session: its request is in
      // the trail, unless the session is one of those its source opens too often to itemise.
      const bool itemised = itemise_session(source);
      if (held_back && itemised) record_trail_entry(*held_back);
      record_connection(random_or_nil<SessionId>(), random_or_nil<DeviceId>(), name, "lan", itemised);
    });
    auto answered = co_await std::move(answering);
    if (!answered) {
      CORVANE_INFO("Unattended LAN accept not delivered", field("conn_id", conn_id), field("error", answered.error()));
    }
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
  request.held_back = std::move(held_back);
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
  auto refusing = handles->manager->answer_request(conn_id, false, std::string(kRequestExpiredText));
  auto refused = co_await std::move(refusing);
  if (!refused) CORVANE_DEBUG("Expired LAN request not answered", field("error", refused.error()));
}

asio::awaitable<Result<void>> NetworkManager::respond_lan_request(std::string_view session_id, bool accept) {
  auto request = host_.pending.take_live(session_key_text(session_id), true);
  if (!request) co_return CoreError::invalid(std::string(kNoLongerPendingText));
  const auto handles = lan_host();
  // A peer whose other request was accepted holds the session: there is nothing to answer.
  if (handles && handles->manager->host()->is_approved(request->lan_peer_id)) {
    co_return CoreError::invalid(std::string(kNoLongerPendingText));
  }
  record_decision(*request, accept);
  if (!handles) co_return CoreError::invalid(std::string(kNoLongerPendingText));
  if (!accept) {
    auto refusing = handles->manager->answer_request(request->lan_peer_id, false, std::string(kRejectedByUserText));
    co_return co_await std::move(refusing);
  }
  auto parsed = SessionId::from_str(request->session_id);
  const SessionId session = parsed ? parsed.value() : random_or_nil<SessionId>();
  auto answering = handles->manager->answer_request(
      request->lan_peer_id, true, "", security().default_permissions,
      [&] { record_connection(session, request->peer_device_id, request->peer_name, "lan"); });
  co_return co_await std::move(answering);
}

void NetworkManager::record_trail_entry(const TrailEntry& entry) {
  if (const auto trail = audit()) trail->record(AuditCategory::Security, entry.action, entry.subject);
}

void NetworkManager::record_decision(const PendingConnectionRequest& request, bool accept) {
  if (request.held_back) record_trail_entry(*request.held_back);
  if (const auto trail = audit()) {
    trail->record(AuditCategory::Security, accept ? "Connection accepted by user" : "Connection rejected by user",
                  decision_subject(request));
  }
}

void NetworkManager::record_connection(const SessionId& session_id, const DeviceId& peer_device_id,
                                       std::string peer_name, std::string transport, bool itemised) {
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
  events_->publish(events::AppEvent{events::Connected{std::move(info), itemised}});
}

// --- The approved session.

asio::awaitable<void> NetworkManager::approve_session(ApprovedSession approval, std::uint32_t permissions) {
  const auto handles = lan_host();
  co_await refuse_lan_requests();
  const auto host = handles ? handles->manager->host() : nullptr;
  std::vector<ClosedApproval> replaced;
  {
    std::lock_guard lock(host_.approval_mutex);
    // The keys change before the slot is freed below: no viewer of an earlier approval
    // takes the slot afterwards, and one that took it before is ended with it.
    for (auto& open : host_.approvals) replaced.push_back(host_.close(open, host.get()));
    host_.approvals.clear();
    // Used once: the viewer that proves it is admitted, and nobody after it.
    if (host) host->set_session_key(approval.key, corvane_network::lan_session::LanHost::KeyUse::Once);
    host_.approvals.push_back(HostSide::OpenApproval{std::move(approval), std::nullopt, {}});
  }
  end_closed_approvals(replaced);
  if (handles) {
    // The one slot goes to the approved viewer: a peer attached now is dropped (after the
    // refusal queued for it has been written).
    co_await host->end_peer();
    handles->manager->set_permissions(permissions);
  }
}

bool NetworkManager::arm_unattended_session(ApprovedSession approval, std::uint32_t permissions) {
  const auto handles = lan_host();
  const auto host = handles ? handles->manager->host() : nullptr;
  std::vector<ClosedApproval> replaced;
  bool armed = false;
  {
    std::lock_guard lock(host_.approval_mutex);
    std::erase_if(host_.approvals, [&](HostSide::OpenApproval& open) {
      if (open.approval.session_id != approval.session_id && open.approval.requester != approval.requester) return false;
      // An approval whose viewer is arriving is recorded by that arrival, never replaced.
      if (host && host->admitted_once_with(open.approval.key) != 0) return false;
      replaced.push_back(host_.close(open, host.get()));
      return true;
    });
    if (host_.approvals.size() < settings_.max_open_approvals) {
      if (host) {
        // With nobody hosted the grant applies now, so the viewer's first input is judged by
        // it; a session under way keeps its own until the new viewer takes the slot.
        if (!host->has_peer()) handles->manager->set_permissions(permissions);
        host->arm_session_key(approval.key, host_.slot_for(approval.requester, *host).value_or(0));
      }
      host_.approvals.push_back(HostSide::OpenApproval{std::move(approval), permissions, {}});
      armed = true;
    }
  }
  end_closed_approvals(replaced);
  return armed;
}

bool NetworkManager::withdraw_session(const SessionId& session_id) {
  const auto handles = lan_host();
  const auto host = handles ? handles->manager->host() : nullptr;
  std::optional<ClosedApproval> withdrawn;
  {
    std::lock_guard lock(host_.approval_mutex);
    const auto open = host_.find_approval(session_id);
    if (open == host_.approvals.end()) return false;
    withdrawn = host_.close(*open, host.get());
    host_.approvals.erase(open);
  }
  end_closed_approvals({*withdrawn});
  return true;
}

void NetworkManager::end_closed_approvals(const std::vector<ClosedApproval>& closed) {
  for (const auto& approval : closed) {
    // Its viewer proved the password and the key as the approval closed: it came, and the
    // request came to something, whatever took its place.
    for (const auto& entry : approval.arrived_entries) record_trail_entry(entry);
    if (auto rejected = sessions_->reject_session(approval.session_id); !rejected) {
      CORVANE_DEBUG("A closed approval had no pending session", field("error", rejected.error()));
    }
  }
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

NetworkManager::ClosedApproval NetworkManager::HostSide::close(OpenApproval& open,
                                                               corvane_network::lan_session::LanHost* host) {
  ClosedApproval closed{open.approval.session_id, {}};
  // Its viewer has taken the slot with the key and is being refused for the closing. Asked
  // as the key is taken back: a viewer claiming in between would be refused unrecorded.
  if (host && host->disarm_session_key(open.approval.key) != 0) {
    closed.arrived_entries = std::move(open.approval.arrival_entries);
  }
  open.closed.notify_one();
  return closed;
}

std::optional<NetworkManager::HostSide::Waiting> NetworkManager::HostSide::waiting_requester(
    const SessionId& session_id, const corvane_network::lan_session::LanHost& host) {
  std::lock_guard lock(approval_mutex);
  const auto open = find_approval(session_id);
  if (open == approvals.end() || host.admitted_once_with(open->approval.key) != 0) return std::nullopt;
  return Waiting{open->approval.requester, open->unattended_permissions ? RelayVouch::None : RelayVouch::User};
}

std::optional<std::uint64_t> NetworkManager::HostSide::slot_for(
    const DeviceId& requester, const corvane_network::lan_session::LanHost& host) const {
  const std::uint64_t current = host.current_conn_id();
  if (current == 0) return 0;
  // The host cannot tell a viewer that vanished from one that is quiet: only the viewer's
  // own requester may take its place.
  if (served && served->requester == requester && host.peer_admitted_with(served->key) == current) return current;
  return std::nullopt;
}

void NetworkManager::watch_approval(SessionId session_id) {
  spawn([self = shared_from_this(), session_id] { return self->approval_watchdog(session_id); });
}

asio::awaitable<void> NetworkManager::approval_watchdog(SessionId session_id) {
  std::optional<corvane_runtime::Notify> closed;
  {
    std::lock_guard lock(host_.approval_mutex);
    if (const auto open = host_.find_approval(session_id); open != host_.approvals.end()) closed = open->closed;
  }
  if (!closed) co_return;
  auto waiting = corvane_runtime::until(corvane_runtime::sleep(settings_.approval_deadline), closed->notified());
  if (!co_await std::move(waiting)) co_return;  // closed: its viewer arrived, or it was replaced
  const auto handles = lan_host();
  const auto host = handles ? handles->manager->host() : nullptr;
  std::optional<ClosedApproval> expired;
  {
    std::lock_guard lock(host_.approval_mutex);
    const auto open = host_.find_approval(session_id);
    if (open == host_.approvals.end()) co_return;
    // A viewer that has just taken the slot with the key is on its way to the record.
    if (host && host->admitted_once_with(open->approval.key) != 0) co_return;
    expired = host_.close(*open, host.get());
    host_.approvals.erase(open);
  }
  CORVANE_WARN("Approved viewer never authenticated; closing session", field("session_id", session_id));
  end_closed_approvals({*expired});
}

bool NetworkManager::on_viewer_arrival(const corvane_network::lan_session::KeyArrival& arrival) {
  const auto handles = lan_host();
  if (!handles) return false;
  const auto host = handles->manager->host();
  std::optional<HostSide::OpenApproval> arrived;
  {
    std::lock_guard lock(host_.approval_mutex);
    const auto open = std::find_if(host_.approvals.begin(), host_.approvals.end(),
                                   [&](const HostSide::OpenApproval& o) { return o.approval.key == arrival.key; });
    if (open != host_.approvals.end()) {
      // Used once: the key admits nobody else.
      host->disarm_session_key(open->approval.key);
      host_.served = HostSide::Served{open->approval.requester, open->approval.key};
      arrived = std::move(*open);
      host_.approvals.erase(open);
    }
  }
  if (!arrived) {
    CORVANE_INFO("Viewer refused: its approval closed as it arrived", field("conn_id", arrival.conn_id));
    return false;
  }
  arrived->closed.notify_one();
  auto& approval = arrived->approval;
  // The viewer proved the password and the key: the request came to something. Its
  // entries are written, unless nobody decided on it and its source opens sessions too
  // often to itemise.
  const bool itemised =
      !arrived->unattended_permissions || itemise_session("device " + approval.requester.uuid().to_string());
  if (itemised) {
    for (const auto& entry : approval.arrival_entries) record_trail_entry(entry);
  }
  auto accepted = sessions_->accept_session(approval.session_id);
  if (!accepted) {
    // No viewer is served without its session on record.
    CORVANE_WARN("Approved viewer arrived for a session that is gone; its connection is closed",
                 field("error", accepted.error()));
    return false;
  }
  // An unattended approval left the session it found alone; its grant applies from its own
  // viewer on, while that viewer holds the slot.
  if (arrived->unattended_permissions && host->current_conn_id() == arrival.conn_id) {
    handles->manager->set_permissions(*arrived->unattended_permissions);
  }
  auto info = host_connection(approval.session_id, approval.requester, std::move(approval.peer_name),
                              std::move(approval.local_address), arrival.relayed ? "relay" : "p2p");
  events_->publish(events::AppEvent{events::Connected{std::move(info), itemised}});
  events_->publish(events::AppEvent{events::SessionUpdated{std::move(*accepted)}});
  return true;
}

// --- Internet requests.

asio::awaitable<void> NetworkManager::on_connect_request(message::ConnectRequest request) {
  const SecurityConfig security = this->security();
  const auto service = auth();
  const bool password_stored = service && service->has_connection_password();
  const std::string short_id = corvane_common::ids::short_form(request.initiator_id);
  std::string name = corvane_core::peer_text_or(request.initiator_name, kMaxPeerText, "Peer " + short_id);
  std::string address = corvane_core::peer_text_or(request.initiator_address, kMaxPeerText, short_id);
  const SessionId session_id(request.session_id);
  const DeviceId initiator(request.initiator_id);
  // The server forwards the request as the requester wrote it: the device it names is all
  // there is to tell requesters apart by.
  auto held_back = audit_from_peer("device " + initiator.uuid().to_string(), "Incoming connection request (internet)",
                                   name + " (" + address + ")");

  const bool unattended = security.unattended_access && password_stored;
  // A requester whose relayed viewer the LAN host would close unheard is told so now, and
  // when to try again, rather than accepted, or shown to the user, and then left waiting:
  // nothing is shown, recorded or armed for it. A requester the user approves is judged by
  // its own failures alone, so strangers' guesses cost no session the user approves.
  auto judging = refuse_if_held_off(session_id, initiator, unattended ? RelayVouch::None : RelayVouch::User);
  if (co_await std::move(judging)) co_return;

  if (unattended) {
    // Accepted only where its session can follow: a PC that serves another session says so.
    auto judging_slot = refuse_if_busy(session_id, initiator);
    if (co_await std::move(judging_slot)) co_return;
    // The viewer still proves the connection password in the session handshake: the key
    // sent here alone does not admit it. The acceptance goes with the session it opens,
    // written on the viewer's arrival (after the request's own entry, when that was held
    // back) or folded with it.
    std::vector<TrailEntry> on_arrival;
    if (held_back) on_arrival.push_back(std::move(*held_back));
    on_arrival.push_back({"Accepted automatically (unattended access)", name});
    auto accepting = accept_request(session_id, initiator, std::move(name),
                                    request.permissions & security.default_permissions, Acceptance::Unattended,
                                    std::move(on_arrival));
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
  pending.held_back = std::move(held_back);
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
      auto refusing = send_refusal(session_id, std::string(kTooManyRequests));
      co_await std::move(refusing);
      co_return;
    }
  }
  CORVANE_INFO("Incoming connection waiting for approval", field("session_id", session_id.to_string()));
  events_->publish(events::AppEvent{events::ConnectionRequest{std::move(name), std::move(address), session_id.uuid()}});
  spawn([self = shared_from_this(), session_id, timeout] { return self->request_expiry_task(session_id, timeout); });
}

asio::awaitable<std::optional<corvane_network::lan_session::RefusedForNow>> NetworkManager::refuse_if_held_off(
    SessionId session_id, DeviceId requester, RelayVouch vouch) {
  const auto handles = lan_host();
  const auto refusal = handles ? handles->manager->host()->relay_refusal(requester.to_string(), vouch) : std::nullopt;
  if (!refusal) co_return std::nullopt;
  CORVANE_INFO("Internet connection request refused: its requester is refused for now after failed attempts",
               field("session_id", session_id.to_string()), field("retry_in_s", refusal->retry_in.count()),
               field("own_failures", refusal->cause == corvane_network::lan_session::HoldCause::OwnFailures));
  auto refusing = send_refusal(session_id, corvane_network::lan_session::refused_for_now_text(*refusal));
  co_await std::move(refusing);
  co_return refusal;
}

asio::awaitable<bool> NetworkManager::refuse_if_busy(SessionId session_id, DeviceId requester) {
  const auto handles = lan_host();
  if (!handles) co_return false;
  bool follows = false;
  {
    std::lock_guard lock(host_.approval_mutex);
    follows = host_.slot_for(requester, *handles->manager->host()).has_value();
  }
  if (follows) co_return false;
  CORVANE_INFO("Internet connection request refused: another session holds this PC",
               field("session_id", session_id.to_string()));
  auto refusing = send_refusal(session_id, std::string(kAnotherPeerText));
  co_await std::move(refusing);
  co_return true;
}

asio::awaitable<void> NetworkManager::request_expiry_task(SessionId session_id, std::chrono::seconds timeout) {
  co_await corvane_runtime::sleep(timeout);
  if (!host_.pending.take_if_expired(session_id.to_string())) co_return;  // answered or purged
  auto refusing = reject_request(session_id, std::string(kRequestExpiredText));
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
  const ReleaseOnEnd release{host_.mutex, host_.relay_tasks, session_id.uuid()};
  co_await corvane_runtime::sleep(settings_.relay_head_start);
  const auto handles = lan_host();
  if (!handles) co_return;
  const auto requester = host_.waiting_requester(session_id, *handles->manager->host());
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
  auto starting = handles->manager->start_relay_host(std::move(target), settings_.relay_connect_limit,
                                                     requester->requester.to_string(), requester->vouch);
  auto started = co_await std::move(starting);
  if (!started) CORVANE_WARN("Internet host relay failed to start", field("error", started.error()));
}

void NetworkManager::start_host_punch(SessionId session_id) {
  {
    std::lock_guard lock(host_.mutex);
    if (host_.punch_tasks.contains(session_id.uuid())) return;
    // Requests that replace each other's approvals start no more exchanges than approvals
    // may be open.
    if (host_.punch_tasks.size() >= settings_.max_open_approvals) {
      CORVANE_WARN("Endpoint exchange not started: too many are running", field("session_id", session_id.to_string()));
      return;
    }
    host_.punch_tasks.insert(session_id.uuid());
  }
  spawn([self = shared_from_this(), session_id] { return self->host_punch_task(session_id); });
}

asio::awaitable<void> NetworkManager::host_punch_task(SessionId session_id) {
  const ReleaseOnEnd release{host_.mutex, host_.punch_tasks, session_id.uuid()};
  {
    std::lock_guard lock(host_.approval_mutex);
    // A requester whose approval was replaced or withdrawn is told nothing of this host.
    if (host_.find_approval(session_id) == host_.approvals.end()) {
      CORVANE_INFO("Endpoint exchange not started: the approval is no longer open",
                   field("session_id", session_id.to_string()));
      co_return;
    }
  }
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
                                                             Acceptance acceptance, std::vector<TrailEntry> arrival_entries) {
  auto local = devices_->local_device();
  if (!local) co_return std::move(local).error();
  auto key = corvane_crypto::random_key();
  if (!key) co_return std::move(key).error();
  const std::string key_text = corvane_crypto::hex_encode_key(key->span());
  // Recorded before the approval opens, so that whatever closes the approval finds the
  // session to end; no other pending session pushes it out meanwhile.
  if (auto created = sessions_->create_session_with_id(session_id, local->id, initiator, permissions,
                                                       session::Eviction::Never);
      !created) {
    CORVANE_WARN("Session not recorded", field("error", created.error()));
  }
  ApprovedSession approval{session_id, *key, initiator, std::move(peer_name), local->address, std::move(arrival_entries)};
  if (acceptance == Acceptance::User) {
    co_await approve_session(std::move(approval), permissions);
  } else if (!arm_unattended_session(std::move(approval), permissions)) {
    end_closed_approvals({{session_id, {}}});
    // Nothing a requester asks for unattended takes the place of an approval already
    // given: past the bound it is turned away.
    auto refusing = send_refusal(session_id, std::string(kTooManyRequests));
    co_await std::move(refusing);
    co_return CoreError::network(std::string(kTooManyRequests));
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
    co_return answered;
  }
  start_host_punch(session_id);
  if (!lan_host()) co_return corvane_core::success();
  watch_approval(session_id);
  CORVANE_INFO("Incoming connection request accepted", field("session_id", session_id.to_string()));
  co_return corvane_core::success();
}

asio::awaitable<Result<void>> NetworkManager::reject_request(SessionId session_id, std::string reason) {
  const auto host = signaling_host();
  if (!host) co_return CoreError::network(std::string(kNoSignalingText));
  auto refusing = host->reject_request(session_id.uuid(), std::move(reason));
  co_return co_await std::move(refusing);
}

asio::awaitable<void> NetworkManager::send_refusal(SessionId session_id, std::string reason) {
  auto refusing = reject_request(session_id, std::move(reason));
  if (auto refused = co_await std::move(refusing); !refused) {
    CORVANE_DEBUG("Refusal not sent", field("error", refused.error()));
  }
}

asio::awaitable<Result<void>> NetworkManager::respond_connection_request(std::string_view session_id, bool accept) {
  const std::string key = session_key_text(session_id);
  auto request = host_.pending.take_live(key, false);
  if (!request) {
    auto answering = respond_lan_request(session_id, accept);
    co_return co_await std::move(answering);
  }
  record_decision(*request, accept);
  auto parsed = SessionId::from_str(key);
  if (!parsed) co_return CoreError::invalid(std::string(kNoLongerPendingText));
  if (!accept) {
    auto refusing = reject_request(parsed.value(), std::string(kRejectedByUserText));
    co_return co_await std::move(refusing);
  }
  // Its own failures may have blocked the requester since it was shown.
  auto judging = refuse_if_held_off(parsed.value(), request->peer_device_id, RelayVouch::User);
  Result<void> accepted = corvane_core::success();
  if (const auto held_off = co_await std::move(judging)) {
    accepted = CoreError::network(approval_held_off_text(*held_off));
  } else {
    auto accepting = accept_request(parsed.value(), request->peer_device_id, request->peer_name,
                                    request->permissions & security().default_permissions);
    accepted = co_await std::move(accepting);
  }
  // The user's approval stands in the trail; what came of it follows it, with why.
  if (!accepted) {
    record_trail_entry({"Accepted connection not opened: " + std::string(accepted.error().text()),
                        decision_subject(*request)});
  }
  co_return accepted;
}

}  // namespace corvane_services::managers::network
