// NetworkManager: the host side of connection orchestration. It holds what every
// connection path shares: the LAN host that peers reach, the configuration copies, the
// stored password and the verifier derived from it, the requests that wait for the local
// user, and the one internet session this host has approved. It answers LAN connection
// requests (at once under unattended access, otherwise through the user), watches that an
// approved viewer arrives, and takes the network side down for good on shutdown.
//
// Threads: any runtime. Its state is kept in parts (the host side, the viewer side, the
// signalling link, and the core the three share), each behind locks of its own; no plain
// mutex is held across a suspension. The tasks it starts (request handlers, expiry tasks,
// watchdogs) run on the executor given at creation, belong to the manager and are ended
// and awaited by shutdown().
//
// Lock order, where one operation holds two at once (outer first):
//   async: host_.listener_ops, then host_.password_ops; link_.ops, then any plain mutex.
//   plain: mutex_ (core), then host_.mutex, then link_.mutex. host_.approval_mutex is
//   never held with another of these; the LanHost's own lock is taken inside it. The
//   LanHost hands a key viewer's arrival over without its own lock held, and a LAN peer
//   the user or unattended access accepts is put on record, with none of these held,
//   before the LanHost approves it. The discovery service's own locks are taken inside
//   mutex_ when discovery starts.
#pragma once

#include <algorithm>
#include <array>
#include <atomic>
#include <deque>
#include <unordered_set>
#include <vector>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "corvane_common/audit.hpp"
#include "corvane_common/config.hpp"
#include "corvane_common/ids.hpp"
#include "corvane_core/result.hpp"
#include "corvane_crypto/device_key.hpp"
#include "corvane_network/discovery/service.hpp"
#include "corvane_network/host/signaling_host.hpp"
#include "corvane_network/lan_session/lan_host.hpp"
#include "corvane_network/lan_session/outcomes.hpp"
#include "corvane_network/signaling/client.hpp"
#include "corvane_runtime/mutex.hpp"
#include "corvane_runtime/notify.hpp"
#include "corvane_runtime/runtime.hpp"
#include "corvane_runtime/task_set.hpp"
#include "corvane_services/event_bus.hpp"
#include "corvane_services/managers/device.hpp"
#include "corvane_services/managers/lan_session.hpp"
#include "corvane_services/managers/outbound.hpp"
#include "corvane_services/managers/pending_requests.hpp"
#include "corvane_services/managers/session.hpp"
#include "corvane_services/services/auth.hpp"

