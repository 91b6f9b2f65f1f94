// The viewer side of connection orchestration in the network manager: resolving what the
// user typed, making sure the device can ask through signalling, the request itself, the
// endpoint exchange and the relay offer of an accepted request, the outbound client's
// close, and the directory's devices for the nearby list.
#include <algorithm>
#include <array>
#include <cctype>
#include <utility>

#include <boost/asio/ip/address.hpp>
#include <boost/json.hpp>

#include "corvane_common/config_endpoints.hpp"
#include "corvane_common/logging.hpp"
#include "corvane_crypto/key_text.hpp"
#include "corvane_runtime/blocking.hpp"
#include "corvane_runtime/time.hpp"
#include "corvane_services/managers/network.hpp"

CORVANE_LOG_TARGET("corvane_services::managers::network");

namespace corvane_services::managers::network {

namespace asio = boost::asio;
namespace json = boost::json;
namespace message = corvane_network::signaling::message;
using corvane_core::CoreError;
using corvane_core::Result;
using corvane_network::discovery::service::LanBeacon;
using corvane_network::discovery::service::DiscoveryService;
using corvane_network::discovery::service::kBeaconMagic;
using corvane_network::discovery::service::kDiscoveryPort;
using corvane_network::signaling::DiscoveredDevice;
using corvane_network::signaling::SignalingClient;
using corvane_network::signaling::SignalingMessage;
using corvane_network::signaling::SignalingState;

namespace {

// What a host's refusal says, in lower case; see declined().
constexpr std::array<std::string_view, 4> kRefusalWords = {"rejected", "expired", "invalid password", "update both pcs"};

// Returns the text with surrounding spaces, tabs and line breaks removed, as a view into the same
// buffer. All-blank or empty input gives an empty view. For "  ab \n", first is 2 and the last
// non-space is 3, so the substring is (2, 2), giving "ab".
std::string_view trimmed(std::string_view text) {
  constexpr std::string_view kSpace = " \t\r\n\f\v";
  const auto first = text.find_first_not_of(kSpace);
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(kSpace) - first + 1);
}

// Accepts any text Boost.Asio can parse as an IPv4 or IPv6 address. The error-code overload is
// used, so malformed input reports false instead of throwing.
bool is_ip(std::string_view text) {
  boost::system::error_code error;
  (void)asio::ip::make_address(std::string(text), error);
  return !error;
}

std::optional<std::string> usable(std::optional<std::string> ip) {
  if (ip && usable_lan_address(*ip)) return ip;
  return std::nullopt;
}

// Logs the failure with its session, target and signalling URL, then hands the same error back.
// Each failing step of request_connection can therefore end with a single co_return of this call.
CoreError outbound_failed(const SessionId& session_id, const std::string& target, const std::string& url,
                          CoreError error) {
  CORVANE_ERROR("Outbound connection failed", field("session_id", session_id.to_string()), field("target", target),
                field("signaling_url", url), field("error", error.to_string()));
  return error;
}

// Sessions are matched by their UUID alone.
bool same_session(const corvane_core::Uuid& id, const SessionId& session_id) { return id == session_id.uuid(); }

// Tags the error with the TimedOut outcome, so callers can tell an expiry apart from other network
// failures by checking outcome().
CoreError timed_out(std::string_view text) {
  return CoreError::network(std::string(text)).with_outcome(CoreError::Outcome::TimedOut);
}

}  // namespace

// Builds the viewer's error for a refused request. The peer's reason first goes through peer_text,
// capped at kMaxRefusalReason; a missing or blank reason becomes kDeclinedText. Any text
// containing one of kRefusalWords, in any case, gets the Refused outcome. So "Request REJECTED by
// host" is Refused, while "busy" stays a plain network error.
CoreError declined(const std::optional<std::string>& reason) {
  std::string text =
      reason ? corvane_core::peer_text(*reason, corvane_network::lan_session::kMaxRefusalReason) : std::string();
  if (is_blank(text)) text = kDeclinedText;
  std::string lower = text;
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
  const bool refusal = std::any_of(kRefusalWords.begin(), kRefusalWords.end(), [&](std::string_view word) {
    return lower.find(word) != std::string::npos;
  });
  auto error = CoreError::network(std::move(text));
  return refusal ? std::move(error).with_outcome(CoreError::Outcome::Refused) : std::move(error);
}

