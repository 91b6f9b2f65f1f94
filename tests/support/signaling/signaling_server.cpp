/*
 * A WebSocket signalling server for tests, plain or over TLS: it registers devices (by default
 * only after an Ed25519 proof over a nonce it sends), lists them on discovery, records which two
 * connections make each session and forwards that session's messages between them, and can offer
 * both sides a relay token. Every connection runs a read loop and a write loop on the
 * ServerThread's thread; all frames go out through the connection's bounded outbox, so a receiver
 * that falls behind slows its senders. Connection tables live on that thread only; the message
 * log, counters, registrations and the behaviour switches live under the mutex, where test threads
 * read them and wait on `changed`. Test calls that touch connections are posted to the server
 * thread through on_server.
 */
#include "corvane_test/signaling_server.hpp"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/rand.h>

#include <algorithm>
#include <condition_variable>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <stdexcept>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/channel.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/json.hpp>

#include "server_thread.hpp"
#include "test_certificate.hpp"

namespace corvane_test {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace json = boost::json;

// SHA-256 of a PEM certificate's DER form, in lowercase hex.
std::string pin_of(const std::string& certificate_pem) {
  // Reads the PEM from memory; X509_digest hashes the DER form, 32 bytes for SHA-256, which become
  // 64 hex digits.
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(certificate_pem.data(), static_cast<int>(certificate_pem.size())), &BIO_free);
  std::unique_ptr<X509, decltype(&X509_free)> certificate(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr), &X509_free);
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (!certificate || X509_digest(certificate.get(), EVP_sha256(), digest, &length) != 1) {
    throw std::runtime_error("the given certificate is no PEM certificate");
  }
  static const char kHex[] = "0123456789abcdef";
  std::string pin;
  for (unsigned int i = 0; i < length; ++i) {
    // High nibble first: a byte 0xA7 gives "a" then "7".
    pin += kHex[digest[i] >> 4];
    pin += kHex[digest[i] & 0xF];
  }
  return pin;
}
using tcp = asio::ip::tcp;
using asio::awaitable;
using asio::use_awaitable;
using namespace asio::experimental::awaitable_operators;
constexpr auto as_tuple_awaitable = asio::as_tuple(use_awaitable);

// Bounds the TLS handshake and the WebSocket upgrade; kApiDeadline bounds each call posted to the
// server thread.
constexpr std::chrono::seconds kHandshakeDeadline{10};
constexpr std::chrono::seconds kApiDeadline{10};
// Frames waiting for one client; a sender whose frames do not fit waits (and stops reading).
constexpr std::size_t kOutboxCapacity = 1024;

struct Frame {
  // Text and Binary go out as messages, Ping as a ping, Close as the WebSocket closing handshake,
  // and Drop closes the TCP connection with no closing handshake.
  enum class Kind { Text, Binary, Ping, Close, Drop };
  Kind kind = Kind::Text;
  std::string data;
};
using Outbox = asio::experimental::channel<void(boost::system::error_code, Frame)>;

std::string random_hex(std::size_t bytes) {
  std::vector<unsigned char> raw(bytes);
  // Throws when the generator fails; 16 bytes give a 32-digit nonce or token.
  if (RAND_bytes(raw.data(), static_cast<int>(raw.size())) != 1) throw std::runtime_error("RAND_bytes failed");
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string hex;
  for (unsigned char byte : raw) {
    hex += kDigits[byte >> 4];
    hex += kDigits[byte & 0xf];
  }
  return hex;
}

// Standard Base64 with padding, nothing else accepted.
std::optional<std::string> base64_decode(std::string_view text) {
  // The length must be a non-zero multiple of 4: a 32-byte key takes 44 characters and a 64-byte
  // signature 88.
  if (text.empty() || text.size() % 4 != 0) return std::nullopt;
  std::size_t padding = 0;
  while (padding < 2 && text[text.size() - 1 - padding] == '=') ++padding;
  for (std::size_t i = 0; i < text.size() - padding; ++i) {
    const char c = text[i];
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '/') return std::nullopt;
  }
  std::string out(text.size() / 4 * 3, '\0');
  const int length = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                     reinterpret_cast<const unsigned char*>(text.data()),
                                     static_cast<int>(text.size()));
  if (length < 0) return std::nullopt;
  // EVP_DecodeBlock returns whole groups of 3 bytes, padding included: 44 characters with one '='
  // decode to 33, minus 1 gives 32.
  out.resize(static_cast<std::size_t>(length) - padding);
  return out;
}

