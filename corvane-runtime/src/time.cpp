// Sleeps, the void deadline and intervals.
#include "corvane_runtime/time.hpp"

#include <stdexcept>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace corvane_runtime {

namespace asio = boost::asio;

asio::awaitable<void> sleep_until(Clock::time_point deadline) {
  asio::steady_timer timer(co_await asio::this_coro::executor, deadline);
  co_await timer.async_wait(asio::use_awaitable);
}

asio::awaitable<void> sleep(Clock::duration duration) { co_await sleep_until(Clock::now() + duration); }

asio::awaitable<bool> timeout(Clock::duration duration, asio::awaitable<void> operation) {
  return until(std::move(operation), sleep(duration));
}

namespace {
// A tick that comes later than this after its instant counts as missed; anything less is
// timer jitter, and treating it as on time keeps the schedule from drifting.
constexpr Clock::duration late_tolerance = std::chrono::milliseconds(5);
}  // namespace

Interval::Interval(Clock::duration period, MissedTick missed)
    : period_(period), missed_(missed), next_(Clock::now()) {
  if (period <= Clock::duration::zero()) throw std::invalid_argument("an interval needs a positive period");
}

asio::awaitable<Clock::time_point> Interval::tick() {
  co_await sleep_until(next_);
  const Clock::time_point due = next_;
  const Clock::time_point now = Clock::now();
  if (now <= due + late_tolerance) {
    next_ = due + period_;
  } else {
    switch (missed_) {
      case MissedTick::Burst:
        next_ = due + period_;
        break;
      case MissedTick::Delay:
        next_ = now + period_;
        break;
      case MissedTick::Skip:
        next_ = now + period_ - (now - due) % period_;
        break;
    }
  }
  co_return due;
}

void Interval::reset() { next_ = Clock::now() + period_; }

}  // namespace corvane_runtime
