// The encoder's own threads for the strips of one frame: started once, shared by every
// caller. A caller works through its own strips too, so a busy pool only slows it down,
// never leaves it waiting on work nobody runs.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace corvane_capture::encoder::detail {

class StripPool {
public:
  explicit StripPool(unsigned workers);
  ~StripPool();
  StripPool(const StripPool&) = delete;
  StripPool& operator=(const StripPool&) = delete;

  // Runs job(0) … job(count - 1) on the calling thread and the pool's threads at once;
  // returns when every one has returned. `job` must not throw.
  void run(std::size_t count, const std::function<void(std::size_t)>& job);

  // The pool of the process: one worker fewer than the strips a frame takes by default.
  static StripPool& shared();

private:
  struct Batch;
  void work();
  // Runs the next unclaimed job of `batch`; false when none is left.
  static bool run_one(Batch& batch);

  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::shared_ptr<Batch>> queue_;
  bool stopping_ = false;
  std::vector<std::thread> threads_;
};

}  // namespace corvane_capture::encoder::detail