// False on any decoding failure, a key that is not 32 bytes, a signature that is not 64, or a
// failed check; Ed25519 is verified in one pass, so no digest is given to the init.
bool verify_ed25519(std::string_view public_key_base64, std::string_view signature_base64,
                    std::string_view message) {
  const auto key = base64_decode(public_key_base64);
  const auto signature = base64_decode(signature_base64);
  if (!key || key->size() != 32 || !signature || signature->size() != 64) return false;
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> pkey(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr,
                                  reinterpret_cast<const unsigned char*>(key->data()), key->size()),
      EVP_PKEY_free);
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!pkey || !context ||
      EVP_DigestVerifyInit(context.get(), nullptr, nullptr, nullptr, pkey.get()) != 1) {
    return false;
  }
  return EVP_DigestVerify(context.get(), reinterpret_cast<const unsigned char*>(signature->data()),
                          signature->size(), reinterpret_cast<const unsigned char*>(message.data()),
                          message.size()) == 1;
}

// Every message the server sends has the shape {"type": ..., "payload": {...}}.
std::string envelope(std::string_view type, json::object payload) {
  json::object message;
  message["type"] = type;
  message["payload"] = std::move(payload);
  return json::serialize(message);
}

// nullopt when the payload is not an object or the key is missing or not a string.
std::optional<std::string> text_field(const json::value& payload, std::string_view key) {
  if (!payload.is_object()) return std::nullopt;
  const json::value* value = payload.as_object().if_contains(key);
  if (value == nullptr || !value->is_string()) return std::nullopt;
  return std::string(value->as_string());
}

// The server's own messages. Built outside the coroutines: GCC 12 miscompiles initializer
// lists inside them.
std::string register_challenge(const std::string& nonce) {
  return envelope("RegisterChallenge", {{"nonce", nonce}});
}

// Echoes the client's protocol_version, empty when it sent none, beside the server's own.
std::string register_ack(const json::object& request, bool success, const std::string& message) {
  return envelope("RegisterAck", {{"success", success},
                                  {"message", message},
                                  {"protocol_version", text_field(request, "protocol_version").value_or("")},
                                  {"server_protocol_version", kServerProtocolVersion}});
}

std::string discover_response(json::array devices) {
  return envelope("DiscoverResponse", {{"devices", std::move(devices)}});
}

// The answer sent straight back to an initiator whose target address has no live registration.
std::string target_offline(const std::string& session_id) {
  return envelope("ConnectResponse", {{"session_id", session_id}, {"accepted", false}, {"reason", kTargetOfflineText}});
}

std::string relay_ready(const std::string& session_id, const std::string& host, std::uint16_t port,
                        const std::string& token, const char* role) {
  return envelope("SessionRelayReady",
                  {{"session_id", session_id}, {"relay_host", host}, {"relay_port", port}, {"token", token}, {"role", role}});
}

// Session ids are matched without regard to case; the messages themselves are forwarded with the
// sender's spelling.
std::string lowercase(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

std::int64_t unix_seconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// One accepted TCP connection. Lives on the server's thread.
struct Peer {
  // The outbox holds up to kOutboxCapacity frames; the delay timer serves both the forward delay
  // and a stall.
  explicit Peer(asio::any_io_executor executor) : outbox(executor, kOutboxCapacity), delay(executor) {}

  // Assigned only after the upgrade, so on_closed skips all registry clean-up for a connection
  // still at 0.
  ConnectionId id = 0;  // 0 until the upgrade completed
  Outbox outbox;
  asio::steady_timer delay;
  // Set by serve to close the stream on its coroutine frame; on_closed clears it before that frame
  // is gone.
  std::function<void()> close_transport;
  // A registration waiting for its proof.
  std::optional<json::object> pending_register;
  // The nonce of the last challenge; the proof must sign it.
  std::string nonce;

  // Closing the outbox ends the write loop and fails any pending send, cancelling the timer wakes
  // a stalled or delayed reader, and closing the transport fails the pending read.
  void close_now() {
    outbox.close();
    delay.cancel();
    if (close_transport) close_transport();
  }
};

}  // namespace

struct SignalingServer::State {
  // Read as one copy per message or accept, so a change applies from the next message on.
  struct Switches {
    bool challenge = true;
    // A fixed challenge nonce; nullopt draws a random one for each challenge.
    std::optional<std::string> nonce;
    // When set, every Register is answered with a failed acknowledgement carrying this text.
    std::optional<std::string> rejection;
    // Accepted sockets are held open and never upgraded, so a client's upgrade request gets no
    // answer.
    bool silent_upgrade = false;
    bool silent_registration = false;
    std::chrono::milliseconds forward_delay{0};
    // drop_on, stall_on and withhold each name one message type; empty turns the switch off.
    std::string drop_on;
    std::string stall_on;
    std::string withhold;
  };
  struct Device {
    json::object record;  // the DiscoveredDevice fields
    // 0 once the device's connection has closed; its record stays, marked offline.
    ConnectionId connection = 0;
  };
  struct Session {
    ConnectionId initiator = 0;
    ConnectionId target = 0;
  };

  // `options` is declared before `server`, so it is already moved in when the server's constructor
  // reads its address and port.
  explicit State(SignalingServerOptions given)
      : options(std::move(given)), server(options.address, options.port, "signalling test server"), io(server.io()) {}