namespace corvane_services::managers::network {

using corvane_network::lan_session::SessionKey;

// The texts a requester reads in a refusal, beside the session protocol's own
// (lan_session::kRejectedByUserText, kRequestExpiredText).
inline constexpr std::string_view kTooManyRequests = "Too many connection requests are waiting";
inline constexpr std::string_view kAnotherSessionAccepted = "The remote PC accepted another connection";
static_assert(std::max(kTooManyRequests.size(), kAnotherSessionAccepted.size()) <=
              corvane_network::lan_session::kMaxRefusalReason);
inline constexpr std::string_view kNoLongerPendingText = "This request is no longer pending";
inline constexpr std::string_view kNoSignalingText = "Signaling is not installed";
// The discovery beacon's port.
inline constexpr std::uint16_t kBeaconPort = 47899;
// The tag that marks an IceCandidate as carrying a P2pEndpoint.
inline constexpr std::string_view kEndpointTag = "p2p-endpoint";

using corvane_network::lan_session::P2pEndpoint;

// This PC's endpoint as either side publishes it: its LAN address (empty when it has
// none) and the public address the first answering STUN server saw, if any.
boost::asio::awaitable<P2pEndpoint> own_p2p_endpoint(std::vector<std::string> stun_servers);

// The one endpoint exchange of both sides: publishes this PC's endpoint (own_p2p_endpoint)
// for the exchange's session through signalling and takes the peer's, kept by the
// exchange if it came earlier, or waits up to `wait` for it. Network errors: the send's,
// kEndpointTimedOut (outcome TimedOut), "Signaling connection closed while waiting for
// message", parse_endpoint's.
boost::asio::awaitable<corvane_core::Result<P2pEndpoint>> exchange_p2p_endpoints(
    OutboundExchange& exchange, std::vector<std::string> stun_servers, std::chrono::steady_clock::duration wait);

// The host's side of it for `session_id`, on an exchange of its own subscribed at once.
boost::asio::awaitable<corvane_core::Result<P2pEndpoint>> publish_p2p_endpoint(
    std::shared_ptr<corvane_network::signaling::SignalingClient> client, corvane_core::Uuid session_id,
    std::vector<std::string> stun_servers, std::chrono::steady_clock::duration wait);

// A relay the signalling server arranged for one session.
struct RelayOffer {
  std::string relay_host;
  std::uint16_t relay_port = 0;
  std::string token;
  std::string role;
  std::chrono::steady_clock::time_point received{};
};

// Every timer and bound of the orchestration, in one place; tests shorten them.
struct NetworkSettings {
  // The approval window of a request is approval_timeout_secs clamped to these.
  std::chrono::seconds min_approval_window{15};
  std::chrono::seconds max_approval_window{120};
  // How long an approved viewer has to prove the session key.
  std::chrono::steady_clock::duration approval_deadline = std::chrono::seconds(90);
  PendingLimits pending;
  // How often the reconnect monitor looks at the signalling connection, and the longest
  // it waits before asking again after registrations failed in a row.
  std::chrono::steady_clock::duration reconnect_period = std::chrono::seconds(5);
  std::chrono::steady_clock::duration registration_retry_limit = std::chrono::minutes(5);
  // Bound on one connect-and-register under the signalling lock, beyond the client's own
  // connect and registration deadlines, so no holder keeps the lock unbounded.
  std::chrono::steady_clock::duration signaling_attach_limit = std::chrono::seconds(60);
  // How long each side waits for the other's endpoint.
  std::chrono::steady_clock::duration endpoint_wait = std::chrono::seconds(5);
  // The direct path's head start before the host turns to the relay, and the relay's
  // connect deadline.
  std::chrono::steady_clock::duration relay_head_start = std::chrono::seconds(4);
  std::chrono::steady_clock::duration relay_connect_limit = std::chrono::seconds(10);
  // Relay offers served or held at once: host-side relay tasks, each for one session's
  // offers, and offers kept for this PC's own attempts as the viewer.
  std::size_t max_relay_offers = 64;
  // Internet approvals whose viewers may still arrive, at once.
  std::size_t max_open_approvals = 8;
  // A host listener whose port is taken tries its bind again after this, the waits doubling
  // up to the limit, until it binds.
  std::chrono::steady_clock::duration listener_retry_wait = std::chrono::milliseconds(250);
  std::chrono::steady_clock::duration listener_retry_limit = std::chrono::seconds(5);
};

// The refusal of an attach after shutdown.
inline constexpr std::string_view kShutDownText = "Network manager is shut down";
// The refusal of an attach while no signalling server address is set.
inline constexpr std::string_view kNoServerText = "No signaling server is configured";
// The refusal of an attach before a device identity signs the registration.
inline constexpr std::string_view kNoIdentityText = "No device identity to sign the registration";
// An attach or a reconnect pass that outlasted NetworkSettings::signaling_attach_limit.
inline constexpr std::string_view kAttachTimedOutText = "Signaling attach timed out";
// A LAN start whose discovery or host listener did not start (each says why in the log).
inline constexpr std::string_view kLanNotStartedText = "LAN discovery or host listener not started";

// The LAN host as the service container installs it: the session manager with its
// LanHost, and the capture and input services its listener needs.
struct LanHostHandles {
  std::shared_ptr<lan_session::LanSessionManager> manager;
  lan_session::CaptureService capture;
  lan_session::InputService input;
};

// An internet session this host has accepted and whose viewer may still connect, with
// what its viewer's arrival puts on record.
struct ApprovedSession {
  SessionId session_id;
  SessionKey key;
  DeviceId requester;  // the device that asked for it
  std::string peer_name;
  std::string local_address;
  // The entries written when the viewer arrives (unless its session is folded): the
  // request's own, when the trail held it back, and an unattended acceptance.
  std::vector<TrailEntry> arrival_entries;
};

// Who accepted an internet request: the local user in the dialog, or unattended access.
enum class Acceptance { User, Unattended };

class NetworkManager : public std::enable_shared_from_this<NetworkManager> {
public:
  static std::shared_ptr<NetworkManager> create(corvane_common::config::NetworkConfig network,
                                                corvane_common::config::SecurityConfig security,
                                                std::shared_ptr<session::SessionManager> sessions,
                                                std::shared_ptr<device::DeviceManager> devices,
                                                std::shared_ptr<events::EventBus> events, DeviceId local_device_id,
                                                corvane_runtime::Executor executor, NetworkSettings settings = {});
  ~NetworkManager();
  NetworkManager(const NetworkManager&) = delete;
  NetworkManager& operator=(const NetworkManager&) = delete;

