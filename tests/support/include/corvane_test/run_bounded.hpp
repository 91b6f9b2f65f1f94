// Bounded runs for tests of coroutine code: a body run on a runtime ends within the test
// limit or the test fails, instead of hanging the suite. Header-only: only the tests of
// libraries that link the runtime include it.
#pragma once

#include <chrono>
#include <functional>
#include <stdexcept>
#include <thread>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "corvane_runtime/runtime.hpp"
#include "corvane_runtime/task.hpp"
#include "corvane_runtime/time.hpp"

namespace corvane_test {

// Every bounded body ends within this, or fails. It guards against a hang and measures
// nothing: under sanitizers on a machine that a parallel build keeps busy, what takes a
// second when idle can take a minute, and a test must still pass there.
inline constexpr corvane_runtime::Clock::duration kTestLimit = std::chrono::seconds(120);

// Runs `body` as a task of `runtime` and returns its value; throws when it does not end
// within `limit` (the body is then cancelled). A body whose own deadlines are longer than
// kTestLimit passes a limit beyond them.
template <class T>
T run_bounded(corvane_runtime::Runtime& runtime, boost::asio::awaitable<T> body,
              corvane_runtime::Clock::duration limit = kTestLimit) {
  auto outcome = corvane_runtime::block_on(runtime, corvane_runtime::timeout(limit, std::move(body)));
  if (!outcome) throw std::runtime_error("the test body did not end within its limit");
  return std::move(*outcome);
}

inline void run_bounded(corvane_runtime::Runtime& runtime, boost::asio::awaitable<void> body,
                        corvane_runtime::Clock::duration limit = kTestLimit) {
  if (!corvane_runtime::block_on(runtime, corvane_runtime::timeout(limit, std::move(body)))) {
    throw std::runtime_error("the test body did not end within its limit");
  }
}

// Polls `done` from the test thread until it holds or kTestLimit passes.
inline bool wait_until(const std::function<bool()>& done) {
  const auto deadline = corvane_runtime::Clock::now() + kTestLimit;
  while (!done()) {
    if (corvane_runtime::Clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

}  // namespace corvane_test
