// The viewer's session request and decision wait.
#include "corvane_network/lan_session/viewer.hpp"

#include <utility>

#include "corvane_network/lan_session/outcomes.hpp"
#include "corvane_runtime/time.hpp"

namespace corvane_network::lan_session {

using corvane_core::CoreError;
using corvane_core::Result;

asio::awaitable<void> LanViewer::shutdown() {
  const std::uint64_t conn_id = conn_id_.exchange(0);
  if (conn_id == 0) co_return;
  auto ending = host_->end_peer(conn_id);
  co_await std::move(ending);
}

// GCC 12 warns that this frame's delete does not match its new, though both are the
// awaitable frame's own pair: the false warning of handshake(), met where a role is built.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
asio::awaitable<Result<void>> LanViewer::request_session(tcp::socket stream, ViewerRequest request) {
  auto handshaking = handshake(std::move(stream),
                               HandshakeRole{HandshakeRole::Viewer{request.password, request.session_key, request.relayed}},
                               host_->settings());
  auto outcome = co_await std::move(handshaking);
  if (!outcome) co_return std::move(outcome).error();

  auto cipher = outcome->cipher;
  auto attaching = host_->attach_viewing(std::move(outcome->write_half), cipher);
  auto attached = co_await std::move(attaching);
  if (!attached) co_return std::move(attached).error();
  const std::uint64_t conn_id = *attached;
  conn_id_.store(conn_id);

  if (request.request) {
    const auto payload = encode_connection_request(request.request->name, request.request->address);
    const bool sent = host_->send_record(kind_byte(LanRecordKind::ConnectionRequest), payload).ok();
    auto deciding = decide(sent, request.decision_timeout, outcome->read_half, *cipher);
    auto decided = co_await std::move(deciding);
    if (!decided) {
      // A request that did not end in approval takes its connection down with it, so the
      // host does not keep the slot for a viewer that has given up.
      auto ending = host_->end_peer(conn_id);
      co_await std::move(ending);
      co_return decided;
    }
  }

  auto viewing = host_->start_viewing(conn_id, std::move(outcome->read_half), cipher, std::move(request.ended));
  co_await std::move(viewing);
  co_return corvane_core::success();
}
#pragma GCC diagnostic pop

asio::awaitable<Result<void>> LanViewer::decide(bool sent, Clock::duration limit, ReadHalf& half,
                                                const corvane_crypto::P2pCipher& cipher) {
  if (!sent) co_return CoreError::network("Failed to send the connection request");
  auto waiting = corvane_runtime::timeout(limit, await_decision(half, cipher));
  auto decided = co_await std::move(waiting);
  if (!decided) {
    co_return CoreError::network(std::string(kRequestExpiredText)).with_outcome(CoreError::Outcome::TimedOut);
  }
  co_return std::move(*decided);
}

asio::awaitable<Result<void>> LanViewer::await_decision(ReadHalf& half, const corvane_crypto::P2pCipher& cipher) {
  for (;;) {
    auto reading = read_record(half, cipher, host_->settings());
    auto record = co_await std::move(reading);
    if (!record) co_return CoreError::network(record.error().to_string());
    if (!*record) co_return refused("");
    auto& [kind, payload] = **record;
    if (kind == kind_byte(LanRecordKind::Frame)) {
      host_->store_remote_frame(std::move(payload));
      continue;
    }
    if (kind != kind_byte(LanRecordKind::ApprovalDecision)) co_return refused("");
    auto decision = decode_approval_decision(payload);
    if (decision.accepted) co_return corvane_core::success();
    co_return refused(std::move(decision.reason));
  }
}

}  // namespace corvane_network::lan_session