  SignalingServerOptions options;
  ServerThread server;
  asio::io_context& io;
  std::optional<asio::ssl::context> tls;
  std::string pin;
  std::string pem;
  std::string key;
  // Once set, on_server answers every call with its fallback.
  bool stopped = false;  // under mutex

  // Server thread only.
  std::set<std::shared_ptr<Peer>> live;
  // Only upgraded connections, by id; `live` also holds connections still handshaking and held
  // sockets.
  std::map<ConnectionId, std::shared_ptr<Peer>> peers;
  std::vector<Device> devices;  // in registration order
  // Keyed by the lowercased session id; a repeated id overwrites the earlier session.
  std::map<std::string, Session> sessions;
  // Ids start at 1 and are never reused within a server.
  ConnectionId last_id = 0;

  // Shared with the callers' threads.
  mutable std::mutex mutex;
  std::condition_variable changed;
  Switches switches;
  // Every message read, binary and unparsed ones included, in arrival order.
  std::vector<ReceivedMessage> log;
  // Ids in upgrade order; wait_for_connection indexes it from 1.
  std::vector<ConnectionId> opened;
  std::set<ConnectionId> closed;
  std::map<ConnectionId, std::size_t> pong_counts;
  // std::less<> allows lookups by string_view without building a string.
  std::map<std::string, ConnectionId, std::less<>> registered;
  // Counts TCP accepts, before any handshake, held sockets included.
  std::size_t accepted = 0;

  Switches current_switches() {
    std::lock_guard lock(mutex);
    return switches;
  }

  template <class F>
  void observe(F change) {
    {
      std::lock_guard lock(mutex);
      change();
    }
    changed.notify_all();
  }

  // Runs `f` on the server's thread and returns its result; `fallback` once stopped.
  template <class R, class F>
  R on_server(R fallback, F f) {
    {
      // The check and the post are separate steps, so a stop between them is caught by the
      // deadline below.
      std::lock_guard lock(mutex);
      if (stopped) return fallback;
    }
    std::packaged_task<R()> task(std::move(f));
    auto result = task.get_future();
    asio::post(io, std::move(task));
    // On a timeout the task stays posted; when it runs later its result is discarded.
    if (result.wait_for(kApiDeadline) != std::future_status::ready) {
      server.note("the server thread did not answer a call in time");
      return fallback;
    }
    return result.get();
  }

  std::shared_ptr<Peer> peer(ConnectionId id) {
    auto found = peers.find(id);
    // nullptr for an id never upgraded or already closed.
    return found == peers.end() ? nullptr : found->second;
  }

  bool enqueue(ConnectionId id, Frame frame) {
    auto target = peer(id);
    // try_send never waits: false when the queue is full or closed, which lets code off the
    // coroutines queue a frame.
    return target != nullptr && target->outbox.try_send(boost::system::error_code{}, std::move(frame));
  }

  // Waits for room in the client's queue: a sender faster than its receiver is slowed down.
  // GCC 12 miscompiles a co_await inside a condition, and temporaries built in braces for a
  // coroutine's arguments: the callers await into a named value, with plain arguments.
  awaitable<bool> deliver(std::shared_ptr<Peer> target, std::string text) {
    if (target == nullptr) co_return false;
    Frame frame;
    frame.data = std::move(text);
    // Suspends while the target's queue is full, which holds the sender's read loop; fails once
    // the outbox is closed.
    auto [ec] = co_await target->outbox.async_send(boost::system::error_code{}, std::move(frame),
                                                   as_tuple_awaitable);
    co_return !ec;
  }

  awaitable<void> reply(const std::shared_ptr<Peer>& to, std::string text) {
    const bool delivered = co_await deliver(to, std::move(text));
    if (!delivered) {
      server.note("an answer to connection " + std::to_string(to->id) + " was lost: it is closed");
    }
  }

  awaitable<void> forward(const std::shared_ptr<Peer>& from, ConnectionId to, std::string text) {
    // The delay runs on the sender's timer while its read loop awaits, so later messages from that
    // sender wait behind it and keep their order.
    const auto delay = current_switches().forward_delay;
    if (delay.count() > 0) {
      from->delay.expires_after(delay);
      co_await from->delay.async_wait(as_tuple_awaitable);
    }
    // The target is looked up after the delay, so one that closed meanwhile loses the message with
    // a note.
    std::shared_ptr<Peer> target = peer(to);
    const bool delivered = co_await deliver(target, std::move(text));
    if (!delivered) {
      server.note("a message for connection " + std::to_string(to) + " was dropped: it is closed");
    }
  }

  // ---- Registration

