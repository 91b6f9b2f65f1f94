// Runs the benchmarks a program registered and makes a failed one fail the program: Google
// Benchmark prints "ERROR OCCURRED" for a run that called SkipWithError and still exits 0,
// so `make bench` would report success over it. Header-only: every benchmark program can
// include it.
#pragma once

#include <cstdio>
#include <vector>

#include <benchmark/benchmark.h>

namespace corvane_test {

// The default display reporter, noting whether any run reported an error.
class FailureNotingReporter : public benchmark::BenchmarkReporter {
public:
  FailureNotingReporter() : shown_(benchmark::CreateDefaultDisplayReporter()) {}

  bool ReportContext(const Context& context) override { return shown_->ReportContext(context); }
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) failed_ = failed_ || run.error_occurred;
    shown_->ReportRuns(runs);
  }
  void Finalize() override { shown_->Finalize(); }

  bool failed() const { return failed_; }

private:
  benchmark::BenchmarkReporter* shown_;  // owned by the library
  bool failed_ = false;
};

// After benchmark::Initialize: runs the benchmarks the command line selects; false when
// one of them failed.
inline bool run_benchmarks() {
  FailureNotingReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  if (reporter.failed()) std::fprintf(stderr, "a benchmark failed\n");
  return !reporter.failed();
}

}  // namespace corvane_test

// In place of BENCHMARK_MAIN(): the program exits non-zero when a benchmark failed.
#define CORVANE_BENCHMARK_MAIN()                                       \
  int main(int argc, char** argv) {                                    \
    benchmark::Initialize(&argc, argv);                                \
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;  \
    return corvane_test::run_benchmarks() ? 0 : 1;                     \
  }                                                                    \
  static_assert(true, "takes the semicolon after the macro")
