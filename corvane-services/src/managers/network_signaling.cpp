// The signalling link of the network manager: the attach and registration, the reconnect
// monitor, the endpoint exchange both sides share, and the incoming-request loop.
#include <algorithm>
#include <atomic>
#include <utility>

#include "corvane_common/logging.hpp"
#include "corvane_network/lan_session/connect.hpp"
#include "corvane_network/stun/client.hpp"
#include "corvane_platform/local_addresses.hpp"
#include "corvane_runtime/blocking.hpp"
#include "corvane_runtime/task.hpp"
#include "corvane_runtime/time.hpp"
#include "corvane_services/managers/network.hpp"
#include "network_spawn.hpp"

CORVANE_LOG_TARGET("corvane_services::managers::network");

namespace corvane_services::managers::network {

namespace asio = boost::asio;
namespace message = corvane_network::signaling::message;
using corvane_core::CoreError;
using corvane_core::Result;
using corvane_core::models::DeviceStatus;
using corvane_network::signaling::SignalingClient;
using corvane_network::signaling::SignalingMessage;
using corvane_network::signaling::SignalingState;

// --- Signalling.

std::shared_ptr<corvane_network::host::SignalingHost> NetworkManager::signaling_host() const {
  std::lock_guard lock(link_.mutex);
  return link_.host;
}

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
  const bool server_here = client && corvane_network::signaling::is_local_url(client->url());
  return {std::move(host), port, session_id.to_string(), std::move(token), server_here};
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
    co_return CoreError::network(std::string(kAttachTimedOutText));
  }
  co_return std::move(*attached);
}

// Under link_.ops. Checked under the signalling lock, which shutdown takes before it closes
// the client: an attach either finishes before that close or never opens a connection.
Result<NetworkManager::LinkParts> NetworkManager::link_parts() const {
  std::lock_guard core_lock(mutex_);
  std::lock_guard link_lock(link_.mutex);
  if (shut_down_) return CoreError::network(std::string(kShutDownText));
  if (!link_.client || !link_.host) return CoreError::network(std::string(kNoSignalingText));
  if (!link_.device_key) return CoreError::network(std::string(kNoIdentityText));
  // Nothing to attach to: the user cleared the server's address.
  if (link_.client->url().empty()) return CoreError::network(std::string(kNoServerText));
  return LinkParts{link_.client, link_.host, *link_.device_key};
}

void NetworkManager::set_registered(bool registered) {
  std::lock_guard lock(link_.mutex);
  link_.registered = registered;
}

// Runs under link_.ops.
asio::awaitable<Result<void>> NetworkManager::attach_locked(std::string address, std::string name) {
  CORVANE_CO_TRY_ASSIGN(const LinkParts link, link_parts());
  if (link.client->state() != SignalingState::Connected) {
    CORVANE_INFO("Connecting to signaling server", field("url", link.client->url()));
    auto connected = co_await link.client->connect();
    if (!connected) {
      CORVANE_ERROR("Signaling connect failed", field("url", link.client->url()), field("error", connected.error()));
      co_return std::move(connected).error();
    }
    CORVANE_INFO("Connected to signaling server", field("url", link.client->url()));
  }
  // A registration of an earlier connection, or one now asked again, counts no longer:
  // should this one fail, the device is not registered and the monitor asks again.
  set_registered(false);
  CORVANE_INFO("Registering device with signaling server", field("address", address), field("name", name));
  auto registered = co_await link.host->register_device(address, name, link.key);
  if (!registered) {
    CORVANE_ERROR("Signaling registration failed", field("address", address), field("name", name),
                  field("error", registered.error()));
    co_return std::move(registered).error();
  }
  link.client->start_heartbeat(executor_);
  auto saving = corvane_runtime::spawn_blocking([devices = devices_] {
    return devices->set_local_status(DeviceStatus::Online);
  });
  auto saved = co_await std::move(saving);
  if (!saved) co_return std::move(saved).error();
  set_registered(true);
  CORVANE_INFO("Device registered and marked online", field("address", address), field("name", name),
               field("url", link.client->url()));
  co_return corvane_core::success();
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
  const auto client = signaling_client();
  if (!client || client->url().empty()) co_return std::nullopt;
  const auto lost = [&] {
    const auto state = client->state();
    return state != SignalingState::Connecting && !(state == SignalingState::Connected && registered());
  };
  if (!lost()) co_return std::nullopt;
  // The flag and the device's status change only under the lock that every attach holds,
  // so an attach under way is never undone halfway, and a pass that waited for one finds
  // its work done.
  auto serial = co_await link_.ops.lock();
  if (!lost()) co_return std::nullopt;
  // Shut down, or the server's address cleared meanwhile: nothing to reconnect.
  auto link = link_parts();
  if (!link) co_return std::nullopt;
  auto passing = reattach_locked(std::move(*link));
  auto passed = co_await corvane_runtime::timeout(settings_.signaling_attach_limit, std::move(passing));
  if (!passed) {
    CORVANE_WARN("Signaling reconnect failed", field("error", kAttachTimedOutText), field("url", client->url()));
    co_return std::nullopt;
  }
  co_return std::move(*passed);
}

// Runs under link_.ops.
asio::awaitable<std::optional<NetworkManager::RegistrationFailure>> NetworkManager::reattach_locked(LinkParts link) {
  const auto state = link.client->state();
  if (state == SignalingState::Connected) {
    // The connection stands; only the registration is missing.
    CORVANE_WARN("Signaling registration missing; registering again", field("url", link.client->url()));
  } else {
    CORVANE_WARN("Signaling connection lost; attempting reconnect",
                 field("state", corvane_network::signaling::state_name(state)), field("url", link.client->url()));
  }
  set_registered(false);
  // While its LAN side runs, the device is online whatever signalling does.
  const bool lan_serves = lan_online();
  auto loading = corvane_runtime::spawn_blocking([self = shared_from_this(), lan_serves] {
    if (!lan_serves) self->mark_local_status(DeviceStatus::Offline);
    return self->devices_->local_device();
  });
  auto local = co_await std::move(loading);
  if (!local) {
    CORVANE_WARN("Signaling reconnect skipped: local device unavailable", field("error", local.error()));
    co_return std::nullopt;
  }
  auto connected = co_await link.client->connect();
  if (!connected) {
    CORVANE_WARN("Signaling reconnect failed", field("error", connected.error()), field("url", link.client->url()));
    co_return std::nullopt;
  }
  auto registered = co_await link.host->register_device(local->address, local->name, link.key);
  // The connection stood and the registration is what failed: the monitor says so and
  // spaces the next try out.
  if (!registered) co_return RegistrationFailure{std::move(registered).error(), local->address};
  link.client->start_heartbeat(executor_);
  // The row first, as on an attach: whoever sees the flag registered finds the device online.
  auto saving = corvane_runtime::spawn_blocking([self = shared_from_this()] {
    self->mark_local_status(DeviceStatus::Online);
  });
  co_await std::move(saving);
  set_registered(true);
  CORVANE_INFO("Signaling reconnected and device re-registered", field("address", local->address),
               field("url", link.client->url()));
  co_return std::nullopt;
}

// --- The endpoint exchange and the incoming-request loop.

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

}  // namespace corvane_services::managers::network
