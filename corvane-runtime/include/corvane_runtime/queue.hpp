// Multi-producer single-consumer queues, bounded and unbounded. Senders are copyable and
// may live on any thread or runtime; the one receiver belongs to one task at a time.
#pragma once

#include <cstddef>
#include <deque>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "corvane_runtime/detail/wait_node.hpp"

namespace corvane_runtime {

enum class TrySend {
  sent,
  full,    // bounded queue without room (or with senders already waiting for it)
  closed,  // the receiver closed the queue or is gone
};

namespace detail {

template <class T>
class QueueCore : public std::enable_shared_from_this<QueueCore<T>> {
public:
  static constexpr std::size_t unbounded = std::numeric_limits<std::size_t>::max();

  explicit QueueCore(std::size_t capacity) : capacity_(capacity) {}

  // Moves from `value` only when it was sent.
  TrySend try_send(T& value) {
    std::shared_ptr<WaitNode> receiver;
    {
      std::lock_guard lock(mutex_);
      if (closed_) return TrySend::closed;
      if (items_.size() >= capacity_ || !send_waiters_.empty()) return TrySend::full;
      items_.push_back(std::move(value));
      receiver = recv_waiters_.pop();
    }
    if (receiver) receiver->complete();
    return TrySend::sent;
  }

  // Waits for room; false when the queue closed first (the value is dropped).
  boost::asio::awaitable<bool> send(T value) {
    switch (try_send(value)) {
      case TrySend::sent:
        co_return true;
      case TrySend::closed:
        co_return false;
      case TrySend::full:
        break;
    }
    auto waiter = std::make_shared<SendWaiter>(this->shared_from_this(), std::move(value));
    std::shared_ptr<WaitNode> receiver;
    auto parked = park(waiter, [this, waiter, &receiver] {
      std::lock_guard lock(mutex_);
      if (!closed_ && items_.size() < capacity_ && send_waiters_.empty()) {
        items_.push_back(std::move(*waiter->value));
        waiter->sent = true;
        receiver = recv_waiters_.pop();
      }
      if (closed_ || waiter->sent) return false;
      send_waiters_.push(waiter);
      return true;
    });
    co_await std::move(parked);
    if (receiver) receiver->complete();
    co_return waiter->sent;
  }

  std::optional<T> try_recv() {
    std::optional<T> item;
    std::vector<std::shared_ptr<WaitNode>> admitted;
    {
      std::lock_guard lock(mutex_);
      if (items_.empty()) return std::nullopt;
      item.emplace(std::move(items_.front()));
      items_.pop_front();
      admitted = admit_waiting_senders();
    }
    complete_all(admitted);
    return item;
  }

  boost::asio::awaitable<std::optional<T>> recv() {
    for (;;) {
      if (auto item = try_recv()) co_return item;
      auto waiter = std::make_shared<RecvWaiter>(this->shared_from_this());
      bool ended = false;
      auto parked = park(waiter, [this, waiter, &ended] {
        std::lock_guard lock(mutex_);
        if (!items_.empty()) return false;
        ended = senders_ == 0 || closed_;
        if (ended) return false;
        recv_waiters_.push(waiter);
        return true;
      });
      co_await std::move(parked);
      if (ended) co_return std::nullopt;
    }
  }

  void close() {
    std::vector<std::shared_ptr<WaitNode>> refused;
    {
      std::lock_guard lock(mutex_);
      closed_ = true;
      refused = send_waiters_.take_all();  // they resume with sent == false
    }
    complete_all(refused);
  }

  void add_sender() {
    std::lock_guard lock(mutex_);
    ++senders_;
  }

  void remove_sender() {
    std::shared_ptr<WaitNode> receiver;
    {
      std::lock_guard lock(mutex_);
      if (--senders_ == 0) receiver = recv_waiters_.pop();
    }
    if (receiver) receiver->complete();
  }

  bool is_closed() {
    std::lock_guard lock(mutex_);
    return closed_;
  }

private:
  class SendWaiter final : public WaitNode {
  public:
    SendWaiter(std::shared_ptr<QueueCore> core, T item) : value(std::move(item)), core_(std::move(core)) {}
    std::optional<T> value;
    bool sent = false;  // guarded by the core's mutex until the waiter resumes

  private:
    void cancel() override { unpark_cancelled(core_->mutex_, core_->send_waiters_, *this); }
    std::shared_ptr<QueueCore> core_;
  };

  class RecvWaiter final : public WaitNode {
  public:
    explicit RecvWaiter(std::shared_ptr<QueueCore> core) : core_(std::move(core)) {}

