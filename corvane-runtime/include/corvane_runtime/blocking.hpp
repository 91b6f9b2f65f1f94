// The blocking thread pool: work that would stall an asynchronous worker (capture and
// encoding, Argon2, SQLite) runs here and its result is handed back to the coroutine
// that awaits it.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/error.hpp>

#include "corvane_runtime/detail/wait_node.hpp"

namespace corvane_runtime {

class Runtime;

// A pool of named threads that grows on demand up to `max_threads` and keeps its threads
// until it is destroyed. submit() never blocks; jobs run in submission order as threads
// become free. The destructor runs the jobs still queued, then joins every thread.
class BlockingPool {
public:
  static constexpr std::size_t default_max_threads = 64;

  // `runtime` (may be null) is what Runtime::current() reports on the pool's threads.
  BlockingPool(std::string thread_name, std::size_t max_threads, Runtime* runtime);
  ~BlockingPool();
  BlockingPool(const BlockingPool&) = delete;
  BlockingPool& operator=(const BlockingPool&) = delete;

  // Any thread. After the destructor started, the job runs on the calling thread.
  void submit(std::function<void()> job);
  std::size_t thread_count() const;

  // The pool used by code that runs outside any runtime (threads "corvane-block").
  static BlockingPool& fallback();

private:
  void work();

  std::string thread_name_;
  std::size_t max_threads_;
  Runtime* runtime_;
  mutable std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> jobs_;
  std::vector<std::thread> threads_;
  std::size_t idle_ = 0;
  bool stopping_ = false;
};

namespace detail {

// The calling thread's runtime's pool, or the fallback pool outside any runtime.
BlockingPool& current_blocking_pool();

template <class R>
class BlockingJob final : public WaitNode {
public:
  using Stored = std::conditional_t<std::is_void_v<R>, std::monostate, R>;

  template <class F>
  void run(F& fn) noexcept {
    try {
      if constexpr (std::is_void_v<R>) {
        fn();
      } else {
        value_.emplace(fn());
      }
    } catch (...) {
      error_ = std::current_exception();
    }
    bool wake = false;
    {
      std::lock_guard lock(mutex_);
      done_ = true;
      wake = std::exchange(parked, false);
    }
    if (wake) complete();
  }

  // Under the job's lock: park unless the job already ran.
  bool park_if_running() {
    std::lock_guard lock(mutex_);
    if (done_) return false;
    parked = true;
    return true;
  }

  R take() {
    if (error_) std::rethrow_exception(error_);
    if constexpr (!std::is_void_v<R>) return std::move(*value_);
  }

private:
  void cancel() override {
    bool unparked = false;
    {
      std::lock_guard lock(mutex_);
      unparked = std::exchange(parked, false);
    }
    if (unparked) complete(boost::asio::error::operation_aborted);
  }

  std::mutex mutex_;
  bool done_ = false;
  std::optional<Stored> value_;
  std::exception_ptr error_;
};

}  // namespace detail

// Runs `fn` on the blocking pool of the current runtime and resumes the caller on its own
// executor with fn's result, or rethrows what fn threw. Cancelling the awaiting task (an
// abort, a timeout) resumes it at once with operation_aborted; fn still runs to its end
// and its result is dropped.
template <class F>
boost::asio::awaitable<std::invoke_result_t<F&>> spawn_blocking(F fn) {
  using R = std::invoke_result_t<F&>;
  auto job = std::make_shared<detail::BlockingJob<R>>();
  detail::current_blocking_pool().submit(
      [job, fn = std::make_shared<F>(std::move(fn))] { job->run(*fn); });
  auto parked = detail::park(job, [job] { return job->park_if_running(); });
  co_await std::move(parked);
  co_return job->take();
}

}  // namespace corvane_runtime