  // --- Installed once by the service container, before anything starts.

  // Also makes this manager the LAN host's answer to connection requests.
  void install_lan_host(LanHostHandles handles);
  void install_auth(std::shared_ptr<services::auth::AuthService> auth);
  void install_audit(corvane_common::audit::AuditLog audit);
  void install_signaling(std::shared_ptr<corvane_network::signaling::SignalingClient> client);
  void install_discovery(std::shared_ptr<corvane_network::discovery::service::DiscoveryService> discovery);
  // The installation's key (a PKCS#8 document), the one key that signs this device's
  // registration proofs: the device's id and address are derived from it, so no other key
  // ever registers them. A document that is no usable key is logged at ERROR and changes
  // nothing; until a key is set, an attach is refused with kNoIdentityText.
  void set_device_identity(std::span<const std::uint8_t> pkcs8);

  // --- Configuration copies.

  corvane_common::config::SecurityConfig security() const;
  // Replaces the security copy; the caller runs sync_host_password afterwards.
  void set_security(corvane_common::config::SecurityConfig security);
  corvane_common::config::NetworkConfig network_config() const;
  const DeviceId& local_device_id() const { return local_device_id_; }

  // --- The LAN host.

  // The LAN host's password check, derived from the security copy and the stored
  // connection-password hash. Fails closed: a password that is required but whose stored
  // hash cannot be used locks the check, so every connection is refused until a usable
  // password is set; when even that cannot be done, hosting stops.
  boost::asio::awaitable<void> sync_host_password();
  // Starts the LAN host listener unless it runs, the LAN host is not installed yet or the
  // manager is shut down. A failure is logged, a failed screen capture included (the
  // listener is then closed again, since no viewer would see a frame); the next start
  // tries again. A bind that failed (the port taken) is also tried again by itself, after
  // short waits, until it binds, another start or an end of hosting comes, or the shutdown.
  boost::asio::awaitable<void> start_lan_host_listener();
  // Starts it anew: the old accept loop has ended and its port is free before the bind.
  boost::asio::awaitable<void> restart_lan_host_listener();
  // Whether the LAN side runs: discovery, started by start_lan_services and stopped only by
  // the shutdown, and the host listener, counted as running from its start until a start
  // fails or hosting stops. A listener this PC pauses while it views another counts as
  // running: a PC in a session is not offline.
  bool lan_online() const;
  // True once a listener start succeeded, until a start (or restart) fails, hosting stops
  // for want of a password check, or the shutdown.
  bool host_listener_running() const;

  // --- Requests that wait for the local user.

  PendingRequests& pending_requests() { return host_.pending; }
  std::optional<PendingRequestView> pending_connection_request() const { return host_.pending.oldest_live(); }
  // The LAN host's connection request of peer `conn_id`: audited, then answered at once
  // under unattended access or filed for the user. A peer that holds the session already
  // (approved, or accepted unattended) is not heard again. Never waits.
  void on_lan_request(std::uint64_t conn_id, const std::array<std::string, 3>& texts);
  // The user's answer to LAN request `session_id` (with or without "SES-"), delivered to
  // the peer that made it and to no other. Errors: Invalid "This request is no longer
  // pending"; the delivery's Network errors, "The requesting PC disconnected before the
  // request was accepted" among them.
  boost::asio::awaitable<corvane_core::Result<void>> respond_lan_request(std::string_view session_id, bool accept);

  // Brings the network side online, the LAN side first and signalling second, so a device
  // whose signalling server is unreachable still serves its own subnet: discovery with
  // this device's beacon, the LAN host listener, the device marked online, signalling,
  // the host password, and (once per manager) the incoming-request loop and the reconnect
  // monitor. Returns at once when everything is online or another start runs. Never
  // fails: every failure inside is logged and the start goes on.
  boost::asio::awaitable<void> start(std::string address, std::string name);
  // The LAN half of start; lan_online() once it succeeded. Errors: kShutDownText,
  // kLanNotStartedText.
  boost::asio::awaitable<corvane_core::Result<void>> start_lan_services(std::string address, std::string name);

  // --- Internet requests.

