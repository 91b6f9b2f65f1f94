// The session writer on a real connection: record order, frame coalescing behind a slow
// reader, the half-close at its end, and what ends it early.
#include "corvane_network/lan_session/writer.hpp"

#include <gtest/gtest.h>

#include "lan_test_support.hpp"

namespace corvane_network::lan_session {
namespace {

using namespace testing;

// A writer on one end of a loopback connection and a reader on the other.
struct WriterRig {
  OutgoingSender sender;
  std::shared_ptr<std::atomic<bool>> enabled = std::make_shared<std::atomic<bool>>(true);
  CipherPair ciphers = make_ciphers();
  ReadHalf reader;
  corvane_runtime::TaskHandle<void> writer;
};

// `queued` is in the queue before the writer starts, so it takes them as one batch.
awaitable<WriterRig> start_writer(std::vector<OutgoingMessage> queued = {}, bool enabled = true) {
  auto pair = co_await loopback_pair();
  auto ours = split_stream(std::move(pair.client)).value();
  auto theirs = split_stream(std::move(pair.server)).value();
  auto [sender, receiver] = corvane_runtime::unbounded_channel<OutgoingMessage>();
  for (auto& message : queued) sender.send(std::move(message));
  auto flag = std::make_shared<std::atomic<bool>>(enabled);
  auto ciphers = make_ciphers();
  const auto executor = co_await boost::asio::this_coro::executor;
  auto task = corvane_runtime::spawn(executor, writer_task(std::move(ours.write), std::move(receiver), ciphers.viewer,
                                                           flag, fast_settings()));
  co_return WriterRig{std::move(sender), flag, ciphers, std::move(theirs.read), std::move(task)};
}

// Everything the reader receives until the end of the stream, as "kind:payload" texts.
awaitable<std::vector<std::string>> drain(WriterRig& rig) {
  std::vector<std::string> received;
  for (;;) {
    auto record = co_await read_record(rig.reader, *rig.ciphers.host);
    if (!record) {
      received.push_back(record.error().to_string());
      co_return received;
    }
    if (!*record) co_return received;
    const Bytes& payload = (*record)->payload;
    const std::string text = payload.size() > 64 ? std::to_string(payload.size()) + " bytes"
                                                 : std::string(payload.begin(), payload.end());
    received.push_back(std::to_string((*record)->kind) + ":" + text);
  }
}

Bytes text_bytes(std::string_view text) { return Bytes(text.begin(), text.end()); }

class WriterTest : public RuntimeTest {};

TEST_F(WriterTest, RecordsKeepTheirOrderAndOnlyTheNewestFrameOfABatchIsSent) {
  const auto received = run([]() -> awaitable<std::vector<std::string>> {
    std::vector<OutgoingMessage> batch;
    batch.push_back(OutgoingMessage::frame(text_bytes("F1")));
    batch.push_back(OutgoingMessage::record(17, text_bytes("R1")));
    batch.push_back(OutgoingMessage::frame(text_bytes("F2")));
    batch.push_back(OutgoingMessage::record(18, text_bytes("R2")));
    batch.push_back(OutgoingMessage::frame(text_bytes("F3")));
    batch.push_back(OutgoingMessage::record(2, text_bytes("R3")));
    auto starting = start_writer(std::move(batch));
    auto rig = co_await std::move(starting);
    { auto gone = std::move(rig.sender); }  // the last sender: the writer drains, then half-closes
    co_return co_await drain(rig);
  }());
  EXPECT_EQ(received, (std::vector<std::string>{"17:R1", "18:R2", "2:R3", "1:F3"}));
}

TEST_F(WriterTest, ASlowReaderGetsEveryRecordButOnlyTheNewestFrame) {
  const auto received = run([]() -> awaitable<std::vector<std::string>> {
    auto rig = co_await start_writer();
    // A frame too large for the socket buffers: the writer blocks on it until we read.
    rig.sender.send(OutgoingMessage::frame(Bytes(kMaxRecordPayload, 0x11)));
    const bool writing = co_await eventually([&] { return rig.ciphers.viewer->counters().send == 1; });
    EXPECT_TRUE(writing);
    rig.sender.send(OutgoingMessage::frame(text_bytes("F2")));
    rig.sender.send(OutgoingMessage::record(18, text_bytes("decision")));
    rig.sender.send(OutgoingMessage::frame(text_bytes("F3")));
    rig.sender.send(OutgoingMessage::record(17, text_bytes("request")));
    rig.sender.send(OutgoingMessage::frame(text_bytes("F4")));
    { auto gone = std::move(rig.sender); }
    co_return co_await drain(rig);
  }());
  EXPECT_EQ(received,
            (std::vector<std::string>{"1:" + std::to_string(kMaxRecordPayload) + " bytes", "18:decision", "17:request",
                                      "1:F4"}));
}

TEST_F(WriterTest, AWriterFoundDisabledEndsWithAHalfCloseAndWritesNothingMore) {
  const auto received = run([]() -> awaitable<std::vector<std::string>> {
    std::vector<OutgoingMessage> queued;
    queued.push_back(OutgoingMessage::record(17, text_bytes("late")));
    auto starting = start_writer(std::move(queued), /*enabled=*/false);
    auto rig = co_await std::move(starting);
    auto joined = co_await rig.writer.join();
    EXPECT_TRUE(joined.ok());
    EXPECT_FALSE(rig.sender.send(OutgoingMessage::record(17, text_bytes("later")))) << "the queue closed with the writer";
    co_return co_await drain(rig);
  }());
  EXPECT_TRUE(received.empty()) << received.front();
}

TEST_F(WriterTest, AFailedWriteEndsTheWriterAndTheConnection) {
  run([]() -> awaitable<void> {
    auto rig = co_await start_writer();
    // The reader vanishes; the writer's writes fail and it ends, closing its queue.
    rig.reader.socket().close();
    const Bytes chunk(256 * 1024, 1);
    const bool refused = co_await eventually([&] {
      return !rig.sender.send(OutgoingMessage::record(17, chunk));
    });
    EXPECT_TRUE(refused) << "sends fail once the writer has ended";
    auto joined = co_await rig.writer.join();
    EXPECT_TRUE(joined.ok());
  }());
}

}  // namespace
}  // namespace corvane_network::lan_session
