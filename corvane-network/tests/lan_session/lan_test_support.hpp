// Shared by the session tests: a started runtime with bounded runs, loopback sockets,
// short timers, ciphers for hand-made records, and a viewer end built from the library's
// own handshake.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <gtest/gtest.h>

#include "corvane_crypto/key_schedule.hpp"
#include "corvane_crypto/p2p_cipher.hpp"
#include "corvane_network/lan_session/handshake.hpp"
#include "corvane_network/lan_session/host_event.hpp"
#include "corvane_network/lan_session/lan_host.hpp"
#include "corvane_network/lan_session/stream.hpp"
#include "corvane_runtime/queue.hpp"
#include "corvane_runtime/runtime.hpp"
#include "corvane_runtime/task.hpp"
#include "corvane_runtime/time.hpp"
#include "corvane_test/run_bounded.hpp"

namespace corvane_network::lan_session::testing {

using namespace std::chrono_literals;
using boost::asio::awaitable;
using corvane_core::Result;

using corvane_test::kTestLimit;
using corvane_test::run_bounded;

// Settings whose long timers are short enough for a test.
inline LanSessionSettings fast_settings() {
  LanSessionSettings settings;
  settings.unapproved_peer_timeout = 10s;  // the tests of that timer shorten it
  settings.accept_error_pause = 20ms;
  settings.rejection_reset_delay = 50ms;
  settings.throttle_unit = 100ms;
  return settings;
}

class RuntimeTest : public ::testing::Test {
protected:
  RuntimeTest() { runtime_.start(); }

  template <class T>
  T run(awaitable<T> body) {
    return run_bounded(runtime_, std::move(body));
  }

