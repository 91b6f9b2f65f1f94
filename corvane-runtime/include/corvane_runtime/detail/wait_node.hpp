// Parking of a coroutine on one of this library's primitives until another thread wakes
// it. Every waiting operation (lock, notify, queue, broadcast, join, blocking job) is built
// on this: the waiter is resumed on its own executor, and cancelling its task unparks it.
#pragma once

#include <list>
#include <memory>
#include <mutex>
#include <vector>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/error_code.hpp>

namespace corvane_runtime::detail {

// One parked operation. Shared by the wait list that holds it and by the completion in
// flight; the cancellation hook only holds it weakly. The owner's mutex guards `parked`.
class WaitNode : public std::enable_shared_from_this<WaitNode> {
public:
  WaitNode() = default;
  WaitNode(const WaitNode&) = delete;
  WaitNode& operator=(const WaitNode&) = delete;
  virtual ~WaitNode() = default;

  // Stores the handler and keeps its executor busy (tracked work) until completion.
  template <class Handler>
  void arm(Handler handler) {
    executor_ = boost::asio::prefer(boost::asio::any_io_executor(boost::asio::get_associated_executor(handler)),
                                    boost::asio::execution::outstanding_work.tracked);
    // Construct and swap: the move assignment of Asio 1.81's any_completion_handler
    // recurses without end.
    boost::asio::any_completion_handler<void(boost::system::error_code)>(std::move(handler)).swap(handler_);
    // The erased handler already occupies the caller's slot (passing terminal
    // cancellation on); the hook goes into the slot it exposes.
    auto slot = handler_.get_cancellation_slot();
    if (slot.is_connected()) slot.template emplace<CancelHook>(weak_from_this());
  }

  // Resumes the waiter on its own executor: normally when `error` is empty, by throwing
  // it otherwise. Exactly once, from any thread, after the node left its wait list.
  void complete(boost::system::error_code error = {});

  // True while linked in a wait list (or otherwise waiting for its owner).
  bool parked = false;

protected:
  // The operation was cancelled; runs on the waiter's executor. The owner unparks the
  // node when it is still parked and completes it with operation_aborted.
  virtual void cancel() = 0;
  // A successful wake-up that handed something over (a lock, a permit) was destroyed
  // undelivered because the waiter's executor went away first: give it back.
  virtual void abandoned() {}

private:
  friend class WaitList;
  struct Completion;

  struct CancelHook {
    std::weak_ptr<WaitNode> node;
    void operator()(boost::asio::cancellation_type_t type) {
      if (type == boost::asio::cancellation_type::none) return;
      if (auto locked = node.lock()) locked->cancel();
    }
  };

  std::list<std::shared_ptr<WaitNode>>::iterator position_;
  boost::asio::any_completion_handler<void(boost::system::error_code)> handler_;
  boost::asio::any_io_executor executor_;
};

// FIFO of parked nodes; guarded by its owner's mutex.
class WaitList {
public:
  bool empty() const { return nodes_.empty(); }
  WaitNode& front() const { return *nodes_.front(); }
  void push(std::shared_ptr<WaitNode> node);
  // Unlinks the first node; null when empty.
  std::shared_ptr<WaitNode> pop();
  // Unlinks `node` if it is still parked here.
  bool remove(WaitNode& node);
  std::vector<std::shared_ptr<WaitNode>> take_all();

private:
  std::list<std::shared_ptr<WaitNode>> nodes_;
};

void complete_all(const std::vector<std::shared_ptr<WaitNode>>& nodes,
                  boost::system::error_code error = {});

// The usual cancel(): under `mutex`, take `node` out of `list` if it is still parked
// there, and then resume it with operation_aborted.
void unpark_cancelled(std::mutex& mutex, WaitList& list, WaitNode& node);

// Suspends the calling coroutine on `node`. `try_park` runs once, on the waiter's
// executor, and must lock the owner: it returns false when the wait is already over, or
// links the node (sets `parked`) and returns true. Resumes when the owner completes the
// node; throws operation_aborted when the task is cancelled while parked.
//
// Callers build the awaitable first and then co_await the variable: GCC 12 destroys a
// lambda or aggregate temporary that appears inside a co_await expression twice.
template <class TryPark>
boost::asio::awaitable<void> park(std::shared_ptr<WaitNode> node, TryPark try_park) {
  return boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&,
                                     void(boost::system::error_code)>(
      [node = std::move(node), try_park = std::move(try_park)](auto handler) mutable {
        node->arm(std::move(handler));
        if (!try_park()) node->complete();
      },
      boost::asio::use_awaitable);
}

}  // namespace corvane_runtime::detail