bool usable_lan_address(std::string_view text) {
  boost::system::error_code error;
  const auto address = asio::ip::make_address(std::string(text), error);
  if (error || address.is_unspecified() || address.is_loopback()) return false;
  if (address.is_v4()) {
    const auto bytes = address.to_v4().to_bytes();
    return !(bytes[0] == 169 && bytes[1] == 254);
  }
  return true;
}

// --- OutboundExchange.

bool OutboundExchange::keep(const SignalingMessage& message) {
  // Only the first endpoint candidate for this session, tagged kEndpointTag, is held. Later ones
  // are ignored until take_endpoint empties the slot again.
  if (const auto* candidate = message.get_if<message::IceCandidate>()) {
    if (!endpoint_ && same_session(candidate->session_id, session_id_) && candidate->sdp_mid == kEndpointTag) {
      endpoint_ = candidate->candidate;
      return true;
    }
  } else if (const auto* offer = message.get_if<message::SessionRelayReady>()) {
    // Only relay offers addressed to the viewer role for this session are kept, and only when a
    // shared offer store was given.
    if (offers_ && same_session(offer->session_id, session_id_) && offer->role == "viewer") {
      offers_->keep(*offer);
      return true;
    }
  }
  return false;
}

// Every message the wait sees is first offered to keep, whatever the caller's predicate wants. An
// endpoint or relay offer that arrives while something else is awaited is therefore held for
// later. The lambda captures this, so the exchange must outlive the wait.
asio::awaitable<Result<SignalingMessage>> OutboundExchange::wait(std::function<bool(const SignalingMessage&)> wanted,
                                                                 std::chrono::steady_clock::duration limit) {
  auto waiting = client_->wait_for(
      inbound_,
      [this, wanted = std::move(wanted)](const SignalingMessage& message) {
        keep(message);
        return wanted(message);
      },
      limit);
  co_return co_await std::move(waiting);
}

// Hands the held endpoint text out once and empties the slot, so the next matching candidate can
// be kept.
std::optional<std::string> OutboundExchange::take_endpoint() { return std::exchange(endpoint_, std::nullopt); }

// --- RelayOffers.

void RelayOffers::keep(ViewerRelayOffer offer) {
  std::lock_guard lock(mutex_);
  const SessionId session_id(offer.session_id);
  if (std::any_of(offers_.begin(), offers_.end(), [&](const auto& held) { return same_session(held.session_id, session_id); })) {
    return;
  }
  if (offers_.size() >= capacity_ && !offers_.empty()) offers_.pop_front();
  if (capacity_ > 0) offers_.push_back(std::move(offer));
}

// Removes the offer for the session as it is returned, so each offer is taken at most once.
std::optional<ViewerRelayOffer> RelayOffers::take(const SessionId& session_id) {
  std::lock_guard lock(mutex_);
  const auto found = std::find_if(offers_.begin(), offers_.end(),
                                  [&](const ViewerRelayOffer& offer) { return same_session(offer.session_id, session_id); });
  if (found == offers_.end()) return std::nullopt;
  ViewerRelayOffer offer = std::move(*found);
  offers_.erase(found);
  return offer;
}

// --- Installed parts and settings.

std::shared_ptr<DiscoveryService> NetworkManager::discovery() const {
  // Returns a snapshot of the shared discovery table under mutex_; callers use it after the lock
  // is released.
  std::lock_guard lock(mutex_);
  return discovery_;
}

void NetworkManager::set_viewer_settings(ViewerSettings settings) {
  std::lock_guard lock(viewer_.mutex);
  viewer_.settings = settings;
}

ViewerSettings NetworkManager::viewer_settings() const {
  std::lock_guard lock(viewer_.mutex);
  return viewer_.settings;
}

