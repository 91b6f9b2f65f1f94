// Shared by the runtime tests: the shared bounded runs and polling, two runtimes, and
// thread names.
#pragma once

#include <chrono>
#include <functional>
#include <stdexcept>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <pthread.h>

#include "corvane_runtime/parked_waits.hpp"
#include "corvane_runtime/task.hpp"
#include "corvane_runtime/time.hpp"
#include "corvane_test/run_bounded.hpp"

namespace corvane_runtime::testing {

using boost::asio::awaitable;
using namespace std::chrono_literals;

inline constexpr Clock::duration test_limit = corvane_test::kTestLimit;

inline std::string thread_name() {
  char name[16] = {};
  pthread_getname_np(pthread_self(), name, sizeof name);
  return name;
}

using corvane_test::run_bounded;
using corvane_test::wait_until;

// Waits until `count` more waits are parked than the `before` the test read earlier.
inline bool wait_parked(std::size_t before, std::size_t count = 1) {
  return wait_until([=] { return parked_waits() >= before + count; });
}

// Two started runtimes, "rt-a" and "rt-b", for wake-ups that cross between them.
class TwoRuntimes : public ::testing::Test {
protected:
  TwoRuntimes() {
    a_.start();
    b_.start();
  }
  Runtime a_{"rt-a", 2};
  Runtime b_{"rt-b", 2};
};

}  // namespace corvane_runtime::testing
