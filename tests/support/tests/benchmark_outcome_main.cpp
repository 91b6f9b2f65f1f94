// A benchmark program with one benchmark that passes and one that fails, for the test of
// how a benchmark program ends.
#include <benchmark/benchmark.h>

#include "corvane_test/benchmark_main.hpp"

namespace {

void BM_Passes(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(state.iterations());
}
BENCHMARK(BM_Passes)->Iterations(1);

void BM_Fails(benchmark::State& state) {
  for (auto _ : state) {
    state.SkipWithError("the measured thing broke");
    break;
  }
}
BENCHMARK(BM_Fails)->Iterations(1);

}  // namespace

CORVANE_BENCHMARK_MAIN();