  private:
    void cancel() override { unpark_cancelled(core_->mutex_, core_->recv_waiters_, *this); }
    std::shared_ptr<QueueCore> core_;
  };

  // Under mutex_: moves the values of waiting senders into the room that was made.
  std::vector<std::shared_ptr<WaitNode>> admit_waiting_senders() {
    std::vector<std::shared_ptr<WaitNode>> admitted;
    while (items_.size() < capacity_ && !send_waiters_.empty()) {
      auto waiter = send_waiters_.pop();
      auto& sender = static_cast<SendWaiter&>(*waiter);
      items_.push_back(std::move(*sender.value));
      sender.sent = true;
      admitted.push_back(std::move(waiter));
    }
    return admitted;
  }

  const std::size_t capacity_;
  std::mutex mutex_;
  std::deque<T> items_;
  std::size_t senders_ = 0;
  bool closed_ = false;
  WaitList send_waiters_;
  WaitList recv_waiters_;  // at most the one receiver
};

// Shared by Sender and UnboundedSender: counts itself among the queue's senders.
template <class T>
class SenderBase {
public:
  explicit SenderBase(std::shared_ptr<QueueCore<T>> core) : core_(std::move(core)) { core_->add_sender(); }
  SenderBase(const SenderBase& other) : SenderBase(other.core_) {}
  SenderBase(SenderBase&& other) noexcept : core_(std::move(other.core_)) {}
  SenderBase& operator=(SenderBase other) noexcept {
    std::swap(core_, other.core_);
    return *this;
  }
  ~SenderBase() {
    if (core_) core_->remove_sender();
  }

  // True once the receiver closed the queue or went away.
  bool is_closed() const { return core_->is_closed(); }

protected:
  std::shared_ptr<QueueCore<T>> core_;
};

}  // namespace detail

// The sending side of a bounded queue.
template <class T>
class Sender : public detail::SenderBase<T> {
public:
  using detail::SenderBase<T>::SenderBase;

  // Waits for room (senders are admitted in arrival order) and resumes on the caller's
  // executor. True once queued; false when the queue closed first (the value is dropped).
  // A cancelled send throws operation_aborted and queues nothing.
  boost::asio::awaitable<bool> send(T value) { return this->core_->send(std::move(value)); }
  // Never blocks. Moves from `value` only when it returns TrySend::sent.
  TrySend try_send(T&& value) { return this->core_->try_send(value); }
};

// The sending side of an unbounded queue.
template <class T>
class UnboundedSender : public detail::SenderBase<T> {
public:
  using detail::SenderBase<T>::SenderBase;

  // Never blocks. False when the queue is closed; the value is then dropped.
  bool send(T value) { return this->core_->try_send(value) == TrySend::sent; }
};

// The one receiving side; move-only. Dropping it closes the queue.
template <class T>
class Receiver {
public:
  explicit Receiver(std::shared_ptr<detail::QueueCore<T>> core) : core_(std::move(core)) {}
  Receiver(Receiver&&) noexcept = default;
  Receiver& operator=(Receiver&& other) noexcept {
    if (this != &other) {
      close();
      core_ = std::move(other.core_);
    }
    return *this;
  }
  ~Receiver() { close(); }

  // The next value in send order, resumed on the caller's executor; nullopt only when the
  // queue is drained and closed (every sender gone, or close() called). Throws
  // operation_aborted when the task is cancelled while waiting; nothing is taken then.
  boost::asio::awaitable<std::optional<T>> recv() { return core_->recv(); }
  // A value if one is queued now.
  std::optional<T> try_recv() { return core_->try_recv(); }
  // Refuses every later send (and the senders waiting for room); the values already
  // queued can still be received.
  void close() {
    if (core_) core_->close();
  }

private:
  std::shared_ptr<detail::QueueCore<T>> core_;
};

// A queue holding at most `capacity` values (at least 1; std::invalid_argument otherwise).
template <class T>
std::pair<Sender<T>, Receiver<T>> channel(std::size_t capacity) {
  if (capacity == 0) throw std::invalid_argument("a bounded queue needs room for one value");
  auto core = std::make_shared<detail::QueueCore<T>>(capacity);
  return {Sender<T>(core), Receiver<T>(core)};
}

template <class T>
std::pair<UnboundedSender<T>, Receiver<T>> unbounded_channel() {
  auto core = std::make_shared<detail::QueueCore<T>>(detail::QueueCore<T>::unbounded);
  return {UnboundedSender<T>(core), Receiver<T>(core)};
}

}  // namespace corvane_runtime