  awaitable<void> complete_registration(const std::shared_ptr<Peer>& from, const json::object& request) {
    // Missing fields become empty strings; the record starts online with last_seen set to now.
    const std::string address = text_field(request, "address").value_or("");
    Device device;
    device.connection = from->id;
    device.record["device_id"] = text_field(request, "device_id").value_or("");
    device.record["address"] = address;
    device.record["name"] = text_field(request, "name").value_or("");
    device.record["public_key"] = text_field(request, "public_key").value_or("");
    device.record["online"] = true;
    device.record["last_seen"] = unix_seconds();
    device.record["app_version"] = text_field(request, "app_version").value_or("");
    device.record["protocol_version"] = text_field(request, "protocol_version").value_or("");
    // A device registering again (from a new connection) replaces its old record.
    std::erase_if(devices, [&](const Device& d) { return d.record.at("address").as_string() == address; });
    // A re-registration, with the old record of that address erased above, moves the device to the
    // end of the list.
    devices.push_back(std::move(device));
    // Under the mutex, since tests wait on `registered` and routing reads it.
    observe([&] { registered[address] = from->id; });
    co_await reply(from, register_ack(request, true, std::string(kRegistrationAcceptedText)));
  }


  awaitable<void> on_register(const std::shared_ptr<Peer>& from, const json::value& payload) {
    const Switches now = current_switches();
    // The message stays in the log but gets no answer at all.
    if (now.silent_registration) co_return;
    // A payload that is not an object is handled as an empty request, which fails for its missing
    // address unless a rejection is set.
    const json::object request = payload.is_object() ? payload.as_object() : json::object{};
    // A rejection comes before the address check, and both come before the challenge.
    if (now.rejection) {
      co_await reply(from, register_ack(request, false, *now.rejection));
    } else if (!text_field(request, "address")) {
      co_await reply(from, register_ack(request, false, "Registration without an address"));
    } else if (now.challenge) {
      // A new Register replaces any registration still waiting for its proof.
      from->pending_register = request;
      from->nonce = now.nonce ? *now.nonce : random_hex(16);
      co_await reply(from, register_challenge(from->nonce));
    } else {
      co_await complete_registration(from, request);
    }
  }

  awaitable<void> on_register_proof(const std::shared_ptr<Peer>& from, const json::value& payload) {
    if (current_switches().silent_registration) co_return;
    // A proof with no challenge before it fails, with an empty request behind the acknowledgement,
    // so its protocol_version is empty.
    if (!from->pending_register) {
      co_await reply(from, register_ack(json::object(), false, std::string(kBadProofText)));
      co_return;
    }
    const json::object request = std::move(*from->pending_register);
    // The pending request is used up before the check, so after a failed proof the client must
    // register again.
    from->pending_register.reset();
    // The signed text is the label, the address and the nonce joined by '|': address "a" and nonce
    // N give the label, then "|a|", then N.
    const std::string proof_text = std::string(kRegistrationProofLabel) + "|" +
                                   text_field(request, "address").value_or("") + "|" + from->nonce;
    const bool valid = verify_ed25519(text_field(request, "public_key").value_or(""),
                                      text_field(payload, "signature").value_or(""), proof_text);
    if (valid) {
      co_await complete_registration(from, request);
    } else {
      co_await reply(from, register_ack(request, false, std::string(kBadProofText)));
    }
  }

  // ---- Routing

  awaitable<void> on_discover(const std::shared_ptr<Peer>& from, const json::value& payload) {
    // An empty query lists every device; otherwise a case-sensitive substring of the address or
    // the name.
    const std::string query = text_field(payload, "query").value_or("");
    json::array listed;
    for (const Device& device : devices) {
      // Offline records are still listed: their connection 0 never equals an upgraded id.
      if (device.connection == from->id) continue;  // not the asking device itself
      const auto& address = device.record.at("address").as_string();
      const auto& name = device.record.at("name").as_string();
      if (query.empty() || address.find(query) != json::string::npos ||
          name.find(query) != json::string::npos) {
        listed.push_back(device.record);
      }
    }
    co_await reply(from, discover_response(std::move(listed)));
  }

  awaitable<void> on_connect_request(const std::shared_ptr<Peer>& from, const ReceivedMessage& message) {
    const auto session_id = text_field(message.payload, "session_id");
    const auto target_address = text_field(message.payload, "target_address");
    // Such a request gets no answer; it only appears in the log and on stderr.
    if (!session_id || !target_address) {
      server.note("a ConnectRequest without session_id or target_address was not routed");
      co_return;
    }
    std::optional<ConnectionId> target;
    {
      std::lock_guard lock(mutex);
      // `registered` is shared with test threads, so it is read under the mutex.
      if (auto found = registered.find(*target_address); found != registered.end()) target = found->second;
    }
    if (!target) {
      co_await reply(from, target_offline(*session_id));
      co_return;
    }
    // The session is recorded before the request is forwarded, so the target's answer already
    // finds it.
    sessions[lowercase(*session_id)] = Session{from->id, *target};
    // The request goes on unchanged, in its original text.
    co_await forward(from, *target, message.text);
  }

