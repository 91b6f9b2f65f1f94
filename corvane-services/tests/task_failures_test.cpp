// Task failures that no join sees reach the log.
#include "corvane_services/task_failures.hpp"

#include <stdexcept>
#include <string>

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "corvane_runtime/task.hpp"
#include "corvane_test/logged_records.hpp"

namespace corvane_services {
namespace {

CORVANE_TEST_LOGGED_SCENARIO(detached_task_failure) {
  log_task_failures();
  boost::asio::io_context io;
  auto task = corvane_runtime::spawn(io.get_executor(), []() -> boost::asio::awaitable<void> {
    throw std::runtime_error("disk gone");
    co_return;
  });
  // run() returns only after the task has thrown and no work is left, so detach() meets a task
  // that has already failed.
  io.run();
  task.detach();  // the failure is now nobody's to see
  return std::string("done");
}

TEST(LoggingUnobservedFailures, ADetachedTaskFailureIsOneErrorRecord) {
  const auto run = corvane_test::run_logged("detached_task_failure");
  ASSERT_EQ(run.outcome.output, "done");
  // Exactly one record: the failure is logged once, and nothing else in the scenario writes to the
  // log.
  ASSERT_EQ(run.records.size(), 1u);
  const corvane_test::LoggedRecord& record = run.records.front();
  EXPECT_EQ(record.level, "ERROR");
  EXPECT_EQ(record.target, "corvane_runtime::task");
  EXPECT_EQ(record.message, "Detached task failed");
  EXPECT_EQ(record.fields, (boost::json::object{{"error", "task failed: disk gone"}}));
  // The failure should appear only as a log record, not as text on stderr; the message is printed
  // on failure so the stray output is visible.
  EXPECT_EQ(run.outcome.stderr_text.find("detached"), std::string::npos) << run.outcome.stderr_text;
}

}  // namespace
}  // namespace corvane_services
