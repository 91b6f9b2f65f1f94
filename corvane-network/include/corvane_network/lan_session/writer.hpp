// The one writer of a session. Everything sent after the handshake goes through the
// session's Outbox: records in the order they were queued, at most `record_capacity` of
// them waiting, and at most one screen image, the newest, which replaces an older one that
// has not been written yet. So a viewer that stops reading costs its host one waiting
// frame and one in the socket, never a growing queue.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "corvane_crypto/p2p_cipher.hpp"
#include "corvane_network/lan_session/settings.hpp"
#include "corvane_network/lan_session/stream.hpp"
#include "corvane_network/lan_session/wire.hpp"
#include "corvane_runtime/notify.hpp"

namespace corvane_network::lan_session {

// Threads: any thread may queue; one writer takes.
class Outbox {
public:
  struct Record {
    std::uint8_t kind = 0;
    Bytes bytes;
  };
  // What the writer takes in one turn: every waiting record, then the waiting frame.
  struct Batch {
    std::vector<Record> records;
    SharedBytes frame;  // none when null
  };

  static constexpr std::size_t kDefaultRecordCapacity = 1024;

  explicit Outbox(std::size_t record_capacity = kDefaultRecordCapacity) : record_capacity_(record_capacity) {}

  // Queues a record behind the others. False when the outbox is closed or full; the
  // record is then dropped.
  bool push_record(std::uint8_t kind, Bytes bytes);
  // Makes `image` the frame written next (as a kind 1 record), dropping one that waits.
  // False when the outbox is closed.
  bool put_frame(SharedBytes image);
  // Refuses everything later; what already waits is still taken.
  void close();
  bool is_closed() const;

  // The next batch, waiting for one; nothing once the outbox is closed and drained.
  // Throws operation_aborted when the task is cancelled while waiting.
  boost::asio::awaitable<std::optional<Batch>> next();
  // Returns once the writer has closed its half of the stream, however it ended.
  boost::asio::awaitable<void> writer_closed() const { co_await closed_half_.notified(); }
  void note_writer_closed() const { closed_half_.notify_one(); }

private:
  const std::size_t record_capacity_;
  mutable std::mutex mutex_;
  std::deque<Record> records_;
  SharedBytes frame_;
  bool closed_ = false;
  corvane_runtime::Notify ready_;
  corvane_runtime::Notify closed_half_;
};

// The task body of a session's writer. Ends when the outbox is closed and drained: it then
// half-closes the stream, so the peer reads the end after the last record. A record that
// cannot be sealed or written within settings.record_write_timeout ends it at once: the
// failure is logged, the outbox closes, and the connection is shut down both ways so that
// the session's read loop ends too.
boost::asio::awaitable<void> writer_task(WriteHalf half, std::shared_ptr<Outbox> outbox,
                                         std::shared_ptr<const corvane_crypto::P2pCipher> cipher,
                                         LanSessionSettings settings);

}  // namespace corvane_network::lan_session