// The answer wait must cover the host's approval window plus a grace period, but is never shorter
// than the configured connection timeout. A 30 s window, 5 s grace and 20 s configured timeout
// give 35 s.
std::chrono::seconds NetworkManager::answer_timeout() const {
  const auto window = approval_window(security().approval_timeout_secs);
  const auto configured = std::chrono::seconds(network_config().connection_timeout_secs);
  return std::max(window + viewer_settings().answer_grace, configured);
}

// --- Resolving the target.

asio::awaitable<Result<ResolvedTarget>> NetworkManager::resolve_target(std::string_view address) {
  // Resolution order: a known table entry, then a probe when the text is an IP, then the
  // signalling directory, and finally the typed text unchanged with no IP.
  const std::string text(trimmed(address));
  if (text.empty()) co_return CoreError::network(std::string(kEmptyTargetText));
  auto table = discovery();
  if (table) {
    // address_for maps what was typed to a known address. The display name is taken only when the
    // table also holds that address's entry.
    if (auto known = table->address_for(text)) {
      const auto entry = table->entry(*known);
      co_return ResolvedTarget{*known, usable(table->ip_for_address(*known)),
                               entry ? std::optional(entry->beacon.name) : std::nullopt};
    }
  }
  if (is_ip(text)) {
    // A probe needs a table to record its answer in; without the shared one it is a
    // table of its own.
    if (!table) table = std::make_shared<DiscoveryService>();
    auto probing = corvane_network::discovery::service::probe_ip(table, text);
    auto probed = co_await std::move(probing);
    // Silence from the address is the user's "nothing there", not a socket failure.
    const auto no_device = [] {
      return CoreError::network(std::string(kNoDeviceAtIpText)).with_outcome(CoreError::Outcome::NoSuchDevice);
    };
    // A probe timeout and an empty probe answer both become NoSuchDevice; any other probe error
    // passes through unchanged.
    if (!probed && probed.error().outcome() == CoreError::Outcome::TimedOut) co_return no_device();
    if (!probed) co_return std::move(probed).error();
    if (!*probed) co_return no_device();
    co_return ResolvedTarget{(*probed)->address, usable((*probed)->ip), (*probed)->name};
  }
  const auto client = signaling_client();
  // Without a connected signalling link, the typed text is returned as the address with no IP and
  // no name.
  if (!client || client->state() != SignalingState::Connected) co_return ResolvedTarget{text, std::nullopt};
  auto asking = ask_directory(text);
  auto answer = co_await std::move(asking);
  if (!answer) co_return std::move(answer).error();
  // The directory matches names and parts of addresses too; only the device that holds
  // exactly the typed address may be reached for it.
  for (const auto& device : *answer) {
    // The directory also matches on names and on parts of addresses, so any other listed device is
    // passed over here.
    if (device.address != text) continue;
    // Cleaned as the nearby list cleans the server's texts.
    LanBeacon named;
    named.name = device.name;
    clean_peer_texts(named);
    // The IP comes only from the shared table; the directory's answer carries none.
    co_return ResolvedTarget{device.address, table ? usable(table->ip_for_address(device.address)) : std::nullopt,
                             std::move(named.name)};
  }
  co_return ResolvedTarget{text, std::nullopt};
}

// Yields a usable LAN IP for the target, or an empty optional when none is found. Non-IP text that
// is not in the table is not probed. Unlike resolve_target, a probe timeout here comes back as an
// error.
asio::awaitable<Result<std::optional<std::string>>> NetworkManager::find_lan_peer(std::string_view target) {
  const std::string text(trimmed(target));
  auto table = discovery();
  if (table) {
    if (auto known = table->address_for(text)) {
      if (auto ip = usable(table->ip_for_address(*known))) co_return ip;
    }
  }
  if (!is_ip(text)) co_return std::optional<std::string>{};
  if (!table) table = std::make_shared<DiscoveryService>();
  auto probing = corvane_network::discovery::service::probe_ip(table, text);
  auto probed = co_await std::move(probing);
  if (!probed) co_return std::move(probed).error();
  if (!*probed) co_return std::optional<std::string>{};
  co_return usable((*probed)->ip);
}

