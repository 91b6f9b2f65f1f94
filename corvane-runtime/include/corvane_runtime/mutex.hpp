// Async mutex around a value: the guard may be held across co_await, and waiters on any
// runtime are served in arrival order, each resumed on its own executor.
#pragma once

#include <optional>
#include <utility>
#include <variant>

#include <boost/asio/awaitable.hpp>

#include "corvane_runtime/rw_lock.hpp"

namespace corvane_runtime {

template <class T>
using MutexGuard = WriteGuard<T>;

// A read-write lock used only for writing. The mutex outlives its guards and its waiting
// lock() calls. Any thread, any runtime.
template <class T = std::monostate>
class Mutex {
public:
  template <class... Args>
  explicit Mutex(Args&&... args) : lock_(std::forward<Args>(args)...) {}

  // Waits for the lock. When the waiting task is aborted (or a timeout cancels it), the
  // wait throws operation_aborted, holds nothing and holds back no later waiter.
  boost::asio::awaitable<MutexGuard<T>> lock() { return lock_.write(); }
  // The lock if it is free and nobody waits for it.
  std::optional<MutexGuard<T>> try_lock() { return lock_.try_write(); }

private:
  RwLock<T> lock_;
};

}  // namespace corvane_runtime
