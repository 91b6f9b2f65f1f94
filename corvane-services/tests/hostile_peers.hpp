// Peers that do what an honest program never does, for the tests of who a host lets in.
// They run on a runtime the test owns, from the test's own side of the segment:
//
// - RawViewer speaks the session protocol by hand: it knocks on a listener until it
//   answers, may hold the slot without asking, asks again whenever it likes, and presents
//   whatever key and password it is given.
// - Requester is a device registered with the signalling server that sends connection
//   requests to a host and reads its answers, the session key among them.
//
// Every call waits for what it names within its own limit and returns what happened as
// text, so that a test reads the outcome it expects.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "corvane_common/random_ids.hpp"
#include "corvane_crypto/device_key.hpp"
#include "corvane_crypto/key_text.hpp"
#include "corvane_network/host/signaling_host.hpp"
#include "corvane_network/lan_session/handshake.hpp"
#include "corvane_network/lan_session/stream.hpp"
#include "corvane_network/lan_session/wire.hpp"
#include "corvane_network/signaling/client.hpp"
#include "corvane_runtime/runtime.hpp"
#include "corvane_runtime/time.hpp"
#include "corvane_test/run_bounded.hpp"

namespace corvane_services_test {

class RawViewer {
public:
  explicit RawViewer(corvane_runtime::Runtime& runtime) : runtime_(runtime) {}
  ~RawViewer() { close(); }
  RawViewer(const RawViewer&) = delete;
  RawViewer& operator=(const RawViewer&) = delete;

  // Connects to `ip`:`port`, trying again while nothing listens there for up to
  // `knock_for`, and runs the handshake: "ok" or the error's display text.
  std::string open(const std::string& ip, std::uint16_t port, std::optional<std::string> password = std::nullopt,
                   std::optional<corvane_network::lan_session::SessionKey> key = std::nullopt,
                   std::chrono::milliseconds knock_for = std::chrono::seconds(15)) {
    return corvane_test::run_bounded(runtime_, open_session(ip, port, std::move(password), std::move(key), knock_for));
  }

  // Asks for the session (a connection request record) under the name and address it
  // claims: false when it could not be sent.
  bool send_request(const std::string& name = "Hostile", const std::string& address = "000000000") {
    if (!session_) return false;
    return corvane_test::run_bounded(runtime_, write(name, address));
  }

  // `count` requests in one burst, each claiming the next address from `first_address`:
  // how many were written before the host hung up.
  int send_requests(int count, const std::string& name, std::uint64_t first_address) {
    if (!session_) return 0;
    return corvane_test::run_bounded(runtime_, write_many(count, name, first_address));
  }

  // Moves the host's pointer: false when it could not be sent. The host applies input in
  // the order it came, after the requests sent before it.
  bool move(int x, int y) {
    if (!session_) return false;
    return corvane_test::run_bounded(runtime_, write_record(corvane_network::lan_session::LanRecordKind::MouseMove,
                                                            corvane_network::lan_session::encode_mouse_move(x, y)));
  }

  // The host's next answer, frames passed over: "accepted", "refused: REASON", "closed"
  // when the host hung up, or "silent" when nothing came within `limit`.
  std::string answer(std::chrono::milliseconds limit) {
    if (!session_) return "closed";
    return corvane_test::run_bounded(runtime_, next_answer(limit));
  }

  // Frames received within `limit`, until `count`; fewer when the host hangs up.
  int frames(int count, std::chrono::milliseconds limit) {
    if (!session_) return 0;
    return corvane_test::run_bounded(runtime_, count_frames(count, limit));
  }

  void close() {
    if (session_) corvane_test::run_bounded(runtime_, drop());
  }

private:
  using Outcome = corvane_network::lan_session::HandshakeOutcome;

  boost::asio::awaitable<std::string> open_session(std::string ip, std::uint16_t port,
                                                   std::optional<std::string> password,
                                                   std::optional<corvane_network::lan_session::SessionKey> key,
                                                   std::chrono::milliseconds knock_for) {
    namespace asio = boost::asio;
    namespace ls = corvane_network::lan_session;
    const auto executor = co_await asio::this_coro::executor;
    const ls::tcp::endpoint target(asio::ip::make_address(ip), port);
    const auto end = corvane_runtime::Clock::now() + knock_for;
    for (;;) {
      ls::tcp::socket socket(executor);
      auto connecting = socket.async_connect(target, asio::as_tuple(asio::use_awaitable));
      auto [error] = co_await std::move(connecting);
      if (!error) {
        auto handshaking = ls::handshake(std::move(socket),
                                         ls::HandshakeRole{ls::HandshakeRole::Viewer{std::move(password), std::move(key)}},
                                         settings_);
        auto outcome = co_await std::move(handshaking);
        if (!outcome) co_return outcome.error().to_string();
        session_.emplace(std::move(*outcome));
        co_return "ok";
      }
      if (corvane_runtime::Clock::now() >= end) co_return "nothing listens: " + error.message();
      co_await corvane_runtime::sleep(std::chrono::milliseconds(2));
    }
  }

  boost::asio::awaitable<int> write_many(int count, std::string name, std::uint64_t first_address) {
    // Not `while (written < count && co_await ...)`: GCC 12 runs a co_await inside a condition
    // even when the left side is false, and one more request went out than asked.
    int written = 0;
    for (; written < count; ++written) {
      const bool sent = co_await write(name, std::to_string(first_address + written));
      if (!sent) break;
    }
    co_return written;
  }

  boost::asio::awaitable<bool> write(std::string name, std::string address) {
    namespace ls = corvane_network::lan_session;
    co_return co_await write_record(ls::LanRecordKind::ConnectionRequest, ls::encode_connection_request(name, address));
  }