asio::awaitable<Result<void>> NetworkManager::prepare_outbound(std::string_view target) {
  auto finding = find_lan_peer(target);
  auto lan_peer = co_await std::move(finding);
  if (!lan_peer) co_return std::move(lan_peer).error();
  // A reachable LAN peer makes signalling unnecessary, so registration is neither checked nor
  // attempted.
  if (*lan_peer) {
    CORVANE_INFO("LAN peer found — connection does not require internet signaling", field("target", target),
                 field("ip", **lan_peer));
    co_return corvane_core::success();
  }
  auto loading = corvane_runtime::spawn_blocking([devices = devices_] { return devices->local_device(); });
  auto local = co_await std::move(loading);
  if (!local) co_return std::move(local).error();
  if (registered()) co_return corvane_core::success();
  CORVANE_INFO("Ensuring signaling registration before internet connect", field("address", local->address),
               field("target", target));
  auto attaching = connect_signaling(local->address, local->name);
  CORVANE_CO_TRY(co_await std::move(attaching));
  // Checked again after the attach, because registered() also needs the connection to still be up.
  if (registered()) co_return corvane_core::success();
  co_return CoreError::network(
      "Not registered on signaling server. For same-network connections, ensure both PCs are on the same subnet "
      "with Corvane running. For internet, check Settings → Network URL (" +
      std::string(corvane_common::config::kDefaultSignalingUrl) + ").");
}

// --- The signalling request.

asio::awaitable<Result<void>> NetworkManager::ensure_signaling() {
  // Only the connection state is checked here, not registration. Success after start means only
  // that start was awaited.
  const auto client = signaling_client();
  if (!client) co_return CoreError::network(std::string(corvane_network::signaling::kNotConnectedText));
  if (client->state() == SignalingState::Connected) co_return corvane_core::success();
  auto loading = corvane_runtime::spawn_blocking([devices = devices_] { return devices->local_device(); });
  auto local = co_await std::move(loading);
  if (!local) co_return std::move(local).error();
  co_await start(local->address, local->name);
  co_return corvane_core::success();
}

