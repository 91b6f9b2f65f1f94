// Broadcast channel: every receiver gets its own copy of every value sent after it
// subscribed. A ring of `capacity` slots keeps the newest values; a receiver that falls
// further behind is told how many it missed and goes on with the oldest still held.
// Sending never blocks and never waits for a slow receiver.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "corvane_runtime/detail/wait_node.hpp"

namespace corvane_runtime {

struct Lagged {
  std::uint64_t skipped;
};
struct Closed {};

// A receive: the value, the count of values overwritten before this receiver read them,
// or the end of the channel.
template <class T>
using BroadcastRecv = std::variant<T, Lagged, Closed>;

namespace detail {

// One lock guards the tail, the counts and the waiters for the moment of a send or a
// subscription; each slot has its own, held while a value is stored or copied out. Lock
// order: tail, then slot.
template <class T>
class BroadcastCore : public std::enable_shared_from_this<BroadcastCore<T>> {
public:
  explicit BroadcastCore(std::size_t capacity) : capacity_(capacity), slots_(capacity) {
    // Every slot starts one lap behind position 0 (wrapping on purpose), so it reads as
    // "nothing new" to a receiver at 0.
    for (std::size_t i = 0; i < capacity; ++i) slots_[i].position = i - capacity;
  }

  std::size_t send(T value) {
    std::optional<T> replaced;  // destroyed after the locks are released
    std::vector<std::shared_ptr<WaitNode>> woken;
    std::size_t receivers = 0;
    {
      std::lock_guard tail_lock(tail_mutex_);
      receivers = receivers_;
      if (receivers == 0) return 0;
      Slot& slot = slot_for(tail_);
      {
        std::lock_guard slot_lock(slot.mutex);
        replaced.swap(slot.value);
        slot.value.emplace(std::move(value));
        slot.position = tail_;
        slot.remaining = receivers;
      }
      ++tail_;
      woken = waiters_.take_all();
    }
    complete_all(woken);
    return receivers;
  }

  std::uint64_t subscribe() {
    std::lock_guard lock(tail_mutex_);
    ++receivers_;
    return tail_;
  }

  std::size_t receiver_count() {
    std::lock_guard lock(tail_mutex_);
    return receivers_;
  }

  void add_sender() {
    std::lock_guard lock(tail_mutex_);
    ++senders_;
  }

  void remove_sender() {
    std::vector<std::shared_ptr<WaitNode>> woken;
    {
      std::lock_guard lock(tail_mutex_);
      if (--senders_ == 0) {
        closed_ = true;
        woken = waiters_.take_all();
      }
    }
    complete_all(woken);
  }

  // The receive for a receiver at `next`, or nothing when it must wait.
  std::optional<BroadcastRecv<T>> try_take(std::uint64_t& next) {
    Slot& slot = slot_for(next);
    {
      std::unique_lock slot_lock(slot.mutex);
      if (slot.position == next) return read(slot, slot_lock, next);
    }
    std::unique_lock tail_lock(tail_mutex_);
    std::unique_lock slot_lock(slot.mutex);
    if (slot.position == next) {
      tail_lock.unlock();
      return read(slot, slot_lock, next);
    }
    if (slot.position + capacity_ == next) {
      // A lap behind: nothing was sent at `next` yet.
      if (closed_) return BroadcastRecv<T>(std::in_place_index<2>);
      return std::nullopt;
    }
    // Overwritten before this receiver read it.
    const std::uint64_t oldest = tail_ - capacity_;
    const std::uint64_t skipped = oldest - next;
    next = oldest;
    return BroadcastRecv<T>(std::in_place_index<1>, Lagged{skipped});
  }

  // Under the tail lock: park unless something was sent at or after `next`, or the
  // channel closed.
  bool park_until_sent(std::uint64_t next, const std::shared_ptr<WaitNode>& waiter) {
    std::lock_guard lock(tail_mutex_);
    if (tail_ != next || closed_) return false;
    waiters_.push(waiter);
    return true;
  }

  // A receiver at `next` goes: the values it never read no longer wait for it.
  void release_receiver(std::uint64_t next) {
    std::uint64_t until = 0;
    {
      std::lock_guard lock(tail_mutex_);
      --receivers_;
      until = tail_;
    }
    const std::uint64_t from = until - next > capacity_ ? until - capacity_ : next;
    for (std::uint64_t position = from; position != until; ++position) {
      Slot& slot = slot_for(position);
      std::optional<T> dropped;
      std::lock_guard lock(slot.mutex);
      if (slot.position == position && slot.remaining > 0 && --slot.remaining == 0) {
        dropped.swap(slot.value);
      }
    }
  }

  class Waiter final : public WaitNode {
  public:
    explicit Waiter(std::shared_ptr<BroadcastCore> core) : core_(std::move(core)) {}

