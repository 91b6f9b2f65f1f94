// The viewer's session request, decision wait and frame read loop.
#include "corvane_network/lan_session/viewer.hpp"

#include <utility>

#include <boost/asio/this_coro.hpp>

#include "corvane_common/logging.hpp"
#include "corvane_runtime/time.hpp"
#include "lan_session/texts.hpp"
#include "lan_session/until_signalled.hpp"

CORVANE_LOG_TARGET("corvane_network::lan_session");

namespace corvane_network::lan_session {

using corvane_core::CoreError;
using corvane_core::Result;

namespace {

constexpr std::string_view kRejected = "Connection rejected by the remote user";

}  // namespace

LanViewer::~LanViewer() {
  std::lock_guard lock(tasks_mutex_);
  for (auto& task : tasks_) task.abort();
}

asio::awaitable<void> LanViewer::shutdown() {
  std::vector<corvane_runtime::TaskHandle<void>> tasks;
  {
    std::lock_guard lock(tasks_mutex_);
    tasks.swap(tasks_);
  }
  for (auto& task : tasks) {
    task.abort();
    co_await task.join();
  }
}

asio::awaitable<void> LanViewer::end_if_current(std::uint64_t conn_id) {
  if (host_->current_conn_id.load() == conn_id) co_await host_->reset_peer();
}

asio::awaitable<Result<void>> LanViewer::request_session(tcp::socket stream, ViewerRequest request) {
  host_->enabled.store(true);
  {
    auto mode = co_await host_->mode.write();
    *mode = LanSessionMode::Viewer;
  }
  auto handshaking = handshake(std::move(stream),
                               HandshakeRole{HandshakeRole::Viewer{request.password, request.session_key}},
                               host_->settings());
  auto outcome = co_await std::move(handshaking);
  if (!outcome) co_return std::move(outcome).error();

  const std::uint64_t conn_id = host_->take_conn_id();
  host_->current_conn_id.store(conn_id);
  corvane_runtime::Notify stop;
  {
    auto slot = co_await host_->peer_stop.lock();
    *slot = stop;
  }
  auto cipher = outcome->cipher;
  co_await host_->install_writer(std::move(outcome->write_half), cipher, conn_id);

  if (request.request) {
    std::optional<OutgoingSender> sender;
    {
      auto slot = co_await host_->peer_tx.lock();
      if (!slot->has_value()) co_return CoreError::network(std::string(texts::kStreamUnavailable));
      sender = (*slot)->sender;
    }
    const auto payload = encode_connection_request(request.request->name, request.request->address);
    if (!sender->send(OutgoingMessage::record(kind_byte(LanRecordKind::ConnectionRequest), payload))) {
      co_await end_if_current(conn_id);
      co_return CoreError::network("Failed to send the connection request");
    }
    auto waiting = corvane_runtime::timeout(request.decision_timeout,
                                            await_decision(outcome->read_half, *cipher));
    auto decided = co_await std::move(waiting);
    // A request that did not end in approval takes its connection down with it, so the
    // host does not keep the slot for a viewer that has given up.
    if (!decided || !*decided) co_await end_if_current(conn_id);
    if (!decided) co_return CoreError::network("Connection request expired");
    if (!*decided) co_return std::move(*decided).error();
  }

  const auto executor = co_await asio::this_coro::executor;
  auto reader = std::make_shared<ReadHalf>(std::move(outcome->read_half));
  auto task = corvane_runtime::spawn(executor, [this, conn_id, reader, cipher, stop] {
    return read_loop(conn_id, std::move(*reader), cipher, stop);
  });
  std::lock_guard lock(tasks_mutex_);
  std::erase_if(tasks_, [](const auto& owned) { return owned.is_finished(); });
  tasks_.push_back(std::move(task));
  co_return corvane_core::success();
}

asio::awaitable<Result<void>> LanViewer::await_decision(ReadHalf& half, const corvane_crypto::P2pCipher& cipher) {
  for (;;) {
    auto reading = read_record(half, cipher, host_->settings());
    auto record = co_await std::move(reading);
    if (!record) co_return CoreError::network(record.error().to_string());
    if (!*record) co_return CoreError::network(std::string(kRejected));
    auto& [kind, payload] = **record;
    if (kind == kind_byte(LanRecordKind::Frame)) {
      auto frame = co_await host_->remote_frame.write();
      *frame = std::move(payload);
      continue;
    }
    if (kind != kind_byte(LanRecordKind::ApprovalDecision)) co_return CoreError::network(std::string(kRejected));
    auto decision = decode_approval_decision(payload);
    if (decision.accepted) co_return corvane_core::success();
    co_return CoreError::network(decision.reason.empty() ? std::string(kRejected) : std::move(decision.reason));
  }
}

asio::awaitable<void> LanViewer::read_loop(std::uint64_t conn_id, ReadHalf half,
                                           std::shared_ptr<const corvane_crypto::P2pCipher> cipher,
                                           corvane_runtime::Notify stop) {
  while (host_->enabled.load() && host_->current_conn_id.load() == conn_id) {
    auto reading = until_signalled(read_record(half, *cipher, host_->settings()), stop);
    auto record = co_await std::move(reading);
    if (!record) break;  // stopped
    if (!*record) {
      CORVANE_WARN("P2P viewer read failed", field("error", record->error()));
      break;
    }
    if (!**record) break;  // the host closed the session
    if ((**record)->kind == kind_byte(LanRecordKind::Frame)) {
      auto frame = co_await host_->remote_frame.write();
      *frame = std::move((**record)->payload);
    }
  }
  if (host_->current_conn_id.load() == conn_id) {
    host_->current_conn_id.store(0);
    auto slot = co_await host_->peer_tx.lock();
    slot->reset();
  }
}

}  // namespace corvane_network::lan_session
