// Cost of logging statements that the filter rejects: trace and debug lines sit on the
// input and event paths, where they must cost no more than a comparison.
#include <cstdlib>
#include <string>

#include <benchmark/benchmark.h>

#include "corvane_common/logging.hpp"
#include "corvane_test/benchmark_main.hpp"

CORVANE_LOG_TARGET("corvane_services::events");

namespace {

using corvane_common::logging::Filter;
using corvane_common::logging::LogLevel;
using corvane_common::logging::LogSettings;

// The start-up filter on the console alone; nothing below is written.
void set_up_logging() {
  static const bool done = [] {
    ::unsetenv(std::string(corvane_common::logging::kFilterVariable).c_str());
    return static_cast<bool>(
        corvane_common::logging::init(LogSettings{.log_to_file = false, .level = LogLevel::Info}));
  }();
  if (!done) std::abort();
}

void BM_DisabledTrace(benchmark::State& state) {
  set_up_logging();
  for (auto _ : state) {
    CORVANE_TRACE("Mouse moved");
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_DisabledTrace);

// The fields would allocate and format; a rejected statement never builds them.
void BM_DisabledDebugWithFields(benchmark::State& state) {
  set_up_logging();
  const std::string event = "DeviceRegistered { id: 7b0c9a54-0c39-4c43-a1d5-2f4c1c1e0d11 }";
  int subscribers = 1;
  for (auto _ : state) {
    CORVANE_DEBUG("Event published", field("subscribers", subscribers), field("event", event));
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_DisabledDebugWithFields);

// What each statement would pay without its cached decision.
void BM_UncachedFilterDecision(benchmark::State& state) {
  const auto filter = Filter::default_for(LogLevel::Info);
  for (auto _ : state) {
    benchmark::DoNotOptimize(filter.enabled("corvane_services::events", LogLevel::Trace));
  }
}
BENCHMARK(BM_UncachedFilterDecision);

}  // namespace

CORVANE_BENCHMARK_MAIN();
