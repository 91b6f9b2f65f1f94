// Sleeps, timeouts and intervals on the steady clock.
#include "corvane_runtime/time.hpp"

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "corvane_runtime/task.hpp"
#include "runtime_test_support.hpp"

namespace corvane_runtime {
namespace {

using namespace testing;

class TimeTest : public ::testing::Test {
protected:
  TimeTest() { runtime_.start(); }
  // One thread, so blocking it delays every timer of the runtime.
  Runtime runtime_{"rt-time", 1};
};

awaitable<int> value_after(Clock::duration delay, int value) {
  co_await sleep(delay);
  co_return value;
}

TEST_F(TimeTest, SleepLastsAtLeastItsDuration) {
  const auto start = Clock::now();
  run_bounded(runtime_, sleep(30ms));
  EXPECT_GE(Clock::now() - start, 30ms);
}

TEST_F(TimeTest, TimeoutGivesTheValueOrNothing) {
  EXPECT_EQ(run_bounded(runtime_, timeout(10s, value_after(1ms, 7))), 7);
  EXPECT_EQ(run_bounded(runtime_, timeout(10ms, value_after(1h, 7))), std::nullopt);
  EXPECT_TRUE(run_bounded(runtime_, timeout(10s, sleep(1ms))));
  EXPECT_FALSE(run_bounded(runtime_, timeout(10ms, sleep(1h))));
}

TEST_F(TimeTest, TimedOutOperationIsCancelledAndAwaitedBeforeTheTimeoutReturns) {
  bool cancelled = false;
  auto slow = [&]() -> awaitable<int> {
    try {
      co_await sleep(1h);
    } catch (const boost::system::system_error& e) {
      cancelled = e.code() == boost::asio::error::operation_aborted;
      throw;
    }
    co_return 1;
  };
  auto body = [&]() -> awaitable<bool> {
    auto outcome = co_await timeout(10ms, slow());
    co_return !outcome && cancelled;
  };
  EXPECT_TRUE(run_bounded(runtime_, body()));
}

TEST_F(TimeTest, TimeoutRethrowsAFailureWithoutWaitingForTheDeadline) {
  auto failing = []() -> awaitable<int> {
    co_await sleep(1ms);
    throw std::runtime_error("refused");
  };
  EXPECT_THROW(run_bounded(runtime_, timeout(1h, failing())), std::runtime_error);
}

TEST_F(TimeTest, FirstTickIsImmediate) {
  auto body = []() -> awaitable<bool> {
    Interval interval(1h);
    const auto created = Clock::now();
    const auto due = co_await interval.tick();
    co_return due <= created;
  };
  EXPECT_TRUE(run_bounded(runtime_, body()));
}

struct Tick {
  Clock::time_point due;
  Clock::time_point returned;
};

// The first tick, then the runtime's only thread is blocked for 3.5 periods, then the
// next `count` ticks.
awaitable<std::pair<Clock::time_point, std::vector<Tick>>> ticks_after_a_stall(
    Clock::duration period, MissedTick missed, int count) {
  Interval interval(period, missed);
  const auto start = co_await interval.tick();
  std::this_thread::sleep_for(period * 7 / 2);
  std::vector<Tick> ticks;
  for (int i = 0; i < count; ++i) {
    const auto due = co_await interval.tick();
    ticks.push_back({due, Clock::now()});
  }
  co_return std::pair{start, ticks};
}

constexpr Clock::duration period = 200ms;

TEST_F(TimeTest, BurstCatchesUpAtOnceAndKeepsTheSchedule) {
  const auto [start, ticks] = run_bounded(runtime_, ticks_after_a_stall(period, MissedTick::Burst, 4));
  for (int i = 0; i < 4; ++i) EXPECT_EQ(ticks[i].due, start + (i + 1) * period) << i;
  // The three missed ticks came together right after the stall (3.5 periods), long
  // before the fourth was due.
  EXPECT_LT(ticks[2].returned, start + 4 * period);
  EXPECT_GE(ticks[3].returned, start + 4 * period);
}

TEST_F(TimeTest, DelayTicksOnePeriodAfterTheLateTick) {
  const auto [start, ticks] = run_bounded(runtime_, ticks_after_a_stall(period, MissedTick::Delay, 3));
  // A loaded machine may deliver even the immediate first tick late, and Delay then counts
  // the next period from that late delivery.
  EXPECT_GE(ticks[0].due, start + period);
  EXPECT_LT(ticks[0].due, start + 2 * period);
  // The late tick came after the stall of 3.5 periods; the next is a period after it.
  EXPECT_GE(ticks[1].due, start + period * 9 / 2);
  EXPECT_GE(ticks[1].returned, ticks[1].due);
  EXPECT_GE(ticks[2].due, ticks[1].due + period);
}

TEST_F(TimeTest, SkipDropsMissedTicksAndStaysOnTheGrid) {
  const auto [start, ticks] = run_bounded(runtime_, ticks_after_a_stall(period, MissedTick::Skip, 3));
  EXPECT_EQ(ticks[0].due, start + period);
  const auto offset = ticks[1].due - start;
  EXPECT_EQ(offset % period, Clock::duration::zero());
  EXPECT_GE(offset, 4 * period);  // 2 and 3 were skipped
  EXPECT_GE(ticks[1].returned, ticks[1].due);
  EXPECT_EQ((ticks[2].due - start) % period, Clock::duration::zero());
  EXPECT_GT(ticks[2].due, ticks[1].due);
}

}  // namespace
}  // namespace corvane_runtime