  // Makes `session_id` an approved session: a pending session recorded (kept until the
  // approval is answered), a fresh key armed in the LAN host, the key sent to the viewer,
  // and the endpoint exchange and the watchdog started; `arrival_entries` are written
  // when the viewer arrives. The user's acceptance takes the slot at once (approve_session); an
  // unattended one leaves the current session alone (arm_unattended_session). Errors: the
  // local device's; Network kTooManyRequests when unattended approvals are at their bound
  // (the viewer is refused); the answer's send error, after which the approval is undone
  // and the viewer told.
  boost::asio::awaitable<corvane_core::Result<void>> accept_request(SessionId session_id, DeviceId initiator,
                                                                    std::string peer_name, std::uint32_t permissions,
                                                                    Acceptance acceptance = Acceptance::User,
                                                                    std::vector<TrailEntry> arrival_entries = {});
  // Refuses `session_id` through signalling. The send's error.
  boost::asio::awaitable<corvane_core::Result<void>> reject_request(SessionId session_id, std::string reason);
  // The user's answer to pending request `session_id` (with or without "SES-"), internet
  // or LAN. Errors: Invalid "This request is no longer pending"; Network, why and the wait
  // the requester was sent, when its own failures have blocked it since it was shown (the
  // request is refused); accept_request's or respond_lan_request's. An internet approval
  // that fails is in the trail after the user's decision, with why.
  boost::asio::awaitable<corvane_core::Result<void>> respond_connection_request(std::string_view session_id,
                                                                                bool accept);

  // --- Signalling.

  // Connects the client unless it is connected and registers the device, under the
  // signalling lock; marks the local device online. Errors: the connect's, the
  // registration's, the device row save's, kShutDownText after shutdown, or a Network
  // error when the attach outlasts signaling_attach_limit.
  boost::asio::awaitable<corvane_core::Result<void>> connect_signaling(std::string address, std::string name);
  // The signalling half of bringing the network side online: attaches (a failure is
  // logged, the reconnect monitor retries) and starts the reconnect monitor once.
  boost::asio::awaitable<void> start_signaling(std::string address, std::string name);
  // True while the last registration stands and the client is connected.
  bool registered() const;
  // The installed signalling client, or null before install_signaling.
  std::shared_ptr<corvane_network::signaling::SignalingClient> signaling_client() const;
  // The relay a SessionRelayReady names for `session_id`, as either side dials it: a relay
  // on loopback only while the signalling server is on loopback itself.
  corvane_network::lan_session::RelayTarget relay_target(const SessionId& session_id, std::string host,
                                                         std::uint16_t port, std::string token) const;

  // --- The approved internet session.

  // Makes `approval` the one approved session: every earlier approval is replaced and its
  // key taken back, then the LAN host drops its current peer (and the LAN requests
  // waiting with it) and grants `permissions`; the viewer that proves the key is
  // admitted. An approval that is replaced or withdrawn, here and below, ends its pending
  // session; one whose viewer was arriving as it closed has that viewer's held entries
  // written.
  boost::asio::awaitable<void> approve_session(ApprovedSession approval, std::uint32_t permissions);
  // Adds `approval` beside the others without touching the current session: its viewer,
  // once it has proved the connection password too, takes the slot when it is free or held
  // by the same requester's earlier session (HostSide::slot_for), and `permissions` apply
  // from then on; a viewer that finds another session there is told the host is busy. A
  // repeated session id, or another request of the same requester, replaces that
  // requester's own approval whose viewer has not arrived, so one requester holds one
  // place. False, with nothing armed, when settings.max_open_approvals are open
  // already.
  bool arm_unattended_session(ApprovedSession approval, std::uint32_t permissions);
  // Takes approval `session_id` back, key included; the others stay. True when it was
  // open.
  bool withdraw_session(const SessionId& session_id);
  // The newest open approval.
  std::optional<SessionId> approved_session_id() const;
  // Watches approval `session_id` until it closes (its viewer arrived, or another
  // approval replaced it) or the deadline passes (the approval is withdrawn and the
  // pending session rejected).
  void watch_approval(SessionId session_id);

  // Records a session whose viewer is now served by this host, and announces it; the
  // trail itemises it unless `itemised` is false.
  void record_connection(const SessionId& session_id, const DeviceId& peer_device_id, std::string peer_name,
                         std::string transport, bool itemised = true);

  // --- Ending.

