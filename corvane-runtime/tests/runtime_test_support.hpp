// Shared by the runtime tests: bounded runs of a coroutine on a runtime, bounded polling
// from the test thread, and thread names.
#pragma once

#include <chrono>
#include <functional>
#include <stdexcept>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <pthread.h>

#include "corvane_runtime/task.hpp"
#include "corvane_runtime/time.hpp"

namespace corvane_runtime::testing {

using boost::asio::awaitable;
using namespace std::chrono_literals;

inline constexpr Clock::duration test_limit = std::chrono::seconds(20);

inline std::string thread_name() {
  char name[16] = {};
  pthread_getname_np(pthread_self(), name, sizeof name);
  return name;
}

// Runs `body` as a task of `runtime` and returns its value; throws when it does not end
// within test_limit (the body is then cancelled).
template <class T>
T run_bounded(Runtime& runtime, boost::asio::awaitable<T> body) {
  auto outcome = block_on(runtime, timeout(test_limit, std::move(body)));
  if (!outcome) throw std::runtime_error("the test body did not end within its limit");
  return std::move(*outcome);
}

inline void run_bounded(Runtime& runtime, boost::asio::awaitable<void> body) {
  if (!block_on(runtime, timeout(test_limit, std::move(body)))) {
    throw std::runtime_error("the test body did not end within its limit");
  }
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

// Polls `done` from the test thread until it holds or test_limit passes.
inline bool wait_until(const std::function<bool()>& done) {
  const auto deadline = Clock::now() + test_limit;
  while (!done()) {
    if (Clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

}  // namespace corvane_runtime::testing
