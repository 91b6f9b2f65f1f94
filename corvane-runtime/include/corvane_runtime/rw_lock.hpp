// Async read-write lock around a value. Fair: requests are served in arrival order, so a
// waiting writer holds back the readers that come after it (no writer starvation), and
// the readers queued together behind a writer enter together. Safe across runtimes; each
// waiter is resumed on its own executor.
#pragma once

#include <memory>
#include <optional>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "corvane_runtime/detail/lock_core.hpp"
#include "corvane_runtime/lock_guard.hpp"

namespace corvane_runtime {

template <class T>
using ReadGuard = LockGuard<const T, false>;
template <class T>
using WriteGuard = LockGuard<T, true>;

// The lock outlives its guards and its waiting calls. Any thread, any runtime. Waits that
// are cancelled (task aborted, timeout) throw operation_aborted and hold nothing.
template <class T>
class RwLock {
public:
  template <class... Args>
  explicit RwLock(Args&&... args) : value_(std::forward<Args>(args)...) {}
  RwLock(const RwLock&) = delete;
  RwLock& operator=(const RwLock&) = delete;

  boost::asio::awaitable<ReadGuard<T>> read() {
    co_await core_->acquire(false);
    co_return ReadGuard<T>(*core_, value_);
  }
  boost::asio::awaitable<WriteGuard<T>> write() {
    co_await core_->acquire(true);
    co_return WriteGuard<T>(*core_, value_);
  }

  // Succeed only when the lock can be had now and nobody waits.
  std::optional<ReadGuard<T>> try_read() {
    if (!core_->try_acquire(false)) return std::nullopt;
    return ReadGuard<T>(*core_, value_);
  }
  std::optional<WriteGuard<T>> try_write() {
    if (!core_->try_acquire(true)) return std::nullopt;
    return WriteGuard<T>(*core_, value_);
  }

private:
  std::shared_ptr<detail::LockCore> core_ = std::make_shared<detail::LockCore>();
  T value_;
};

}  // namespace corvane_runtime
