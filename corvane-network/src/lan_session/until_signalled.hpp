// Racing an operation against a wake-up signal, as the read loop waits for its next record
// or its stop signal and the unapproved-peer timer for its time or the peer's end.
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

namespace corvane_network::lan_session {

namespace detail {
template <class T>
boost::asio::awaitable<std::optional<T>> as_optional(boost::asio::awaitable<T> operation) {
  co_return std::optional<T>(co_await std::move(operation));
}
}  // namespace detail

// The operation's value, or nothing when `signal` came first; the loser is cancelled and
// awaited before this returns. When both are ready together either may win. Unlike
// corvane_runtime::until, a value that completes while the signal wins is dropped: once a
// peer is stopped, nothing more of it is handled.
template <class T>
boost::asio::awaitable<std::optional<T>> until_signalled(boost::asio::awaitable<T> operation,
                                                         corvane_runtime::Notify signal) {
  namespace asio = boost::asio;
  auto executor = co_await asio::this_coro::executor;
  // Built outside the co_await expression: GCC 12 destroys temporaries there twice.
  auto race = asio::experimental::make_parallel_group(
                  asio::co_spawn(executor, detail::as_optional(std::move(operation)), asio::deferred),
                  asio::co_spawn(executor, signal.notified(), asio::deferred))
                  .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
  auto [order, error, value, signal_error] = co_await std::move(race);
  if (order[0] != 0) co_return std::nullopt;
  if (error) std::rethrow_exception(error);
  co_return std::move(value);
}

}  // namespace corvane_network::lan_session
