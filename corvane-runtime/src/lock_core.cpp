// Lock hand-over for Mutex and RwLock.
#include "corvane_runtime/detail/lock_core.hpp"

#include <boost/asio/error.hpp>

namespace corvane_runtime::detail {

class LockCore::Waiter final : public WaitNode {
public:
  Waiter(std::shared_ptr<LockCore> core, bool exclusive)
      : core_(std::move(core)), exclusive_(exclusive) {}
  bool exclusive() const { return exclusive_; }

private:
  void cancel() override { core_->remove_waiter(*this); }
  // Granted, but the waiter's executor died before it could take the lock.
  void abandoned() override { core_->release(exclusive_); }

  std::shared_ptr<LockCore> core_;
  bool exclusive_;
};

void LockCore::take(bool exclusive) {
  if (exclusive) {
    writer_ = true;
  } else {
    ++readers_;
  }
}

bool LockCore::try_acquire(bool exclusive) {
  std::lock_guard lock(mutex_);
  if (!waiters_.empty() || !available(exclusive)) return false;
  take(exclusive);
  return true;
}

boost::asio::awaitable<void> LockCore::acquire(bool exclusive) {
  if (try_acquire(exclusive)) co_return;
  auto waiter = std::make_shared<Waiter>(shared_from_this(), exclusive);
  auto parked = park(waiter, [this, waiter, exclusive] {
    std::lock_guard lock(mutex_);
    if (waiters_.empty() && available(exclusive)) {
      take(exclusive);
      return false;
    }
    waiters_.push(waiter);
    return true;
  });
  co_await std::move(parked);
}

void LockCore::release(bool exclusive) {
  std::vector<std::shared_ptr<WaitNode>> granted;
  {
    std::lock_guard lock(mutex_);
    if (exclusive) {
      writer_ = false;
    } else {
      --readers_;
    }
    granted = grant_waiters();
  }
  complete_all(granted);
}

// Under mutex_: hands the lock to the waiters at the front that can have it now.
std::vector<std::shared_ptr<WaitNode>> LockCore::grant_waiters() {
  std::vector<std::shared_ptr<WaitNode>> granted;
  while (!waiters_.empty()) {
    const bool exclusive = static_cast<Waiter&>(waiters_.front()).exclusive();
    if (!available(exclusive)) break;
    take(exclusive);
    granted.push_back(waiters_.pop());
    if (exclusive) break;
  }
  return granted;
}

void LockCore::remove_waiter(Waiter& waiter) {
  std::vector<std::shared_ptr<WaitNode>> granted;
  bool removed = false;
  {
    std::lock_guard lock(mutex_);
    removed = waiters_.remove(waiter);
    // A writer leaving the front may let the readers behind it in.
    if (removed) granted = grant_waiters();
  }
  if (removed) waiter.complete(boost::asio::error::operation_aborted);
  complete_all(granted);
}

}  // namespace corvane_runtime::detail
