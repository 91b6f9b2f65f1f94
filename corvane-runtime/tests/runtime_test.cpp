// Runtimes and the blocking pool under real threads.
#include "corvane_runtime/runtime.hpp"

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <set>
#include <thread>

#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "corvane_runtime/blocking.hpp"
#include "corvane_runtime/task.hpp"
#include "runtime_test_support.hpp"

namespace corvane_runtime {
namespace {

using namespace testing;

// Records where a piece of code ran: thread name, the current runtime and thread id.
struct Where {
  std::string name;
  Runtime* runtime = nullptr;
  std::thread::id id;
};

awaitable<Where> where() { co_return Where{thread_name(), Runtime::current(), std::this_thread::get_id()}; }

TEST(RuntimeTest, WorkersCarryTheRuntimeNameAndKnowTheirRuntime) {
  Runtime net("qx-net", 3);
  net.start();
  // The result is read on the test thread, which belongs to no runtime, so current() is null
  // there.
  const Where seen = run_bounded(net, where());
  EXPECT_EQ(seen.name, "qx-net");
  EXPECT_EQ(seen.runtime, &net);
  EXPECT_EQ(Runtime::current(), nullptr);
}

TEST(RuntimeTest, LongThreadNamesAreCutToWhatTheSystemKeeps) {
  Runtime runtime("corvane-runtime-workers", 1);
  runtime.start();
  // The name is cut to 15 characters plus a terminator, the size of the buffer thread_name()
  // reads.
  EXPECT_EQ(run_bounded(runtime, where()).name, "corvane-runtime");
}

TEST(RuntimeTest, TaskSpawnedFromATaskRunsOnTheSameRuntime) {
  Runtime a("rt-a", 2);
  Runtime b("rt-b", 2);
  a.start();
  b.start();
  auto body = [&]() -> awaitable<Where> {
    // spawn with no executor uses the current runtime, so the child runs on the same runtime as
    // its parent.
    auto child = spawn(where());
    co_return (co_await child.join()).value();
  };
  EXPECT_EQ(run_bounded(a, body()).runtime, &a);
  EXPECT_EQ(run_bounded(b, body()).name, "rt-b");
}

TEST(RuntimeTest, UnstartedRuntimeRunsOnTheThreadThatBlocksOnIt) {
  Runtime audit("corvane-audit", 1);
  // An unstarted runtime is driven by block_on on the calling thread, and it counts as current
  // only while that lasts.
  const Where seen = block_on(audit, where());
  EXPECT_EQ(seen.id, std::this_thread::get_id());
  EXPECT_EQ(seen.runtime, &audit);
  EXPECT_EQ(Runtime::current(), nullptr);
  // Tasks spawned meanwhile wait for the next drive.
  auto spawned = [&]() -> awaitable<int> {
    // The child is queued on the unstarted runtime; it runs because block_on keeps driving the
    // context until the outer task finishes.
    auto child = spawn([]() -> awaitable<int> { co_return 7; });
    co_return (co_await child.join()).value();
  };
  EXPECT_EQ(block_on(audit, spawned()), 7);
}

TEST(RuntimeTest, MisuseIsRefused) {
  Runtime runtime("rt-misuse", 1);
  runtime.start();
  // On the test thread there is no current runtime, so spawn is refused.
  EXPECT_THROW(spawn(where()), std::logic_error);
  auto nested = [&]() -> awaitable<bool> {
    try {
      // A worker blocking on its own runtime is refused with logic_error, which the coroutine
      // turns into true.
      block_on(runtime, where());
    } catch (const std::logic_error&) {
      co_return true;
    }
    co_return false;
  };
  EXPECT_TRUE(run_bounded(runtime, nested()));
}

TEST(RuntimeTest, BlockOnRethrowsWhatTheOperationThrew) {
  Runtime runtime("rt-throw", 1);
  runtime.start();
  auto failing = []() -> awaitable<int> {
    throw std::runtime_error("boom");
    co_return 0;
  };
  EXPECT_THROW(block_on(runtime, failing()), std::runtime_error);
}

TEST(BlockingPoolTest, RunsOffTheWorkerAndResumesOnIt) {
  Runtime runtime("rt-one", 1);
  runtime.start();
  auto body = []() -> awaitable<std::pair<Where, Where>> {
    const Where before = co_await where();
    // The job runs on a pool thread that is a different thread, yet it carries the runtime's name
    // and reports it as current.
    const Where job = co_await spawn_blocking([] {
      return Where{thread_name(), Runtime::current(), std::this_thread::get_id()};
    });
    const Where after = co_await where();
    // The runtime has one worker, so the task resumes on the thread where it started.
    EXPECT_EQ(before.id, after.id);
    co_return std::pair{job, after};
  };
  const auto [job, after] = run_bounded(runtime, body());
  EXPECT_NE(job.id, after.id);
  EXPECT_EQ(job.name, "rt-one");
  EXPECT_EQ(job.runtime, &runtime);
}

TEST(BlockingPoolTest, ExceptionsReachTheAwaitingTask) {
  Runtime runtime("rt-pool", 2);
  runtime.start();
  auto body = []() -> awaitable<std::string> {
    try {
      // An exception thrown by the job is rethrown where the task awaits it.
      co_await spawn_blocking([]() -> int { throw std::runtime_error("disk gone"); });
    } catch (const std::runtime_error& e) {
      co_return e.what();
    }
    co_return "";
  };
  EXPECT_EQ(run_bounded(runtime, body()), "disk gone");
}

// Two jobs that each wait for the other can only finish when the pool runs them at once.
TEST(BlockingPoolTest, GrowsSoJobsRunSideBySide) {
  Runtime runtime("rt-pool", 1);
  runtime.start();
  std::mutex mutex;
  std::condition_variable cv;
  int arrived = 0;
  auto rendezvous = [&] {
    std::unique_lock lock(mutex);
    ++arrived;
    cv.notify_all();
    // Each job waits up to test_limit for the other one, so it returns true only if both were
    // running at the same time.
    return cv.wait_for(lock, testing::test_limit, [&] { return arrived == 2; });
  };
  auto body = [&]() -> awaitable<std::pair<bool, bool>> {
    auto first = spawn([&]() -> awaitable<bool> { co_return co_await spawn_blocking(rendezvous); });
    const bool second = co_await spawn_blocking(rendezvous);
    co_return std::pair{(co_await first.join()).value(), second};
  };
  EXPECT_EQ(run_bounded(runtime, body()), std::pair(true, true));
  // The pool must have grown to at least two threads to run both jobs.
  EXPECT_GE(runtime.blocking_pool().thread_count(), 2u);
}

// The awaiting task gives up; the job runs on to its end and its result is dropped.
TEST(BlockingPoolTest, CancelledWaitLeavesTheJobRunning) {
  Runtime runtime("rt-pool", 1);
  runtime.start();
  std::atomic<bool> release{false};
  std::atomic<bool> job_ended{false};
  auto body = [&]() -> awaitable<bool> {
    // The 50ms timeout cancels the wait while the job is still blocked.
    auto result = co_await timeout(50ms, spawn_blocking([&] {
                                     testing::wait_until([&] { return release.load(); });
                                     job_ended = true;
                                     return 1;
                                   }));
    co_return result.has_value();
  };
  EXPECT_FALSE(run_bounded(runtime, body()));
  // The job has not ended yet; only the wait was given up.
  EXPECT_FALSE(job_ended.load());
  release = true;
  EXPECT_TRUE(testing::wait_until([&] { return job_ended.load(); }));
}

TEST(BlockingPoolTest, OutsideAnyRuntimeTheFallbackPoolRunsTheJob) {
  boost::asio::io_context context;
  std::string job_thread;
  boost::asio::co_spawn(
      context,
      [&]() -> awaitable<void> { job_thread = co_await spawn_blocking([] { return thread_name(); }); },
      boost::asio::detached);
  context.run_for(testing::test_limit);
  EXPECT_EQ(job_thread, "corvane-block");
}

}  // namespace
}  // namespace corvane_runtime
