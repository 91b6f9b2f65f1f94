// A one-permit wake-up signal between tasks, safe across threads and runtimes.
#pragma once

#include <memory>

#include <boost/asio/awaitable.hpp>

namespace corvane_runtime {

// notify_one() wakes the longest-waiting notified() call, resumed on its own executor; with
// nobody waiting it stores one permit (at most one: further calls add nothing), which the
// next notified() consumes at once. Copies share one signal.
class Notify {
public:
  Notify();

  // Any thread; never blocks.
  void notify_one() const;
  // Waits for a permit; throws operation_aborted when the task is cancelled while waiting,
  // and then consumes nothing.
  boost::asio::awaitable<void> notified() const;

private:
  class Core;
  std::shared_ptr<Core> core_;
};

}  // namespace corvane_runtime
