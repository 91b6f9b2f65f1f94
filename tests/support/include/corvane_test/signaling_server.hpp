// A signalling server for tests: WebSocket (ws, or wss with a certificate made when it
// starts), device registration with or without a signed challenge, routing of connection
// requests and session messages between registered clients, device listing and relay
// offers, and switches that make it misbehave on purpose. It reads JSON with Boost.JSON
// itself, so what the product writes is checked by an independent reader.
//
// The server runs on its own thread; every member may be called from any other thread.
// stop() (and the destructor) closes every connection and ends that thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/value.hpp>

namespace corvane_test {

// The label in front of a registration proof: the signed text is
// label + "|" + address + "|" + nonce, as the client builds it.
inline constexpr std::string_view kRegistrationProofLabel = "corvane-register-v1";

// What the server answers in the cases it decides itself.
inline constexpr std::string_view kRegistrationAcceptedText = "Registered";
inline constexpr std::string_view kBadProofText = "Registration proof is invalid";
inline constexpr std::string_view kTargetOfflineText = "Target device is not online";
inline constexpr std::string_view kServerProtocolVersion = "2.0";

enum class ServerTls {
  Off,        // ws://
  Pinned,     // wss:// with a fresh self-signed certificate for the listening address,
              // valid now: trusted only through its pin (or its PEM as a trusted root)
  Untrusted,  // wss:// with a self-signed certificate that expired and names another
              // host: every standard check refuses it, only a pin accepts it
};

struct SignalingServerOptions {
  // Any local address, such as one inside a network namespace. Not 127.0.0.1: the
  // product repairs a signalling URL naming it away.
  std::string address = "127.0.0.2";
  std::uint16_t port = 0;  // 0: a free port, see port()
  ServerTls tls = ServerTls::Off;
  // With TLS, this certificate and key instead of fresh ones: a restarted server keeps the
  // identity that its clients pinned.
  std::string certificate_pem;
  std::string private_key_pem;
  // Larger incoming frames end the connection.
  std::size_t max_message_bytes = 16 * 1024 * 1024;
  // What SessionRelayReady points at; without it offer_relay() is refused.
  std::optional<std::string> relay_host;
  std::uint16_t relay_port = 0;
  // Offer the relay to both sides of a session as soon as an accepting ConnectResponse
  // has been forwarded.
  bool relay_on_accept = false;
};

// One WebSocket client of the server, numbered from 1 in the order their upgrades completed.
using ConnectionId = std::uint64_t;

struct ReceivedMessage {
  ConnectionId connection = 0;
  std::string text;           // the frame as it arrived
  bool binary = false;
  std::string type;           // "type" of the envelope; empty when it is not one
  boost::json::value payload; // "payload" of the envelope; null when it is not one
  std::chrono::steady_clock::time_point arrived{};
};

class SignalingServer {
public:
  // Listens before it returns; throws std::runtime_error when it cannot.
  explicit SignalingServer(SignalingServerOptions options = {});
  ~SignalingServer();
  SignalingServer(const SignalingServer&) = delete;
  SignalingServer& operator=(const SignalingServer&) = delete;

  void stop();

  const std::string& address() const;
  std::uint16_t port() const;
  // "ws://address:port" or "wss://address:port".
  std::string url() const;
  // SHA-256 of the DER certificate in 64 lowercase hex digits; empty without TLS.
  const std::string& certificate_pin() const;
  // The certificate in PEM; empty without TLS.
  const std::string& certificate_pem() const;
  // Its private key in PEM; empty without TLS.
  const std::string& private_key_pem() const;

  // --- Switches; each applies from the next message or connection on.
  // Registration answers Register with a RegisterChallenge (default) or at once.
  void set_registration_challenge(bool challenge);
  // The nonce of the challenges: random hex (nullopt, the default) or this text.
  void set_challenge_nonce(std::optional<std::string> nonce);
  // Refuse every registration with this message (nullopt: accept).
  void set_registration_rejection(std::optional<std::string> message);
  // Accept TCP connections and never read from them: no TLS, no WebSocket upgrade.
  void set_silent_upgrade(bool silent);
  // Upgrade, but never answer Register or RegisterProof (they are still recorded).
  void set_silent_registration(bool silent);
  // Wait this long before forwarding each routed message (in order, per sender).
  void set_forward_delay(std::chrono::milliseconds delay);
  // Drop the connection abruptly, without a close frame, when a message of this type
  // arrives from it (recorded first); empty: never.
  void set_drop_on(std::string type);
  // Stop reading from a connection, leaving it open, once a message of this type arrived
  // from it (recorded first), so that its sender's writes stall; empty: never.
  void set_stall_on(std::string type);
  // Record messages of this type and neither route nor answer them; empty: handle all.
  void set_withhold(std::string type);

  // --- Acting on one connection; false when it is not open (or its queue is full).
  bool push_text(ConnectionId connection, std::string text);
  bool push_binary(ConnectionId connection, std::string bytes);
  bool send_ping(ConnectionId connection);
  // A close frame (normal closure), then the close handshake.
  bool close(ConnectionId connection);
  // The TCP connection closed with no close frame.
  bool drop(ConnectionId connection);
  // Sends SessionRelayReady to both sides of a routed session, role "viewer" to the
  // side that sent the ConnectRequest and "host" to its target; returns the token.
  std::optional<std::string> offer_relay(std::string_view session_id);

  // --- Observation. Waits return nullopt / false when the deadline passes.
  std::optional<ConnectionId> wait_for_connection(std::size_t nth,
                                                  std::chrono::milliseconds deadline = std::chrono::seconds(10));
  bool wait_closed(ConnectionId connection, std::chrono::milliseconds deadline = std::chrono::seconds(10));
  // The nth (from 1) message of this type, counted over all connections; an empty
  // type counts frames that were no envelope.
  std::optional<ReceivedMessage> wait_for(std::string_view type, std::size_t nth = 1,
                                          std::chrono::milliseconds deadline = std::chrono::seconds(10));
  // The connection of the device registered (and still connected) with this address.
  std::optional<ConnectionId> wait_registered(std::string_view address,
                                              std::chrono::milliseconds deadline = std::chrono::seconds(10));
  std::vector<ReceivedMessage> received() const;
  std::size_t count(std::string_view type) const;
  // WebSocket pongs received from a connection (answers to send_ping).
  std::size_t pongs(ConnectionId connection) const;
  // TCP connections accepted, upgraded or not.
  std::size_t accepted() const;

private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace corvane_test