  // For good: no listener accepts afterwards and nothing starts again; requests and the
  // approval are dropped, every task of the manager is ended and awaited, and the local
  // device is saved as Offline.
  boost::asio::awaitable<void> shutdown();
  bool is_shut_down() const;
  // The manager's own tasks that have not ended yet (loops, monitors, watchdogs, expiries).
  std::size_t running_tasks() const;

private:
  NetworkManager(corvane_common::config::NetworkConfig network, corvane_common::config::SecurityConfig security,
                 std::shared_ptr<session::SessionManager> sessions, std::shared_ptr<device::DeviceManager> devices,
                 std::shared_ptr<events::EventBus> events, DeviceId local_device_id,
                 corvane_runtime::Executor executor, NetworkSettings settings);

  std::shared_ptr<services::auth::AuthService> auth() const;
  std::optional<corvane_common::audit::AuditLog> audit() const;
  // Records an entry that a peer who has proved nothing causes, within `source`'s
  // allowance (see AuditLog::record_from_peer), and sees that the summary of what is held
  // back gets written. The entry when it was held back, for record_trail_entry.
  std::optional<TrailEntry> audit_from_peer(const std::string& source, std::string action, std::string subject);
  // Writes an entry that waited, now that its request has come to something.
  void record_trail_entry(const TrailEntry& entry);
  // A session from `source` opened without anyone's decision: whether the trail itemises
  // it (see AuditLog::admit_session), seeing that the summary of those it does not gets
  // written.
  bool itemise_session(const std::string& source);
  // The user's answer to `request` in the trail, after the request's own entry.
  void record_decision(const PendingConnectionRequest& request, bool accept);
  // An approval taken out before its viewer's arrival was recorded: the entries to write
  // when that viewer had proved its key already.
  struct ClosedApproval {
    SessionId session_id;
    std::vector<TrailEntry> arrived_entries;
  };
  // Ends the pending sessions of approvals that were replaced or withdrawn, after the
  // entries of their arriving viewers.
  void end_closed_approvals(const std::vector<ClosedApproval>& closed);
  std::chrono::seconds approval_window(std::uint32_t approval_timeout_secs) const;
  // Spawns on the manager's executor unless it is shut down (network_spawn.hpp).
  template <class F>
  void spawn(F body);

  // --- The host side (network_host.cpp).
  std::optional<LanHostHandles> lan_host() const;
  // How a listener start goes: only when the listener does not count as running; again
  // even while it does; or as the retry of a start whose bind failed, unless anything
  // started or ended hosting since.
  enum class ListenerStart { IfStopped, Again, Retry };
  // Under host_.listener_ops. A start `Again` goes on counting as running until the new
  // start has failed, so a restart never reads as the LAN side going down. True when the
  // bind failed: the start is worth trying again.
  boost::asio::awaitable<bool> start_listener_locked(ListenerStart how);
  // Under host_.listener_ops, after a bind failed: starts listener_retry_task unless it runs.
  void retry_listener_later();
  // Tries the bind again after the settings' waits until it binds or there is nothing left
  // to try (see LanSessionManager::retry_host_listener), or the shutdown.
  boost::asio::awaitable<void> listener_retry_task();
  // Under host_.listener_ops, after the listener came up or went down: the device row says
  // whether this PC serves.
  boost::asio::awaitable<void> save_listener_status();
  // Whether the local device's row, as last saved, says Online.
  bool saved_online() const;
  // What a listener start came to.
  enum class Opened { Serving, Down, PortTaken, Superseded };
  // The password check, then the bind and the capture; with `retry`, only while the start
  // whose bind failed is the last that started or ended hosting (Superseded otherwise).
  boost::asio::awaitable<Opened> open_listener_locked(const LanHostHandles& handles, bool retry);
  // Under host_.password_ops: the LAN host's password check from the security copy and the
  // stored hash. False when a required check could not even be locked.
  boost::asio::awaitable<bool> install_host_password(const LanHostHandles& handles);
  boost::asio::awaitable<void> lan_request_handler(std::uint64_t conn_id, std::string name, std::string address,
                                                   std::string source, bool blank_name, bool unattended,
                                                   std::optional<TrailEntry> held_back);
  boost::asio::awaitable<void> lan_request_expiry_task(std::string session_id, std::chrono::seconds timeout,
                                                       std::uint64_t conn_id);
  boost::asio::awaitable<void> approval_watchdog(SessionId session_id);
  // The LanHost's arrival handler: a viewer that proved the key of an open approval uses
  // it up, and its held entries, its session and its Connected event are on record before
  // the LanHost lets anything flow; one whose approval has closed is refused.
  bool on_viewer_arrival(const corvane_network::lan_session::KeyArrival& arrival);
  boost::asio::awaitable<void> on_connect_request(corvane_network::signaling::message::ConnectRequest request);
  // The one judgement of an internet request, on both paths and at the user's approval:
  // when the LAN host would refuse the relayed viewer of `requester` (vouched for by
  // `vouch`), the request is refused with why and when to try again, and that refusal is
  // returned.
  boost::asio::awaitable<std::optional<corvane_network::lan_session::RefusedForNow>> refuse_if_held_off(
      SessionId session_id, DeviceId requester, corvane_network::lan_session::RelayVouch vouch);
  // The same judgement's other half, for a request accepted unattended: when no session of
  // `requester` can follow (HostSide::slot_for), because another session holds this PC, the
  // request is refused as busy, in the LAN path's words, and true is returned.
  boost::asio::awaitable<bool> refuse_if_busy(SessionId session_id, DeviceId requester);
  // reject_request for a refusal nothing waits on: a send that fails is only logged.
  boost::asio::awaitable<void> send_refusal(SessionId session_id, std::string reason);
  void on_relay_ready(const corvane_network::signaling::message::SessionRelayReady& offer);
  boost::asio::awaitable<void> request_expiry_task(SessionId session_id, std::chrono::seconds timeout);
  // Starts the host's endpoint exchange for an accepted session, unless one runs for it
  // already or settings.max_open_approvals run.
  void start_host_punch(SessionId session_id);
  boost::asio::awaitable<void> host_punch_task(SessionId session_id);
  boost::asio::awaitable<void> internet_host_session_task(SessionId session_id, RelayOffer offer);
  // Refuses every waiting LAN request: an internet approval takes the one slot.
  boost::asio::awaitable<void> refuse_lan_requests();

