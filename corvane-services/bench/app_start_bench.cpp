// Start-up and shutdown of the whole native side on a warm data folder (one earlier start
// made the database, the keys and the audit trail): the native side driver runs in a
// network namespace of its own with no route anywhere, as often as the benchmark asks.
// The iteration time is app::initialize up to "Corvane initialized" as the driver measures
// it (target: under 300 ms); the counters add the process launch to that line, and the
// shutdown on SIGTERM.
//
// Needs root (network namespaces); without it, says so and measures nothing.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>

#include <benchmark/benchmark.h>

#include "corvane_test/benchmark_main.hpp"
#include "corvane_test/subprocess.hpp"
#include "corvane_test/temp_dir.hpp"
#include "corvane_test/veth_pair.hpp"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

std::optional<std::string> line_after(const std::filesystem::path& log, const std::string& prefix,
                                      std::chrono::milliseconds limit) {
  for (const auto end = Clock::now() + limit; Clock::now() < end;) {
    std::ifstream in(log);
    for (std::string line; std::getline(in, line);) {
      if (line.rfind(prefix, 0) == 0) return line.substr(prefix.size());
    }
    std::this_thread::sleep_for(1ms);
  }
  return std::nullopt;
}

struct Run {
  double initialize_ms = 0;
  double launch_to_initialized_ms = 0;
  double shutdown_ms = 0;
};

// One start and SIGTERM of the driver on `home`; nullopt when it did not go through.
std::optional<Run> start_and_stop(const std::filesystem::path& home, const std::filesystem::path& log) {
  std::filesystem::remove(log);
  const auto launched = Clock::now();
  corvane_test::BackgroundProgram native(
      {"unshare", "--net", "env", "XDG_DATA_HOME=" + home.string(), CORVANE_NATIVE_DRIVER}, log.string());
  const auto initialized = line_after(log, "initialized ", 30s);
  if (!initialized) return std::nullopt;
  Run run;
  run.launch_to_initialized_ms = std::chrono::duration<double, std::milli>(Clock::now() - launched).count();
  run.initialize_ms = std::stod(initialized->substr(initialized->find(' ') + 1)) / 1000.0;
  if (native.stop() != 0) return std::nullopt;
  const auto stopped = line_after(log, "stopped ", 1s);
  if (!stopped) return std::nullopt;
  run.shutdown_ms = std::stod(*stopped) / 1000.0;
  return run;
}

void BM_NativeSideStartAndShutdown(benchmark::State& state) {
  corvane_test::TempDir dir;
  const auto home = dir / "data";
  const auto log = dir / "native.log";
  if (!start_and_stop(home, log)) {
    state.SkipWithError("the first start did not go through");
    return;
  }
  double launch_total = 0, shutdown_total = 0, shutdown_max = 0;
  for (auto _ : state) {
    const auto run = start_and_stop(home, log);
    if (!run) {
      state.SkipWithError("a start did not go through");
      return;
    }
    state.SetIterationTime(run->initialize_ms / 1000.0);
    launch_total += run->launch_to_initialized_ms;
    shutdown_total += run->shutdown_ms;
    shutdown_max = std::max(shutdown_max, run->shutdown_ms);
  }
  const auto runs = static_cast<double>(state.iterations());
  state.counters["launch_to_initialized_ms"] = launch_total / runs;
  state.counters["shutdown_ms"] = shutdown_total / runs;
  state.counters["shutdown_max_ms"] = shutdown_max;
}
BENCHMARK(BM_NativeSideStartAndShutdown)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(10);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  if (!corvane_test::VethPair::available()) {
    std::printf("corvane-services-start-bench: skipped, network namespaces need root\n");
    return 0;
  }
  return corvane_test::run_benchmarks() ? 0 : 1;
}
