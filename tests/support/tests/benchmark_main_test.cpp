// A benchmark that fails makes its program fail, so that `make bench` stops on it.
#include <string>

#include <gtest/gtest.h>

#include "corvane_test/subprocess.hpp"

namespace corvane_test {
namespace {

TEST(BenchmarkMain, AFailedBenchmarkFailsTheProgram) {
  struct Case {
    const char* filter;
    int exit_code;
  };
  for (const Case& c : {Case{"BM_Passes", 0}, Case{"BM_Fails", 1}, Case{".", 1}}) {
    SCOPED_TRACE(c.filter);
    const auto run = run_program({CORVANE_BENCHMARK_OUTCOME, std::string("--benchmark_filter=") + c.filter});
    ASSERT_TRUE(run.finished);
    EXPECT_EQ(run.exit_code, c.exit_code) << run.output << run.error_output;
    // The failure is still reported as the library reports it.
    EXPECT_EQ(run.output.find("ERROR OCCURRED: 'the measured thing broke'") != std::string::npos, c.exit_code == 1)
        << run.output;
  }
}

}  // namespace
}  // namespace corvane_test
