// Notify: one stored permit or a FIFO of waiters.
#include "corvane_runtime/notify.hpp"

#include <mutex>

#include "corvane_runtime/detail/wait_node.hpp"

namespace corvane_runtime {

// Core is the shared state behind Notify: at most one stored permit, or a FIFO of parked waiters.
// Each parked Waiter holds a shared_ptr to it, so the core outlives any handle while a wait is
// pending.
class Notify::Core : public std::enable_shared_from_this<Core> {
public:
  void notify_one() {
    std::shared_ptr<detail::WaitNode> woken;
    {
      std::lock_guard lock(mutex_);
      // The longest-waiting waiter is woken first. With nobody waiting, the permit is stored
      // instead, and several notifies before a wait collapse into one.
      woken = waiters_.pop();
      if (!woken) permit_ = true;
    }
    // The waiter is completed after the lock is released.
    if (woken) woken->complete();
  }

  boost::asio::awaitable<void> notified() {
    auto waiter = std::make_shared<Waiter>(shared_from_this());
    auto parked = detail::park(waiter, [this, waiter] {
      std::lock_guard lock(mutex_);
      // A stored permit is consumed, and returning false ends the wait at once without queueing
      // the waiter.
      if (std::exchange(permit_, false)) return false;
      waiters_.push(waiter);
      return true;
    });
    co_await std::move(parked);
  }

private:
  class Waiter final : public detail::WaitNode {
  public:
    explicit Waiter(std::shared_ptr<Core> core) : core_(std::move(core)) {}

  private:
    // A cancelled wait is unparked from waiters_ under the core's mutex.
    void cancel() override { detail::unpark_cancelled(core_->mutex_, core_->waiters_, *this); }
    // The permit never reached its waiter: pass it on.
    void abandoned() override { core_->notify_one(); }

    std::shared_ptr<Core> core_;
  };

  std::mutex mutex_;
  bool permit_ = false;
  detail::WaitList waiters_;
};

Notify::Notify() : core_(std::make_shared<Core>()) {}

void Notify::notify_one() const { core_->notify_one(); }

boost::asio::awaitable<void> Notify::notified() const { return core_->notified(); }

}  // namespace corvane_runtime