  // --- The signalling link (network_signaling.cpp).
  // What an attach works with, taken under link_.ops. Errors: kShutDownText,
  // kNoSignalingText, kNoIdentityText, kNoServerText.
  struct LinkParts {
    std::shared_ptr<corvane_network::signaling::SignalingClient> client;
    std::shared_ptr<corvane_network::host::SignalingHost> host;
    corvane_crypto::DeviceKey key;
  };
  corvane_core::Result<LinkParts> link_parts() const;
  void set_registered(bool registered);
  // Connects the signalling client unless it is connected, then registers the device.
  boost::asio::awaitable<corvane_core::Result<void>> attach_locked(std::string address, std::string name);
  boost::asio::awaitable<void> reconnect_monitor();
  // A registration that failed on a connection that stands.
  struct RegistrationFailure {
    corvane_core::CoreError error;
    std::string address;
  };
  // One look of the monitor: when signalling is lost, a reconnect and a registration under
  // link_.ops. The registration's failure, when that is how the pass ended.
  boost::asio::awaitable<std::optional<RegistrationFailure>> reconnect_pass();
  // The pass's own attach, with the pass's own log lines.
  boost::asio::awaitable<std::optional<RegistrationFailure>> reattach_locked(LinkParts link);
  void start_incoming_loop();
  boost::asio::awaitable<void> incoming_request_loop(corvane_network::signaling::Subscription subscription);
  std::shared_ptr<corvane_network::host::SignalingHost> signaling_host() const;
  void mark_local_status(corvane_core::models::DeviceStatus status);

  // --- What the UI commands change (network_commands.cpp).
public:
  // Makes `network` the network copy and the signalling client's pin. When its signalling
  // URL differs from the copy's (byte for byte), the client moves to it: the connection is
  // closed, `registered` cleared, and start() runs again with the local device's address
  // and name before this returns. The URL is taken as given: the caller checks it first.
  // Error: the local device's, after the connection was closed (the reconnect monitor
  // then brings it back on the new URL).
  boost::asio::awaitable<corvane_core::Result<void>> apply_network_config(
      corvane_common::config::NetworkConfig network);
  // Lets the LAN host accept an invitation's `code` in place of the connection password,
  // once, until `lifetime` has passed; nothing when no password is asked for (see
  // LanHost::offer_one_time_code). Errors: the key derivation's.
  boost::asio::awaitable<corvane_core::Result<void>> offer_invitation_code(std::string code,
                                                                          std::chrono::nanoseconds lifetime);