  awaitable<void> on_session_message(const std::shared_ptr<Peer>& from, const ReceivedMessage& message) {
    const auto session_id = text_field(message.payload, "session_id");
    const auto found = session_id ? sessions.find(lowercase(*session_id)) : sessions.end();
    if (found == sessions.end()) {
      server.note("a " + message.type + " for an unknown session was not routed");
      co_return;
    }
    // A copy, because forward suspends and the map may change meanwhile.
    const Session session = found->second;
    ConnectionId other = 0;
    if (from->id == session.initiator) other = session.target;
    if (from->id == session.target) other = session.initiator;
    // A sender that is neither side of the session gets nothing routed.
    if (other == 0) {
      server.note("a " + message.type + " from outside its session was not routed");
      co_return;
    }
    co_await forward(from, other, message.text);
    // Only an accepting ConnectResponse triggers an offer, and only after it has been forwarded,
    // so both sides see the acceptance first.
    if (message.type == "ConnectResponse" && options.relay_on_accept && message.payload.is_object()) {
      const json::value* accepted = message.payload.as_object().if_contains("accepted");
      if (accepted != nullptr && accepted->is_bool() && accepted->as_bool()) {
        offer_relay_now(*session_id);
      }
    }
  }

  std::string relay_offer(const std::string& wire_session_id, const std::string& token, const char* role) const {
    return relay_ready(wire_session_id, options.relay_host.value_or(""), options.relay_port, token, role);
  }

  // One offer reaches both sides before anything else runs on the server thread, so two
  // offers for one session arrive in the same order at both: a suspension between the two
  // sends would let a second offer overtake the first on one side only. The token, or
  // nothing when there is no relay, no such session, or a side's queue is full.
  std::optional<std::string> offer_relay_now(const std::string& wire_session_id) {
    // nullopt without a configured relay host or for an unknown session.
    const auto found = sessions.find(lowercase(wire_session_id));
    if (!options.relay_host || found == sessions.end()) return std::nullopt;
    // One token for both sides; the viewer is the initiator and the host the target.
    const std::string token = random_hex(16);
    const bool viewer = enqueue(found->second.initiator, Frame{Frame::Kind::Text, relay_offer(wire_session_id, token, "viewer")});
    const bool host = enqueue(found->second.target, Frame{Frame::Kind::Text, relay_offer(wire_session_id, token, "host")});
    // A failure on either side gives nullopt even when the other side's offer was already queued.
    if (!viewer || !host) return std::nullopt;
    return token;
  }

  // ---- Connections

  awaitable<void> handle(const std::shared_ptr<Peer>& from, const ReceivedMessage& message) {
    // Type strings must match exactly; anything else is logged and left unanswered.
    if (message.type == "Register") {
      co_await on_register(from, message.payload);
    } else if (message.type == "RegisterProof") {
      co_await on_register_proof(from, message.payload);
    } else if (message.type == "DiscoverDevices") {
      co_await on_discover(from, message.payload);
    } else if (message.type == "ConnectRequest") {
      co_await on_connect_request(from, message);
    } else if (message.type == "ConnectResponse" || message.type == "IceCandidate" ||
               message.type == "SessionDescription") {
      co_await on_session_message(from, message);
    }
    // Everything else (the heartbeat's Ping among them) is only recorded.
  }

  template <class Ws>
  awaitable<void> read_loop(std::shared_ptr<Peer> from, Ws& ws) {
    for (;;) {
      // A fresh buffer per message, so `text` holds exactly one message.
      beast::flat_buffer buffer;
      auto [ec, size] = co_await ws.async_read(buffer, as_tuple_awaitable);
      if (ec) co_return;
      ReceivedMessage message;
      message.connection = from->id;
      message.arrived = std::chrono::steady_clock::now();
      message.text = beast::buffers_to_string(buffer.data());
      // Binary messages are logged without parsing and keep an empty type.
      message.binary = !ws.got_text();
      if (!message.binary) {
        boost::system::error_code parse_error;
        // Text that is not a JSON object with a string "type" is logged with an empty type, which
        // handle ignores.
        json::value parsed = json::parse(message.text, parse_error);
        if (!parse_error && parsed.is_object()) {
          if (auto type = text_field(parsed, "type")) {
            message.type = *type;
            if (const json::value* payload = parsed.as_object().if_contains("payload")) message.payload = *payload;
          }
        }
      }
      // Logged before the switches are read, so dropped, stalled and withheld messages can still
      // be waited for.
      observe([&] { log.push_back(message); });
      const Switches now = current_switches();
      if (!now.drop_on.empty() && now.drop_on == message.type) {
        // The triggering message is not handled; closing also ends this connection's write loop.
        from->close_now();
        co_return;
      }
      if (!now.stall_on.empty() && now.stall_on == message.type) {
        // Reads nothing more until the connection is closed or dropped from here.
        from->delay.expires_at(asio::steady_timer::time_point::max());
        co_await from->delay.async_wait(as_tuple_awaitable);
        co_return;
      }
      // The message is recorded but not acted on, and reading goes on.
      if (!now.withhold.empty() && now.withhold == message.type) continue;
      co_await handle(from, message);
    }
  }

