// The WebRTC offer transport: publishes the fixed offer through signalling.
#include "corvane_network/transport/webrtc.hpp"

#include <chrono>
#include <utility>

#include "corvane_common/logging.hpp"

CORVANE_LOG_TARGET("corvane_network::transport::webrtc");

namespace corvane_network::transport {

namespace asio = boost::asio;
using corvane_core::CoreError;
using corvane_core::Result;
namespace message = signaling::message;

// The STUN list is copied as is. Each TURN server becomes an IceServer with its one URL, its
// username and its credential.
WebRtcConfig WebRtcConfig::from_network(const corvane_common::config::NetworkConfig& network) {
  WebRtcConfig config;
  config.stun_servers = network.stun_servers;
  for (const auto& turn : network.turn_servers) {
    config.ice_servers.push_back(IceServer{{turn.url}, turn.username, turn.credential});
  }
  return config;
}

// The SDP is made of fixed lines, each ended with CRLF. Only the `a=` line carrying sdp_type and
// the ICE username fragment and password vary with the arguments.
std::string offer_sdp(const WebRtcConfig& config, std::string_view sdp_type) {
  std::string sdp;
  for (std::string_view line : {std::string_view("v=0"), std::string_view("o=corvane 0 0 IN IP4 127.0.0.1"),
                                std::string_view("s=Corvane"), std::string_view("t=0 0"),
                                std::string_view("a=group:BUNDLE 0"),
                                std::string_view("m=application 8444 UDP/DTLS/SCTP webrtc-datachannel"),
                                std::string_view("c=IN IP4 0.0.0.0"), std::string_view("a=mid:0")}) {
    sdp.append(line).append("\r\n");
  }
  sdp.append("a=").append(sdp_type).append("\r\n");
  sdp.append("a=ice-ufrag:").append(config.ice_ufrag).append("\r\n");
  sdp.append("a=ice-pwd:").append(config.ice_password).append("\r\n");
  return sdp;
}

WebRtcTransport::WebRtcTransport(std::shared_ptr<signaling::SignalingClient> client, WebRtcConfig config)
    : client_(std::move(client)), config_(std::move(config)) {}

std::optional<corvane_core::Uuid> WebRtcTransport::session_id() const {
  std::lock_guard lock(id_mutex_);
  return session_id_;
}

asio::awaitable<Result<void>> WebRtcTransport::offer(corvane_core::Uuid session_id) {
  // Nothing ever receives media: the receiving end goes when the offer returns.
  auto [media, unused_receiver] = corvane_runtime::channel<MediaEntry>(kMediaQueueCapacity);
  // The Session takes the sending end of the media channel; send() later queues entries into it.
  Session session{config_, client_, session_id, std::move(media)};

  message::SessionDescription description{
      .session_id = session_id, .sdp = offer_sdp(config_, "offer"), .sdp_type = "offer"};
  auto describing = client_->send(std::move(description));
  // If the description cannot be sent, offer returns before any candidate is published or the
  // session is stored, so the transport stays unconnected.
  if (auto sent = co_await std::move(describing); !sent) co_return std::move(sent).error();

  std::vector<std::string> servers = config_.stun_servers;
  // The STUN servers come first, then every URL of each ICE server, in configuration order.
  for (const auto& ice : config_.ice_servers) servers.insert(servers.end(), ice.urls.begin(), ice.urls.end());
  for (const auto& server : servers) {
    // Every candidate sent is the same kHostCandidate. The server only goes into the debug log.
    // The first failed send ends the offer with that error.
    message::IceCandidate candidate{.session_id = session_id,
                                    .candidate = std::string(kHostCandidate),
                                    .sdp_mid = "0",
                                    .sdp_mline_index = 0};
    auto publishing = client_->send(std::move(candidate));
    if (auto sent = co_await std::move(publishing); !sent) co_return std::move(sent).error();
    CORVANE_DEBUG("Published ICE candidate", field("server", server));
  }

  {
    // The session is stored first, then the id, and only then is connected_ set.
    auto cell = co_await session_.lock();
    *cell = std::move(session);
  }
  {
    std::lock_guard lock(id_mutex_);
    session_id_ = session_id;
  }
  connected_ = true;
  CORVANE_INFO("WebRTC transport connected", field("session_id", session_id.to_string()));
  co_return corvane_core::success();
}

asio::awaitable<Result<void>> WebRtcTransport::send(std::uint8_t kind, std::vector<std::uint8_t> payload) {
  // connected_ is checked first. The cell is still checked afterwards, because close() may have
  // reset the session in between.
  if (!connected_) co_return CoreError::network("WebRTC transport not connected");
  auto cell = co_await session_.lock();
  if (!*cell) co_return CoreError::network("WebRTC session unavailable");
  // Each entry is stamped with wall-clock milliseconds since the epoch.
  const auto now = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::system_clock::now().time_since_epoch());
  // The entry's flag is set only when kind is 1.
  MediaEntry entry{std::move(payload), now.count(), kind == 1};
  auto queuing = (*cell)->media.send(std::move(entry));
  // The send is reported as a failure when the channel refuses the entry.
  if (!co_await std::move(queuing)) co_return CoreError::network("WebRTC media channel closed");
  co_return corvane_core::success();
}

asio::awaitable<void> WebRtcTransport::close() {
  {
    auto cell = co_await session_.lock();
    // The session is reset under its lock before connected_ and the id are cleared.
    cell->reset();
  }
  connected_ = false;
  std::lock_guard lock(id_mutex_);
  session_id_.reset();
}

}  // namespace corvane_network::transport
