// The viewer side's pieces of connection orchestration that the network manager hands
// out: the resolved target, the endpoint two sides exchange, the relay offer and the
// outbound request's view of the signalling server.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "corvane_common/ids.hpp"
#include "corvane_core/result.hpp"
#include "corvane_network/lan_session/connect.hpp"
#include "corvane_network/lan_session/lan_host.hpp"
#include "corvane_network/signaling/client.hpp"
#include "corvane_network/transport/webrtc.hpp"

namespace corvane_services::managers::network {

using corvane_common::ids::SessionId;
using corvane_network::lan_session::SessionKey;

// --- The viewer side.

// The port a host listens on and a viewer connects to.
using corvane_network::lan_session::kSessionPort;
inline constexpr std::string_view kEmptyTargetText = "Connection target is empty";
inline constexpr std::string_view kNoDeviceAtIpText = "No Corvane device found at that IP address";
inline constexpr std::string_view kRequestTimedOutText = "Connection request timed out";
inline constexpr std::string_view kOlderVersionText = "The remote PC runs an older Corvane version. Update both PCs.";
inline constexpr std::string_view kNoSessionKeyText = "The remote PC did not provide a session key. Update both PCs.";
inline constexpr std::string_view kRelayWaitTimedOut = "Timed out waiting for internet session relay from signaling server";
inline constexpr std::string_view kDirectoryTimedOut = "Signaling directory did not answer in time";
inline constexpr std::string_view kEndpointTimedOut = "Timed out waiting for peer P2P endpoint";
// A declining answer's text when it gives no reason.
inline constexpr std::string_view kDeclinedText = "Connection rejected";

// A ConnectResponse that declined the request, as the viewer's error: Network, the
// reason as a peer's text cut to lan_session::kMaxRefusalReason, which every host text
// fits whole (or kDeclinedText, for none or one with nothing visible). Host and server decline with the same
// message, so the words are all that tell them apart: a reason that says "rejected",
// "expired", "invalid password" or "update both PCs" (in any case) is the host's refusal,
// outcome Refused; any other (the server's "not online", say) has no outcome, and the
// attempt may still ask over the LAN.
corvane_core::CoreError declined(const std::optional<std::string>& reason);

// A usable LAN address: an IPv4 or IPv6 text that is not unspecified, loopback or
// IPv4 link-local.
bool usable_lan_address(std::string_view text);

// The waits of the viewer side; tests shorten them.
struct ViewerSettings {
  // Added to the approval window the host's user has, for the answer to a request.
  std::chrono::seconds answer_grace{15};
  std::chrono::steady_clock::duration directory_deadline = std::chrono::seconds(10);
  std::chrono::steady_clock::duration endpoint_deadline = std::chrono::seconds(5);
  std::chrono::steady_clock::duration relay_deadline = std::chrono::seconds(15);
  std::chrono::steady_clock::duration relay_poll = std::chrono::milliseconds(100);
  // Directory entries merged into the nearby list at most.
  std::size_t max_directory_devices = 256;
};

struct ResolvedTarget {
  std::string target;
  std::optional<std::string> lan_ip;
  // The device's name as the nearby list or the directory gives it, cleaned.
  std::optional<std::string> name;
};

// Where one side of a session can be reached, in the one form both sides exchange.
using corvane_network::lan_session::endpoint_json;
using corvane_network::lan_session::P2pEndpoint;
using corvane_network::lan_session::parse_endpoint;

using ViewerRelayOffer = corvane_network::signaling::message::SessionRelayReady;

// The relay offers the server sent this PC as the viewer, each kept until the attempt of
// its session takes it; the first offer of a session counts. Offers come unasked and an
// attempt that never came leaves its offer, so beyond `capacity` the oldest make way.
// Any thread.
class RelayOffers {
public:
  explicit RelayOffers(std::size_t capacity) : capacity_(capacity) {}
  void keep(ViewerRelayOffer offer);
  std::optional<ViewerRelayOffer> take(const SessionId& session_id);

private:
  const std::size_t capacity_;
  std::mutex mutex_;
  std::deque<ViewerRelayOffer> offers_;
};

// One session's view of the signalling server: for the viewer from before its request
// was sent to the end of the attempt, for the host from its accept. What the peer sends
// for the session (its endpoint, and to a viewer a relay offer, kept in `offers`) is kept
// when it arrives during another wait.
class OutboundExchange {
public:
  OutboundExchange(std::shared_ptr<corvane_network::signaling::SignalingClient> client, SessionId session_id,
                   corvane_network::signaling::Subscription inbound, std::shared_ptr<RelayOffers> offers = nullptr)
      : client_(std::move(client)),
        session_id_(session_id),
        inbound_(std::move(inbound)),
        offers_(std::move(offers)) {}

  const SessionId& session_id() const { return session_id_; }
  // The host's key, once it has accepted.
  const std::optional<SessionKey>& session_key() const { return key_; }
  void set_session_key(SessionKey key) { key_ = key; }
  const std::shared_ptr<corvane_network::signaling::SignalingClient>& client() const { return client_; }

  // The first message passing `wanted` within `limit`; the session's endpoint and relay
  // offer are kept on the way. The client's wait errors.
  boost::asio::awaitable<corvane_core::Result<corvane_network::signaling::SignalingMessage>> wait(
      std::function<bool(const corvane_network::signaling::SignalingMessage&)> wanted,
      std::chrono::steady_clock::duration limit);
  std::optional<std::string> take_endpoint();
  // Whether `message` is one this exchange keeps; kept if so.
  bool keep(const corvane_network::signaling::SignalingMessage& message);

private:
  std::shared_ptr<corvane_network::signaling::SignalingClient> client_;
  SessionId session_id_;
  std::optional<SessionKey> key_;
  corvane_network::signaling::Subscription inbound_;
  std::shared_ptr<RelayOffers> offers_;
  std::optional<std::string> endpoint_;
};

// The announcement an accepted request leaves open until the user disconnects.
struct OutboundClient {
  SessionId session_id;
  std::shared_ptr<corvane_network::transport::WebRtcTransport> transport;
};

}  // namespace corvane_services::managers::network
