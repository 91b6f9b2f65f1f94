// Device registration with the signalling server, and refusing a connection request.
#include "corvane_network/host/signaling_host.hpp"

#include <span>
#include <utility>

#include "corvane_common/ids.hpp"
#include "corvane_common/logging.hpp"
#include "corvane_core/peer_text.hpp"
#include "corvane_crypto/key_text.hpp"
#include "corvane_network/lan_session/wire.hpp"

CORVANE_LOG_TARGET("corvane_network::host");

namespace corvane_network::host {

namespace asio = boost::asio;
using corvane_core::CoreError;
using corvane_core::Result;
using signaling::SignalingMessage;
namespace message = signaling::message;

// Joins the label, the address and the nonce with '|'. For address "a1" and nonce "n9" the text is
// the label followed by "|a1|n9".
std::string registration_proof_text(std::string_view address, std::string_view nonce) {
  std::string text(kRegistrationProofLabel);
  text += '|';
  text += address;
  text += '|';
  text += nonce;
  return text;
}

SignalingHost::SignalingHost(std::shared_ptr<signaling::SignalingClient> client, corvane_core::Uuid device_id)
    : client_(std::move(client)), device_id_(device_id) {}

asio::awaitable<Result<void>> SignalingHost::register_device(std::string address, std::string name,
                                                             corvane_crypto::DeviceKey device_key) {
  // The limit applies to each wait separately, so a challenged registration can take up to twice
  // this long.
  const auto limit = client_->settings().registration_timeout;
  // Subscribed before anything is sent, so a quick answer is not missed.
  auto subscription = client_->subscribe();
  message::Register announce{
      .device_id = device_id_,
      .address = address,
      .name = name,
      .public_key = corvane_crypto::base64_encode(device_key.public_key()),
      .app_version = std::string(kAppVersion),
      .protocol_version = std::string(kProtocolVersion),
  };
  auto announcing = client_->send(std::move(announce));
  // A failed send returns before any wait.
  if (auto sent = co_await std::move(announcing); !sent) co_return std::move(sent).error();

  // The server may ask for a proof first or acknowledge at once, so either message ends the first
  // wait.
  auto waiting = client_->wait_for(
      subscription,
      [](const SignalingMessage& m) { return m.is<message::RegisterChallenge>() || m.is<message::RegisterAck>(); },
      limit);
  auto first = co_await std::move(waiting);
  if (!first) co_return std::move(first).error();

  SignalingMessage answer = std::move(first).value();
  // The device key signs the exact bytes of the proof text, binding the signature to this address
  // and this nonce.
  if (const auto* challenge = answer.get_if<message::RegisterChallenge>()) {
    const std::string proof = registration_proof_text(address, challenge->nonce);
    const auto signature =
        device_key.sign(std::span(reinterpret_cast<const std::uint8_t*>(proof.data()), proof.size()));
    message::RegisterProof reply{.signature = corvane_crypto::base64_encode(signature)};
    auto proving = client_->send(std::move(reply));
    if (auto sent = co_await std::move(proving); !sent) co_return std::move(sent).error();
    // The same subscription is reused, so an ack that arrives right after the proof is still seen.
    auto acknowledging = client_->wait_for(
        subscription, [](const SignalingMessage& m) { return m.is<message::RegisterAck>(); }, limit);
    auto ack = co_await std::move(acknowledging);
    if (!ack) co_return std::move(ack).error();
    answer = std::move(ack).value();
  }

  // Always an ack here: either the first message was one, or the second wait matched acks only.
  const auto& ack = *answer.get_if<message::RegisterAck>();
  // Server-supplied texts are cut to max_server_text before they reach the log.
  const std::size_t cap = client_->settings().max_server_text;
  if (ack.success) {
    CORVANE_INFO("Signaling registration accepted", field("address", address), debug_field("name", name),
                 debug_field("client_protocol", std::string(lan_session::truncate_utf8(ack.protocol_version, cap))),
                 debug_field("server_protocol",
                             std::string(lan_session::truncate_utf8(ack.server_protocol_version, cap))),
                 field("app_version", kAppVersion));
    co_return corvane_core::success();
  }
  // The server's reason reaches the screen as the error's text: cleaned like a peer's.
  std::string reason = corvane_core::peer_text(ack.message, cap);
  CORVANE_ERROR("Signaling registration rejected", field("address", address), debug_field("name", name),
                debug_field("reason", reason));
  co_return CoreError::network(std::move(reason));
}

namespace {

// One answer to a request; `reason` is logged as it was sent.
asio::awaitable<Result<void>> answer(std::shared_ptr<signaling::SignalingClient> client,
                                     message::ConnectResponse response) {
  // Formatted before the response is moved into send, which would otherwise leave it empty.
  const std::string session_id = corvane_common::ids::SessionId(response.session_id).to_string();
  const bool accepted = response.accepted;
  // A response without a reason logs an empty one.
  const std::string reason = response.reason.value_or("");
  auto sending = client->send(std::move(response));
  if (auto sent = co_await std::move(sending); !sent) co_return std::move(sent).error();
  // Logged only after the send succeeded, so the log shows only answers that went out.
  if (accepted) {
    CORVANE_INFO("Session accepted", field("session_id", session_id));
  } else {
    CORVANE_INFO("Session rejected", field("session_id", session_id), debug_field("reason", reason));
  }
  co_return corvane_core::success();
}

}  // namespace

asio::awaitable<Result<void>> SignalingHost::reject_request(corvane_core::Uuid session_id, std::string reason) {
  // A refusal carries a reason and an empty key; an acceptance carries the key and no reason.
  return answer(client_, {.session_id = session_id, .accepted = false, .reason = std::move(reason), .session_key = {}});
}

asio::awaitable<Result<void>> SignalingHost::accept_request(corvane_core::Uuid session_id,
                                                           std::string session_key_hex) {
  return answer(client_,
                {.session_id = session_id, .accepted = true, .reason = {}, .session_key = std::move(session_key_hex)});
}

}  // namespace corvane_network::host