  boost::asio::awaitable<bool> write_record(corvane_network::lan_session::LanRecordKind kind,
                                            corvane_network::lan_session::Bytes payload) {
    namespace ls = corvane_network::lan_session;
    auto writing = ls::write_record(session_->write_half, *session_->cipher, ls::kind_byte(kind), payload);
    co_return (co_await std::move(writing)).ok();
  }

  // The next record that is no frame; none when the host hung up or `limit` passed
  // (`silent` then tells which).
  boost::asio::awaitable<std::optional<corvane_network::lan_session::Record>> next_record(
      std::chrono::milliseconds limit, bool& silent, int* frames = nullptr, int wanted = 0) {
    namespace ls = corvane_network::lan_session;
    const auto end = corvane_runtime::Clock::now() + limit;
    for (;;) {
      const auto left = end - corvane_runtime::Clock::now();
      if (left <= corvane_runtime::Clock::duration::zero()) break;
      auto reading = corvane_runtime::timeout(left, ls::read_record(session_->read_half, *session_->cipher, settings_));
      auto read = co_await std::move(reading);
      if (!read) break;
      if (!*read || !**read) co_return std::nullopt;  // hung up, or the stream failed
      auto record = std::move(***read);
      if (record.kind != ls::kind_byte(ls::LanRecordKind::Frame)) co_return record;
      if (frames && ++*frames >= wanted) co_return std::nullopt;
    }
    silent = true;
    co_return std::nullopt;
  }

  boost::asio::awaitable<std::string> next_answer(std::chrono::milliseconds limit) {
    namespace ls = corvane_network::lan_session;
    bool silent = false;
    for (;;) {
      auto record = co_await next_record(limit, silent);
      if (!record) co_return silent ? "silent" : "closed";
      if (record->kind != ls::kind_byte(ls::LanRecordKind::ApprovalDecision)) continue;
      const auto decision = ls::decode_approval_decision(record->payload);
      co_return decision.accepted ? std::string("accepted") : "refused: " + decision.reason;
    }
  }

  boost::asio::awaitable<int> count_frames(int count, std::chrono::milliseconds limit) {
    bool silent = false;
    int frames = 0;
    while (frames < count) {
      auto record = co_await next_record(limit, silent, &frames, count);
      if (!record) break;
    }
    co_return frames;
  }

  boost::asio::awaitable<void> drop() {
    session_.reset();  // closes both halves on the runtime's thread
    co_return;
  }

  corvane_runtime::Runtime& runtime_;
  corvane_network::lan_session::LanSessionSettings settings_ = [] {
    corvane_network::lan_session::LanSessionSettings settings;
    // A host that answers at all answers well within this: no test waits for the viewer to
    // give up, and a password's key derivation on a loaded sanitizer build takes seconds.
    settings.handshake_timeout = std::chrono::seconds(60);
    return settings;
  }();
  std::optional<Outcome> session_;
};

// A device registered with the signalling server that asks a host for sessions.
class Requester {
public:
  Requester(corvane_runtime::Runtime& runtime, const std::string& url, const std::string& pin,
            const std::string& address)
      : runtime_(runtime) {
    corvane_network::signaling::SignalingSettings settings;
    settings.connect_timeout = std::chrono::seconds(2);
    settings.registration_timeout = std::chrono::seconds(2);
    client_ = corvane_network::signaling::SignalingClient::create(url, pin, settings);
    if (!corvane_test::run_bounded(runtime_, client_->connect())) throw std::runtime_error("the requester cannot connect");
    auto key = corvane_crypto::DeviceKey::generate();
    if (!key) throw std::runtime_error("no device key");
    host_ = std::make_unique<corvane_network::host::SignalingHost>(client_, id_);
    if (!corvane_test::run_bounded(runtime_, host_->register_device(address, "Requester", *key))) {
      throw std::runtime_error("the requester cannot register");
    }
  }
  ~Requester() { corvane_test::run_bounded(runtime_, client_->close()); }
  Requester(const Requester&) = delete;
  Requester& operator=(const Requester&) = delete;

  struct Answer {
    bool accepted = false;
    std::string reason;
    std::optional<corvane_network::lan_session::SessionKey> key;
  };

  // Asks the device at `target` for a fresh session and waits for its answer; a request
  // nobody answers reads as a refusal with the reason "(no answer)".
  Answer ask(const std::string& target) {
    namespace sig = corvane_network::signaling;
    const auto session = corvane_common::ids::new_random<corvane_common::ids::SessionId>()->uuid();
    auto inbound = client_->subscribe();
    sig::message::ConnectRequest request{session, target, id_, 127, std::nullopt, "Requester", "000111222"};
    if (!corvane_test::run_bounded(runtime_, client_->send(request))) return {false, "(not sent)", std::nullopt};
    auto answered = corvane_test::run_bounded(
        runtime_, client_->wait_for(
                      inbound,
                      [session](const sig::SignalingMessage& m) {
                        const auto* response = m.get_if<sig::message::ConnectResponse>();
                        return response && response->session_id == session;
                      },
                      std::chrono::seconds(10)));
    if (!answered) return {false, "(no answer)", std::nullopt};
    const auto& response = *answered->get_if<sig::message::ConnectResponse>();
    Answer answer{response.accepted, response.reason.value_or(""), std::nullopt};
    if (response.session_key) answer.key = corvane_crypto::parse_session_key(*response.session_key);
    return answer;
  }

private:
  corvane_runtime::Runtime& runtime_;
  corvane_core::Uuid id_ = corvane_common::ids::new_random<corvane_common::ids::DeviceId>()->uuid();
  std::shared_ptr<corvane_network::signaling::SignalingClient> client_;
  std::unique_ptr<corvane_network::host::SignalingHost> host_;
};

}  // namespace corvane_services_test