  template <class Ws>
  awaitable<void> write_loop(std::shared_ptr<Peer> to, Ws& ws) {
    for (;;) {
      auto [ec, frame] = co_await to->outbox.async_receive(as_tuple_awaitable);
      // An error here means the outbox was closed.
      if (ec) co_return;
      boost::system::error_code written;
      switch (frame.kind) {
        case Frame::Kind::Text:
        case Frame::Kind::Binary: {
          // The opcode is set per frame, so text and binary frames can alternate on one
          // connection.
          ws.text(frame.kind == Frame::Kind::Text);
          auto [write_error, size] = co_await ws.async_write(asio::buffer(frame.data), as_tuple_awaitable);
          written = write_error;
          break;
        }
        case Frame::Kind::Ping:
          std::tie(written) = co_await ws.async_ping({}, as_tuple_awaitable);
          break;
        case Frame::Kind::Close:
          std::tie(written) = co_await ws.async_close(websocket::close_code::normal, as_tuple_awaitable);
          break;
        case Frame::Kind::Drop:
          beast::get_lowest_layer(ws).close();
          co_return;
      }
      // Any failed write ends the loop, which through the || in run_websocket ends the reader too.
      if (written) co_return;
    }
  }

  template <class Ws>
  awaitable<void> run_websocket(std::shared_ptr<Peer> peer, Ws& ws) {
    // No idle timeout and no automatic pings, so the only pings are those a test sends with
    // send_ping.
    websocket::stream_base::timeout timeouts{};
    timeouts.handshake_timeout = kHandshakeDeadline;
    timeouts.idle_timeout = websocket::stream_base::none();
    timeouts.keep_alive_pings = false;
    ws.set_option(timeouts);
    // A larger message fails the read and so ends the connection.
    ws.read_message_max(options.max_message_bytes);
    ws.control_callback([this, peer](websocket::frame_type kind, beast::string_view) {
      // Pongs are counted per connection; they can arrive only after the upgrade, when the id is
      // set.
      if (kind == websocket::frame_type::pong) observe([&] { ++pong_counts[peer->id]; });
    });
    auto [ec] = co_await ws.async_accept(as_tuple_awaitable);
    // A failed upgrade leaves the id at 0, so on_closed does only the basic clean-up.
    if (ec) co_return;
    // Ids go only to upgraded connections, so `opened` and `peers` never list a failed handshake.
    peer->id = ++last_id;
    peers[peer->id] = peer;
    observe([&] { opened.push_back(peer->id); });
    // Whichever loop ends first cancels the other; then the connection counts as closed.
    co_await (read_loop(peer, ws) || write_loop(peer, ws));
  }

  void on_closed(const std::shared_ptr<Peer>& peer) {
    live.erase(peer);
    // close_transport refers to the stream on serve's frame, which is about to go.
    peer->close_transport = nullptr;
    // Closing the outbox fails any sender still waiting on it, ending its delivery with a note.
    peer->outbox.close();
    if (peer->id == 0) return;
    peers.erase(peer->id);
    for (Device& device : devices) {
      if (device.connection != peer->id) continue;
      device.connection = 0;
      // Devices of the closed connection stay listed, marked offline with the time they went.
      device.record["online"] = false;
      device.record["last_seen"] = unix_seconds();
    }
    observe([&] {
      closed.insert(peer->id);
      // Removing the address from `registered` makes a later ConnectRequest for it get the
      // target-offline answer.
      std::erase_if(registered, [&](const auto& entry) { return entry.second == peer->id; });
    });
  }

  awaitable<void> serve(tcp::socket socket) {
    auto peer = std::make_shared<Peer>(io.get_executor());
    live.insert(peer);
    if (tls) {
      websocket::stream<asio::ssl::stream<beast::tcp_stream>> ws(std::move(socket), *tls);
      peer->close_transport = [&ws] { beast::get_lowest_layer(ws).close(); };
      // The handshake is bounded by the TCP stream's expiry, which is lifted afterwards so a
      // long-lived connection is not cut.
      beast::get_lowest_layer(ws).expires_after(kHandshakeDeadline);
      auto [ec] = co_await ws.next_layer().async_handshake(asio::ssl::stream_base::server, as_tuple_awaitable);
      beast::get_lowest_layer(ws).expires_never();
      if (!ec) co_await run_websocket(peer, ws);
      // on_closed runs whether or not the handshake succeeded, so the peer always leaves `live`.
      on_closed(peer);
    } else {
      websocket::stream<beast::tcp_stream> ws(std::move(socket));
      peer->close_transport = [&ws] { beast::get_lowest_layer(ws).close(); };
      co_await run_websocket(peer, ws);
      on_closed(peer);
    }
  }

