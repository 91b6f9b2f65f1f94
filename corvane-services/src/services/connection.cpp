// ConnectionService: the viewer's connect (target, signalling request, direct session,
// relay, LAN request), the user's disconnect, the current connection and nearby devices.
#include "corvane_services/services/connection.hpp"

#include <algorithm>
#include <unordered_set>
#include <utility>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>
#include <fmt/ranges.h>

#include "corvane_common/logging.hpp"
#include "corvane_common/random_ids.hpp"
#include "corvane_network/lan_session/connect.hpp"
#include "corvane_network/lan_session/lan_host.hpp"
#include "corvane_network/lan_session/stream.hpp"
#include "corvane_network/lan_session/viewer.hpp"
#include "corvane_network/signaling/client.hpp"
#include "corvane_runtime/blocking.hpp"
#include "corvane_runtime/time.hpp"

CORVANE_LOG_TARGET("corvane_services::services::connection");

namespace corvane_services::services::connection {

namespace asio = boost::asio;
namespace ls = corvane_network::lan_session;
using corvane_common::ids::DeviceId;
using corvane_common::ids::SessionId;
using corvane_core::CoreError;
using corvane_core::Result;
using corvane_network::discovery::service::LanBeacon;
using managers::network::ViewerRelayOffer;
using managers::network::SessionKey;

namespace {

// Refusals the host meant, and a host too old to answer: no other path may ask again
// behind its back.
bool is_refusal(const CoreError& error) {
  return error.outcome() == CoreError::Outcome::Refused || error.outcome() == CoreError::Outcome::VersionMismatch;
}

std::optional<std::string> given(const std::optional<std::string>& password) {
  if (password && !password->empty()) return password;
  return std::nullopt;
}

}  // namespace

struct ConnectionService::Attempt {
  std::string target;
  std::optional<std::string> peer_ip;
  std::optional<std::string> password;
  corvane_core::models::Device local;
  SessionId session_id;
  // Set once a path has ended this PC's hosting to take the peer slot.
  bool hosting_ended = false;
};

ConnectionService::ConnectionService(std::shared_ptr<managers::connection::ConnectionManager> connection,
                                     std::shared_ptr<managers::device::DeviceManager> devices,
                                     std::shared_ptr<managers::session::SessionManager> sessions,
                                     std::shared_ptr<managers::network::NetworkManager> network,
                                     std::shared_ptr<managers::lan_session::LanSessionManager> lan_sessions,
                                     std::shared_ptr<services::auth::AuthService> auth,
                                     std::shared_ptr<events::EventBus> events,
                                     std::shared_ptr<lifecycle::Lifecycle> lifecycle, ConnectionSettings settings)
    : settings_(settings),
      connection_(std::move(connection)),
      devices_(std::move(devices)),
      sessions_(std::move(sessions)),
      network_(std::move(network)),
      lan_sessions_(std::move(lan_sessions)),
      auth_(std::move(auth)),
      events_(std::move(events)),
      lifecycle_(std::move(lifecycle)) {}

ls::LanSessionSettings ConnectionService::session_settings() const { return lan_sessions_->host()->settings(); }

ls::ViewingEnded ConnectionService::viewing_ended(const SessionId& session_id) {
  return [service = weak_from_this(), session_id](ls::ViewingEnd end) {
    return end_viewed(service, session_id, end == ls::ViewingEnd::Lost ? kConnectionLost : kEndedByRemote);
  };
}

asio::awaitable<void> ConnectionService::end_viewed(std::weak_ptr<ConnectionService> service, SessionId session_id,
                                                    std::string_view reason) {
  const auto self = service.lock();
  if (!self) co_return;
  // Not on record: the user's disconnect has ended it, or the connect has yet to record it
  // and ends it then.
  if (!self->connection_->take(session_id.uuid(), reason)) co_return;
  CORVANE_INFO(reason, field("session_id", session_id.to_string()));
  // Whoever hears the end finds the session record ended too.
  self->sessions_->end_session();
  self->events_->publish(events::AppEvent{events::ConnectionEnded{session_id.uuid(), std::string(reason)}});
  co_await self->network_->disconnect();
  co_await self->network_->restart_lan_host_listener();
}

// --- Connect.

asio::awaitable<Result<ConnectionInfo>> ConnectionService::connect_to_device(std::string address,
                                                                             std::optional<std::string> password) {
  CORVANE_CO_TRY(lifecycle_->ensure_running());
  auto resolving = network_->resolve_target(address);
  auto resolved = co_await std::move(resolving);
  if (!resolved) co_return std::move(resolved).error();
  auto preparing = network_->prepare_outbound(resolved->target);
  CORVANE_CO_TRY(co_await std::move(preparing));

  Attempt attempt;
  attempt.target = resolved->target;
  if (resolved->lan_ip && managers::network::usable_lan_address(*resolved->lan_ip)) attempt.peer_ip = resolved->lan_ip;
  attempt.password = std::move(password);
  auto looking = corvane_runtime::spawn_blocking([devices = devices_, target = attempt.target] {
    return std::make_pair(devices->local_device(), devices->find_by_address(target));
  });
  auto [local, stored] = co_await std::move(looking);
  if (!local) co_return std::move(local).error();
  if (!stored) co_return std::move(stored).error();
  attempt.local = std::move(*local);
  DeviceId host_id;
  // Named as the nearby list or the directory that the user chose it from names it.
  std::string peer_name = resolved->name.value_or(attempt.target);
  if (*stored) {
    host_id = DeviceId((*stored)->id);
    if (!resolved->name) peer_name = (*stored)->name;
  } else if (auto fresh = corvane_common::ids::new_random<DeviceId>()) {
    host_id = *fresh;
  } else {
    co_return std::move(fresh).error();
  }
  auto session = sessions_->create_session(host_id, DeviceId(attempt.local.id));
  if (!session) co_return std::move(session).error();
  attempt.session_id = SessionId(session->id);

  auto connecting = connect_internet(attempt);
  auto transport = co_await std::move(connecting);
  if (!transport) {
    // Whatever ended the attempt, this PC hosts again and no pending record stays.
    (void)sessions_->reject_session(attempt.session_id);
    if (attempt.hosting_ended) co_await network_->restart_lan_host_listener();
    co_return std::move(transport).error();
  }

  auto accepted = sessions_->accept_session(attempt.session_id);
  if (!accepted) co_return std::move(accepted).error();
  ConnectionInfo info;
  auto id = corvane_common::ids::new_random<DeviceId>();
  if (id) info.id = id->uuid();
  info.session_id = attempt.session_id.uuid();
  info.peer_device_id = host_id.uuid();
  info.peer_name = std::move(peer_name);
  info.is_host = false;
  info.encrypted = true;
  info.local_address = attempt.local.address;
  info.remote_address = attempt.target;
  info.transport = std::move(*transport);
  // Announced before it is on record: only whoever takes the record announces an end, so
  // the end always follows the start.
  events_->publish(events::AppEvent{events::Connected{info}});
  events_->publish(events::AppEvent{events::SessionUpdated{std::move(*accepted)}});
  connection_->set(info);
  // A host that ended the session before it was on record ends it now.
  if (!lan_sessions_->has_remote_session()) co_await end_viewed(weak_from_this(), attempt.session_id);
  co_return info;
}

// The transport that carries the session, or why none does.
asio::awaitable<Result<std::string>> ConnectionService::connect_internet(Attempt& attempt) {
  auto requesting =
      network_->request_connection(attempt.session_id, attempt.target, corvane_core::models::kAllPermissions);
  auto exchange = co_await std::move(requesting);
  if (!exchange) {
    auto error = std::move(exchange).error();
    if (is_refusal(error) || !attempt.peer_ip) co_return std::move(error);
    CORVANE_INFO("Signaling connect failed; requesting LAN approval",
                 field("session_id", attempt.session_id.to_string()), field("peer_ip", *attempt.peer_ip),
                 field("error", error.to_string()));
    auto asking = connect_lan(attempt);
    CORVANE_CO_TRY(co_await std::move(asking));
    co_return std::string(corvane_core::models::kTransportP2p);
  }
  const SessionKey key = *(*exchange)->session_key();

  // Direct only when the host has answered the exchange. Without its answer the relay
  // follows at once: the host turns to the relay after its head start, and gives it its one
  // peer slot, so a late direct attempt would only race that. The LAN address this PC found
  // the host at leads the list.
  auto exchanging = network_->exchange_endpoints(**exchange);
  auto endpoint = co_await std::move(exchanging);
  if (!endpoint) {
    CORVANE_WARN("P2P endpoint exchange failed", field("error", endpoint.error().to_string()));
  } else {
    std::vector<std::string> hosts = ls::candidate_addresses(endpoint->lan_ip, endpoint->public_ip);
    if (attempt.peer_ip && std::find(hosts.begin(), hosts.end(), *attempt.peer_ip) == hosts.end()) {
      hosts.insert(hosts.begin(), *attempt.peer_ip);
    }
    CORVANE_INFO("Trying encrypted point-to-point session", field("session_id", attempt.session_id.to_string()),
                 field("hosts", fmt::format("{}", fmt::join(hosts, ", "))));
    auto direct = connect_p2p(hosts, attempt, key);
    auto connected = co_await std::move(direct);
    if (connected) {
      CORVANE_INFO("P2P session connected", field("session_id", attempt.session_id.to_string()));
      co_return std::string(corvane_core::models::kTransportP2p);
    } else {
      CORVANE_DEBUG("P2P session not established", field("error", connected.error().to_string()));
    }
  }

  CORVANE_INFO("P2P unavailable; using signaling relay as last resort",
               field("session_id", attempt.session_id.to_string()), field("target", attempt.target));
  auto waiting = network_->wait_for_relay(**exchange);
  auto offer = co_await std::move(waiting);
  if (!offer) co_return std::move(offer).error();
  CORVANE_INFO("Internet relay info received", field("session_id", attempt.session_id.to_string()),
               field("relay_host", offer->relay_host));
  auto relaying = connect_relay(*offer, attempt, key);
  CORVANE_CO_TRY(co_await std::move(relaying));
  co_return std::string(corvane_core::models::kTransportRelay);
}

asio::awaitable<Result<void>> ConnectionService::connect_lan(Attempt& attempt) {
  co_await lan_sessions_->pause_hosting();
  attempt.hosting_ended = true;
  const auto host = lan_sessions_->host();
  host->set_session_key(std::nullopt);
  auto connecting = ls::LanViewer::connect_any({*attempt.peer_ip}, settings_.session_port, session_settings());
  auto stream = co_await std::move(connecting);
  if (!stream) co_return std::move(stream).error();
  ls::ViewerRequest request;
  request.request = ls::ConnectionRequestTexts{attempt.local.name, attempt.local.address};
  request.password = given(attempt.password);
  request.decision_timeout = settings_.lan_decision_timeout;
  request.ended = viewing_ended(attempt.session_id);
  ls::LanViewer viewer(host);
  auto requesting = viewer.request_session(std::move(*stream), std::move(request));
  co_return co_await std::move(requesting);
}

asio::awaitable<Result<void>> ConnectionService::connect_p2p(std::vector<std::string> hosts, Attempt& attempt,
                                                             const SessionKey& key) {
  co_await lan_sessions_->pause_hosting();
  attempt.hosting_ended = true;
  auto connecting = ls::LanViewer::connect_any(std::move(hosts), settings_.session_port, session_settings());
  auto stream = co_await std::move(connecting);
  if (!stream) co_return std::move(stream).error();
  ls::ViewerRequest request;
  request.password = given(attempt.password);
  request.session_key = key;
  request.ended = viewing_ended(attempt.session_id);
  ls::LanViewer viewer(lan_sessions_->host());
  auto requesting = viewer.request_session(std::move(*stream), std::move(request));
  co_return co_await std::move(requesting);
}

asio::awaitable<Result<void>> ConnectionService::connect_relay(const ViewerRelayOffer& offer, Attempt& attempt,
                                                               const SessionKey& key) {
  // The viewing session takes the one peer slot: hosting ends first. Whether a remote
  // session exists is read from the LanHost itself, so a relay that fails leaves no flag
  // claiming one.
  co_await lan_sessions_->pause_hosting();
  attempt.hosting_ended = true;
  const auto host = lan_sessions_->host();
  host->set_session_key(std::nullopt);
  auto target = network_->relay_target(attempt.session_id, offer.relay_host, offer.relay_port, offer.token);
  auto opening = lan_sessions_->open_relay(std::move(target), "viewer", settings_.relay_connect_timeout);
  auto opened = co_await std::move(opening);
  if (!opened) co_return std::move(opened).error();
  ls::tcp::socket stream = std::move(*opened);
  ls::ViewerRequest request;
  request.password = given(attempt.password);
  request.session_key = key;
  request.relayed = true;
  request.ended = viewing_ended(attempt.session_id);
  ls::LanViewer viewer(host);
  auto requesting = viewer.request_session(std::move(stream), std::move(request));
  co_return co_await std::move(requesting);
}

// --- Disconnect and the current connection.

asio::awaitable<Result<void>> ConnectionService::disconnect() {
  // Taken off the record first: a host's end that meets this one finds nothing to announce.
  if (auto current = connection_->take(std::nullopt, kDisconnectedByUser)) {
    events_->publish(events::AppEvent{events::ConnectionEnded{current->session_id, std::string(kDisconnectedByUser)}});
  }
  auto closing = network_->disconnect();
  CORVANE_CO_TRY(co_await std::move(closing));
  co_await lan_sessions_->pause_hosting();
  co_await network_->restart_lan_host_listener();
  sessions_->end_session();
  co_return corvane_core::success();
}

std::optional<ConnectionInfo> ConnectionService::current_connection() const {
  auto current = connection_->current();
  // A hosted connection lasts while its viewer is the LAN host's approved peer, whichever
  // transport carries it; nothing announces a viewer that left, so the record may outlive it.
  if (current && current->is_host) {
    const auto& host = lan_sessions_->host();
    if (host->mode() != corvane_network::lan_session::LanSessionMode::Host || !host->has_approved_peer()) {
      return std::nullopt;
    }
  }
  return current;
}

asio::awaitable<void> ConnectionService::follow_hosted_connections(
    corvane_runtime::BroadcastReceiver<events::AppEvent> announced) {
  for (;;) {
    auto received = co_await announced.recv();
    if (std::holds_alternative<corvane_runtime::Closed>(received)) co_return;
    // A receiver that fell behind goes on with the oldest event still held.
    const auto* event = std::get_if<events::AppEvent>(&received);
    if (event == nullptr) continue;
    if (const auto* connected = std::get_if<events::Connected>(event)) {
      if (connected->connection.is_host) connection_->set(connected->connection);
    } else if (const auto* ended = std::get_if<events::ConnectionEnded>(event)) {
      const auto current = connection_->current();
      if (current && current->is_host && current->session_id == ended->session_id) connection_->clear();
    }
  }
}

ConnectionQuality ConnectionService::connection_quality() const { return connection_->quality(); }

std::optional<managers::connection::EndedConnection> ConnectionService::last_end() const {
  return connection_->last_end();
}

// --- Nearby devices.

asio::awaitable<std::vector<LanBeacon>> ConnectionService::nearby_devices() {
  std::vector<LanBeacon> nearby;
  if (const auto table = network_->discovery()) nearby = table->nearby_beacons();
  const auto client = network_->signaling_client();
  if (!client || client->state() != corvane_network::signaling::SignalingState::Connected) co_return nearby;
  std::unordered_set<std::string> known;
  for (const auto& beacon : nearby) known.insert(beacon.address);
  // The directory lists this PC too; it is nobody's neighbour of its own.
  auto loading = corvane_runtime::spawn_blocking([devices = devices_] { return devices->local_device(); });
  auto local = co_await std::move(loading);
  if (local) known.insert(local->address);
  auto discovering = network_->discover_signaling_devices(known);
  auto found = co_await std::move(discovering);
  if (!found) {
    CORVANE_WARN("Signaling device discovery failed", field("error", found.error().to_string()));
    co_return nearby;
  }
  for (auto& beacon : *found) nearby.push_back(std::move(beacon));
  co_return nearby;
}

}  // namespace corvane_services::services::connection
