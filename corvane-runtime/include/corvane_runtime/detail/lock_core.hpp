// The waiting and hand-over shared by Mutex and RwLock: shared and exclusive holders, and
// one FIFO of waiters (a waiting writer holds back later readers).
#pragma once

#include <cstddef>
#include <memory>
#include <mutex>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "corvane_runtime/detail/wait_node.hpp"

namespace corvane_runtime::detail {

class LockCore : public std::enable_shared_from_this<LockCore> {
public:
  // Succeeds only when nobody holds a conflicting lock and nobody waits.
  bool try_acquire(bool exclusive);
  // Returns once the lock is held; throws operation_aborted when the task is cancelled
  // while it waits, and then holds nothing.
  boost::asio::awaitable<void> acquire(bool exclusive);
  // Releases and hands the lock to the next waiters, each resumed on its own executor.
  void release(bool exclusive);

private:
  class Waiter;
  bool available(bool exclusive) const { return !writer_ && (!exclusive || readers_ == 0); }
  void take(bool exclusive);
  std::vector<std::shared_ptr<WaitNode>> grant_waiters();
  void remove_waiter(Waiter& waiter);

  std::mutex mutex_;
  std::size_t readers_ = 0;
  bool writer_ = false;
  WaitList waiters_;
};

}  // namespace corvane_runtime::detail