  awaitable<void> accept_loop() {
    for (;;) {
      auto [ec, socket] = co_await server.acceptor().async_accept(as_tuple_awaitable);
      if (ec) co_return;
      observe([&] { ++accepted; });
      // A held socket has no task at all; only shut_down, through close_transport, closes it.
      if (current_switches().silent_upgrade) {
        auto held = std::make_shared<Peer>(io.get_executor());
        auto shared_socket = std::make_shared<tcp::socket>(std::move(socket));
        held->close_transport = [shared_socket] {
          boost::system::error_code ignored;
          shared_socket->close(ignored);
        };
        live.insert(held);
        continue;
      }
      // Each connection is its own coroutine; an escaped exception is reported on stderr.
      asio::co_spawn(io, serve(std::move(socket)), server.report_failure());
    }
  }

  void shut_down() {
    boost::system::error_code ignored;
    // Closing the acceptor ends accept_loop; close_now on each peer in `live`, held sockets
    // included, ends their loops.
    server.acceptor().close(ignored);
    for (const auto& peer : std::vector(live.begin(), live.end())) peer->close_now();
  }
};

SignalingServer::SignalingServer(SignalingServerOptions options)
    : state_(std::make_shared<State>(std::move(options))) {
  State& s = *state_;
  if (s.options.tls != ServerTls::Off) {
    TestCertificate made;
    // Without a given certificate one is made for the address; with one, the pin is computed from
    // it.
    if (s.options.certificate_pem.empty()) {
      made = make_test_certificate(s.options.address, s.options.tls == ServerTls::Pinned);
    } else {
      made.certificate_pem = s.options.certificate_pem;
      made.private_key_pem = s.options.private_key_pem;
      made.pin = pin_of(made.certificate_pem);
    }
    s.pin = made.pin;
    s.key = made.private_key_pem;
    s.pem = made.certificate_pem;
    s.tls.emplace(asio::ssl::context::tls_server);
    // Only TLS 1.2 and later are offered.
    s.tls->set_options(asio::ssl::context::default_workarounds | asio::ssl::context::no_sslv2 |
                       asio::ssl::context::no_sslv3 | asio::ssl::context::no_tlsv1 |
                       asio::ssl::context::no_tlsv1_1);
    s.tls->use_certificate_chain(asio::buffer(made.certificate_pem));
    s.tls->use_private_key(asio::buffer(made.private_key_pem), asio::ssl::context::pem);
  }
  // A port of 0 is replaced by the one actually bound, so url() and port() give the real port.
  s.options.port = s.server.port();
  // Spawned before start() so the io_context has work when its thread calls run().
  asio::co_spawn(s.io, s.accept_loop(), s.server.report_failure());
  s.server.start();
}

SignalingServer::~SignalingServer() { stop(); }

void SignalingServer::stop() {
  State& s = *state_;
  {
    std::lock_guard lock(s.mutex);
    if (s.stopped) return;
    // From here on, on_server calls return their fallback at once.
    s.stopped = true;
  }
  s.server.stop([&s] { s.shut_down(); });
  // Wakes wait_for_connection, whose predicate also ends on `stopped`.
  s.changed.notify_all();
}

const std::string& SignalingServer::address() const { return state_->options.address; }
std::uint16_t SignalingServer::port() const { return state_->options.port; }

std::string SignalingServer::url() const {
  const bool ip6 = address().find(':') != std::string::npos;
  return std::string(state_->tls ? "wss://" : "ws://") + (ip6 ? "[" + address() + "]" : address()) + ":" +
         std::to_string(port());
}

const std::string& SignalingServer::certificate_pin() const { return state_->pin; }
const std::string& SignalingServer::certificate_pem() const { return state_->pem; }
const std::string& SignalingServer::private_key_pem() const { return state_->key; }

void SignalingServer::set_registration_challenge(bool challenge) {
  std::lock_guard lock(state_->mutex);
  // Each switch applies from the next message read; silent_upgrade from the next accepted
  // connection.
  state_->switches.challenge = challenge;
}
void SignalingServer::set_challenge_nonce(std::optional<std::string> nonce) {
  std::lock_guard lock(state_->mutex);
  state_->switches.nonce = std::move(nonce);
}
void SignalingServer::set_registration_rejection(std::optional<std::string> message) {
  std::lock_guard lock(state_->mutex);
  state_->switches.rejection = std::move(message);
}
void SignalingServer::set_silent_upgrade(bool silent) {
  std::lock_guard lock(state_->mutex);
  state_->switches.silent_upgrade = silent;
}
void SignalingServer::set_silent_registration(bool silent) {
  std::lock_guard lock(state_->mutex);
  state_->switches.silent_registration = silent;
}
void SignalingServer::set_forward_delay(std::chrono::milliseconds delay) {
  std::lock_guard lock(state_->mutex);
  state_->switches.forward_delay = delay;
}
void SignalingServer::set_drop_on(std::string type) {
  std::lock_guard lock(state_->mutex);
  state_->switches.drop_on = std::move(type);
}
void SignalingServer::set_stall_on(std::string type) {
  std::lock_guard lock(state_->mutex);
  state_->switches.stall_on = std::move(type);
}
void SignalingServer::set_withhold(std::string type) {
  std::lock_guard lock(state_->mutex);
  state_->switches.withhold = std::move(type);
}