// GCC 12 mistakes the frame's own sized delete for a mismatch in this coroutine; the frame
// is allocated and freed by the same awaitable frame operators.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
asio::awaitable<Result<std::shared_ptr<OutboundExchange>>> NetworkManager::request_connection(
    SessionId session_id, std::string target, std::uint32_t permissions) {
  // Only logs; the reconnect itself happens in ensure_signaling.
  if (const auto client = signaling_client(); client && client->state() != SignalingState::Connected) {
    CORVANE_INFO("Signaling not connected; reconnecting before outbound connect", field("target", target),
                 field("signaling_url", client->url()));
  }
  auto ensuring = ensure_signaling();
  CORVANE_CO_TRY(co_await std::move(ensuring));
  const auto client = signaling_client();
  CORVANE_INFO("Initiating outbound connection", field("session_id", session_id.to_string()), field("target", target),
               field("signaling_url", client->url()));
  auto loading = corvane_runtime::spawn_blocking([devices = devices_] { return devices->local_device(); });
  auto local = co_await std::move(loading);
  if (!local) co_return std::move(local).error();
  // The wait limit is fixed before the request goes out, from the approval window, grace and
  // configured timeout.
  const auto limit = answer_timeout();

  const std::string url = client->url();

  CORVANE_INFO("Initiating connection", field("address", target), field("session_id", session_id.to_string()));
  // Subscribed before the request goes out: what the host sends for this session, even
  // at once, is never missed.
  auto exchange = std::make_shared<OutboundExchange>(client, session_id, client->subscribe(), viewer_.relay_offers);
  message::ConnectRequest request;
  request.session_id = session_id.uuid();
  request.target_address = target;
  request.initiator_id = local->id.uuid();
  request.permissions = permissions;
  request.initiator_name = local->name;
  request.initiator_address = local->address;
  SignalingMessage outgoing(std::move(request));
  auto sending = client->send(std::move(outgoing));
  auto sent = co_await std::move(sending);
  if (!sent) co_return outbound_failed(session_id, target, url, std::move(sent).error());

  // Only a ConnectResponse for this session ends the wait. Other messages still pass through the
  // exchange's keep.
  std::function<bool(const SignalingMessage&)> is_answer = [session_id](const SignalingMessage& message) {
    const auto* answer = message.get_if<message::ConnectResponse>();
    return answer && same_session(answer->session_id, session_id);
  };
  auto waiting = exchange->wait(std::move(is_answer), limit);
  auto answered = co_await std::move(waiting);
  if (!answered) {
    if (answered.error().outcome() == CoreError::Outcome::TimedOut) {
      co_return outbound_failed(session_id, target, url, timed_out(kRequestTimedOutText));
    }
    co_return outbound_failed(session_id, target, url, std::move(answered).error());
  }
  // The dereference holds because is_answer accepted only a ConnectResponse.
  const auto& answer = *answered->get_if<message::ConnectResponse>();
  if (!answer.accepted) co_return outbound_failed(session_id, target, url, declined(answer.reason));
  // A missing or unparseable session key is reported as VersionMismatch with kOlderVersionText,
  // not as a refusal.
  const auto key = answer.session_key ? corvane_crypto::parse_session_key(*answer.session_key) : std::nullopt;
  if (!key) {
    co_return outbound_failed(session_id, target, url,
                              CoreError::network(std::string(kOlderVersionText))
                                  .with_outcome(CoreError::Outcome::VersionMismatch));
  }
  exchange->set_session_key(*key);

  // The WebRTC transport negotiates over the same signalling client that carried the request.
  auto transport = std::make_shared<corvane_network::transport::WebRtcTransport>(
      client, corvane_network::transport::WebRtcConfig::from_network(network_config()));
  auto offering = transport->offer(session_id.uuid());
  auto offered = co_await std::move(offering);
  if (!offered) co_return outbound_failed(session_id, target, url, std::move(offered).error());

  CORVANE_INFO("Outbound connection established", field("session_id", session_id.to_string()), field("target", target));
  // The outbound slot is filled only after the offer succeeds, under its own lock; disconnect
  // empties it under that same lock.
  auto locking = viewer_.outbound.lock();
  auto slot = co_await std::move(locking);
  *slot = OutboundClient{session_id, std::move(transport)};
  // The exchange is returned still subscribed, so the endpoint exchange and the relay wait read
  // the same stream that was open before the request went out.
  co_return exchange;
}

#pragma GCC diagnostic pop

// --- Endpoint exchange and relay offer.

asio::awaitable<Result<P2pEndpoint>> NetworkManager::exchange_endpoints(OutboundExchange& exchange) {
  // Uses the configured STUN servers and the viewer's endpoint deadline for the wait on the peer's
  // endpoint.
  auto exchanging = exchange_p2p_endpoints(exchange, network_config().stun_servers, viewer_settings().endpoint_deadline);
  co_return co_await std::move(exchanging);
}

// Offers noted here follow the same duplicate and capacity rules as those kept by an exchange.
void NetworkManager::note_relay_offer(ViewerRelayOffer offer) { viewer_.relay_offers->keep(std::move(offer)); }

// The store is checked before each wait, so an offer kept earlier is found at once. Each wait
// lasts at most the poll period or the time left: with a 10 s deadline and a 2 s poll, a look
// starting at 9 s lasts 1 s. A TimedOut from a look is normal and just loops again.
asio::awaitable<Result<ViewerRelayOffer>> NetworkManager::wait_for_relay(OutboundExchange& exchange) {
  const auto settings = viewer_settings();
  const auto deadline = std::chrono::steady_clock::now() + settings.relay_deadline;
  for (;;) {
    if (auto offer = viewer_.relay_offers->take(exchange.session_id())) co_return std::move(*offer);
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) co_return timed_out(kRelayWaitTimedOut);
    const auto look = std::min<std::chrono::steady_clock::duration>(settings.relay_poll, deadline - now);
    // Messages for the session are kept by the exchange on the way; the next look
    // finds them.
    auto waiting = exchange.wait([](const SignalingMessage& message) { return message.is<ViewerRelayOffer>(); }, look);
    auto waited = co_await std::move(waiting);
    // Without this sleep, a closed subscription would fail each wait at once and the loop would
    // spin until the deadline.
    if (!waited && waited.error().outcome() != CoreError::Outcome::TimedOut) {
      // Signalling is gone; an offer routed some other way may still arrive until the deadline.
      co_await corvane_runtime::sleep(look);
    }
  }
}

