// The race of an operation without a value against a stop condition.
#include "corvane_runtime/race.hpp"

namespace corvane_runtime {

namespace {
boost::asio::awaitable<bool> finish_with_true(boost::asio::awaitable<void> operation) {
  co_await std::move(operation);
  co_return true;
}
}  // namespace

boost::asio::awaitable<bool> until(boost::asio::awaitable<void> operation,
                                   boost::asio::awaitable<void> stop) {
  auto raced = until(finish_with_true(std::move(operation)), std::move(stop));
  co_return (co_await std::move(raced)).has_value();
}

}  // namespace corvane_runtime