  corvane_runtime::Runtime runtime_{"lan-test", 2};
};

inline awaitable<tcp::acceptor> loopback_listener() {
  tcp::acceptor listener(co_await boost::asio::this_coro::executor,
                         tcp::endpoint(boost::asio::ip::address_v4::loopback(), 0));
  co_return listener;
}

inline std::uint16_t port_of(const tcp::acceptor& listener) { return listener.local_endpoint().port(); }

inline awaitable<tcp::socket> connect_to(std::uint16_t port) {
  tcp::socket socket(co_await boost::asio::this_coro::executor);
  co_await socket.async_connect(tcp::endpoint(boost::asio::ip::address_v4::loopback(), port),
                                boost::asio::use_awaitable);
  co_return socket;
}

struct SocketPair {
  tcp::socket client;
  tcp::socket server;
};

inline awaitable<SocketPair> loopback_pair() {
  auto listener = co_await loopback_listener();
  auto client = co_await connect_to(port_of(listener));
  auto server = co_await listener.async_accept(boost::asio::use_awaitable);
  co_return SocketPair{std::move(client), std::move(server)};
}

inline awaitable<void> write_raw(tcp::socket& socket, const Bytes& bytes) {
  co_await boost::asio::async_write(socket, boost::asio::buffer(bytes), boost::asio::use_awaitable);
}

// Reads until the peer closes; the bytes read, and whether the stream ended cleanly.
inline awaitable<std::pair<Bytes, bool>> read_to_end(tcp::socket& socket) {
  Bytes all;
  std::uint8_t chunk[4096];
  for (;;) {
    auto [error, n] = co_await socket.async_read_some(boost::asio::buffer(chunk),
                                                      boost::asio::as_tuple(boost::asio::use_awaitable));
    all.insert(all.end(), chunk, chunk + n);
    if (error) co_return std::pair{std::move(all), error == boost::asio::error::eof};
  }
}

inline Bytes frame_bytes(std::uint8_t kind, std::uint32_t length, const Bytes& body = {}) {
  const auto header = encode_frame_header(kind, length);
  Bytes out(header.size() + body.size());
  std::copy(header.begin(), header.end(), out.begin());
  std::copy(body.begin(), body.end(), out.begin() + static_cast<std::ptrdiff_t>(header.size()));
  return out;
}

inline Bytes join_bytes(Bytes first, const Bytes& second) {
  first.insert(first.end(), second.begin(), second.end());
  return first;
}

// The two ends' record ciphers of one session, without a handshake on the wire.
struct CipherPair {
  std::shared_ptr<corvane_crypto::P2pCipher> host;
  std::shared_ptr<corvane_crypto::P2pCipher> viewer;
};

inline CipherPair make_ciphers() {
  auto host_pair = corvane_crypto::x25519_keypair();
  auto viewer_pair = corvane_crypto::x25519_keypair();
  const Bytes transcript(72, 0x42);
  auto host_shared = corvane_crypto::x25519_shared_secret(*host_pair, viewer_pair->public_key());
  auto viewer_shared = corvane_crypto::x25519_shared_secret(*viewer_pair, host_pair->public_key());
  return {corvane_crypto::P2pCipher::from_keys(
              corvane_crypto::SessionKeys::derive(corvane_crypto::Role::Host, *host_shared, std::nullopt, transcript)),
          corvane_crypto::P2pCipher::from_keys(corvane_crypto::SessionKeys::derive(
              corvane_crypto::Role::Viewer, *viewer_shared, std::nullopt, transcript))};
}

inline SessionKey key_of(std::uint8_t fill) {
  std::array<std::uint8_t, 32> bytes{};
  bytes.fill(fill);
  return SessionKey(bytes);
}

inline HandshakeRole viewer_role(std::optional<std::string> password = std::nullopt,
                                 std::optional<SessionKey> session_key = std::nullopt) {
  return {HandshakeRole::Viewer{std::move(password), std::move(session_key)}};
}

inline HandshakeRole host_role(std::optional<HostPasswordVerifier> verifier = std::nullopt,
                               std::optional<SessionKey> session_key = std::nullopt) {
  HandshakeRole::Host host{std::move(verifier), {}, {}};
  if (session_key) host.session_keys.push_back(*session_key);
  return {std::move(host)};
}

// The verifier a host holds for `password`.
inline HostPasswordVerifier verifier_for(const std::string& password) {
  auto stored = corvane_crypto::hash_password(password);
  auto verifier = HostPasswordVerifier::from_stored_hash(stored.value());
  return std::move(verifier).value();
}

inline std::string error_text(const corvane_core::CoreError& error) { return std::string(error.text()); }

template <class T>
std::string outcome_text(const Result<T>& result) {
  return result ? std::string("ok") : result.error().to_string();
}

// What a fake host took from a viewer: both hellos' bodies, and the viewer's key
// confirmation when it sent one.
struct FakeHostCapture {
  Bytes host_hello;
  Bytes viewer_hello;
  std::optional<Bytes> tag;
};

// A host that is not one: on the first connection to `listener` it asks for the password
// under `params`, whatever they cost, keeps the viewer's hello and its key confirmation if
// one follows, and hangs up. With the tag it can test password guesses offline, at the
// price of one derivation under `params` per guess (see guess_holds).
inline awaitable<FakeHostCapture> fake_password_host(tcp::acceptor listener, std::string params,
                                                     const corvane_crypto::X25519KeyPair& pair) {
  auto stream = co_await listener.async_accept(boost::asio::use_awaitable);
  FakeHostCapture capture;
  capture.host_hello = HandshakeHello::encode(hello_flags::kPasswordRequired, pair.public_key(), params);
  co_await write_raw(stream, frame_bytes(kind_byte(LanRecordKind::Hello),
                                         static_cast<std::uint32_t>(capture.host_hello.size()), capture.host_hello));
  auto hello = co_await read_handshake_frame(stream, kind_byte(LanRecordKind::Hello), kHelloMinLength, kHelloMaxLength);
  if (!hello) throw std::runtime_error("the viewer sent no hello: " + hello.error().to_string());
  capture.viewer_hello = std::move(*hello);
  // The viewer's tag, or the end of its stream.
  auto tag = co_await read_handshake_frame(stream, kind_byte(LanRecordKind::KeyConfirm), kKeyConfirmLength,
                                           kKeyConfirmLength);
  if (tag) capture.tag = std::move(*tag);
  co_return capture;
}

// The fake host's offline test of one guess against a captured tag.
inline bool guess_holds(const FakeHostCapture& capture, const corvane_crypto::X25519KeyPair& pair,
                        const std::string& params, const std::string& guess) {
  if (!capture.tag) return false;
  auto viewer = HandshakeHello::decode(capture.viewer_hello);
  auto shared = corvane_crypto::x25519_shared_secret(pair, viewer.value().public_key);
  auto key = corvane_crypto::derive_password_key(guess, params);
  Bytes transcript = join_bytes(capture.host_hello, capture.viewer_hello);
  auto keys = corvane_crypto::SessionKeys::derive(corvane_crypto::Role::Host, shared.value(),
                                                  corvane_crypto::psk_from_secrets(std::nullopt, key.value()),
                                                  transcript);
  return keys.verify_peer_confirmation(*capture.tag).ok();
}

// Collects the events a LanHost hands to its queue, for the test to await one by one.
class EventCollector {
public:
  explicit EventCollector(std::size_t capacity = 64) {
    auto [sender, receiver] = corvane_runtime::channel<HostEvent>(capacity);
    sender_.emplace(std::move(sender));
    receiver_ = std::make_shared<corvane_runtime::Receiver<HostEvent>>(std::move(receiver));
  }

