// Delivery of wake-ups to parked coroutines.
#include "corvane_runtime/detail/wait_node.hpp"

#include <atomic>

#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>

#include "corvane_runtime/parked_waits.hpp"

namespace corvane_runtime::detail {

// Runs the handler on the waiter's executor; if that executor is destroyed first, a
// successful wake-up is handed back through `abandoned`.
struct WaitNode::Completion {
  // The node is held until the handler runs. If the posted completion is destroyed without
  // running, the destructor still finds the node and, for a success, calls abandoned().
  std::shared_ptr<WaitNode> node;
  boost::system::error_code error;

  Completion(std::shared_ptr<WaitNode> n, boost::system::error_code e)
      : node(std::move(n)), error(e) {}
  // Moving takes the node out, so only the final copy's destructor can call abandoned().
  Completion(Completion&& other) noexcept : node(std::move(other.node)), error(other.error) {}
  Completion& operator=(Completion&&) = delete;
  ~Completion() {
    if (node && !error) node->abandoned();
  }

  void operator()() {
    // The node is moved out first so the destructor sees null and does not report an abandonment
    // for a handler that ran.
    auto done = std::move(node);
    auto handler = std::move(done->handler_);
    std::move(handler)(error);
  }
};

void WaitNode::complete(boost::system::error_code error) {
  // The executor is moved out, so the node keeps no executor after its single completion.
  auto executor = std::move(executor_);
  boost::asio::post(executor, Completion(shared_from_this(), error));
}

namespace {
// Counted for parked_waits(); each list's own mutex orders its nodes, this only sums them.
std::atomic<std::size_t> parked_nodes{0};
}  // namespace

// The caller holds the list's mutex. The stored iterator lets remove() erase the node in constant
// time.
void WaitList::push(std::shared_ptr<WaitNode> node) {
  parked_nodes.fetch_add(1, std::memory_order_relaxed);
  node->parked = true;
  auto& stored = *node;
  stored.position_ = nodes_.insert(nodes_.end(), std::move(node));
}

std::shared_ptr<WaitNode> WaitList::pop() {
  if (nodes_.empty()) return nullptr;
  auto node = std::move(nodes_.front());
  nodes_.pop_front();
  node->parked = false;
  parked_nodes.fetch_sub(1, std::memory_order_relaxed);
  return node;
}

bool WaitList::remove(WaitNode& node) {
  // A node that is not parked was already popped by a waker, and that waker will complete it.
  // Returning false stops the canceller from completing it a second time.
  if (!node.parked) return false;
  node.parked = false;
  nodes_.erase(node.position_);
  parked_nodes.fetch_sub(1, std::memory_order_relaxed);
  return true;
}

std::vector<std::shared_ptr<WaitNode>> WaitList::take_all() {
  std::vector<std::shared_ptr<WaitNode>> taken;
  taken.reserve(nodes_.size());
  while (auto node = pop()) taken.push_back(std::move(node));
  return taken;
}

}  // namespace corvane_runtime::detail

namespace corvane_runtime {

// A relaxed snapshot, which the tests poll until it rises by the number of waits they expect.
std::size_t parked_waits() { return detail::parked_nodes.load(std::memory_order_relaxed); }

}  // namespace corvane_runtime

namespace corvane_runtime::detail {

void complete_all(const std::vector<std::shared_ptr<WaitNode>>& nodes,
                  boost::system::error_code error) {
  for (const auto& node : nodes) node->complete(error);
}

void unpark_cancelled(std::mutex& mutex, WaitList& list, WaitNode& node) {
  bool removed = false;
  {
    std::lock_guard lock(mutex);
    removed = list.remove(node);
  }
  // The completion runs outside the lock and only after a successful removal, so a cancel and a
  // wake never both complete the same node.
  if (removed) node.complete(boost::asio::error::operation_aborted);
}

}  // namespace corvane_runtime::detail
