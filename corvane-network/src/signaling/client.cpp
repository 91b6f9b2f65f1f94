// The signalling client: its state, connect and close, the send and subscribe paths, and
// the reader, serializer, writer and heartbeat tasks.
#include "corvane_network/signaling/client.hpp"

#include <algorithm>
#include <chrono>
#include <mutex>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/websocket/error.hpp>
#include <boost/system/system_error.hpp>

#include "corvane_common/logging.hpp"
#include "corvane_core/time.hpp"
#include "corvane_network/lan_session/wire.hpp"
#include "corvane_runtime/queue.hpp"
#include "corvane_runtime/race.hpp"
#include "peer_address.hpp"
#include "signaling/connection.hpp"

CORVANE_LOG_TARGET("corvane_network::signaling::client");

namespace corvane_network::signaling {

namespace asio = boost::asio;
namespace beast = boost::beast;
using corvane_core::CoreError;
using corvane_core::Result;
using detail::Connection;

std::string_view state_name(SignalingState state) {
  switch (state) {
    case SignalingState::Disconnected:
      return "Disconnected";
    case SignalingState::Connecting:
      return "Connecting";
    case SignalingState::Connected:
      return "Connected";
    case SignalingState::Failed:
      return "Failed";
  }
  return "Disconnected";
}

namespace detail {

// What the client and its tasks share; the tasks hold it, so it outlives each of them.
class ClientCore {
public:
  ClientCore(std::string url, std::optional<std::string> cert_pin, SignalingSettings settings)
      : settings_(settings),
        url_(std::move(url)),
        cert_pin_(std::move(cert_pin)),
        outgoing_(corvane_runtime::channel<SignalingMessage>(settings.outgoing_capacity)),
        incoming_(corvane_runtime::broadcast<SignalingMessage>(settings.incoming_capacity).first) {}

  const SignalingSettings& settings() const { return settings_; }

  SignalingState state() const {
    std::lock_guard lock(mutex_);
    return state_;
  }
  void set_state(SignalingState state) {
    std::lock_guard lock(mutex_);
    state_ = state;
  }
  std::string url() const {
    std::lock_guard lock(mutex_);
    return url_;
  }
  void set_url(std::string url) {
    std::lock_guard lock(mutex_);
    url_ = std::move(url);
  }
  std::optional<std::string> cert_pin() const {
    std::lock_guard lock(mutex_);
    return cert_pin_;
  }
  void set_cert_pin(std::optional<std::string> pin) {
    std::lock_guard lock(mutex_);
    cert_pin_ = std::move(pin);
  }

  // The connection becomes the current one, and the state Connected.
  void attach(const std::shared_ptr<Connection>& connection) {
    std::lock_guard lock(mutex_);
    current_ = connection;
    state_ = SignalingState::Connected;
  }

  // A task of `connection` saw it end (or fail): the state goes Disconnected unless a later
  // connection or a close took over, and everything waiting on the connection wakes.
  void connection_ended(const std::shared_ptr<Connection>& connection) {
    {
      std::lock_guard lock(mutex_);
      if (current_ == connection) {
        current_.reset();
        state_ = SignalingState::Disconnected;
      }
    }
    connection->end_signal().raise();
  }

  // close(): the current connection is let go and the state set.
  void detach(SignalingState state) {
    std::shared_ptr<Connection> connection;
    {
      std::lock_guard lock(mutex_);
      connection.swap(current_);
      state_ = state;
    }
    if (connection) connection->end_signal().raise();
  }

  // A watch on the current connection's end, or none when not connected.
  std::optional<EndSignal::Watch> watch_if_connected() const {
    std::lock_guard lock(mutex_);
    if (state_ != SignalingState::Connected || !current_) return std::nullopt;
    return current_->end_signal().watch();
  }

  asio::awaitable<Result<void>> send(SignalingMessage message) {
    auto watch = watch_if_connected();
    if (!watch) co_return CoreError::network(std::string(kNotConnectedText));
    switch (outgoing_.first.try_send(std::move(message))) {
      case corvane_runtime::TrySend::sent:
        co_return corvane_core::success();
      case corvane_runtime::TrySend::closed:
        co_return CoreError::network("Failed to send message: channel closed");
      case corvane_runtime::TrySend::full:
        break;
    }
    // Full: wait for room, but never past the end of the connection that would drain it.
    auto waiting = corvane_runtime::until(outgoing_.first.send(std::move(message)), watch->ended());
    auto queued = co_await std::move(waiting);
    if (!queued) co_return CoreError::network(std::string(kNotConnectedText));
    if (!*queued) co_return CoreError::network("Failed to send message: channel closed");
    co_return corvane_core::success();
  }

