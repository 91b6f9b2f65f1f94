// Time on the steady clock: sleeps, deadlines on any awaitable, and periodic intervals.
#pragma once

#include <chrono>
#include <optional>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "corvane_runtime/race.hpp"

namespace corvane_runtime {

using Clock = std::chrono::steady_clock;

// Suspends the calling coroutine (the duration counts from the co_await); a cancelled
// sleep throws operation_aborted.
boost::asio::awaitable<void> sleep_until(Clock::time_point deadline);
boost::asio::awaitable<void> sleep(Clock::duration duration);

// Runs `operation` with a deadline: its value, or nullopt when `duration` passed first
// (see until(): the operation is cancelled and awaited, and a value it produced anyway is
// kept). Its exceptions are rethrown.
template <class T>
boost::asio::awaitable<std::optional<T>> timeout(Clock::duration duration,
                                                 boost::asio::awaitable<T> operation) {
  return until(std::move(operation), sleep(duration));
}

// For an operation without a value: true when it finished, false when `duration` passed.
boost::asio::awaitable<bool> timeout(Clock::duration duration, boost::asio::awaitable<void> operation);

// What an interval does after a tick that came late (its consumer was busy).
enum class MissedTick {
  Burst,  // tick at once for every missed period, then keep the original schedule
  Delay,  // next tick one period after the late one
  Skip,   // drop the missed ticks; next tick on the original schedule's next instant
};

// Periodic ticks on the steady clock. The first tick is due at construction and completes
// at once. Owned by one task; tick() resumes on the caller's executor.
class Interval {
public:
  explicit Interval(Clock::duration period, MissedTick missed = MissedTick::Burst);

  // Waits for the next due tick and returns the instant it was due. A cancelled wait
  // throws operation_aborted and leaves the tick due.
  boost::asio::awaitable<Clock::time_point> tick();
  // The next tick is due one period from now.
  void reset();

  Clock::duration period() const { return period_; }

private:
  Clock::duration period_;
  MissedTick missed_;
  Clock::time_point next_;
};

}  // namespace corvane_runtime
