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

namespace corvane_runtime {

namespace detail {

template <class T>
boost::asio::awaitable<std::optional<T>> run_optional(boost::asio::awaitable<T> operation) {
  co_return std::optional<T>(co_await std::move(operation));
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
  namespace asio = boost::asio;
  auto executor = co_await asio::this_coro::executor;
  // Built outside the co_await expression: GCC 12 destroys temporaries there twice.
  auto race = asio::experimental::make_parallel_group(
                  asio::co_spawn(executor, detail::run_optional(std::move(operation)), asio::deferred),
                  asio::co_spawn(executor, std::move(stop), asio::deferred))
                  .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
  auto [order, error, value, stop_error] = co_await std::move(race);
  if (value) co_return std::move(value);
  if (order[0] == 0) std::rethrow_exception(error);  // the operation failed first
  if (stop_error) std::rethrow_exception(stop_error);
  co_return std::nullopt;
}

// For an operation without a value: true when it finished, false when `stop` came first.
boost::asio::awaitable<bool> until(boost::asio::awaitable<void> operation,
                                   boost::asio::awaitable<void> stop);

}  // namespace corvane_runtime
