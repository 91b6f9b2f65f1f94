// Notify, Mutex and RwLock across runtimes: hand-over wakes each waiter on its own threads.
#include <atomic>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "corvane_runtime/mutex.hpp"
#include "corvane_runtime/notify.hpp"
#include "corvane_runtime/queue.hpp"
#include "corvane_runtime/race.hpp"
#include "corvane_runtime/rw_lock.hpp"
#include "corvane_runtime/task.hpp"
#include "corvane_runtime/time.hpp"
#include "runtime_test_support.hpp"

namespace corvane_runtime {
namespace {

using namespace testing;

using SyncTest = testing::TwoRuntimes;

TEST_F(SyncTest, NotifyOnOneRuntimeWakesAWaiterOnAnother) {
  Notify notify;
  const auto parked = parked_waits();
  auto waiter = spawn(b_.executor(), [&]() -> awaitable<std::string> {
    // Waits on rt-b; the notify comes from rt-a once the wait is parked.
    co_await notify.notified();
    co_return thread_name();
  });
  ASSERT_TRUE(wait_parked(parked));
  run_bounded(a_, [&]() -> awaitable<void> {
    notify.notify_one();
    co_return;
  }());
  EXPECT_EQ(run_bounded(a_, waiter.join()).value(), "rt-b");
}

TEST_F(SyncTest, NotifyStoresAtMostOnePermit) {
  Notify notify;
  // Two notifies with no waiter leave one stored permit, not two.
  notify.notify_one();
  notify.notify_one();
  auto body = [&]() -> awaitable<std::pair<bool, bool>> {
    const bool first = co_await timeout(testing::test_limit, notify.notified());
    // The single permit was used by the first wait, so this one times out after 30ms and gives
    // false.
    const bool second = co_await timeout(30ms, notify.notified());
    co_return std::pair{first, second};
  };
  EXPECT_EQ(run_bounded(a_, body()), std::pair(true, false));
}

// The read-loop shape: wait for the next message until a stop signal from elsewhere. The
// loop ends, and every message is either received or still queued, also when the message
// and the stop are both there before the first wait.
TEST_F(SyncTest, StopSignalEndsAWaitWithoutLosingWhatWasWaitedFor) {
  for (const bool stop_first : {false, true}) {
    // One round covers a stop that arrives while the loop is parked. With stop_first, 200 rounds
    // repeat the case where the message and the stop are both present before the first wait.
    for (int round = 0; round < (stop_first ? 200 : 1); ++round) {
      Notify stop;
      auto [sender, receiver] = unbounded_channel<int>();
      sender.send(1);
      if (stop_first) stop.notify_one();
      const auto parked = parked_waits();
      auto loop = spawn(b_.executor(), [&]() -> awaitable<std::vector<int>> {
        std::vector<int> got;
        while (auto item = co_await until(receiver.recv(), stop)) got.push_back(item->value());
        co_return got;
      });
      if (!stop_first) {
        ASSERT_TRUE(wait_parked(parked));
        stop.notify_one();
      }
      auto seen = run_bounded(a_, loop.join()).value();
      sender.send(2);
      while (auto left = receiver.try_recv()) seen.push_back(*left);
      ASSERT_EQ(seen, (std::vector<int>{1, 2})) << (stop_first ? "stop first, round " : "round ") << round;
    }
  }
}

TEST_F(SyncTest, UnlockOnOneRuntimeHandsTheMutexToAWaiterOnAnother) {
  Mutex<int> mutex(0);
  // Locking succeeds at once because the mutex is free, so the test holds it before the waiter
  // starts.
  auto held = mutex.try_lock();
  ASSERT_TRUE(held);
  const auto parked = parked_waits();
  auto waiter = spawn(b_.executor(), [&]() -> awaitable<std::pair<int, std::string>> {
    auto guard = co_await mutex.lock();
    co_return std::pair{*guard, thread_name()};
  });
  ASSERT_TRUE(wait_parked(parked));
  // The write and the unlock happen on rt-a, and the waiter must see 7 after it resumes on rt-b.
  run_bounded(a_, [&]() -> awaitable<void> {
    **held = 7;
    held.reset();
    co_return;
  }());
  const auto [seen, where] = run_bounded(a_, waiter.join()).value();
  EXPECT_EQ(seen, 7);
  EXPECT_EQ(where, "rt-b");
}

// Each task reads, suspends, then writes back under the guard: any overlap loses updates
// (and ThreadSanitizer sees the race).
TEST_F(SyncTest, MutexExcludesAcrossSuspensionsAndThreads) {
  // Eight tasks run 100 rounds each; any lost update leaves the final value below 800.
  constexpr int tasks = 8;
  constexpr int rounds = 100;
  Mutex<int> mutex(0);
  std::vector<TaskHandle<void>> handles;
  for (int t = 0; t < tasks; ++t) {
    Runtime& runtime = t % 2 ? a_ : b_;
    handles.push_back(spawn(runtime.executor(), [&]() -> awaitable<void> {
      for (int i = 0; i < rounds; ++i) {
        auto guard = co_await mutex.lock();
        const int seen = *guard;
        // Forces a suspension while the guard is held, so other tasks run between the read and the
        // write.
        co_await sleep(0ms);
        *guard = seen + 1;
      }
    }));
  }
  for (auto& handle : handles) EXPECT_TRUE(run_bounded(a_, handle.join()).ok());
  EXPECT_EQ(**mutex.try_lock(), tasks * rounds);
}

TEST_F(SyncTest, ReadersShareUntilAWriterQueues) {
  RwLock<int> lock(0);
  auto first = lock.try_read();
  ASSERT_TRUE(first);
  // The guard returned here is a temporary and is released at once; only `first` keeps holding the
  // lock.
  EXPECT_TRUE(lock.try_read());
  EXPECT_FALSE(lock.try_write());

  auto writer = spawn(a_.executor(), [&]() -> awaitable<void> {
    auto guard = co_await lock.write();
    *guard = 1;
  });
  // Once the writer waits, later readers queue behind it.
  ASSERT_TRUE(wait_until([&] { return !lock.try_read(); }));
  const auto parked = parked_waits();
  auto reader = spawn(b_.executor(), [&]() -> awaitable<int> {
    auto guard = co_await lock.read();
    co_return *guard;
  });
  ASSERT_TRUE(wait_parked(parked));
  EXPECT_FALSE(reader.is_finished());
  // Dropping the last reader lets the queued writer in, and the reader then sees the written 1.
  first.reset();
  EXPECT_TRUE(run_bounded(a_, writer.join()).ok());
  EXPECT_EQ(run_bounded(a_, reader.join()).value(), 1);
}

TEST_F(SyncTest, AbortedWriterAtTheFrontLetsTheReadersBehindItIn) {
  RwLock<int> lock(0);
  auto held = lock.try_read();
  auto writer = spawn(a_.executor(), [&]() -> awaitable<void> { co_await lock.write(); });
  ASSERT_TRUE(wait_until([&] { return !lock.try_read(); }));
  const auto parked = parked_waits();
  auto reader = spawn(b_.executor(), [&]() -> awaitable<void> { co_await lock.read(); });
  ASSERT_TRUE(wait_parked(parked));
  // The writer is aborted while it is at the front of the queue, with a reader parked behind it.
  writer.abort();
  EXPECT_TRUE(run_bounded(a_, writer.join()).aborted());
  // The reader gets in while the first reader still holds the lock.
  EXPECT_TRUE(run_bounded(a_, reader.join()).ok());
  // The first reader's guard is still held, so the reader got in alongside it.
  EXPECT_TRUE(held);
}

}  // namespace
}  // namespace corvane_runtime