  // --- The viewer side: reaching another device through the LAN table, a probe or the
  // signalling server (network_viewer.cpp).
public:
  std::shared_ptr<corvane_network::discovery::service::DiscoveryService> discovery() const;
  void set_viewer_settings(ViewerSettings settings);
  ViewerSettings viewer_settings() const;

  // The device address of a typed target and its LAN IP (a usable one or none): from the
  // nearby table, a probe of a typed IP, or the signalling directory, whose answer counts
  // only for a device holding exactly the typed address. Errors: "Connection target is
  // empty", "No Corvane device found at that IP address", the probe's and the directory's.
  boost::asio::awaitable<corvane_core::Result<ResolvedTarget>> resolve_target(std::string_view address);
  // The usable LAN IP of `target` from the nearby table, or from a probe when it is an IP.
  boost::asio::awaitable<corvane_core::Result<std::optional<std::string>>> find_lan_peer(std::string_view target);
  // Succeeds when `target` is on this LAN or this device is registered with signalling
  // (attaching first when it is not); otherwise the registration help text.
  boost::asio::awaitable<corvane_core::Result<void>> prepare_outbound(std::string_view target);

  // Asks the device at `target` for session `session_id` through signalling and waits for
  // its answer. The returned exchange was subscribed before the request was sent, so what
  // the host sends early (its endpoint, a relay offer) waits in it.
  boost::asio::awaitable<corvane_core::Result<std::shared_ptr<OutboundExchange>>> request_connection(
      SessionId session_id, std::string target, std::uint32_t permissions);
  // Publishes this side's endpoint for the exchange's session and returns the peer's.
  boost::asio::awaitable<corvane_core::Result<P2pEndpoint>> exchange_endpoints(OutboundExchange& exchange);
  // The relay offer of the exchange's session, taken from the offers already kept for this
  // PC, within the relay wait. Error kRelayWaitTimedOut (outcome TimedOut).
  boost::asio::awaitable<corvane_core::Result<ViewerRelayOffer>> wait_for_relay(OutboundExchange& exchange);
  // A relay offer addressed to this device as the viewer; kept until its attempt takes it.
  void note_relay_offer(corvane_network::signaling::message::SessionRelayReady offer);
  // Closes the outbound client an internet connect left behind. Error: its close's.
  boost::asio::awaitable<corvane_core::Result<void>> disconnect();

  // The online devices the signalling directory lists that `known` does not hold yet, as
  // nearby entries, within the directory deadline; `known` gains their addresses.
  boost::asio::awaitable<corvane_core::Result<std::vector<corvane_network::discovery::service::LanBeacon>>>
  discover_signaling_devices(std::unordered_set<std::string>& known);

private:
  // One directory question at a time: the server answers in order, so the next answer
  // is the one to the question in flight.
  boost::asio::awaitable<corvane_core::Result<std::vector<corvane_network::signaling::DiscoveredDevice>>>
  ask_directory(std::string query);
  boost::asio::awaitable<corvane_core::Result<void>> ensure_signaling();
  std::chrono::seconds answer_timeout() const;


  // --- State, by part. Each part owns its locks; a comment names what each one guards.

  const DeviceId local_device_id_;
  const corvane_runtime::Executor executor_;
  const NetworkSettings settings_;
  const std::shared_ptr<session::SessionManager> sessions_;
  const std::shared_ptr<device::DeviceManager> devices_;
  const std::shared_ptr<events::EventBus> events_;

  // The host side: the LAN host and its listener, the requests that wait for the user, the
  // internet approvals, and the host-side relay and endpoint-exchange tasks.
  struct HostSide {
    explicit HostSide(PendingLimits limits) : pending(limits) {}

    // Listener starts, restarts and the shutdown's stop, one at a time.
    corvane_runtime::Mutex<std::monostate> listener_ops;
    // Password syncs one at a time, so an older one never lands after a newer one.
    corvane_runtime::Mutex<std::monostate> password_ops;
    // Guarded by its own lock.
    PendingRequests pending;

    // Guards lan_host, listener_running, listener_retrying, relay_tasks, punch_tasks and
    // lan_unattended_conn.
    mutable std::mutex mutex;
    std::optional<LanHostHandles> lan_host;
    bool listener_running = false;
    // While listener_retry_task runs; set and cleared under listener_ops too.
    bool listener_retrying = false;
    // Sessions whose host-side relay task runs now: one task per session, however many
    // offers name it. Each task releases its id when it ends.
    std::unordered_set<corvane_core::Uuid> relay_tasks;
    // Sessions whose host-side endpoint exchange runs now, one per session and no more
    // than approvals may be open: each hands this host's addresses out. Each task releases
    // its id when it ends.
    std::unordered_set<corvane_core::Uuid> punch_tasks;
    // The LAN connection last accepted unattended: its further requests are not heard,
    // even before its approval lands.
    std::uint64_t lan_unattended_conn = 0;

