// The host side of signalling: device registration (with or without the server's
// challenge, proven with the device's Ed25519 key) and the refusal of an incoming request.
//
// Threads: any; the operations run inside the caller's task and use only the client's
// send and subscribe.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "corvane_core/result.hpp"
#include "corvane_core/uuid.hpp"
#include "corvane_crypto/device_key.hpp"
#include "corvane_network/signaling/client.hpp"

namespace corvane_network::host {

// Versions this build announces in Register.
inline constexpr std::string_view kAppVersion = "0.2.0";
inline constexpr std::string_view kProtocolVersion = "2.0";

// The label that marks a signed text as a registration proof; the server checks the
// signature against the same label.
inline constexpr std::string_view kRegistrationProofLabel = "corvane-register-v1";
static_assert(kRegistrationProofLabel.size() == 19);

// The signed text: label, "|", address, "|", nonce exactly as received.
std::string registration_proof_text(std::string_view address, std::string_view nonce);

class SignalingHost {
public:
  SignalingHost(std::shared_ptr<signaling::SignalingClient> client, corvane_core::Uuid device_id);

  // Announces the device and answers a challenge if the server sends one. Fails with the
  // send's error, kClosedWhileWaitingText, kWaitTimedOutText (each wait is bounded by the
  // client's registration_timeout), or, on a refusal, a Network error carrying the
  // server's message (cut to the client's max_server_text).
  boost::asio::awaitable<corvane_core::Result<void>> register_device(std::string address, std::string name,
                                                                      corvane_crypto::DeviceKey device_key);

  // Answers the request `session_id` with a refusal: ConnectResponse with accepted false,
  // the reason, and no session key. The send's error, or success once queued.
  boost::asio::awaitable<corvane_core::Result<void>> reject_request(corvane_core::Uuid session_id, std::string reason);

  // Answers the request `session_id` with an acceptance carrying the session key as 64
  // lowercase hex digits. The send's error, or success once queued ("Session accepted").
  boost::asio::awaitable<corvane_core::Result<void>> accept_request(corvane_core::Uuid session_id,
                                                                    std::string session_key_hex);

  const std::shared_ptr<signaling::SignalingClient>& client() const { return client_; }
  const corvane_core::Uuid& device_id() const { return device_id_; }

private:
  std::shared_ptr<signaling::SignalingClient> client_;
  corvane_core::Uuid device_id_;
};

}  // namespace corvane_network::host
