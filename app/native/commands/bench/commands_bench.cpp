// What a call costs the page: dispatch of a trivial command (JSON arguments in, JSON
// answer out), and the frame command answering a 1920x1080 frame that waits while viewing.
#include <benchmark/benchmark.h>

#include <array>
#include <chrono>
#include <future>
#include <memory>
#include <span>
#include <thread>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/json.hpp>

#include "corvane_app/commands/dispatch.hpp"
#include "corvane_common/audit.hpp"
#include "corvane_db/db_pool.hpp"
#include "corvane_capture/encoder.hpp"
#include "corvane_network/lan_session/connect.hpp"
#include "corvane_network/lan_session/lan_host.hpp"
#include "corvane_network/lan_session/viewer.hpp"
#include "corvane_runtime/queue.hpp"
#include "corvane_runtime/task.hpp"
#include "corvane_services/managers/lan_session.hpp"
#include "corvane_services/services/transfer.hpp"
#include "corvane_test/benchmark_main.hpp"
#include "corvane_test/temp_dir.hpp"

namespace {

namespace svc = corvane_services;
namespace ls = corvane_network::lan_session;
using corvane_app::CommandOutcome;

// Holds a temporary directory, a two-thread UI runtime and the services container whose database
// file sits in that directory. Members are destroyed in reverse order, so the services are
// released first, then the runtime, and the directory goes last.
struct Bench {
  corvane_test::TempDir dir;
  corvane_runtime::Runtime ui{"commands-bench", 2};
  std::shared_ptr<svc::app::AppServices> state;

  // The runtime is started before any call, because `call` hands dispatch this runtime's executor.
  Bench() {
    ui.start();
    state = std::make_shared<svc::app::AppServices>(svc::app::AppServices{
        .db = corvane_db::DbPool::open(dir / "corvane.db").value(),
        .lan_sessions = std::make_shared<svc::managers::lan_session::LanSessionManager>(
            corvane_network::lan_session::LanHost::create()),
        .transfers = std::make_shared<svc::services::transfer::TransferQueue>(),
        .audit = corvane_common::audit::AuditLog::memory_only(),
    });
  }