    // The approved sessions and the LanHost's session keys change together under this
    // lock, so a check of the one is never undone by a newer write of the other.
    struct OpenApproval {
      ApprovedSession approval;
      std::optional<std::uint32_t> unattended_permissions;  // granted on arrival; none for the user's
      corvane_runtime::Notify closed;  // ends its watchdog
    };
    // Guards approvals and served.
    mutable std::mutex approval_mutex;
    std::vector<OpenApproval> approvals;
    // Under approval_mutex.
    std::vector<OpenApproval>::iterator find_approval(const SessionId& session_id);
    // Under approval_mutex: closes `open` (the caller erases it), its key taken back.
    ClosedApproval close(OpenApproval& open, corvane_network::lan_session::LanHost* host);
    // The requester of approval `session_id`, and who vouches for it, while the approval is
    // open and its viewer has not arrived yet.
    struct Waiting {
      DeviceId requester;
      corvane_network::lan_session::RelayVouch vouch;
    };
    std::optional<Waiting> waiting_requester(const SessionId& session_id,
                                             const corvane_network::lan_session::LanHost& host);
    // The requester whose viewer took the slot last with an approval's key, and that key.
    struct Served {
      DeviceId requester;
      SessionKey key;
    };
    std::optional<Served> served;  // under approval_mutex
    // Under approval_mutex: where a session of `requester` can follow now: 0 on a free slot,
    // the hosted peer that is the requester's own earlier session (its viewer returns, and
    // takes the slot from it), none while any other session holds the slot.
    std::optional<std::uint64_t> slot_for(const DeviceId& requester,
                                          const corvane_network::lan_session::LanHost& host) const;
  };

  // The viewer side: this PC's own connect attempts.
  struct ViewerSide {
    explicit ViewerSide(std::size_t max_relay_offers)
        : relay_offers(std::make_shared<RelayOffers>(max_relay_offers)) {}

    // Held by ask_directory.
    corvane_runtime::Mutex<std::monostate> directory_ops;
    // The current viewer connection, under its own async lock.
    corvane_runtime::Mutex<std::optional<OutboundClient>> outbound;
    // Guards settings.
    mutable std::mutex mutex;
    ViewerSettings settings;
    // The one store of relay offers for this PC's attempts, guarded by its own lock; the
    // incoming loop and each attempt's exchange both put offers here.
    const std::shared_ptr<RelayOffers> relay_offers;
  };

  // The signalling link: the client, the registration, the reconnect monitor and the
  // incoming-request loop's start.
  struct SignalingLink {
    // Every connect and registration with the signalling server, one at a time.
    corvane_runtime::Mutex<std::monostate> ops;
    // Guards client, host, device_key, registered, monitor and incoming_loop_started.
    mutable std::mutex mutex;
    std::shared_ptr<corvane_network::signaling::SignalingClient> client;
    std::shared_ptr<corvane_network::host::SignalingHost> host;
    std::optional<corvane_crypto::DeviceKey> device_key;
    bool registered = false;
    // The reconnect monitor, once started; the shutdown aborts and awaits it.
    corvane_runtime::TaskHandle<void> monitor;
    bool incoming_loop_started = false;
  };

  HostSide host_;
  corvane_runtime::TaskSet tasks_;

  // Guards the configuration copies, the installed services, shut_down_ and lan_started_
  // (and the spawns and the discovery start that test shut_down_).
  mutable std::mutex mutex_;
  corvane_common::config::NetworkConfig network_;
  corvane_common::config::SecurityConfig security_;
  std::shared_ptr<services::auth::AuthService> auth_;
  std::optional<corvane_common::audit::AuditLog> audit_;
  std::shared_ptr<corvane_network::discovery::service::DiscoveryService> discovery_;
  bool shut_down_ = false;
  // Set by start_lan_services once discovery runs; only the shutdown clears it. The LAN
  // side is online while this holds and the host listener counts as running.
  bool lan_started_ = false;
  std::atomic<bool> starting_{false};

  SignalingLink link_;
  ViewerSide viewer_;
};

}  // namespace corvane_services::managers::network
