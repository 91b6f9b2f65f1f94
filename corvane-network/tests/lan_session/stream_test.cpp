// Frames on real loopback sockets: handshake frame limits, record limits, the ends of a
// stream in every place, and sealed records that were altered or announce absurd sizes.
#include "corvane_network/lan_session/stream.hpp"

#include <gtest/gtest.h>

#include "lan_test_support.hpp"

namespace corvane_network::lan_session {
namespace {

using namespace testing;

// The text every handshake frame outside its limits, or of the wrong kind, reports; the cases
// compare it exactly.
constexpr std::string_view kIncompatible = "Peer uses an incompatible Corvane version (update both PCs)";

class StreamTest : public RuntimeTest {};

// What read_handshake_frame makes of `bytes` written by the peer, which then closes.
std::string read_hello_after(const Bytes& bytes, corvane_runtime::Runtime& runtime) {
  // Each case gets a loopback pair of its own, so bytes one case leaves unread never reach the
  // next.
  return run_bounded(runtime, [](Bytes sent) -> awaitable<std::string> {
    auto pair = co_await loopback_pair();
    co_await write_raw(pair.client, sent);
    // The half-close lets the reader meet the end of the stream instead of waiting for bytes that
    // never come.
    pair.client.shutdown(tcp::socket::shutdown_send);
    // The reader wants kind 16 with a body between kHelloMinLength and kHelloMaxLength, which the
    // cases below show as 36 and 292.
    auto body = co_await read_handshake_frame(pair.server, 16, kHelloMinLength, kHelloMaxLength);
    // Once a read met the end of the stream, Asio would wait for ever on the next one.
    if (!body && error_text(body.error()).starts_with("P2P handshake read failed")) {
      co_return error_text(body.error());
    }
    // What is left on the stream tells where the reader stopped.
    auto [rest, clean] = co_await read_to_end(pair.server);
    const std::string left = ", " + std::to_string(rest.size()) + " left";
    if (!body) co_return error_text(body.error()) + left;
    co_return "body " + std::to_string(body->size()) + left;
  }(bytes));
}

TEST_F(StreamTest, HandshakeFramesOutsideTheirLimitsAreRefusedBeforeTheBody) {
  const std::string incompatible(kIncompatible);
  struct Case {
    std::string name;
    Bytes sent;
    std::string expected;
  };
  // A wrong length is refused after the 5-byte header, leaving only the body (35, 293, or the 10
  // bytes sent under 4 GiB); a wrong kind is refused after its single kind byte, so its 4 length
  // bytes and 32 body bytes stay: 36 left.
  const std::vector<Case> cases = {
      {"36 bytes", frame_bytes(16, 36, Bytes(36, 1)), "body 36, 0 left"},
      {"292 bytes", frame_bytes(16, 292, Bytes(292, 1)), "body 292, 0 left"},
      {"35 bytes", frame_bytes(16, 35, Bytes(35, 1)), incompatible + ", 35 left"},
      {"293 bytes", frame_bytes(16, 293, Bytes(293, 1)), incompatible + ", 293 left"},
      {"4 GiB", frame_bytes(16, 0xffffffff, Bytes(10, 1)), incompatible + ", 10 left"},
      {"a tag where a hello is due", frame_bytes(19, 32, Bytes(32, 1)), incompatible + ", 36 left"},
      {"nothing", {}, "P2P handshake read failed: unexpected end of file"},
      {"kind only", {16}, "P2P handshake read failed: unexpected end of file"},
      {"half a length", {16, 0, 0}, "P2P handshake read failed: unexpected end of file"},
      {"half a body", frame_bytes(16, 40, Bytes(20, 1)), "P2P handshake read failed: early eof"},
  };
  for (const auto& c : cases) EXPECT_EQ(read_hello_after(c.sent, runtime_), c.expected) << c.name;
}

TEST_F(StreamTest, KeyConfirmationMustBeExactly32Bytes) {
  // Sends a kind-19 frame with `length` body bytes to a reader whose lower and upper bounds are
  // both kKeyConfirmLength.
  const auto read_tag = [this](std::uint32_t length) {
    return run([](std::uint32_t n) -> awaitable<std::string> {
      auto pair = co_await loopback_pair();
      const Bytes tag = frame_bytes(19, n, Bytes(n, 9));
      co_await write_raw(pair.client, tag);
      auto body = co_await read_handshake_frame(pair.server, 19, kKeyConfirmLength, kKeyConfirmLength);
      co_return body ? "ok" : error_text(body.error());
    }(length));
  };
  // 32 passes, while 31 and 33 are both refused, because the two bounds are the same value.
  EXPECT_EQ(read_tag(32), "ok");
  EXPECT_EQ(read_tag(31), kIncompatible);
  EXPECT_EQ(read_tag(33), kIncompatible);
}

TEST_F(StreamTest, RecordsRoundTripWithTheirKindsAndEmptyPayloads) {
  run([]() -> awaitable<void> {
    auto pair = co_await loopback_pair();
    auto ciphers = make_ciphers();
    auto writer = split_stream(std::move(pair.client)).value();
    auto reader = split_stream(std::move(pair.server)).value();
    const std::vector<std::pair<std::uint8_t, Bytes>> sent = {
        {1, Bytes(200 * 1024, 0x5a)}, {2, encode_mouse_move(-5, 9)}, {17, {}}, {7, Bytes{1, 2, 3}}, {255, {}}};
    for (const auto& [kind, payload] : sent) {
      auto written = co_await write_record(writer.write, *ciphers.viewer, kind, payload);
      EXPECT_TRUE(written) << written.error();
    }
    // The half-close comes after the last record, so the final read meets the end between records,
    // not inside one.
    writer.write.shutdown_send();
    for (const auto& [kind, payload] : sent) {
      auto record = co_await read_record(reader.read, *ciphers.host);
      if (!record || !*record) {
        ADD_FAILURE() << outcome_text(record);
        co_return;
      }
      EXPECT_EQ((*record)->kind, kind);
      EXPECT_EQ((*record)->payload, payload);
    }
    auto end = co_await read_record(reader.read, *ciphers.host);
    EXPECT_TRUE(end && !end->has_value()) << "a close between records is the clean end";
    // The host cipher counts one receive per record opened; the clean end opens nothing.
    EXPECT_EQ(ciphers.host->counters().receive, sent.size());
  }());
}

// Writes every payload as kind 1 and stops at the first failed write, returning its error; the
// half-close happens only after every payload went out.
awaitable<Result<void>> write_records_then_close(WriteHalf& half, const corvane_crypto::P2pCipher& cipher,
                                                std::vector<Bytes> payloads) {
  for (const Bytes& payload : payloads) {
    auto written = co_await write_record(half, cipher, 1, payload);
    if (!written) co_return written;
  }
  half.shutdown_send();
  co_return corvane_core::success();
}

TEST_F(StreamTest, APayloadAboveTheLimitIsRefusedBeforeItIsSealed) {
  run([]() -> awaitable<void> {
    auto pair = co_await loopback_pair();
    auto ciphers = make_ciphers();
    auto writer = split_stream(std::move(pair.client)).value();
    auto reader = split_stream(std::move(pair.server)).value();
    // One byte over kMaxRecordPayload; write_record refuses it before sealing, as the counter
    // check below shows.
    const Bytes over_limit(kMaxRecordPayload + 1, 7);
    auto refused = co_await write_record(writer.write, *ciphers.viewer, 1, over_limit);
    EXPECT_EQ(outcome_text(refused), "Network error: LAN record payload too large to send");
    EXPECT_EQ(ciphers.viewer->counters().send, 0u) << "the refused payload spent no counter";

    // The session goes on: the largest payload still passes, and the reader takes it.
    const std::vector<Bytes> payloads = {Bytes(kMaxRecordPayload, 8), Bytes{1, 2}};
    const auto executor = co_await boost::asio::this_coro::executor;
    // The writer runs on a task of its own: a payload of kMaxRecordPayload bytes can fill the
    // socket buffers, so writing it before reading could block this coroutine.
    auto sending = corvane_runtime::spawn(executor, write_records_then_close(writer.write, *ciphers.viewer, payloads));
    for (const Bytes& payload : payloads) {
      auto record = co_await read_record(reader.read, *ciphers.host);
      if (!record || !*record) {
        ADD_FAILURE() << outcome_text(record);
        writer.write.shutdown_both();  // so the writing task ends before its half is gone
        break;
      }
      EXPECT_TRUE((*record)->payload == payload) << (*record)->payload.size() << " bytes";
    }
    auto end = co_await read_record(reader.read, *ciphers.host);
    EXPECT_TRUE(end && !end->has_value()) << outcome_text(end);
    // Joining only after the reads lets the task finish its half-close; its result must be
    // success.
    auto joined = co_await sending.join();
    auto sent = std::move(joined).value();
    EXPECT_TRUE(sent) << outcome_text(sent);
  }());
}

// Either half-closes after the bytes, so the reader meets the end, or holds the connection open
// with nothing more to send.
awaitable<void> write_then_close(tcp::socket socket, Bytes bytes, bool close) {
  co_await write_raw(socket, bytes);
  if (close) {
    socket.shutdown(tcp::socket::shutdown_send);
  } else {
    co_await corvane_runtime::sleep(kTestLimit);  // holds the connection open
  }
}

// What read_record makes of `bytes` from the peer (which then closes), with records sealed
// by the peer's cipher put in front.
std::string read_record_after(corvane_runtime::Runtime& runtime, std::function<Bytes(const CipherPair&)> make_bytes,
                              LanSessionSettings settings = {}, bool close = true) {
  return run_bounded(runtime, [](auto make, LanSessionSettings config, bool close_after) -> awaitable<std::string> {
    auto pair = co_await loopback_pair();
    auto ciphers = make_ciphers();
    // The peer writes on a task of its own: a large record fills the socket buffers.
    const auto executor = co_await boost::asio::this_coro::executor;
    auto peer = corvane_runtime::spawn(executor, write_then_close(std::move(pair.client), make(ciphers), close_after));
    auto reader = split_stream(std::move(pair.server)).value();
    // The reader gets `config`, so a test can shorten record_body_timeout.
    auto record = co_await read_record(reader.read, *ciphers.host, config);
    // Returns the error text, "end" when the stream closed before any byte of a record, else the
    // record's kind and size.
    if (!record) co_return record.error().to_string();
    if (!*record) co_return "end";
    co_return "kind " + std::to_string((*record)->kind) + ", " + std::to_string((*record)->payload.size()) + " bytes";
  }(std::move(make_bytes), settings, close));
}

// Frames a payload as a real peer would, with the kind and the sealed body's length in front; the
// kind also goes into the seal, which is why changing it in transit fails authentication.
Bytes sealed(const corvane_crypto::P2pCipher& cipher, std::uint8_t kind, const Bytes& payload) {
  auto body = cipher.seal(kind, payload).value();
  return frame_bytes(kind, static_cast<std::uint32_t>(body.size()), body);
}

TEST_F(StreamTest, MalformedRecordsGetTheirErrors) {
  const std::string auth_failed = "Cryptography error: P2P record authentication failed";
  const std::string too_large = "Network error: LAN frame too large";
  struct Case {
    std::string name;
    std::function<Bytes(const CipherPair&)> bytes;
    std::string expected;
  };
  // Bodies of 0 and 15 bytes are not refused by the framing: they reach the open, which fails them
  // as it fails garbage.
  const std::vector<Case> cases = {
      {"empty payload", [](const CipherPair& c) { return sealed(*c.viewer, 17, {}); }, "kind 17, 0 bytes"},
      {"unlisted kind", [](const CipherPair& c) { return sealed(*c.viewer, 7, {1}); }, "kind 7, 1 bytes"},
      {"nothing", [](const CipherPair&) { return Bytes{}; }, "end"},
      {"kind only", [](const CipherPair&) { return Bytes{2}; },
       "Network error: LAN read failed: unexpected end of file"},
      {"cut in the body", [](const CipherPair& c) {
         Bytes b = sealed(*c.viewer, 2, encode_mouse_move(1, 2));
         b.resize(b.size() - 3);
         return b;
       }, "Network error: LAN read failed: early eof"},
      {"length 0", [](const CipherPair&) { return frame_bytes(2, 0); }, auth_failed},
      {"length 15", [](const CipherPair&) { return frame_bytes(2, 15, Bytes(15, 0)); }, auth_failed},
      {"kind changed in transit", [](const CipherPair& c) {
         Bytes b = sealed(*c.viewer, 2, encode_mouse_move(1, 2));
         b[0] = 3;
         return b;
       }, auth_failed},
      {"garbage", [](const CipherPair&) { return frame_bytes(4, 64, Bytes(64, 0xee)); }, auth_failed},
      {"one byte over the limit", [](const CipherPair&) { return frame_bytes(1, 16'777'233); }, too_large},
      {"4 GiB", [](const CipherPair&) { return frame_bytes(1, 0xffffffff); }, too_large},
  };
  for (const auto& c : cases) EXPECT_EQ(read_record_after(runtime_, c.bytes), c.expected) << c.name;
}

TEST_F(StreamTest, TheLargestRecordIsReadWhole) {
  // 16 MiB + 16 of garbage passes the limit and reaches the open, which refuses it.
  EXPECT_EQ(read_record_after(runtime_, [](const CipherPair&) { return frame_bytes(1, 16'777'232, Bytes(16'777'232, 1)); }),
            "Cryptography error: P2P record authentication failed");
}

TEST_F(StreamTest, ABodyThatNeverComesTimesOut) {
  LanSessionSettings settings;
  settings.record_body_timeout = 100ms;
  const auto started = Clock::now();
  // The header announces 24 bytes but only 4 arrive, and the peer keeps the connection open, so
  // only record_body_timeout can end the read.
  EXPECT_EQ(read_record_after(runtime_, [](const CipherPair&) { return frame_bytes(2, 24, Bytes(4, 0)); }, settings,
                              /*close=*/false),
            "Network error: LAN read failed: timed out");
  // An elapsed time of at least the timeout shows that the read waited and did not fail early.
  EXPECT_GE(Clock::now() - started, 100ms);
}

TEST_F(StreamTest, WritesFailWithTheStreamsText) {
  run([]() -> awaitable<void> {
    auto pair = co_await loopback_pair();
    auto ciphers = make_ciphers();
    auto halves = split_stream(std::move(pair.client)).value();
    // Both the peer and this side's read half are closed before any write, so a write can only
    // fail.
    pair.server.close();
    halves.read.socket().close();
    // The peer's close shows on the second write at the latest (the first draws a reset).
    Result<void> written = corvane_core::success();
    const Bytes frame(64 * 1024, 1);
    // Up to 50 writes of 64 KiB, 5 ms apart, leave time for the reset to arrive; the loop stops at
    // the first failure.
    for (int i = 0; i < 50 && written; ++i) {
      written = co_await write_record(halves.write, *ciphers.viewer, 1, frame);
      co_await corvane_runtime::sleep(5ms);
    }
    EXPECT_TRUE(!written && error_text(written.error()).starts_with("LAN write failed: ")) << outcome_text(written);
  }());
}

}  // namespace
}  // namespace corvane_network::lan_session
