// The input service's jobs on a real X server: each performs its injector operation
// once, when awaited, and hands back the injector's result.
#include "corvane_services/services/input.hpp"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <utility>

#include "corvane_runtime/runtime.hpp"
#include "corvane_runtime/task.hpp"
#include "corvane_test/subprocess.hpp"
#include "corvane_test/xvfb.hpp"

namespace corvane_services::services::input {
namespace {

// Members are built in declaration order, so the X server exists before service_ creates its
// injector against its display, and runtime_ has one thread for run to block on.
class InputServiceTest : public ::testing::Test {
protected:
  std::pair<int, int> pointer_location() const { return xvfb_.pointer_location(); }

  // Drives the job to completion on runtime_ and returns its result, so its effect is in place
  // before the next assertion.
  corvane_core::Result<void> run(InputJob job) {
    return corvane_runtime::block_on(runtime_, std::move(job));
  }

  corvane_test::Xvfb xvfb_;
  corvane_runtime::Runtime runtime_{"input-test", 1};
  InputService service_{InputInjector::create(xvfb_.display())};
};

TEST_F(InputServiceTest, PointerJobMovesOnlyWhenAwaited) {
  ASSERT_TRUE(run(service_.mouse_move(10, 20)).ok());
  EXPECT_EQ(pointer_location(), std::make_pair(10, 20));

  // Building the job alone leaves the pointer at (10, 20); it moves to (321, 123) only once run
  // awaits it.
  auto job = pointer_job(service_.injector(), PointerAction::Move, 321, 123);
  EXPECT_EQ(pointer_location(), std::make_pair(10, 20));
  ASSERT_TRUE(run(std::move(job)).ok());
  EXPECT_EQ(pointer_location(), std::make_pair(321, 123));
}

TEST_F(InputServiceTest, JobsHandBackTheInjectorsResults) {
  // The injector rejects button 5, and its error text comes back through the job unchanged.
  const auto invalid = run(service_.mouse_button(5, true));
  ASSERT_FALSE(invalid.ok());
  EXPECT_EQ(invalid.error().to_string(), "Input error: Invalid mouse button: 5");

  EXPECT_TRUE(run(service_.mouse_button(0, true)).ok());
  EXPECT_TRUE(run(button_job(service_.injector(), 0, false)).ok());
  EXPECT_TRUE(run(service_.scroll(-3, 250)).ok());
  EXPECT_TRUE(run(pointer_job(service_.injector(), PointerAction::Scroll, 0, 0)).ok());
}

TEST(InputServiceWithoutDisplay, JobsFailWithTheInjectorsTexts) {
  corvane_runtime::Runtime runtime("input-test", 1);
  // The test relies on no X server answering at ":4092", so every job fails.
  const InputService service(InputInjector::create(":4092"));
  const auto moved = corvane_runtime::block_on(runtime, service.mouse_move(1, 2));
  ASSERT_FALSE(moved.ok());
  EXPECT_EQ(moved.error().to_string(),
            "Input error: SetCursorPos failed: Cannot open display \":4092\"");
  // A failed scroll reports zero of one event sent, in words of its own, not the display error a
  // move gives.
  const auto scrolled = corvane_runtime::block_on(runtime, service.scroll(0, 1));
  ASSERT_FALSE(scrolled.ok());
  EXPECT_EQ(scrolled.error().to_string(), "Input error: SendInput: sent 0 of 1 events");
}

}  // namespace
}  // namespace corvane_services::services::input
