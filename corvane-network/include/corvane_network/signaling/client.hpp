// SignalingClient: the program's one WebSocket connection to the signalling server. Other
// parts send through its bounded outgoing queue and receive by subscribing to its inbound
// broadcast. Each connection runs three tasks: the reader (frames to messages, published on
// the broadcast), the serializer (queued messages to JSON texts) and the writer (texts to
// frames); its socket is closed the moment it ends. A heartbeat task, once started, sends a Ping every interval while connected.
//
// Threads: every member may be called from any thread or runtime. The tasks of a connection
// run on the runtime of the caller of connect(); the heartbeat on that of
// start_heartbeat(). close() and destruction end them all.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "corvane_core/result.hpp"
#include "corvane_network/signaling/message.hpp"
#include "corvane_network/signaling/settings.hpp"
#include "corvane_runtime/broadcast.hpp"
#include "corvane_runtime/mutex.hpp"
#include "corvane_runtime/runtime.hpp"
#include "corvane_runtime/task_set.hpp"

namespace corvane_network::signaling {

enum class SignalingState : std::uint8_t {
  Disconnected = 0,  // never connected, closed, or the connection ended
  Connecting = 1,    // an attempt is under way
  Connected = 2,     // the connection is open and its three tasks run
  Failed = 3,        // the last attempt failed
};

// "Disconnected", "Connecting", "Connected", "Failed".
std::string_view state_name(SignalingState state);

// One subscriber's view of the inbound broadcast: every message published after it was
// made, Lagged{n} when it fell so far behind that n messages were overwritten (it then goes
// on with the oldest still held), Closed only once the client is gone.
using Subscription = corvane_runtime::BroadcastReceiver<SignalingMessage>;

// Texts of the client's errors (all CoreError::Network).
inline constexpr std::string_view kNotConnectedText = "Not connected to signaling server";
inline constexpr std::string_view kClosedWhileWaitingText = "Signaling connection closed while waiting for message";
inline constexpr std::string_view kWaitTimedOutText = "Timed out waiting for signaling message";
// Refusal of a plain ws:// URL whose host is not a loopback address; the URL follows.
inline constexpr std::string_view kPlainRemoteText = "Plain ws:// signaling is allowed only to a loopback host: ";

// Why a signalling URL cannot be used, in words for the user who typed it.
inline constexpr std::string_view kNotAUrlText =
    "it is not a web address; write it like wss://server.example:8443/ws";
inline constexpr std::string_view kUnsupportedSchemeText =
    "it must start with wss:// (or ws:// for a server on this computer)";
inline constexpr std::string_view kNoHostText = "it names no server";

// Whether connect() could use `url`: a ws or wss URL naming a host, plain ws only to a
// loopback host. Network errors: kPlainRemoteText and the URL, kNotAUrlText,
// kUnsupportedSchemeText, kNoHostText.
corvane_core::Result<void> check_url(std::string_view url);

// Whether `url` is one connect() could use and leads to this machine: its host is a
// loopback address or "localhost". Only a server on loopback may name a relay on loopback.
bool is_loopback_url(std::string_view url);

// Whether `url` is one connect() could use and leads to this machine: its host is a
// loopback address, "localhost" or an IP address of this machine's own. Only a server on
// this machine may name a relay there.
bool is_local_url(std::string_view url);

namespace detail {
class ClientCore;
}

class SignalingClient {
public:
  // No network activity. `cert_pin` pins the server certificate of a wss:// URL; without
  // it the certificate is checked against the trusted roots and the host name.
  static std::shared_ptr<SignalingClient> create(std::string url, std::optional<std::string> cert_pin,
                                                 SignalingSettings settings = {});
  SignalingClient(const SignalingClient&) = delete;
  SignalingClient& operator=(const SignalingClient&) = delete;
  // Aborts every task; they hold what they use, so none outlives what it needs.
  ~SignalingClient();

  SignalingState state() const;
  std::string url() const;
  const SignalingSettings& settings() const;

  // Opens the connection and starts its tasks; success at once when already connected.
  // The tasks of an earlier connection are ended first. A URL whose scheme is "wss" (any
  // case) runs over TLS; "ws" only to a loopback host. Failures leave the state Failed:
  // the TLS configuration's Crypto error, kPlainRemoteText, "WebSocket connect failed to
  // {url}: {reason}", or "WebSocket connect timed out to {url}. Check Settings → Network
  // signaling URL and firewall." after settings.connect_timeout.
  boost::asio::awaitable<corvane_core::Result<void>> connect();
  // Ends the connection's tasks (sending no close frame) and leaves Disconnected. Messages
  // still queued stay for the next connection. The heartbeat keeps running.
  boost::asio::awaitable<void> close();

  // Queues `message` for the server. kNotConnectedText unless Connected; waits while the
  // queue is full, and fails with kNotConnectedText if the connection ends meanwhile.
  // Success means queued, not written.
  boost::asio::awaitable<corvane_core::Result<void>> send(SignalingMessage message);

  Subscription subscribe() const;
  // The first message on `subscription` that passes `wanted`; others are passed over, and
  // a lag notice is ignored. Fails with kClosedWhileWaitingText when the connection ends
  // (or was not open), kWaitTimedOutText (outcome TimedOut) after `limit`.
  boost::asio::awaitable<corvane_core::Result<SignalingMessage>> wait_for(
      Subscription& subscription, std::function<bool(const SignalingMessage&)> wanted, Clock::duration limit);

  // Take effect at the next connect().
  void set_url(std::string url);
  void set_cert_pin(std::optional<std::string> cert_pin);

  // Starts the heartbeat on `executor` the first time; later calls do nothing.
  void start_heartbeat(const corvane_runtime::Executor& executor);

private:
  explicit SignalingClient(std::shared_ptr<detail::ClientCore> core);

  std::shared_ptr<detail::ClientCore> core_;
  // Held across connect() and close(), so two calls never open two connections.
  corvane_runtime::Mutex<> connecting_;
  corvane_runtime::TaskSet connection_tasks_;
  corvane_runtime::TaskSet heartbeat_;
};

}  // namespace corvane_network::signaling
