// The one writer of a session: everything sent after the handshake goes through the
// session's unbounded outgoing queue, and the writer drains it in batches, writing every
// record in order and, of the frames queued meanwhile, only the newest.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <variant>

#include <boost/asio/awaitable.hpp>

#include "corvane_crypto/p2p_cipher.hpp"
#include "corvane_network/lan_session/settings.hpp"
#include "corvane_network/lan_session/stream.hpp"
#include "corvane_network/lan_session/wire.hpp"
#include "corvane_runtime/queue.hpp"

namespace corvane_network::lan_session {

struct OutgoingMessage {
  // One encoded screen image, written as a kind 1 record; a newer one replaces it while
  // both wait.
  struct Frame {
    Bytes bytes;
  };
  // A record of its kind; never skipped, never reordered.
  struct Record {
    std::uint8_t kind = 0;
    Bytes bytes;
  };

  std::variant<Frame, Record> value;

  static OutgoingMessage frame(Bytes bytes) { return {Frame{std::move(bytes)}}; }
  static OutgoingMessage record(std::uint8_t kind, Bytes bytes) { return {Record{kind, std::move(bytes)}}; }
};

using OutgoingSender = corvane_runtime::UnboundedSender<OutgoingMessage>;
using OutgoingReceiver = corvane_runtime::Receiver<OutgoingMessage>;

// The task body of a session's writer. Ends when `enabled` is found clear at the start of
// a turn or when the queue is closed and drained: it then half-closes the stream, so the
// peer reads the end after the last record. A record that cannot be sealed or written
// within settings.record_write_timeout ends it at once: the rest is dropped, the queue
// closes, and the connection is shut down both ways so that the session's read loop
// ends too. It reports nothing.
asio::awaitable<void> writer_task(WriteHalf half, OutgoingReceiver receiver,
                                  std::shared_ptr<const corvane_crypto::P2pCipher> cipher,
                                  std::shared_ptr<const std::atomic<bool>> enabled, LanSessionSettings settings);

}  // namespace corvane_network::lan_session
