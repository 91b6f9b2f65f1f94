// Runtimes: worker threads, thread names and the current-runtime marker.
#include "corvane_runtime/runtime.hpp"

#include "corvane_platform/thread_name.hpp"

namespace corvane_runtime {

namespace {
// Set only through CurrentRuntimeScope, by worker threads, blocking threads and block_on.
thread_local Runtime* current_runtime = nullptr;
}

namespace detail {

// The previous value is kept so that nested scopes restore the outer runtime when they end.
CurrentRuntimeScope::CurrentRuntimeScope(Runtime* runtime) : previous_(current_runtime) {
  current_runtime = runtime;
}

CurrentRuntimeScope::~CurrentRuntimeScope() { current_runtime = previous_; }

// Outside any runtime, blocking work goes to the shared fallback pool.
BlockingPool& current_blocking_pool() {
  Runtime* runtime = Runtime::current();
  return runtime ? runtime->blocking_pool() : BlockingPool::fallback();
}

}  // namespace detail

namespace {
std::size_t default_worker_count(std::size_t requested) {
  if (requested > 0) return requested;
  // hardware_concurrency() may report 0 when the count is unknown; then one worker is used.
  const unsigned processors = std::thread::hardware_concurrency();
  return processors > 0 ? processors : 1;
}
}  // namespace

// The work guard created here keeps run() from returning while the queue is empty.
Runtime::Runtime(std::string thread_name, std::size_t worker_threads)
    : thread_name_(std::move(thread_name)),
      worker_count_(default_worker_count(worker_threads)),
      work_(std::in_place, context_.get_executor()),
      blocking_(thread_name_, BlockingPool::default_max_threads, this) {}

Runtime::~Runtime() {
  stop();
  join();
}

void Runtime::start() {
  if (started()) return;
  // After stop(), run() returns at once until restart() is called. The work guard that stop()
  // dropped is recreated, so start() works again after stop() and join().
  if (context_.stopped()) context_.restart();
  if (!work_) work_.emplace(context_.get_executor());
  workers_.reserve(worker_count_);
  for (std::size_t i = 0; i < worker_count_; ++i) {
    workers_.emplace_back([this] {
      corvane_platform::set_current_thread_name(thread_name_);
      detail::CurrentRuntimeScope scope(this);
      context_.run();
    });
  }
}

void Runtime::stop() {
  // The work guard is dropped and the context stopped, so run() returns even with handlers still
  // queued.
  work_.reset();
  context_.stop();
}

void Runtime::join() {
  // Clearing the workers makes started() false again, which lets start() run once more.
  for (auto& worker : workers_) worker.join();
  workers_.clear();
}

Runtime* Runtime::current() { return current_runtime; }

}  // namespace corvane_runtime
