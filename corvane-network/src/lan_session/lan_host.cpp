// The session endpoint: admission of a peer, its read loop, the unapproved-peer timer,
// approval decisions and the resets.
#include "corvane_network/lan_session/lan_host.hpp"

#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "corvane_common/logging.hpp"
#include "corvane_network/lan_session/handshake_throttle.hpp"
#include "corvane_runtime/time.hpp"
#include "lan_session/io_text.hpp"
#include "lan_session/texts.hpp"
#include "lan_session/until_signalled.hpp"

CORVANE_LOG_TARGET("corvane_network::lan_session");

namespace corvane_network::lan_session {

using corvane_core::CoreError;
using corvane_core::Result;
using corvane_runtime::Notify;

namespace {

void deliver(const EventSink& sink, HostEvent event) {
  if (sink) (*sink)(std::move(event));
}

asio::awaitable<bool> slept(Clock::duration duration) {
  co_await corvane_runtime::sleep(duration);
  co_return true;
}

}  // namespace

EventSink make_event_sink(std::function<void(HostEvent)> deliver) {
  return std::make_shared<const std::function<void(HostEvent)>>(std::move(deliver));
}

std::shared_ptr<LanHost> LanHost::create(LanSessionSettings settings) {
  return std::shared_ptr<LanHost>(new LanHost(std::move(settings)));
}

std::optional<HostPasswordVerifier> LanHost::password_verifier() const {
  std::shared_lock lock(password_mutex_);
  return password_;
}

void LanHost::set_password_verifier(std::optional<HostPasswordVerifier> verifier) {
  std::unique_lock lock(password_mutex_);
  password_ = std::move(verifier);
}

asio::awaitable<void> LanHost::set_session_key(std::optional<SessionKey> key) {
  auto guard = co_await session_key.write();
  *guard = std::move(key);
}

asio::awaitable<bool> LanHost::has_peer() {
  auto slot = co_await peer_tx.lock();
  co_return slot->has_value();
}

void LanHost::spawn_owned(const asio::any_io_executor& executor, std::function<asio::awaitable<void>()> body) {
  auto task = corvane_runtime::spawn(executor, std::move(body));
  std::lock_guard lock(tasks_mutex_);
  std::erase_if(tasks_, [](const auto& owned) { return owned.is_finished(); });
  tasks_.push_back(std::move(task));
}

void LanHost::start_writer(WriteHalf half, OutgoingReceiver receiver, std::shared_ptr<corvane_crypto::P2pCipher> cipher,
                           const asio::any_io_executor& executor) {
  // The writer keeps the endpoint (and so its `enabled` flag) alive while it runs.
  std::shared_ptr<const std::atomic<bool>> enabled_flag(shared_from_this(), &enabled);
  auto state = std::make_shared<std::tuple<WriteHalf, OutgoingReceiver, std::shared_ptr<corvane_crypto::P2pCipher>>>(
      std::move(half), std::move(receiver), std::move(cipher));
  spawn_owned(executor, [state, enabled_flag, settings = settings_]() mutable {
    auto& [writer_half, writer_receiver, writer_cipher] = *state;
    return writer_task(std::move(writer_half), std::move(writer_receiver), std::move(writer_cipher),
                       std::move(enabled_flag), settings);
  });
}

asio::awaitable<Result<void>> LanHost::attach_peer(tcp::socket stream, EventSink sink) {
  auto self = shared_from_this();
  const auto executor = co_await asio::this_coro::executor;

  std::optional<SessionKey> approved_key;
  {
    auto guard = co_await session_key.read();
    approved_key = *guard;
  }
  HandshakeRole role{HandshakeRole::Host{password_verifier(), std::move(approved_key)}};
  auto handshaking = handshake(std::move(stream), std::move(role), settings_);
  auto outcome = co_await std::move(handshaking);
  if (!outcome) co_return std::move(outcome).error();

  // The one-peer test and the claim of the slot are one step, so two admissions that end
  // together cannot both think the slot was free.
  auto [sender, receiver] = corvane_runtime::unbounded_channel<OutgoingMessage>();
  std::uint64_t conn_id = 0;
  {
    auto slot = co_await peer_tx.lock();
    if (slot->has_value()) co_return CoreError::network("Another peer is already connected");
    conn_id = take_conn_id();
    current_conn_id.store(conn_id);
    // An approval left over from an earlier number belongs to no attached peer.
    approved_conn_id.store(0);
    approved.store(false);
    *slot = PeerSlot{std::move(sender), conn_id};
  }
  Notify stop;
  Notify gone;
  {
    auto guard = co_await peer_stop.lock();
    *guard = stop;
  }
  start_writer(std::move(outcome->write_half), std::move(receiver), outcome->cipher, executor);

  if (outcome->used_session_key) {
    approve_peer(conn_id);
    activity.notify_one();
    CORVANE_INFO("P2P peer authenticated with session key", field("conn_id", conn_id));
  } else {
    CORVANE_INFO("P2P peer connected without session key; awaiting approval", field("conn_id", conn_id));
    spawn_owned(executor, [self, conn_id, gone] { return self->close_unapproved(conn_id, gone); });
  }

  auto reader = std::make_shared<ReadHalf>(std::move(outcome->read_half));
  spawn_owned(executor, [self, reader, cipher = outcome->cipher, stop, gone, sink = std::move(sink), conn_id] {
    return self->read_loop(std::move(*reader), cipher, stop, gone, sink, conn_id);
  });
  co_return corvane_core::success();
}

asio::awaitable<void> LanHost::read_loop(ReadHalf half, std::shared_ptr<const corvane_crypto::P2pCipher> cipher,
                                         Notify stop, Notify gone, EventSink sink, std::uint64_t conn_id) {
  while (enabled.load() && current_conn_id.load() == conn_id) {
    auto race = until_signalled(read_record(half, *cipher, settings_), stop);
    auto next = co_await std::move(race);
    if (!next) break;
    auto& result = *next;
    if (!result) {
      CORVANE_WARN("P2P host read failed", field("error", result.error()));
      break;
    }
    if (!result->has_value()) break;
    const Record& record = **result;
    auto event = HostEvent::decode(record.kind, record.payload);
    if (!event) continue;
    if (auto* request = std::get_if<HostEvent::ConnectionRequest>(&event->value)) {
      request->conn_id = conn_id;
      deliver(sink, std::move(*event));
    } else if (conn_id != 0 && approved.load() && approved_conn_id.load() == conn_id &&
               current_conn_id.load() == conn_id) {
      deliver(sink, std::move(*event));
    }
  }

  std::uint64_t expected = conn_id;
  if (approved_conn_id.compare_exchange_strong(expected, 0)) {
    approved.store(false);
    deliver(sink, HostEvent{HostEvent::PeerDisconnected{}});
  }
  expected = conn_id;
  if (current_conn_id.compare_exchange_strong(expected, 0)) {
    auto slot = co_await peer_tx.lock();
    if (slot->has_value() && (*slot)->conn_id == conn_id) slot->reset();
  }
  gone.notify_one();
}

asio::awaitable<void> LanHost::close_unapproved(std::uint64_t conn_id, Notify gone) {
  // The timer ends early when the peer's read loop has ended.
  auto race = until_signalled(slept(settings_.unapproved_peer_timeout), std::move(gone));
  const auto timed_out = co_await std::move(race);
  if (!timed_out) co_return;
  if (current_conn_id.load() != conn_id || approved_conn_id.load() == conn_id) co_return;
  CORVANE_INFO("Closing P2P peer that was never approved", field("conn_id", conn_id));
  co_await remove_peer(conn_id);
}

bool LanHost::approve_peer(std::uint64_t conn_id) {
  if (conn_id == 0 || current_conn_id.load() != conn_id) return false;
  approved_conn_id.store(conn_id);
  approved.store(true);
  return true;
}

void LanHost::withdraw_approval(std::uint64_t conn_id) {
  std::uint64_t expected = conn_id;
  if (conn_id != 0 && approved_conn_id.compare_exchange_strong(expected, 0)) approved.store(false);
}

asio::awaitable<Result<void>> LanHost::deliver_decision(std::uint64_t conn_id, bool accepted, std::string reason) {
  if (current_conn_id.load() != conn_id) co_return CoreError::network("The requesting PC is no longer connected");
  {
    auto slot = co_await peer_tx.lock();
    if (!slot->has_value()) co_return CoreError::network("No session is waiting for approval");
    if ((*slot)->conn_id != conn_id) co_return CoreError::network("The requesting PC is no longer connected");
    auto payload = encode_approval_decision(accepted, truncate_utf8(reason, kMaxDecisionReason));
    if (!(*slot)->sender.send(OutgoingMessage::record(kind_byte(LanRecordKind::ApprovalDecision), std::move(payload)))) {
      co_return CoreError::network("Failed to deliver the approval decision");
    }
  }
  if (!accepted) {
    const auto executor = co_await asio::this_coro::executor;
    auto self = shared_from_this();
    spawn_owned(executor, [self, conn_id] { return self->remove_after_rejection(conn_id); });
  }
  co_return corvane_core::success();
}

asio::awaitable<void> LanHost::remove_after_rejection(std::uint64_t conn_id) {
  co_await corvane_runtime::sleep(settings_.rejection_reset_delay);
  co_await remove_peer(conn_id);
}

asio::awaitable<bool> LanHost::queue_frame(Bytes image) {
  {
    auto current_mode = co_await mode.read();
    if (*current_mode != LanSessionMode::Host) co_return false;
  }
  auto slot = co_await peer_tx.lock();
  if (!slot->has_value()) co_return false;
  // Judged against the peer that owns the queue, so a frame never reaches a newer,
  // unapproved peer that took the slot after the approved one left.
  const std::uint64_t owner = (*slot)->conn_id;
  if (owner == 0 || !approved.load() || approved_conn_id.load() != owner) co_return false;
  co_return (*slot)->sender.send(OutgoingMessage::frame(std::move(image)));
}

asio::awaitable<Result<void>> LanHost::send_record(std::uint8_t kind, Bytes payload) {
  {
    auto current_mode = co_await mode.read();
    if (*current_mode != LanSessionMode::Viewer) co_return corvane_core::success();
  }
  auto slot = co_await peer_tx.lock();
  if (!slot->has_value()) co_return CoreError::network(std::string(texts::kStreamUnavailable));
  (*slot)->sender.send(OutgoingMessage::record(kind, std::move(payload)));
  co_return corvane_core::success();
}

asio::awaitable<void> LanHost::install_writer(WriteHalf half, std::shared_ptr<corvane_crypto::P2pCipher> cipher,
                                              std::uint64_t conn_id) {
  auto [sender, receiver] = corvane_runtime::unbounded_channel<OutgoingMessage>();
  {
    auto slot = co_await peer_tx.lock();
    *slot = PeerSlot{std::move(sender), conn_id};
  }
  const auto executor = co_await asio::this_coro::executor;
  start_writer(std::move(half), std::move(receiver), std::move(cipher), executor);
}

asio::awaitable<bool> LanHost::remove_peer(std::optional<std::uint64_t> only) {
  std::uint64_t was_approved = 0;
  {
    auto slot = co_await peer_tx.lock();
    if (only && (!slot->has_value() || (*slot)->conn_id != *only)) co_return false;
    was_approved = approved_conn_id.exchange(0);
    approved.store(false);
    current_conn_id.store(0);
    slot->reset();
  }
  std::optional<Notify> stop;
  {
    auto guard = co_await peer_stop.lock();
    stop = std::exchange(*guard, std::nullopt);
  }
  if (stop) stop->notify_one();
  if (was_approved != 0) {
    // The read loop will find the approval gone; the departure is reported here instead,
    // so that whatever the peer held pressed is released.
    EventSink sink;
    {
      auto guard = co_await event_sink.read();
      sink = *guard;
    }
    deliver(sink, HostEvent{HostEvent::PeerDisconnected{}});
  }
  co_return true;
}

asio::awaitable<void> LanHost::reset_peer() { co_await remove_peer(std::nullopt); }

asio::awaitable<void> LanHost::reset() {
  enabled.store(false);
  co_await reset_peer();
  {
    auto guard = co_await session_key.write();
    guard->reset();
  }
  {
    auto guard = co_await mode.write();
    *guard = LanSessionMode::Idle;
  }
  {
    auto guard = co_await event_sink.write();
    guard->reset();
  }
  {
    auto guard = co_await remote_frame.write();
    guard->clear();
  }
}

asio::awaitable<void> LanHost::shutdown() {
  co_await reset();
  std::vector<corvane_runtime::TaskHandle<void>> tasks;
  {
    std::lock_guard lock(tasks_mutex_);
    tasks.swap(tasks_);
  }
  for (const auto& task : tasks) task.abort();
  for (auto& task : tasks) co_await task.join();
}

asio::awaitable<void> LanHost::accept_loop(tcp::acceptor listener, EventSink sink) {
  auto self = shared_from_this();
  boost::system::error_code error;
  const auto local = listener.local_endpoint(error);
  CORVANE_INFO("P2P/LAN session host listening", field("port", error ? 0 : local.port()));
  HandshakeThrottle throttle(settings_);

  while (enabled.load()) {
    if (co_await has_peer()) {
      // Connections that arrive meanwhile wait in the listener's backlog.
      co_await corvane_runtime::sleep(settings_.peer_poll_interval);
      continue;
    }
    auto accepting =
        corvane_runtime::timeout(settings_.accept_wait, cancellable(listener.async_accept(asio::as_tuple(asio::use_awaitable))));
    auto accepted = co_await std::move(accepting);
    if (!accepted) continue;
    auto [accept_error, stream] = std::move(*accepted);
    if (accept_error) {
      CORVANE_WARN("LAN session accept failed", field("error", io_text(accept_error)));
      co_await corvane_runtime::sleep(settings_.accept_error_pause);
      continue;
    }
    if (co_await has_peer()) continue;  // the slot was taken meanwhile: `stream` closes
    const auto peer = stream.remote_endpoint(error);
    if (error) continue;  // already gone
    const std::string peer_text = endpoint_text(peer.address(), peer.port());
    if (throttle.is_blocked(peer.address(), Clock::now())) {
      CORVANE_DEBUG("P2P peer throttled after failed handshakes", field("peer", peer_text));
      continue;
    }
    set_nodelay(stream);
    CORVANE_INFO("P2P peer connected inbound", field("peer", peer_text));
    auto attaching = attach_peer(std::move(stream), sink);
    auto attached = co_await std::move(attaching);
    if (attached) {
      throttle.forget(peer.address());
    } else {
      throttle.record_failure(peer.address(), Clock::now());
      CORVANE_WARN("Inbound P2P host attach failed", field("peer", peer_text), field("error", attached.error()));
    }
  }
}

}  // namespace corvane_network::lan_session