  // Blocks the calling thread until the command's task answers: dispatch returns at once, and the
  // respond callback fulfils the promise. The callback holds `answered` by reference, which stays
  // valid only because `future.get()` keeps this frame alive until then. The name must be one
  // dispatch knows, since an unknown name is dropped unanswered and `get()` would then wait
  // forever.
  CommandOutcome call(std::string name, boost::json::value args) {
    std::promise<CommandOutcome> answered;
    auto future = answered.get_future();
    corvane_app::commands::dispatch(
        state, corvane_app::Invocation{std::move(name), std::move(args), [&](CommandOutcome o) { answered.set_value(std::move(o)); }},
        ui.executor());
    return future.get();
  }
};

// Each iteration parses the body, dispatches, waits for the answer and serializes it, so the time
// covers JSON in, the hop to the UI runtime and back, and JSON out. The transfer id is a
// well-formed UUID. `std::get` requires the answer to be a JSON value, not a failure.
void DispatchTrivialCommand(benchmark::State& s) {
  Bench bench;
  const std::string body = R"({"transferId":"00000000-0000-4000-8000-000000000000"})";
  for (auto _ : s) {
    auto answer = bench.call("get_transfer_progress", boost::json::parse(body));
    std::string out = boost::json::serialize(std::get<boost::json::value>(answer));
    benchmark::DoNotOptimize(out);
  }
}
// Wall time, because the work runs on the runtime's threads, not the benchmark's.
BENCHMARK(DispatchTrivialCommand)->UseRealTime();

// A busy 1920x1080 desktop as the host's encoder makes it: a JPEG of gradients, edges
// and fine detail, a few hundred kilobytes.
std::vector<std::uint8_t> desktop_jpeg() {
  constexpr std::uint32_t kWidth = 1920;
  constexpr std::uint32_t kHeight = 1080;
  std::vector<std::uint8_t> pixels(std::size_t{kWidth} * kHeight * 4);
  // A fixed seed, so every run encodes the same picture and the frame size stays the same.
  std::uint32_t noise = 12345;
  for (std::uint32_t y = 0; y < kHeight; ++y) {
    for (std::uint32_t x = 0; x < kWidth; ++x) {
      noise = noise * 1664525u + 1013904223u;
      auto* pixel = &pixels[(std::size_t{y} * kWidth + x) * 4];
      // The "text" areas are every third band of 18 rows with every fifth 9-pixel column left out.
      // For example, rows 0–17 and 54–71 are text, and in them columns 0–8 and 45–53 are not.
      const bool text = (y / 18) % 3 == 0 && (x / 9) % 5 != 0;
      // Text pixels take noise bytes. The rest form a red gradient across, from 0 at x=0 to 254 at
      // x=1919 (1919*255/1920), and a green gradient down.
      pixel[0] = static_cast<std::uint8_t>(text ? (noise >> 24) : x * 255 / kWidth);
      pixel[1] = static_cast<std::uint8_t>(text ? (noise >> 16) : y * 255 / kHeight);
      // Blue alternates between 200 and 40 in a checkerboard of 64-pixel squares.
      pixel[2] = static_cast<std::uint8_t>(((x / 64) ^ (y / 64)) & 1 ? 200 : 40);
      pixel[3] = 0xFF;
    }
  }
  auto encoded = corvane_capture::encoder::encode_frame(
      static_cast<std::uint8_t>(corvane_capture::FrameFormat::Jpeg), 75, pixels, kWidth, kHeight);
  return *encoded.value().data;
}

// Every byte is 0x5A. Host and viewer each call this, so both hold the same key without any
// exchange.
ls::SessionKey session_key() {
  std::array<std::uint8_t, ls::SessionKey::size()> bytes{};
  bytes.fill(0x5A);
  return ls::SessionKey(std::span<const std::uint8_t, ls::SessionKey::size()>(bytes));
}

// Port 0 lets the system pick a free loopback port. The caller reads the port back from
// `local_endpoint()`.
boost::asio::awaitable<ls::tcp::acceptor> open_listener() {
  co_return ls::tcp::acceptor(co_await boost::asio::this_coro::executor,
                              ls::tcp::endpoint(boost::asio::ip::address_v4::loopback(), 0));
}

// The viewer side of a real session: this PC's LAN host asks `port` with the host's key.
boost::asio::awaitable<corvane_core::Result<void>> view(std::shared_ptr<ls::LanHost> viewer, std::uint16_t port) {
  // A failed connection returns its error. Otherwise the result is the outcome of the session
  // request made with the shared key.
  auto connecting = ls::connect_any({"127.0.0.1"}, port, ls::LanSessionSettings{});
  auto stream = co_await std::move(connecting);
  if (!stream) co_return std::move(stream).error();
  ls::ViewerRequest request;
  request.session_key = session_key();
  ls::LanViewer session(std::move(viewer));
  auto requesting = session.request_session(std::move(*stream), std::move(request));
  co_return co_await std::move(requesting);
}

// The frame command while this PC views a real session over loopback: the host has sent
// a 1920x1080 JPEG, which waits for the page.
void CaptureFrameWhileViewing(benchmark::State& s) {
  Bench bench;
  auto host = ls::LanHost::create();
  // The host reports its events into this channel, which can hold 64 of them.
  auto [events, received] = corvane_runtime::channel<ls::HostEvent>(64);
  host->start_hosting(std::move(events));
  host->set_session_key(session_key());
  // `block_on` runs the coroutine on the UI runtime and waits for its result here.
  auto listener = corvane_runtime::block_on(bench.ui, open_listener());
  const auto port = listener.local_endpoint().port();
  // The accept loop runs as its own task for the whole benchmark, until it is aborted below.
  auto accepting = corvane_runtime::spawn(bench.ui.executor(), host->accept_loop(std::move(listener)));
  // The viewer is the services container's own LAN host, so the frame it receives is the one the
  // command answers.
  const auto viewer = bench.state->lan_sessions->host();
  if (!corvane_runtime::block_on(bench.ui, view(viewer, port))) {
    s.SkipWithError("the session did not open");
    return;
  }
  // One frame is built once and reused. The loops below wait for the host to accept it and for the
  // viewer to hold it before timing starts.
  const auto frame = desktop_jpeg();
  // The host admits the key holder once its side of the handshake is through.
  while (!host->queue_frame(frame)) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  while (viewer->remote_frame().empty()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  // Each iteration answers the same waiting frame. `std::get` requires a bytes answer.
  for (auto _ : s) {
    auto answer = bench.call("get_capture_frame", boost::json::object{});
    benchmark::DoNotOptimize(std::get<std::vector<std::uint8_t>>(answer).data());
  }
  // Bytes processed are iterations times the frame size. For example, 1000 calls of a 300 000-byte
  // frame count 300 MB.
  s.SetBytesProcessed(static_cast<std::int64_t>(s.iterations()) * static_cast<std::int64_t>(frame.size()));
  s.counters["frame_bytes"] = static_cast<double>(frame.size());
  // The accept loop is aborted and joined before either host shuts down.
  accepting.abort();
  (void)corvane_runtime::block_on(bench.ui, accepting.join());
  corvane_runtime::block_on(bench.ui, host->shutdown());
  corvane_runtime::block_on(bench.ui, viewer->shutdown());
}
// Five runs, reported only as their aggregates.
BENCHMARK(CaptureFrameWhileViewing)->UseRealTime()->Repetitions(5)->ReportAggregatesOnly(true);

}  // namespace

CORVANE_BENCHMARK_MAIN();
