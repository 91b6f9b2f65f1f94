// The viewer side of a direct session: turns the LanHost into a viewer of a remote host,
// sends the connection request when there is one and waits for the host's decision, then
// leaves the session to the LanHost, which keeps the newest frame the host sends.
//
// Threads: any runtime. The LanViewer owns no task: the session's read loop and writer
// belong to the LanHost, so a LanViewer may go at any time.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "corvane_core/result.hpp"
#include "corvane_network/lan_session/connect.hpp"
#include "corvane_network/lan_session/lan_host.hpp"

namespace corvane_network::lan_session {

// What the host's user is asked to approve: this device's name and its address.
struct ConnectionRequestTexts {
  std::string name;
  std::string address;
};

struct ViewerRequest {
  std::optional<ConnectionRequestTexts> request;  // the LAN transport; none with a session key
  std::optional<std::string> password;            // the host's connection password, if it asks
  std::optional<SessionKey> session_key;          // from the host's acceptance (internet transports)
  bool relayed = false;                           // the stream is the relay's (HandshakeRole::Viewer)
  Clock::duration decision_timeout = std::chrono::seconds(125);
  ViewingEnded ended;  // hears of the end the host's side makes (LanHost::start_viewing)
};

class LanViewer {
public:
  explicit LanViewer(std::shared_ptr<LanHost> host) : host_(std::move(host)) {}

  static asio::awaitable<corvane_core::Result<tcp::socket>> connect_any(std::vector<std::string> addresses,
                                                                       std::uint16_t port,
                                                                       LanSessionSettings settings = {}) {
    return lan_session::connect_any(std::move(addresses), port, std::move(settings));
  }

  // Takes `stream` over. Success once the session is up and its read loop runs. Network
  // errors: the handshake's, "Another peer is already connected", "Failed to send the
  // connection request", the host's reason or "Connection rejected by the remote user",
  // the read error's display text, "Connection request expired". A request that fails
  // after the handshake closes its connection, so the host's slot frees at once.
  asio::awaitable<corvane_core::Result<void>> request_session(tcp::socket stream, ViewerRequest request);

  // Ends the session this viewer started, if it is still up.
  asio::awaitable<void> shutdown();

private:
  // The host's answer to a request that was sent (or not), within `limit`.
  asio::awaitable<corvane_core::Result<void>> decide(bool sent, Clock::duration limit, ReadHalf& half,
                                                     const corvane_crypto::P2pCipher& cipher);
  asio::awaitable<corvane_core::Result<void>> await_decision(ReadHalf& half, const corvane_crypto::P2pCipher& cipher);

  std::shared_ptr<LanHost> host_;
  std::atomic<std::uint64_t> conn_id_{0};
};

}  // namespace corvane_network::lan_session