  private:
    void cancel() override { unpark_cancelled(core_->tail_mutex_, core_->waiters_, *this); }
    std::shared_ptr<BroadcastCore> core_;
  };

private:
  struct Slot {
    std::mutex mutex;
    std::optional<T> value;
    std::uint64_t position = 0;
    std::size_t remaining = 0;  // receivers yet to read this value
  };

  Slot& slot_for(std::uint64_t position) { return slots_[position % capacity_]; }

  // The last reader takes the value; the others copy it.
  static BroadcastRecv<T> read(Slot& slot, std::unique_lock<std::mutex>& slot_lock,
                               std::uint64_t& next) {
    ++next;
    if (--slot.remaining > 0) return BroadcastRecv<T>(std::in_place_index<0>, *slot.value);
    std::optional<T> last;
    last.swap(slot.value);
    slot_lock.unlock();
    return BroadcastRecv<T>(std::in_place_index<0>, std::move(*last));
  }

  const std::size_t capacity_;
  std::vector<Slot> slots_;
  std::mutex tail_mutex_;
  std::uint64_t tail_ = 0;
  std::size_t receivers_ = 0;
  std::size_t senders_ = 0;
  bool closed_ = false;
  WaitList waiters_;
};

}  // namespace detail

template <class T>
class BroadcastReceiver;

// The sending side; copyable, any thread. The channel closes when the last sender goes.
template <class T>
class BroadcastSender {
public:
  explicit BroadcastSender(std::shared_ptr<detail::BroadcastCore<T>> core) : core_(std::move(core)) {
    core_->add_sender();
  }
  BroadcastSender(const BroadcastSender& other) : BroadcastSender(other.core_) {}
  BroadcastSender(BroadcastSender&& other) noexcept : core_(std::move(other.core_)) {}
  BroadcastSender& operator=(BroadcastSender other) noexcept {
    std::swap(core_, other.core_);
    return *this;
  }
  ~BroadcastSender() {
    if (core_) core_->remove_sender();
  }

  // Never blocks. Returns how many receivers will see the value; 0 means there are none
  // and the value was dropped. A full ring overwrites its oldest value.
  std::size_t send(T value) { return core_->send(std::move(value)); }
  // A receiver that sees every value sent from now on.
  BroadcastReceiver<T> subscribe() const { return BroadcastReceiver<T>(core_); }
  std::size_t receiver_count() const { return core_->receiver_count(); }

private:
  std::shared_ptr<detail::BroadcastCore<T>> core_;
};

// The receiving side of one subscriber; move-only, used by one task at a time (one recv()
// in flight). Holds no lock while it waits.
template <class T>
class BroadcastReceiver {
public:
  // Subscribes at the current tail.
  explicit BroadcastReceiver(std::shared_ptr<detail::BroadcastCore<T>> core)
      : core_(std::move(core)), next_(core_->subscribe()) {}
  BroadcastReceiver(BroadcastReceiver&& other) noexcept
      : core_(std::move(other.core_)), next_(other.next_) {}
  BroadcastReceiver& operator=(BroadcastReceiver&& other) noexcept {
    if (this != &other) {
      release();
      core_ = std::move(other.core_);
      next_ = other.next_;
    }
    return *this;
  }
  ~BroadcastReceiver() { release(); }

  // Waits for the next value; resumes on the caller's executor. Lagged{n} when n unread
  // values were overwritten (the next recv() gives the oldest value still held); Closed
  // once every sender is gone and everything held was read. Throws operation_aborted when
  // the task is cancelled while waiting; no value is lost then.
  boost::asio::awaitable<BroadcastRecv<T>> recv() {
    for (;;) {
      if (auto outcome = core_->try_take(next_)) co_return std::move(*outcome);
      auto waiter = std::make_shared<typename detail::BroadcastCore<T>::Waiter>(core_);
      auto parked = detail::park(waiter, [this, waiter] { return core_->park_until_sent(next_, waiter); });
      co_await std::move(parked);
    }
  }
  // What recv() would give now, or nothing when it would wait.
  std::optional<BroadcastRecv<T>> try_recv() { return core_->try_take(next_); }

private:
  void release() {
    if (core_) std::exchange(core_, nullptr)->release_receiver(next_);
  }

  std::shared_ptr<detail::BroadcastCore<T>> core_;
  std::uint64_t next_ = 0;
};

// A channel of `capacity` slots (at least 1; std::invalid_argument otherwise) with one
// sender and one receiver.
template <class T>
std::pair<BroadcastSender<T>, BroadcastReceiver<T>> broadcast(std::size_t capacity) {
  if (capacity == 0) throw std::invalid_argument("a broadcast channel needs at least one slot");
  auto core = std::make_shared<detail::BroadcastCore<T>>(capacity);
  BroadcastSender<T> sender(core);
  BroadcastReceiver<T> receiver(core);
  return {std::move(sender), std::move(receiver)};
}

}  // namespace corvane_runtime
