// TaskSet: the tasks one owner started and must end before what they use is gone. The
// owner spawns through it, and ends them all with abort_and_join() (or join_all() for
// tasks that end by themselves). A failure that escaped a task is never lost: one that
// is joined here, or whose finished handle is pruned, goes to the task failure handler.
//
// Threads: any; spawn and the joins may be called from any runtime.
#pragma once

#include <cstddef>
#include <exception>
#include <mutex>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "corvane_runtime/task.hpp"

namespace corvane_runtime {

class TaskSet {
public:
  TaskSet() = default;
  TaskSet(const TaskSet&) = delete;
  TaskSet& operator=(const TaskSet&) = delete;
  // Tasks still running are aborted; nothing waits for them here, so an owner whose tasks
  // use its members must call abort_and_join() first.
  ~TaskSet() { abort_all(); }

  // Starts `body` (a callable returning an awaitable, or an awaitable) on `executor` and
  // keeps its handle; finished handles are dropped.
  template <class F>
  void spawn(const Executor& executor, F body) {
    auto task = corvane_runtime::spawn(executor, std::move(body));
    std::lock_guard lock(mutex_);
    std::erase_if(tasks_, [](const TaskHandle<void>& owned) { return owned.is_finished(); });
    tasks_.push_back(std::move(task));
  }

  // Requests the end of every task; takes effect at each one's next suspension.
  void abort_all() {
    std::lock_guard lock(mutex_);
    for (const auto& task : tasks_) task.abort();
  }

  // Waits for the end of every task started so far, reporting their failures. Cancelled
  // (by a deadline, say), it keeps the tasks it has not seen end, so a later abort still
  // reaches them.
  boost::asio::awaitable<void> join_all() {
    std::vector<TaskHandle<void>> tasks;
    {
      std::lock_guard lock(mutex_);
      tasks.swap(tasks_);
    }
    std::exception_ptr cancelled;
    for (std::size_t i = 0; i < tasks.size(); ++i) {
      try {
        auto joined = co_await tasks[i].join();
        if (!joined) report_task_failure(joined.error());
      } catch (...) {
        cancelled = std::current_exception();
        std::lock_guard lock(mutex_);
        for (std::size_t left = i; left < tasks.size(); ++left) tasks_.push_back(std::move(tasks[left]));
        break;
      }
    }
    if (cancelled) std::rethrow_exception(cancelled);
  }

  // Tasks started here that have not ended yet.
  std::size_t running() const {
    std::lock_guard lock(mutex_);
    std::size_t count = 0;
    for (const auto& task : tasks_) count += task.is_finished() ? 0 : 1;
    return count;
  }

  boost::asio::awaitable<void> abort_and_join() {
    abort_all();
    co_await join_all();
  }

private:
  mutable std::mutex mutex_;
  std::vector<TaskHandle<void>> tasks_;
};

}  // namespace corvane_runtime
