// What a call costs the page: dispatch of a trivial command (JSON arguments in, JSON
// answer out), and the frame command answering a 1920x1080 frame that waits while viewing.
#include <benchmark/benchmark.h>

#include <future>
#include <memory>

#include <boost/json.hpp>

#include "corvane_app/commands/dispatch.hpp"
#include "corvane_common/audit.hpp"
#include "corvane_db/db_pool.hpp"
#include "corvane_network/lan_session/lan_host.hpp"
#include "corvane_services/managers/lan_session.hpp"
#include "corvane_services/services/transfer.hpp"
#include "corvane_test/temp_dir.hpp"

namespace {

namespace svc = corvane_services;
using corvane_app::CommandOutcome;

struct Bench {
  corvane_test::TempDir dir;
  corvane_runtime::Runtime ui{"commands-bench", 2};
  std::shared_ptr<svc::app::AppServices> state;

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

  CommandOutcome call(std::string name, boost::json::value args) {
    std::promise<CommandOutcome> answered;
    auto future = answered.get_future();
    corvane_app::commands::dispatch(
        state, corvane_app::Invocation{std::move(name), std::move(args), [&](CommandOutcome o) { answered.set_value(std::move(o)); }},
        ui.executor());
    return future.get();
  }
};

void DispatchTrivialCommand(benchmark::State& s) {
  Bench bench;
  const std::string body = R"({"transferId":"00000000-0000-4000-8000-000000000000"})";
  for (auto _ : s) {
    auto answer = bench.call("get_transfer_progress", boost::json::parse(body));
    std::string out = boost::json::serialize(std::get<boost::json::value>(answer));
    benchmark::DoNotOptimize(out);
  }
}
BENCHMARK(DispatchTrivialCommand)->UseRealTime();

void CaptureFrameWhileViewing(benchmark::State& s) {
  Bench bench;
  // A JPEG of a busy 1920x1080 desktop runs to a few hundred kilobytes; the command
  // copies it without looking inside.
  std::vector<std::uint8_t> frame(400 * 1024, 0x5A);
  frame[0] = 0xFF;
  frame[1] = 0xD8;
  bench.state->lan_sessions->host()->store_remote_frame(frame);
  for (auto _ : s) {
    auto answer = bench.call("get_capture_frame", boost::json::object{});
    benchmark::DoNotOptimize(std::get<std::vector<std::uint8_t>>(answer).data());
  }
  s.SetBytesProcessed(static_cast<std::int64_t>(s.iterations()) * static_cast<std::int64_t>(frame.size()));
}
BENCHMARK(CaptureFrameWhileViewing)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
