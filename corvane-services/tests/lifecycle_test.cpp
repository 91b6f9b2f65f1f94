// Lifecycle: transitions, the guard's texts, the log lines and the shutdown notification.
#include "corvane_services/lifecycle.hpp"

#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "corvane_test/logged_records.hpp"

namespace corvane_services::lifecycle {
namespace {

using State = LifecycleState;

// Turns a result into "ok" or its error text, so each table row states its expected outcome as one
// string.
std::string outcome(const corvane_core::Result<void>& result) {
  return result ? "ok" : result.error().to_string();
}

// A lifecycle brought into `state` by the operations that lead there.
void bring_to(Lifecycle& lifecycle, State state) {
  // A fresh Lifecycle is already Starting, so that state needs no call; Stopping and Stopped are
  // reached straight from Starting, which the table shows both operations allow.
  if (state == State::Running) {
    ASSERT_TRUE(lifecycle.mark_running().ok());
  }
  if (state == State::Stopping) lifecycle.begin_shutdown();
  if (state == State::Stopped) lifecycle.mark_stopped();
}

TEST(Lifecycle, DisplayNamesAndNumbers) {
  EXPECT_EQ(display_name(State::Starting), "Starting");
  EXPECT_EQ(display_name(State::Running), "Running");
  EXPECT_EQ(display_name(State::Stopping), "Stopping");
  EXPECT_EQ(display_name(State::Stopped), "Stopped");
  // Checked at compile time: the state fits in one byte and Stopped is the fourth value, 3.
  static_assert(sizeof(State) == 1 && static_cast<int>(State::Stopped) == 3);
  EXPECT_EQ(Lifecycle().state(), State::Starting);
}

TEST(Lifecycle, TransitionsFromEveryState) {
  struct Case {
    State from;
    std::function<corvane_core::Result<void>(Lifecycle&)> operation;
    State to;
    std::string result;
  };
  const auto mark_running = [](Lifecycle& l) { return l.mark_running(); };
  // begin_shutdown and mark_stopped return nothing, so they are wrapped to report success and
  // share the table's one signature with mark_running.
  const auto begin_shutdown = [](Lifecycle& l) -> corvane_core::Result<void> {
    l.begin_shutdown();
    return {};
  };
  const auto mark_stopped = [](Lifecycle& l) -> corvane_core::Result<void> {
    l.mark_stopped();
    return {};
  };
  // Only mark_running can be refused, and only outside Starting; a refusal leaves the state as it
  // was, and begin_shutdown from Stopped stays Stopped.
  const Case cases[] = {
      {State::Starting, mark_running, State::Running, "ok"},
      {State::Running, mark_running, State::Running,
       "Invalid operation: Cannot transition from Running to Running"},
      {State::Stopping, mark_running, State::Stopping,
       "Invalid operation: Cannot transition from Stopping to Running"},
      {State::Stopped, mark_running, State::Stopped,
       "Invalid operation: Cannot transition from Stopped to Running"},
      {State::Starting, begin_shutdown, State::Stopping, "ok"},
      {State::Running, begin_shutdown, State::Stopping, "ok"},
      {State::Stopping, begin_shutdown, State::Stopping, "ok"},
      {State::Stopped, begin_shutdown, State::Stopped, "ok"},
      {State::Starting, mark_stopped, State::Stopped, "ok"},
      {State::Running, mark_stopped, State::Stopped, "ok"},
  };
  for (const Case& c : cases) {
    Lifecycle lifecycle;
    bring_to(lifecycle, c.from);
    // The starting state's name in the failure message tells which row failed.
    EXPECT_EQ(outcome(c.operation(lifecycle)), c.result) << display_name(c.from);
    EXPECT_EQ(lifecycle.state(), c.to) << display_name(c.from);
  }
}

TEST(Lifecycle, GuardPassesOnlyWhileRunning) {
  // Starting and the two shutdown states are refused with different texts; Stopping and Stopped
  // share one.
  const std::pair<State, std::string> cases[] = {
      {State::Starting, "Invalid operation: Application is still starting"},
      {State::Running, "ok"},
      {State::Stopping, "Invalid operation: Application is shutting down"},
      {State::Stopped, "Invalid operation: Application is shutting down"},
  };
  for (const auto& [state, expected] : cases) {
    Lifecycle lifecycle;
    bring_to(lifecycle, state);
    EXPECT_EQ(outcome(lifecycle.ensure_running()), expected);
    // The guard only reads the state; it never moves it.
    EXPECT_EQ(lifecycle.state(), state);
  }
}

CORVANE_TEST_LOGGED_SCENARIO(lifecycle_transitions) {
  Lifecycle lifecycle;
  (void)lifecycle.mark_running();
  (void)lifecycle.mark_running();  // refused
  lifecycle.begin_shutdown();
  lifecycle.mark_stopped();
  lifecycle.begin_shutdown();  // stays Stopped, silently
  // The second mark_stopped still logs, which gives the fourth expected line, a repeated
  // "Stopped".
  lifecycle.mark_stopped();
  return std::string("ok");
}

TEST(Lifecycle, EachStoredTransitionLogsOnceAndRefusalsLogNothing) {
  const corvane_test::LoggedRun run = corvane_test::run_logged("lifecycle_transitions");
  ASSERT_EQ(run.outcome.output, "ok");
  std::vector<std::string> lines;
  for (const auto& record : run.records) {
    // Only records of the lifecycle's own target count, and each must carry its text in the
    // message with no structured fields.
    if (record.target == "corvane_services::lifecycle") {
      lines.push_back(record.level + " " + record.message);
      EXPECT_TRUE(record.fields.empty());
    }
  }
  EXPECT_EQ(lines, (std::vector<std::string>{
                       "INFO Application lifecycle: Running", "INFO Application lifecycle: Stopping",
                       "INFO Application lifecycle: Stopped", "INFO Application lifecycle: Stopped"}));
}

TEST(Lifecycle, ShutdownWakesEveryWaiterAndLaterWaitersPassAtOnce) {
  Lifecycle lifecycle;
  ASSERT_TRUE(lifecycle.mark_running().ok());
  boost::asio::io_context io;
  std::atomic<int> woken{0};
  auto wait = [&]() -> boost::asio::awaitable<void> {
    co_await lifecycle.shutdown_started();
    ++woken;
  };
  for (int i = 0; i < 3; ++i) boost::asio::co_spawn(io, wait(), boost::asio::detached);
  // poll runs only ready handlers without blocking: each coroutine starts and parks at
  // shutdown_started, so none has been woken yet.
  io.poll();
  EXPECT_EQ(woken, 0);

  // Shutdown starts on another thread, so waking the waiters must cross threads; the 10-second
  // deadline keeps a missed wake from hanging the test.
  std::thread([&] { lifecycle.begin_shutdown(); }).join();
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (woken < 3 && std::chrono::steady_clock::now() < deadline) {
    io.run_one_for(std::chrono::milliseconds(100));
  }
  EXPECT_EQ(woken, 3);

  boost::asio::co_spawn(io, wait(), boost::asio::detached);
  // The context stopped once its work ran out, so restart is needed before it will run handlers
  // again.
  io.restart();
  // A waiter that arrives after shutdown has begun finishes within this single poll.
  io.poll();
  EXPECT_EQ(woken, 4);
}

}  // namespace
}  // namespace corvane_services::lifecycle
