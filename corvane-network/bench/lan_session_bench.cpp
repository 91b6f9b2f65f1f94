// Throughput of sealed 200 KB frame records over a loopback session: the record functions
// on their own, and the whole path through the outgoing queue and the writer task.
#include <benchmark/benchmark.h>

#include <memory>
#include <stdexcept>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "corvane_network/lan_session/handshake.hpp"
#include "corvane_network/lan_session/writer.hpp"
#include "corvane_runtime/runtime.hpp"
#include "corvane_runtime/task.hpp"
#include "corvane_test/benchmark_main.hpp"

namespace corvane_network::lan_session {
namespace {

using boost::asio::awaitable;

constexpr std::size_t kRecordSize = 200 * 1024;
constexpr int kRecordsPerIteration = 16;

struct Session {
  std::optional<HandshakeOutcome> host;
  std::optional<HandshakeOutcome> viewer;
};

awaitable<Session> open_session() {
  const auto executor = co_await boost::asio::this_coro::executor;
  tcp::acceptor listener(executor, tcp::endpoint(boost::asio::ip::address_v4::loopback(), 0));
  tcp::socket client(executor);
  co_await client.async_connect(listener.local_endpoint(), boost::asio::use_awaitable);
  auto server = co_await listener.async_accept(boost::asio::use_awaitable);
  auto host_task = corvane_runtime::spawn(executor, handshake(std::move(server), {HandshakeRole::Host{}}));
  auto viewer_side = handshake(std::move(client), {HandshakeRole::Viewer{}});
  auto viewer = co_await std::move(viewer_side);
  auto joined = co_await host_task.join();
  auto host = std::move(joined).value();
  if (!host || !viewer) throw std::runtime_error("handshake failed");
  co_return Session{std::move(*host), std::move(*viewer)};
}

awaitable<void> write_records(HandshakeOutcome& host, const Bytes& payload) {
  for (int i = 0; i < kRecordsPerIteration; ++i) {
    auto written = co_await write_record(host.write_half, *host.cipher, kind_byte(LanRecordKind::Frame), payload);
    if (!written) throw std::runtime_error(written.error().to_string());
  }
}

awaitable<void> read_records(HandshakeOutcome& viewer, int count) {
  for (int i = 0; i < count; ++i) {
    auto record = co_await read_record(viewer.read_half, *viewer.cipher);
    if (!record || !*record) throw std::runtime_error("read failed");
    benchmark::DoNotOptimize((*record)->payload.data());
  }
}

// write_record on one task, read_record on another, over one loopback connection.
void BM_SealedFrameRecordsOverLoopback(benchmark::State& state) {
  corvane_runtime::Runtime runtime("bench", 2);
  runtime.start();
  auto session = corvane_runtime::block_on(runtime, open_session());
  const Bytes payload(kRecordSize, 0xa5);
  for (auto _ : state) {
    corvane_runtime::block_on(runtime, [](Session& s, const Bytes& p) -> awaitable<void> {
      const auto executor = co_await boost::asio::this_coro::executor;
      auto writer = corvane_runtime::spawn(executor, write_records(*s.host, p));
      co_await read_records(*s.viewer, kRecordsPerIteration);
      auto joined = co_await writer.join();
      joined.value();
    }(session, payload));
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * kRecordsPerIteration * kRecordSize);
}
BENCHMARK(BM_SealedFrameRecordsOverLoopback)->Unit(benchmark::kMillisecond)->UseRealTime();

// The producer's path: records into the session's outbox, the writer task seals and writes
// them, the peer reads them.
void BM_QueuedRecordsThroughTheWriter(benchmark::State& state) {
  corvane_runtime::Runtime runtime("bench", 2);
  runtime.start();
  auto session = corvane_runtime::block_on(runtime, open_session());
  auto outbox = std::make_shared<Outbox>(kRecordsPerIteration);
  auto writer = corvane_runtime::spawn(runtime.executor(), writer_task(std::move(session.host->write_half), outbox,
                                                                       session.host->cipher, LanSessionSettings{}));
  const Bytes payload(kRecordSize, 0xa5);
  for (auto _ : state) {
    for (int i = 0; i < kRecordsPerIteration; ++i) {
      outbox->push_record(kind_byte(LanRecordKind::Frame), payload);
    }
    corvane_runtime::block_on(runtime, read_records(*session.viewer, kRecordsPerIteration));
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * kRecordsPerIteration * kRecordSize);
  writer.abort();
}
BENCHMARK(BM_QueuedRecordsThroughTheWriter)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace corvane_network::lan_session

CORVANE_BENCHMARK_MAIN();