  const HostEventSender& sender() const { return *sender_; }

  // The next event, or nothing when none came within `limit`.
  awaitable<std::optional<HostEvent>> next(Clock::duration limit = 5s) {
    auto receiving = corvane_runtime::timeout(limit, receiver_->recv());
    auto event = co_await std::move(receiving);
    if (!event || !*event) co_return std::nullopt;
    co_return std::move(**event);
  }

  // Nothing may arrive within `quiet`.
  awaitable<bool> stays_quiet(Clock::duration quiet = 150ms) {
    auto receiving = corvane_runtime::timeout(quiet, receiver_->recv());
    auto event = co_await std::move(receiving);
    co_return !event.has_value();
  }

private:
  std::optional<HostEventSender> sender_;
  std::shared_ptr<corvane_runtime::Receiver<HostEvent>> receiver_;
};

// The event a test expects: `value` from connection `conn_id`.
inline HostEvent event_of(HostEvent::Value value, std::uint64_t conn_id) {
  HostEvent event{std::move(value)};
  event.conn_id = conn_id;
  return event;
}

// A LanHost whose accept loop serves a loopback listener for the length of the test.
class ListeningHostTest : public RuntimeTest {
protected:
  explicit ListeningHostTest(LanSessionSettings settings = fast_settings()) : host_(LanHost::create(settings)) {
    host_->start_hosting(events_.sender());
    port_ = run(start(host_, loop_));
  }

  void TearDown() override { run(stop(host_, loop_)); }

  std::shared_ptr<LanHost> host_;
  EventCollector events_;
  corvane_runtime::TaskHandle<void> loop_;
  std::uint16_t port_ = 0;

private:
  static awaitable<std::uint16_t> start(std::shared_ptr<LanHost> host, corvane_runtime::TaskHandle<void>& loop) {
    auto listener = co_await loopback_listener();
    const auto port = port_of(listener);
    const auto executor = co_await boost::asio::this_coro::executor;
    loop = corvane_runtime::spawn(executor, host->accept_loop(std::move(listener)));
    co_return port;
  }

  static awaitable<void> stop(std::shared_ptr<LanHost> host, corvane_runtime::TaskHandle<void>& loop) {
    loop.abort();
    auto joined = co_await loop.join();
    EXPECT_TRUE(joined.aborted()) << "the loop runs until its owner ends it";
    co_await host->shutdown();
  }
};

// Polls `done` on the runtime until it holds or `limit` passes.
template <class F>
awaitable<bool> eventually(F done, Clock::duration limit = kTestLimit) {
  const auto end = Clock::now() + limit;
  while (!done()) {
    if (Clock::now() > end) co_return false;
    co_await corvane_runtime::sleep(2ms);
  }
  co_return true;
}

}  // namespace corvane_network::lan_session::testing