  Subscription subscribe() const { return incoming_.subscribe(); }
  corvane_runtime::BroadcastSender<SignalingMessage>& incoming() { return incoming_; }
  corvane_runtime::Mutex<corvane_runtime::Receiver<SignalingMessage>>& outgoing_receiver() {
    return outgoing_receiver_;
  }

  std::atomic<bool> heartbeat_started{false};

private:
  const SignalingSettings settings_;
  mutable std::mutex mutex_;
  SignalingState state_ = SignalingState::Disconnected;
  std::string url_;
  std::optional<std::string> cert_pin_;
  std::shared_ptr<Connection> current_;

  std::pair<corvane_runtime::Sender<SignalingMessage>, corvane_runtime::Receiver<SignalingMessage>> outgoing_;
  // The one queue outlives every connection; the serializer of the current one takes from it.
  corvane_runtime::Mutex<corvane_runtime::Receiver<SignalingMessage>> outgoing_receiver_{std::move(outgoing_.second)};
  corvane_runtime::BroadcastSender<SignalingMessage> incoming_;
};

namespace {

// A text from the server as a log line or an error may carry it: cut, never split inside a
// character. Log fields escape it further (debug_field).
std::string capped(std::string_view text, std::size_t limit) {
  return std::string(lan_session::truncate_utf8(text, limit));
}

void throw_if_cancelled(const boost::system::error_code& error, const Connection& connection) {
  // An aborted operation ends the task, unless the connection was shut down under it.
  if (error == asio::error::operation_aborted && !connection.end_signal().raised()) {
    throw boost::system::system_error(error);
  }
}

asio::awaitable<void> reader_task(std::shared_ptr<ClientCore> core, std::shared_ptr<Connection> connection) {
  beast::flat_buffer buffer;
  for (;;) {
    // Ended by the closer: the connection's end closes the socket under the read.
    auto reading = connection->read(buffer);
    auto [error, text] = co_await std::move(reading);
    if (error) {
      throw_if_cancelled(error, *connection);
      const bool orderly = error == beast::websocket::error::closed || error == asio::error::eof;
      if (!orderly && !connection->end_signal().raised()) {
        CORVANE_WARN("Signaling read error", field("error", error.message()));
      }
      break;
    }
    if (!text) continue;  // binary frames carry nothing of ours
    const std::string frame = beast::buffers_to_string(buffer.data());
    auto message = SignalingMessage::from_json(frame);
    if (!message) {
      CORVANE_WARN("Invalid signaling message",
                   debug_field("error", capped(message.error().to_string(), core->settings().max_server_text)));
      continue;
    }
    core->incoming().send(std::move(message).value());
  }
  core->connection_ended(connection);
}

asio::awaitable<void> serializer_task(std::shared_ptr<ClientCore> core, std::shared_ptr<Connection> connection,
                                      corvane_runtime::Sender<std::shared_ptr<const std::string>> frames) {
  auto watch = connection->end_signal().watch();
  for (;;) {
    std::optional<SignalingMessage> message;
    {
      auto guard = co_await core->outgoing_receiver().lock();
      // On the end of the connection, what is still queued stays for the next one.
      auto taking = corvane_runtime::until((*guard).recv(), watch.ended());
      auto taken = co_await std::move(taking);
      if (!taken || !*taken) co_return;
      message = std::move(**taken);
    }
    auto text = std::make_shared<const std::string>(message->to_json());
    if (text->size() > core->settings().max_message_bytes) {
      CORVANE_WARN("Signaling message exceeds max size", field("type", message->type_name()),
                   field("bytes", text->size()));
      continue;
    }
    auto handing_over = frames.send(std::move(text));
    if (!co_await std::move(handing_over)) {
      CORVANE_DEBUG("Signaling message dropped: the writer has ended", field("type", message->type_name()));
      co_return;
    }
  }
}

asio::awaitable<void> writer_task(std::shared_ptr<ClientCore> core, std::shared_ptr<Connection> connection,
                                  corvane_runtime::Receiver<std::shared_ptr<const std::string>> frames) {
  auto watch = connection->end_signal().watch();
  for (;;) {
    auto taking = corvane_runtime::until(frames.recv(), watch.ended());
    auto frame = co_await std::move(taking);
    if (!frame || !*frame) co_return;
    // A server that stops reading stalls the write; cancelling it would not free the
    // socket, so the deadline ends the connection itself.
    bool timed_out = false;
    auto deadline = [](std::shared_ptr<ClientCore> core, std::shared_ptr<Connection> connection,
                       bool& timed_out) -> asio::awaitable<void> {
      co_await corvane_runtime::sleep(core->settings().write_timeout);
      timed_out = true;
      CORVANE_WARN("Signaling write failed", field("error", "timed out"));
      core->connection_ended(connection);
      connection->close_now();
    };
    auto writing = corvane_runtime::until(connection->write_text(std::move(**frame)), deadline(core, connection, timed_out));
    auto written = co_await std::move(writing);
    if (written && !*written) continue;
    if (timed_out) co_return;
    if (written) throw_if_cancelled(*written, *connection);
    if (!connection->end_signal().raised()) {
      // The reader may still be waiting on a half-open connection: end it too, so the
      // state says what is true and the queue is drained by the next connection.
      CORVANE_WARN("Signaling write failed", field("error", written ? written->message() : "no outcome"));
      core->connection_ended(connection);
    }
    co_return;
  }
}

// Closes the socket when the connection ends or its task is aborted: a cancelled
// WebSocket read over TLS was seen never to end, but a read always fails once its socket
// is closed.
asio::awaitable<void> closer_task(std::shared_ptr<Connection> connection) {
  struct CloseAtExit {
    Connection& connection;
    ~CloseAtExit() { connection.close_now(); }
  } closing{*connection};
  auto watch = connection->end_signal().watch();
  co_await watch.ended();
}

// The loops of one connection, on one strand: the WebSocket stream allows one read and
// one write in flight, from the same strand. Each loop ends when the connection ends.
asio::awaitable<void> connection_task(std::shared_ptr<ClientCore> core, std::shared_ptr<Connection> connection,
                                      std::size_t frame_capacity) {
  auto [frames_sender, frames_receiver] = corvane_runtime::channel<std::shared_ptr<const std::string>>(frame_capacity);
  const auto executor = co_await asio::this_coro::executor;
  auto loops = asio::experimental::make_parallel_group(
                   asio::co_spawn(executor, writer_task(core, connection, std::move(frames_receiver)), asio::deferred),
                   asio::co_spawn(executor, serializer_task(core, connection, std::move(frames_sender)), asio::deferred),
                   asio::co_spawn(executor, reader_task(core, connection), asio::deferred),
                   asio::co_spawn(executor, closer_task(connection), asio::deferred))
                   .async_wait(asio::experimental::wait_for_all(), asio::use_awaitable);
  auto [order, writer_error, serializer_error, reader_error, closer_error] = co_await std::move(loops);
  for (const auto& error : {reader_error, writer_error, serializer_error, closer_error}) {
    if (error) std::rethrow_exception(error);
  }
}

asio::awaitable<void> heartbeat_task(std::shared_ptr<ClientCore> core) {
  const auto interval = core->settings().heartbeat_interval;
  corvane_runtime::Interval ticks(interval, corvane_runtime::MissedTick::Burst);
  CORVANE_INFO("Signaling client heartbeat started",
               field("interval_secs", std::chrono::duration_cast<std::chrono::seconds>(interval).count()));
  for (;;) {
    co_await ticks.tick();
    const SignalingState state = core->state();
    if (state != SignalingState::Connected) {
      CORVANE_DEBUG("Skipping signaling heartbeat (not connected)", field("state", state_name(state)));
      continue;
    }
    const auto now = std::chrono::duration_cast<std::chrono::seconds>(
        std::chrono::system_clock::now().time_since_epoch());
    auto sending = core->send(message::Ping{now.count()});
    auto sent = co_await std::move(sending);
    if (sent) {
      CORVANE_DEBUG("Signaling client heartbeat sent");
    } else {
      CORVANE_WARN("Signaling client heartbeat failed", field("error", sent.error().to_string()));
    }
  }
}

}  // namespace
}  // namespace detail

corvane_core::Result<void> check_url(std::string_view url) {
  auto target = detail::parse_target(url);
  if (!target) return std::move(target).error();
  return {};
}

bool is_loopback_url(std::string_view url) {
  const auto target = detail::parse_target(url);
  return target && target->loopback;
}

bool is_local_url(std::string_view url) {
  const auto target = detail::parse_target(url);
  if (!target) return false;
  if (target->loopback) return true;
  const auto address = parse_ip(target->host);
  const auto own = own_addresses();
  return address && own && std::find(own->begin(), own->end(), unmapped(*address)) != own->end();
}

std::shared_ptr<SignalingClient> SignalingClient::create(std::string url, std::optional<std::string> cert_pin,
                                                         SignalingSettings settings) {
  return std::shared_ptr<SignalingClient>(new SignalingClient(
      std::make_shared<detail::ClientCore>(std::move(url), std::move(cert_pin), settings)));
}

SignalingClient::SignalingClient(std::shared_ptr<detail::ClientCore> core) : core_(std::move(core)) {}

SignalingClient::~SignalingClient() {
  connection_tasks_.abort_all();
  heartbeat_.abort_all();
  core_->detach(SignalingState::Disconnected);
}

SignalingState SignalingClient::state() const { return core_->state(); }
std::string SignalingClient::url() const { return core_->url(); }
const SignalingSettings& SignalingClient::settings() const { return core_->settings(); }
void SignalingClient::set_url(std::string url) { core_->set_url(std::move(url)); }
void SignalingClient::set_cert_pin(std::optional<std::string> cert_pin) { core_->set_cert_pin(std::move(cert_pin)); }
Subscription SignalingClient::subscribe() const { return core_->subscribe(); }

asio::awaitable<Result<void>> SignalingClient::send(SignalingMessage message) {
  return core_->send(std::move(message));
}

asio::awaitable<Result<void>> SignalingClient::connect() {
  auto serialised = co_await connecting_.lock();
  if (core_->state() == SignalingState::Connected) co_return corvane_core::success();
  // The remains of an earlier connection end before anything of a new one starts.
  co_await connection_tasks_.abort_and_join();
  core_->detach(SignalingState::Connecting);

  const std::string url = core_->url();
  CORVANE_INFO("Connecting to signaling server", field("url", url));
  const auto failed = [&](CoreError error) -> Result<void> {
    core_->set_state(SignalingState::Failed);
    return error;
  };

  auto target = detail::read_target(url);
  if (!target) {
    co_return failed(CoreError::network("WebSocket connect failed to " + url + ": " + std::string(target.error().text())));
  }
  if (auto allowed = detail::check_plain(*target, url); !allowed) co_return failed(std::move(allowed).error());
  corvane_crypto::tls::SharedClientConfig tls;
  if (target->secure) {
    const auto pin = core_->cert_pin();
    auto config = pin ? corvane_crypto::tls::pinned_client_config(*pin) : corvane_crypto::tls::default_client_config();
    if (!config) co_return failed(std::move(config).error());
    tls = std::move(config).value();
  } else {
    CORVANE_WARN("Signaling over plain ws:// (unencrypted)", field("url", url));
  }

  const auto executor = co_await asio::this_coro::executor;
  const auto deadline = Clock::now() + core_->settings().connect_timeout;
  auto opening = corvane_runtime::timeout(core_->settings().connect_timeout,
                                          detail::open_connection(executor, *target, tls, core_->settings()));
  auto opened = co_await std::move(opening);
  if (!opened || (!*opened && Clock::now() >= deadline)) {
    co_return failed(CoreError::network("WebSocket connect timed out to " + url +
                                        ". Check Settings → Network signaling URL and firewall.")
                         .with_outcome(CoreError::Outcome::TimedOut));
  }
  if (!*opened) {
    const CoreError& error = opened->error();
    const std::string reason = error.kind() == CoreError::Kind::Network ? std::string(error.text()) : error.to_string();
    co_return failed(CoreError::network("WebSocket connect failed to " + url + ": " + reason));
  }
  auto connection = std::move(*opened).value();

  // Connected before the tasks start: a reader that ends at once leaves Disconnected.
  core_->attach(connection);
  connection_tasks_.spawn(executor, detail::connection_task(core_, connection, core_->settings().frame_capacity));
  CORVANE_INFO("Signaling connection established");
  co_return corvane_core::success();
}

asio::awaitable<void> SignalingClient::close() {
  auto serialised = co_await connecting_.lock();
  core_->detach(SignalingState::Disconnected);
  co_await connection_tasks_.abort_and_join();
  CORVANE_INFO("Signaling connection closed");
}

asio::awaitable<Result<SignalingMessage>> SignalingClient::wait_for(
    Subscription& subscription, std::function<bool(const SignalingMessage&)> wanted, Clock::duration limit) {
  auto watch = core_->watch_if_connected();
  if (!watch) co_return CoreError::network(std::string(kClosedWhileWaitingText));
  auto next_wanted = [](Subscription& from,
                        std::function<bool(const SignalingMessage&)> test) -> asio::awaitable<std::optional<SignalingMessage>> {
    for (;;) {
      auto received = co_await from.recv();
      if (auto* message = std::get_if<SignalingMessage>(&received)) {
        if (test(*message)) co_return std::move(*message);
      } else if (auto* lagged = std::get_if<corvane_runtime::Lagged>(&received)) {
        CORVANE_DEBUG("Signaling subscriber fell behind", field("skipped", lagged->skipped));
      } else {
        co_return std::nullopt;
      }
    }
  };
  auto waiting = corvane_runtime::timeout(
      limit, corvane_runtime::until(next_wanted(subscription, std::move(wanted)), watch->ended()));
  auto outcome = co_await std::move(waiting);
  if (!outcome) co_return CoreError::network(std::string(kWaitTimedOutText)).with_outcome(CoreError::Outcome::TimedOut);
  if (!*outcome || !**outcome) co_return CoreError::network(std::string(kClosedWhileWaitingText));
  co_return std::move(***outcome);
}

void SignalingClient::start_heartbeat(const corvane_runtime::Executor& executor) {
  if (core_->heartbeat_started.exchange(true)) return;
  heartbeat_.spawn(executor, detail::heartbeat_task(core_));
}

}  // namespace corvane_network::signaling
