// The strip threads: a queue of batches, each job of a batch claimed by whoever comes first.
#include "strip_pool.hpp"

#include <atomic>

#include "corvane_capture/encoder.hpp"
#include "corvane_platform/thread_name.hpp"

namespace corvane_capture::encoder::detail {

struct StripPool::Batch {
  const std::function<void(std::size_t)>* job = nullptr;
  std::size_t count = 0;
  std::atomic<std::size_t> next{0};
  std::mutex mutex;
  std::condition_variable finished;
  std::size_t done = 0;
};

StripPool::StripPool(unsigned workers) {
  threads_.reserve(workers);
  for (unsigned i = 0; i < workers; ++i) threads_.emplace_back([this] { work(); });
}

StripPool::~StripPool() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  for (auto& thread : threads_) thread.join();
}

StripPool& StripPool::shared() {
  static StripPool pool(default_jpeg_strips() - 1);
  return pool;
}

bool StripPool::run_one(Batch& batch) {
  const std::size_t index = batch.next.fetch_add(1);
  if (index >= batch.count) return false;
  (*batch.job)(index);
  {
    std::lock_guard lock(batch.mutex);
    ++batch.done;
  }
  batch.finished.notify_one();
  return true;
}

void StripPool::run(std::size_t count, const std::function<void(std::size_t)>& job) {
  auto batch = std::make_shared<Batch>();
  batch->job = &job;
  batch->count = count;
  if (count > 1 && !threads_.empty()) {
    {
      std::lock_guard lock(mutex_);
      // One entry per job a worker could take; an entry whose jobs are all claimed is
      // dropped by the worker that finds it so.
      for (std::size_t i = 1; i < count; ++i) queue_.push_back(batch);
    }
    wake_.notify_all();
  }
  while (run_one(*batch)) {
  }
  std::unique_lock lock(batch->mutex);
  batch->finished.wait(lock, [&] { return batch->done == count; });
}

void StripPool::work() {
  corvane_platform::set_current_thread_name("corvane-strips");
  for (;;) {
    std::shared_ptr<Batch> batch;
    {
      std::unique_lock lock(mutex_);
      wake_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
      if (queue_.empty()) return;
      batch = std::move(queue_.front());
      queue_.pop_front();
    }
    run_one(*batch);
  }
}

}  // namespace corvane_capture::encoder::detail
