// Runtimes: an io_context run by a group of named threads, with its own blocking pool.
// The application has three: the UI runtime, "corvane-net" (workers "qx-net") and the
// single-threaded audit runtime. A task runs on the runtime that spawned it.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include "corvane_runtime/blocking.hpp"

namespace corvane_runtime {

using Executor = boost::asio::any_io_executor;

// start(), stop() and join() belong to the thread that owns the runtime; executor(),
// context() and current() may be used from any thread.
//
// Shut down by cancellation: abort and join the runtime's tasks, then stop it. stop()
// leaves queued handlers and suspended tasks unrun; they are destroyed with the runtime.
// A task still parked on a Notify, lock, queue or broadcast of this library when its
// runtime is destroyed must not be woken afterwards.
class Runtime {
public:
  // `thread_name` names every worker and blocking thread (the OS keeps 15 characters).
  // `worker_threads` 0 means one per logical processor; 1 makes a single-threaded runtime.
  explicit Runtime(std::string thread_name, std::size_t worker_threads = 0);
  // stop() and join().
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  // Starts the worker threads. A runtime never started runs its tasks only while
  // block_on (task.hpp) drives it on the calling thread.
  void start();
  // Makes every worker return as soon as its current handler ends.
  void stop();
  // Waits for the workers to return.
  void join();

  bool started() const { return !workers_.empty(); }
  const std::string& thread_name() const { return thread_name_; }
  std::size_t worker_threads() const { return worker_count_; }
  Executor executor() { return context_.get_executor(); }
  boost::asio::io_context& context() { return context_; }
  BlockingPool& blocking_pool() { return blocking_; }

  // The runtime whose worker or blocking thread calls, or which block_on is driving on
  // this thread; null elsewhere.
  static Runtime* current();

private:
  std::string thread_name_;
  std::size_t worker_count_;
  boost::asio::io_context context_;
  std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work_;
  std::vector<std::thread> workers_;
  BlockingPool blocking_;
};

namespace detail {

// Makes Runtime::current() report `runtime` on this thread until the scope ends.
class CurrentRuntimeScope {
public:
  explicit CurrentRuntimeScope(Runtime* runtime);
  ~CurrentRuntimeScope();
  CurrentRuntimeScope(const CurrentRuntimeScope&) = delete;
  CurrentRuntimeScope& operator=(const CurrentRuntimeScope&) = delete;

private:
  Runtime* previous_;
};

}  // namespace detail

}  // namespace corvane_runtime
