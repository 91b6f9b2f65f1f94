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
  std::shared_ptr<Outbox> outbox;
  CipherPair ciphers;
  ReadHalf reader;
  corvane_runtime::TaskHandle<void> writer;
};

// What `fill` put into the outbox is there before the writer starts, so it takes it as one
// batch.
template <class Fill>
awaitable<WriterRig> start_writer(Fill fill) {
  auto pair = co_await loopback_pair();
  auto ours = split_stream(std::move(pair.client)).value();
  auto theirs = split_stream(std::move(pair.server)).value();
  auto outbox = std::make_shared<Outbox>(8);
  fill(*outbox);
  auto ciphers = make_ciphers();
  const auto executor = co_await boost::asio::this_coro::executor;
  auto task = corvane_runtime::spawn(executor, writer_task(std::move(ours.write), outbox, ciphers.viewer, fast_settings()));
  co_return WriterRig{outbox, ciphers, std::move(theirs.read), std::move(task)};
}

awaitable<WriterRig> start_writer() {
  return start_writer([](Outbox&) {});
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
SharedBytes shared_text(std::string_view text) { return std::make_shared<const Bytes>(text_bytes(text)); }

class WriterTest : public RuntimeTest {};

TEST_F(WriterTest, RecordsKeepTheirOrderAndOnlyTheNewestFrameOfABatchIsSent) {
  const auto received = run([]() -> awaitable<std::vector<std::string>> {
    auto starting = start_writer([](Outbox& outbox) {
      outbox.put_frame(shared_text("F1"));
      outbox.push_record(17, text_bytes("R1"));
      outbox.put_frame(shared_text("F2"));
      outbox.push_record(18, text_bytes("R2"));
      outbox.put_frame(shared_text("F3"));
      outbox.push_record(2, text_bytes("R3"));
      outbox.close();  // the writer drains, then half-closes
    });
    auto rig = co_await std::move(starting);
    co_return co_await drain(rig);
  }());
  EXPECT_EQ(received, (std::vector<std::string>{"17:R1", "18:R2", "2:R3", "1:F3"}));
}

TEST_F(WriterTest, ASlowReaderGetsEveryRecordButOnlyTheNewestFrame) {
  const auto received = run([]() -> awaitable<std::vector<std::string>> {
    auto rig = co_await start_writer();
    // A frame too large for the socket buffers: the writer blocks on it until we read.
    rig.outbox->put_frame(std::make_shared<const Bytes>(kMaxRecordPayload, 0x11));
    const bool writing = co_await eventually([&] { return rig.ciphers.viewer->counters().send == 1; });
    EXPECT_TRUE(writing);
    rig.outbox->put_frame(shared_text("F2"));
    rig.outbox->push_record(18, text_bytes("decision"));
    rig.outbox->put_frame(shared_text("F3"));
    rig.outbox->push_record(17, text_bytes("request"));
    rig.outbox->put_frame(shared_text("F4"));
    rig.outbox->close();
    co_return co_await drain(rig);
  }());
  EXPECT_EQ(received,
            (std::vector<std::string>{"1:" + std::to_string(kMaxRecordPayload) + " bytes", "18:decision", "17:request",
                                      "1:F4"}));
}

TEST_F(WriterTest, AFullOutboxRefusesRecordsAndAClosedOneRefusesEverything) {
  run([]() -> awaitable<void> {
    Outbox outbox(2);
    EXPECT_TRUE(outbox.push_record(17, text_bytes("a")));
    EXPECT_TRUE(outbox.push_record(17, text_bytes("b")));
    EXPECT_FALSE(outbox.push_record(17, text_bytes("c"))) << "full";
    EXPECT_TRUE(outbox.put_frame(shared_text("F"))) << "a frame replaces, it never queues";
    outbox.close();
    EXPECT_FALSE(outbox.push_record(17, text_bytes("d")));
    EXPECT_FALSE(outbox.put_frame(shared_text("G")));
    auto batch = co_await outbox.next();
    EXPECT_TRUE(batch && batch->records.size() == 2 && batch->frame && *batch->frame == text_bytes("F")) << "what waited is still taken";
    auto end = co_await outbox.next();
    EXPECT_FALSE(end);
  }());
}

TEST_F(WriterTest, AFailedWriteEndsTheWriterAndTheConnection) {
  run([]() -> awaitable<void> {
    auto rig = co_await start_writer();
    // The reader vanishes; the writer's writes fail and it ends, closing its outbox.
    rig.reader.socket().close();
    const Bytes chunk(256 * 1024, 1);
    const bool refused = co_await eventually([&] {
      rig.outbox->push_record(17, chunk);
      return rig.outbox->is_closed();
    });
    EXPECT_TRUE(refused) << "the outbox closes once the writer has ended";
    auto joined = co_await rig.writer.join();
    EXPECT_TRUE(joined.ok());
  }());
}

}  // namespace
}  // namespace corvane_network::lan_session