bool SignalingServer::push_text(ConnectionId connection, std::string text) {
  // false once stopped, for an unknown or closed connection, with a full queue, or when the server
  // thread does not answer within kApiDeadline.
  return state_->on_server(false, [this, connection, text = std::move(text)]() mutable {
    return state_->enqueue(connection, Frame{Frame::Kind::Text, std::move(text)});
  });
}
bool SignalingServer::push_binary(ConnectionId connection, std::string bytes) {
  return state_->on_server(false, [this, connection, bytes = std::move(bytes)]() mutable {
    return state_->enqueue(connection, Frame{Frame::Kind::Binary, std::move(bytes)});
  });
}
bool SignalingServer::send_ping(ConnectionId connection) {
  return state_->on_server(false, [this, connection] { return state_->enqueue(connection, Frame{Frame::Kind::Ping, {}}); });
}
bool SignalingServer::close(ConnectionId connection) {
  // Queued behind the frames already waiting, so they are sent before the closing handshake.
  return state_->on_server(false, [this, connection] { return state_->enqueue(connection, Frame{Frame::Kind::Close, {}}); });
}
bool SignalingServer::drop(ConnectionId connection) {
  return state_->on_server(false, [this, connection] {
    auto peer = state_->peer(connection);
    if (peer == nullptr) return false;
    // Closes at once, bypassing the outbox, so queued frames are not sent.
    peer->close_now();
    return true;
  });
}

std::optional<std::string> SignalingServer::offer_relay(std::string_view session_id) {
  return state_->on_server(std::optional<std::string>{},
                           [this, wire = std::string(session_id)] { return state_->offer_relay_now(wire); });
}

std::optional<ConnectionId> SignalingServer::wait_for_connection(std::size_t nth,
                                                                 std::chrono::milliseconds deadline) {
  std::unique_lock lock(state_->mutex);
  // nth counts from 1, and 0 always gives nullopt; a stop ends the wait early, with nullopt unless
  // enough connections opened.
  if (!state_->changed.wait_for(lock, deadline, [&] { return state_->opened.size() >= nth || state_->stopped; }) ||
      state_->opened.size() < nth || nth == 0) {
    return std::nullopt;
  }
  // nth 2 gives the second upgraded connection's id.
  return state_->opened[nth - 1];
}

bool SignalingServer::wait_closed(ConnectionId connection, std::chrono::milliseconds deadline) {
  std::unique_lock lock(state_->mutex);
  // Only upgraded connections are recorded as closed, so an id that never upgraded times out.
  return state_->changed.wait_for(lock, deadline, [&] { return state_->closed.contains(connection); });
}

std::optional<ReceivedMessage> SignalingServer::wait_for(std::string_view type, std::size_t nth,
                                                         std::chrono::milliseconds deadline) {
  std::unique_lock lock(state_->mutex);
  std::optional<ReceivedMessage> found;
  std::size_t scanned = 0;
  std::size_t seen = 0;
  // `scanned` and `seen` persist across wake-ups, so each wake scans only entries added since; nth
  // 0 never matches and ends in nullopt.
  state_->changed.wait_for(lock, deadline, [&] {
    for (; scanned < state_->log.size(); ++scanned) {
      if (state_->log[scanned].type == type && ++seen == nth) {
        found = state_->log[scanned];
        return true;
      }
    }
    return false;
  });
  return found;
}

std::optional<ConnectionId> SignalingServer::wait_registered(std::string_view address,
                                                             std::chrono::milliseconds deadline) {
  std::unique_lock lock(state_->mutex);
  std::optional<ConnectionId> found;
  state_->changed.wait_for(lock, deadline, [&] {
    // A registration is removed when its connection closes, so the id returned was live when it
    // was found.
    if (auto entry = state_->registered.find(address); entry != state_->registered.end()) found = entry->second;
    return found.has_value();
  });
  return found;
}

std::vector<ReceivedMessage> SignalingServer::received() const {
  std::lock_guard lock(state_->mutex);
  // A copy of the whole log, taken under the lock.
  return state_->log;
}

std::size_t SignalingServer::count(std::string_view type) const {
  std::lock_guard lock(state_->mutex);
  return static_cast<std::size_t>(std::count_if(state_->log.begin(), state_->log.end(),
                                                [&](const ReceivedMessage& m) { return m.type == type; }));
}

std::size_t SignalingServer::pongs(ConnectionId connection) const {
  std::lock_guard lock(state_->mutex);
  const auto found = state_->pong_counts.find(connection);
  // 0 for a connection that never sent a pong.
  return found == state_->pong_counts.end() ? 0 : found->second;
}

std::size_t SignalingServer::accepted() const {
  std::lock_guard lock(state_->mutex);
  // Counts held sockets and failed handshakes too, unlike wait_for_connection.
  return state_->accepted;
}

}  // namespace corvane_test
