// The blocking thread pool.
#include "corvane_runtime/blocking.hpp"

#include "corvane_platform/thread_name.hpp"
#include "corvane_runtime/runtime.hpp"

namespace corvane_runtime {

BlockingPool::BlockingPool(std::string thread_name, std::size_t max_threads, Runtime* runtime)
    : thread_name_(std::move(thread_name)),
      max_threads_(max_threads > 0 ? max_threads : 1),
      runtime_(runtime) {}

BlockingPool::~BlockingPool() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  for (auto& thread : threads_) thread.join();
}

void BlockingPool::submit(std::function<void()> job) {
  std::unique_lock lock(mutex_);
  if (stopping_) {
    lock.unlock();
    job();
    return;
  }
  jobs_.push_back(std::move(job));
  // Threads woken but not yet running still count as idle, so a burst of submissions
  // starts as many threads as it has jobs.
  if (jobs_.size() > idle_ && threads_.size() < max_threads_) {
    threads_.emplace_back([this] { work(); });
  }
  lock.unlock();
  wake_.notify_one();
}

std::size_t BlockingPool::thread_count() const {
  std::lock_guard lock(mutex_);
  return threads_.size();
}

void BlockingPool::work() {
  corvane_platform::set_current_thread_name(thread_name_);
  detail::CurrentRuntimeScope scope(runtime_);
  std::unique_lock lock(mutex_);
  for (;;) {
    ++idle_;
    wake_.wait(lock, [this] { return stopping_ || !jobs_.empty(); });
    --idle_;
    if (jobs_.empty()) return;  // stopping, and nothing left to run
    auto job = std::move(jobs_.front());
    jobs_.pop_front();
    lock.unlock();
    job();
    job = nullptr;  // whatever the job captured goes before the lock is taken again
    lock.lock();
  }
}

BlockingPool& BlockingPool::fallback() {
  static BlockingPool pool("corvane-block", default_max_threads, nullptr);
  return pool;
}

}  // namespace corvane_runtime
