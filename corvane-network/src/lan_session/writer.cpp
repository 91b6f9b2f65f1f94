// The session writer: batches from the outgoing queue, frames coalesced to the newest.
#include "corvane_network/lan_session/writer.hpp"

#include <optional>
#include <vector>

#include "corvane_runtime/time.hpp"

namespace corvane_network::lan_session {

namespace {

struct Batch {
  std::vector<OutgoingMessage::Record> records;
  std::optional<Bytes> frame;

  void add(OutgoingMessage message) {
    if (auto* frame_message = std::get_if<OutgoingMessage::Frame>(&message.value)) {
      frame = std::move(frame_message->bytes);  // the older frame is dropped unsent
    } else {
      records.push_back(std::move(std::get<OutgoingMessage::Record>(message.value)));
    }
  }
};

asio::awaitable<bool> write_within(WriteHalf& half, const corvane_crypto::P2pCipher& cipher, std::uint8_t kind,
                                   ByteView payload, Clock::duration limit) {
  auto bounded = corvane_runtime::timeout(limit, write_record(half, cipher, kind, payload));
  auto written = co_await std::move(bounded);
  co_return written && written->ok();
}

}  // namespace

asio::awaitable<void> writer_task(WriteHalf half, OutgoingReceiver receiver,
                                  std::shared_ptr<const corvane_crypto::P2pCipher> cipher,
                                  std::shared_ptr<const std::atomic<bool>> enabled, LanSessionSettings settings) {
  while (enabled->load()) {
    auto first = co_await receiver.recv();
    if (!first) break;
    Batch batch;
    batch.add(std::move(*first));
    while (auto next = receiver.try_recv()) batch.add(std::move(*next));

    bool ok = true;
    for (const auto& record : batch.records) {
      ok = co_await write_within(half, *cipher, record.kind, record.bytes, settings.record_write_timeout);
      if (!ok) break;
    }
    if (ok && batch.frame) {
      ok = co_await write_within(half, *cipher, kind_byte(LanRecordKind::Frame), *batch.frame,
                                 settings.record_write_timeout);
    }
    if (!ok) {
      // The counters of the two ends no longer match: the session cannot go on.
      half.shutdown_both();
      co_return;
    }
  }
  half.shutdown_send();
}

}  // namespace corvane_network::lan_session