// --- The outbound client.

asio::awaitable<Result<void>> NetworkManager::disconnect() {
  // Clearing the slot before the close means a second call finds nothing and returns success.
  auto locking = viewer_.outbound.lock();
  auto slot = co_await std::move(locking);
  auto client = std::exchange(*slot, std::nullopt);
  if (!client) co_return corvane_core::success();
  CORVANE_INFO("Disconnecting", field("session_id", client->session_id.to_string()));
  co_await client->transport->close();
  co_return corvane_core::success();
}

// --- The directory.

asio::awaitable<Result<std::vector<DiscoveredDevice>>> NetworkManager::ask_directory(std::string query) {
  const auto client = signaling_client();
  if (!client) co_return CoreError::network(std::string(corvane_network::signaling::kNotConnectedText));
  const auto limit = viewer_settings().directory_deadline;
  // Questions are serialised, and each subscribes before sending, so it sees every answer given
  // after its own question went out.
  auto serial = co_await viewer_.directory_ops.lock();
  auto inbound = client->subscribe();
  auto sending = client->send(message::DiscoverDevices{query});
  CORVANE_CO_TRY(co_await std::move(sending));
  // A late answer to an earlier question that timed out could still be on its way; an
  // answer listing a device that does not match this question is not this one's.
  auto waiting = client->wait_for(
      inbound,
      [&query](const SignalingMessage& message) {
        const auto* answer = message.get_if<message::DiscoverResponse>();
        // An empty device list passes, and so does every answer to the empty query, since find("")
        // always returns 0. For the query "lab", an answer listing "lab-2" and "office" is
        // rejected.
        return answer && std::all_of(answer->devices.begin(), answer->devices.end(), [&](const DiscoveredDevice& d) {
                 return d.address.find(query) != std::string::npos || d.name.find(query) != std::string::npos;
               });
      },
      limit);
  auto answered = co_await std::move(waiting);
  if (!answered) {
    if (answered.error().outcome() == CoreError::Outcome::TimedOut) co_return timed_out(kDirectoryTimedOut);
    co_return std::move(answered).error();
  }
  // The predicate accepted only a DiscoverResponse, so this get cannot fail.
  co_return std::move(std::get<message::DiscoverResponse>(std::move(*answered).value).devices);
}

asio::awaitable<Result<std::vector<LanBeacon>>> NetworkManager::discover_signaling_devices(
    std::unordered_set<std::string>& known) {
  auto ensuring = ensure_signaling();
  CORVANE_CO_TRY(co_await std::move(ensuring));
  // The empty query asks the directory for all devices.
  auto asking = ask_directory("");
  auto answer = co_await std::move(asking);
  if (!answer) co_return std::move(answer).error();
  const auto max_devices = viewer_settings().max_directory_devices;
  // Every beacon built from this answer carries the same seen-at time, in whole seconds since the
  // epoch.
  const auto now = static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count());
  std::vector<LanBeacon> added;
  for (const auto& device : *answer) {
    // The cap counts added devices only, so offline or already-known entries do not use it up.
    if (added.size() >= max_devices) break;
    if (!device.online) continue;
    // The server's texts reach the user's list: cleaned and cut like a beacon's.
    LanBeacon beacon{std::string(kBeaconMagic), device.name, device.address, "", "online", kDiscoveryPort, now};
    clean_peer_texts(beacon);
    // known is shared with the caller, so an address already listed, whether from the LAN or
    // earlier in this answer, is skipped. An address emptied by cleaning is skipped too.
    if (beacon.address.empty() || !known.insert(beacon.address).second) continue;
    CORVANE_DEBUG("Including signaling-discovered device in nearby list", field("address", beacon.address),
                  field("name", beacon.name));
    added.push_back(std::move(beacon));
  }
  co_return added;
}

}  // namespace corvane_services::managers::network
