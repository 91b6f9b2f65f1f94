// WebRtcTransport: announces a data-channel session to the peer through the signalling
// server (a fixed SDP offer and one fixed host candidate per configured server URL). It
// opens no socket and carries no media: its send always fails.
//
// Threads: any; it spawns nothing, its operations run in the callers' tasks.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "corvane_common/config.hpp"
#include "corvane_network/signaling/client.hpp"
#include "corvane_network/transport/transport.hpp"
#include "corvane_runtime/mutex.hpp"
#include "corvane_runtime/queue.hpp"

namespace corvane_network::transport {

struct IceServer {
  std::vector<std::string> urls;
  std::string username;
  std::string credential;
  bool operator==(const IceServer&) const = default;
};

struct WebRtcConfig {
  std::vector<std::string> stun_servers;
  std::vector<IceServer> ice_servers;
  std::string ice_transport_policy = "all";
  // The credentials written into the fixed offer.
  std::string ice_ufrag = "qx";
  std::string ice_password = "qbrtnsl";

  // The STUN URLs in order, and one ICE server per TURN entry with its URL as the only one.
  static WebRtcConfig from_network(const corvane_common::config::NetworkConfig& network);
};

// The fixed offer text for `sdp_type`, each line ended by CR LF.
std::string offer_sdp(const WebRtcConfig& config, std::string_view sdp_type);
inline constexpr std::string_view kHostCandidate = "candidate:1 1 UDP 2130706431 127.0.0.1 8444 typ host";
inline constexpr std::size_t kMediaQueueCapacity = 256;

class WebRtcTransport final : public Transport {
public:
  WebRtcTransport(std::shared_ptr<signaling::SignalingClient> client, WebRtcConfig config);

  // Sends the SessionDescription, then one IceCandidate per STUN URL and per ICE server URL;
  // the first failed send is returned and leaves the transport as it was.
  boost::asio::awaitable<corvane_core::Result<void>> offer(corvane_core::Uuid session_id) override;
  // "WebRTC transport not connected" before an offer, "WebRTC session unavailable" without a
  // session, otherwise "WebRTC media channel closed": nothing ever receives media.
  boost::asio::awaitable<corvane_core::Result<void>> send(std::uint8_t kind, std::vector<std::uint8_t> payload) override;
  boost::asio::awaitable<void> close() override;
  bool is_connected() const override { return connected_.load(); }
  std::optional<corvane_core::Uuid> session_id() const;

private:
  struct MediaEntry {
    std::vector<std::uint8_t> payload;
    std::int64_t timestamp_ms = 0;
    bool is_frame = false;
  };
  struct Session {
    WebRtcConfig config;
    std::shared_ptr<signaling::SignalingClient> client;
    corvane_core::Uuid session_id;
    corvane_runtime::Sender<MediaEntry> media;
  };

  std::shared_ptr<signaling::SignalingClient> client_;
  WebRtcConfig config_;
  corvane_runtime::Mutex<std::optional<Session>> session_;
  std::atomic<bool> connected_{false};
  mutable std::mutex id_mutex_;
  std::optional<corvane_core::Uuid> session_id_;
};

}  // namespace corvane_network::transport
