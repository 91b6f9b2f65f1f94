// The guard of a Mutex or RwLock: access to the value while the lock is held.
#pragma once

#include <utility>

#include "corvane_runtime/detail/lock_core.hpp"

namespace corvane_runtime {

// Holds the lock (exclusive or shared) until destroyed or unlock()ed. Move-only; may be
// released on any thread. Made only by Mutex and RwLock, for a lock they just took.
template <class Value, bool Exclusive>
class LockGuard {
public:
  LockGuard(detail::LockCore& core, Value& value) : core_(&core), value_(&value) {}
  LockGuard(LockGuard&& other) noexcept
      : core_(std::exchange(other.core_, nullptr)), value_(other.value_) {}
  LockGuard& operator=(LockGuard&& other) noexcept {
    if (this != &other) {
      unlock();
      core_ = std::exchange(other.core_, nullptr);
      value_ = other.value_;
    }
    return *this;
  }
  ~LockGuard() { unlock(); }

  Value& operator*() const { return *value_; }
  Value* operator->() const { return value_; }

  void unlock() {
    if (core_) std::exchange(core_, nullptr)->release(Exclusive);
  }

private:
  detail::LockCore* core_;
  Value* value_;
};

}  // namespace corvane_runtime
