// The session outbox and writer.
#include "corvane_network/lan_session/writer.hpp"

#include <utility>

#include "corvane_common/logging.hpp"
#include "corvane_runtime/time.hpp"

CORVANE_LOG_TARGET("corvane_network::lan_session");

namespace corvane_network::lan_session {

using corvane_core::CoreError;
using corvane_core::Result;

// This refuses the record once the outbox is closed or record_capacity_ records are waiting. The
// notify happens after the lock is released, so the woken writer does not block on the mutex.
bool Outbox::push_record(std::uint8_t kind, Bytes bytes) {
  {
    std::lock_guard lock(mutex_);
    if (closed_ || records_.size() >= record_capacity_) return false;
    records_.push_back(Record{kind, std::move(bytes)});
  }
  ready_.notify_one();
  return true;
}

// Only the latest frame is kept: a newer image replaces one not yet taken, and there is no
// capacity check.
bool Outbox::put_frame(SharedBytes image) {
  {
    std::lock_guard lock(mutex_);
    if (closed_) return false;
    frame_ = std::move(image);
  }
  ready_.notify_one();
  return true;
}

void Outbox::close() {
  {
    std::lock_guard lock(mutex_);
    closed_ = true;
  }
  ready_.notify_one();
}

bool Outbox::is_closed() const {
  std::lock_guard lock(mutex_);
  return closed_;
}

// This hands over every queued record and the frame in one batch. Data still queued at close is
// returned first; nullopt comes only once the outbox is both closed and empty. The state is
// checked again after each wake.
boost::asio::awaitable<std::optional<Outbox::Batch>> Outbox::next() {
  for (;;) {
    {
      std::lock_guard lock(mutex_);
      if (!records_.empty() || frame_) {
        Batch batch;
        batch.records.assign(std::make_move_iterator(records_.begin()), std::make_move_iterator(records_.end()));
        records_.clear();
        batch.frame = std::exchange(frame_, nullptr);
        co_return batch;
      }
      if (closed_) co_return std::nullopt;
    }
    co_await ready_.notified();
  }
}

namespace {

asio::awaitable<Result<void>> write_within(WriteHalf& half, const corvane_crypto::P2pCipher& cipher,
                                           std::uint8_t kind, ByteView payload, Clock::duration limit) {
  // An empty result from the timeout means `limit` passed before the write finished.
  auto bounded = corvane_runtime::timeout(limit, write_record(half, cipher, kind, payload));
  auto written = co_await std::move(bounded);
  if (!written) co_return CoreError::network("LAN write failed: timed out");
  co_return std::move(*written);
}

asio::awaitable<Result<void>> write_batch(WriteHalf& half, const corvane_crypto::P2pCipher& cipher,
                                          const Outbox::Batch& batch, Clock::duration limit) {
  for (const auto& record : batch.records) {
    auto written = co_await write_within(half, cipher, record.kind, record.bytes, limit);
    if (!written) co_return written;
  }
  // The frame is written after the records, so records queued alongside it reach the peer first.
  if (batch.frame) co_return co_await write_within(half, cipher, kind_byte(LanRecordKind::Frame), *batch.frame, limit);
  co_return corvane_core::success();
}

}  // namespace

asio::awaitable<void> writer_task(WriteHalf half, std::shared_ptr<Outbox> outbox,
                                  std::shared_ptr<const corvane_crypto::P2pCipher> cipher,
                                  LanSessionSettings settings) {
  // Closed here, not with the task's frame: whoever waits for it goes on at once.
  struct Closing {
    WriteHalf& half;
    Outbox& outbox;
    // The destructor runs on every exit from the task, including exceptions, so the socket is
    // always closed and the outbox is always told.
    ~Closing() {
      boost::system::error_code ignored;
      half.socket().close(ignored);
      outbox.note_writer_closed();
    }
  } closing{half, *outbox};
  for (;;) {
    auto batch = co_await outbox->next();
    // Nullopt means the outbox is closed and drained, so the task ends with an orderly send
    // shutdown.
    if (!batch) break;
    auto writing = write_batch(half, *cipher, *batch, settings.record_write_timeout);
    auto written = co_await std::move(writing);
    if (!written) {
      // The counters of the two ends no longer match: the session cannot go on.
      CORVANE_WARN("P2P session write failed", field("error", written.error()));
      // Closing makes later push_record and put_frame calls return false.
      outbox->close();
      half.shutdown_both();
      co_return;
    }
  }
  half.shutdown_send();
}

}  // namespace corvane_network::lan_session
