// Racing an operation against a stop condition (a deadline, a wake-up signal).
#pragma once

#include <exception>
#include <optional>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "corvane_runtime/notify.hpp"

namespace corvane_runtime {

namespace detail {

template <class T>
boost::asio::awaitable<std::optional<T>> run_optional(boost::asio::awaitable<T> operation) {
  co_return std::optional<T>(co_await std::move(operation));
}

template <class T>
struct Raced {
  std::optional<T> value;  // what the operation produced, even while being cancelled
  bool stopped = false;    // the stop finished (rather than being cancelled)
};

// Runs both side by side on the caller's executor until one finishes, then cancels and
// awaits the other. The operation's failure is rethrown when it came first, the stop's
// when the operation produced nothing.
template <class T>
boost::asio::awaitable<Raced<T>> race(boost::asio::awaitable<T> operation, boost::asio::awaitable<void> stop) {
  namespace asio = boost::asio;
  auto executor = co_await asio::this_coro::executor;
  // Built outside the co_await expression: GCC 12 destroys temporaries there twice.
  auto race = asio::experimental::make_parallel_group(
                  asio::co_spawn(executor, run_optional(std::move(operation)), asio::deferred),
                  asio::co_spawn(executor, std::move(stop), asio::deferred))
                  .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
  auto [order, error, value, stop_error] = co_await std::move(race);
  if (value) co_return Raced<T>{std::move(value), !stop_error};
  if (order[0] == 0) std::rethrow_exception(error);  // the operation failed first
  if (stop_error) std::rethrow_exception(stop_error);
  co_return Raced<T>{std::nullopt, true};
}

}  // namespace detail

// Runs `operation` and `stop` side by side on the caller's executor: the operation's
// value, or nullopt when `stop` finished first. The other one is cancelled and awaited
// before this returns. An operation that finished anyway while being cancelled still
// gives its value, so nothing it took (a queued message, a lock) is lost. The operation's
// failure is rethrown, and so is the stop's.
template <class T>
boost::asio::awaitable<std::optional<T>> until(boost::asio::awaitable<T> operation,
                                               boost::asio::awaitable<void> stop) {
  auto racing = detail::race(std::move(operation), std::move(stop));
  auto raced = co_await std::move(racing);
  co_return std::move(raced.value);
}

// The same with a notification as the stop. When the value and the notification come
// together, the value is returned and the notification is given back, so that the next
// wait on it ends at once: a loop that waits again neither loses what it waited for nor
// misses its stop.
template <class T>
boost::asio::awaitable<std::optional<T>> until(boost::asio::awaitable<T> operation, Notify stop) {
  auto racing = detail::race(std::move(operation), stop.notified());
  auto raced = co_await std::move(racing);
  if (raced.value && raced.stopped) stop.notify_one();
  co_return std::move(raced.value);
}

// For an operation without a value: true when it finished, false when `stop` came first.
boost::asio::awaitable<bool> until(boost::asio::awaitable<void> operation,
                                   boost::asio::awaitable<void> stop);

}  // namespace corvane_runtime
