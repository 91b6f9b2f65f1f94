// Tasks: joins across runtimes, failures, and abort of tasks parked on every kind of wait.
#include "corvane_runtime/task.hpp"
#include "corvane_runtime/task_set.hpp"

#include <atomic>
#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "corvane_runtime/blocking.hpp"
#include "corvane_runtime/broadcast.hpp"
#include "corvane_runtime/mutex.hpp"
#include "corvane_runtime/notify.hpp"
#include "corvane_runtime/queue.hpp"
#include "corvane_runtime/rw_lock.hpp"
#include "corvane_runtime/time.hpp"
#include "runtime_test_support.hpp"

namespace corvane_runtime {
namespace {

using namespace testing;

using TaskTest = testing::TwoRuntimes;

// Sleeps first, so the name returned is that of the thread the coroutine resumes on after the
// timer, not the thread that started it.
awaitable<std::string> name_after(Clock::duration delay) {
  co_await sleep(delay);
  co_return thread_name();
}

TEST_F(TaskTest, JoinFromAnotherRuntimeResumesOnTheJoinersThreads) {
  // The task runs on runtime a while the joining coroutine runs on runtime b, so the two names
  // must differ if the join resumes the joiner on its own executor.
  auto task = spawn(a_.executor(), name_after(20ms));
  auto joiner = [&]() -> awaitable<std::pair<std::string, std::string>> {
    auto result = co_await task.join();
    co_return std::pair{result.value(), thread_name()};
  };
  const auto [task_thread, joiner_thread] = run_bounded(b_, joiner());
  EXPECT_EQ(task_thread, "rt-a");
  EXPECT_EQ(joiner_thread, "rt-b");
}

TEST_F(TaskTest, AnEscapedExceptionIsKeptForTheJoin) {
  // The throw comes after a suspension, so the exception leaves a task that is already running
  // rather than one that is still being spawned.
  auto task = spawn(a_.executor(), []() -> awaitable<int> {
    co_await sleep(1ms);
    throw std::runtime_error("boom");
  });
  // The join returns a result instead of throwing; ok() false with aborted() false tells a failure
  // apart from an abort.
  auto result = run_bounded(b_, task.join());
  ASSERT_FALSE(result.ok());
  EXPECT_FALSE(result.aborted());
  EXPECT_EQ(result.error().to_string(), "task failed: boom");
  // Taking the value of a failed result rethrows the exception with its original type, not a
  // TaskError.
  EXPECT_THROW(std::move(result).value(), std::runtime_error);
}

TEST_F(TaskTest, AbortAfterTheEndKeepsTheValue) {
  auto task = spawn(a_.executor(), []() -> awaitable<int> { co_return 5; });
  // Waiting for the end first makes the abort land on a finished task, which must leave the stored
  // value of 5 in place.
  ASSERT_TRUE(wait_until([&] { return task.is_finished(); }));
  task.abort();
  EXPECT_EQ(run_bounded(b_, task.join()).value(), 5);
}

// The task is busy (no suspension) when the abort arrives: it runs on to its next
// co_await, which throws (or, when that wait had already completed, the one after).
TEST_F(TaskTest, AbortTakesEffectAtTheNextSuspensionPoint) {
  std::atomic<bool> busy{false};
  std::atomic<bool> go{false};
  std::atomic<bool> reached{false};
  auto task = spawn(a_.executor(), [&]() -> awaitable<void> {
    // The first suspension lets spawn return; from then on the task runs on a thread of runtime a.
    co_await sleep(0ms);
    busy = true;
    // This synchronous wait keeps the coroutine busy on its thread with no suspension, so the
    // abort below arrives while it cannot be interrupted.
    wait_until([&] { return go.load(); });
    reached = true;
    co_await sleep(0ms);
    co_await sleep(0ms);
    ADD_FAILURE() << "ran past the suspension point after abort";
  });
  ASSERT_TRUE(wait_until([&] { return busy.load(); }));
  task.abort();
  // The abort is requested before go is released, so it is pending when the task reaches its next
  // co_await.
  go = true;
  auto result = run_bounded(b_, task.join());
  EXPECT_TRUE(result.aborted());
  // reached shows that the task did run on past the abort up to the suspension point.
  EXPECT_TRUE(reached.load());
  EXPECT_EQ(result.error().to_string(), "task was aborted");
}

TEST_F(TaskTest, AbortedTaskReleasesTheGuardsItHeld) {
  Mutex<int> mutex;
  RwLock<int> lock;
  std::atomic<bool> holding{false};
  auto task = spawn(a_.executor(), [&]() -> awaitable<void> {
    auto guard = co_await mutex.lock();
    auto read = co_await lock.read();
    holding = true;
    // The task parks here holding both guards; aborting it must destroy the frame so that their
    // destructors release the mutex and the read lock.
    co_await sleep(1h);
  });
  ASSERT_TRUE(wait_until([&] { return holding.load(); }));
  // try_lock gives an empty optional while the task still holds the mutex.
  EXPECT_FALSE(mutex.try_lock());
  task.abort();
  EXPECT_TRUE(run_bounded(b_, task.join()).aborted());
  EXPECT_TRUE(mutex.try_lock());
  // try_write succeeds only with no readers left, so this shows the read guard was released as
  // well.
  EXPECT_TRUE(lock.try_write());
}

TEST_F(TaskTest, DroppedHandleLetsTheTaskRunOn) {
  std::atomic<bool> done{false};
  // The returned handle is discarded at once; the task must still run to its end.
  spawn(a_.executor(), [&]() -> awaitable<void> {
    co_await sleep(20ms);
    done = true;
  });
  EXPECT_TRUE(wait_until([&] { return done.load(); }));
}

// At namespace scope so the captureless handler lambda can reach it.
std::atomic<int> unobserved_failures{0};

TEST_F(TaskTest, OnlyFailuresNoJoinSeesGoToTheUnobservedHandler) {
  // Only this test's message is counted, so failures reported by other tests do not change the
  // count.
  set_unobserved_failure_handler([](const TaskError& error) {
    if (error.to_string() == "task failed: lost") ++unobserved_failures;
  });
  auto failing = []() -> awaitable<void> {
    co_await sleep(1ms);
    throw std::runtime_error("lost");
  };
  // A failure that a join sees is not reported to the handler.
  auto joined = spawn(a_.executor(), failing);
  EXPECT_FALSE(run_bounded(b_, joined.join()).ok());
  // This handle is gone while the task is still sleeping, so its later failure has no observer and
  // counts once.
  spawn(a_.executor(), failing);  // dropped before it fails
  auto late = spawn(a_.executor(), failing);
  ASSERT_TRUE(wait_until([&] { return late.is_finished(); }));
  // This task failed before its handle was detached; the detach makes that failure unobserved, the
  // second count.
  late.detach();  // dropped after it failed
  EXPECT_TRUE(wait_until([] { return unobserved_failures.load() == 2; }));
  // The extra wait gives a third report time to arrive, so that the count is seen to stay at 2.
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(unobserved_failures.load(), 2);
  // Resetting the handler keeps it from seeing later tests.
  set_unobserved_failure_handler(nullptr);
}

std::atomic<int> set_failures{0};

TEST_F(TaskTest, ATaskSetEndsItsTasksAndLosesNoFailure) {
  set_unobserved_failure_handler([](const TaskError& error) {
    if (error.to_string() == "task failed: set") ++set_failures;
  });
  run_bounded(b_, []() -> awaitable<void> {
    TaskSet tasks;
    const auto executor = co_await boost::asio::this_coro::executor;
    // Shared by value with every task, so the counter stays alive however long the task frames
    // take to be destroyed.
    auto ended = std::make_shared<std::atomic<int>>(0);
    for (int i = 0; i < 3; ++i) {
      tasks.spawn(executor, [ended]() -> awaitable<void> {
        struct Count {
          std::shared_ptr<std::atomic<int>> ended;
          // Runs when the task's frame is destroyed, which for a task sleeping an hour means the
          // abort ended it.
          ~Count() { ++*ended; }
        } count{ended};
        co_await sleep(1h);
      });
    }
    tasks.spawn(executor, []() -> awaitable<void> {
      co_await sleep(1ms);
      throw std::runtime_error("set");
    });
    // A join cut short by a deadline keeps what it has not seen end.
    auto cut = timeout(20ms, tasks.join_all());
    // The three sleeping tasks never end within 20 ms, so the timed join gives back a false result
    // and the set keeps them.
    EXPECT_FALSE(co_await std::move(cut));
    co_await tasks.abort_and_join();
    // Three counts from the sleeping tasks; the failing task has no Count.
    EXPECT_EQ(ended->load(), 3) << "every task ended before abort_and_join returned";
  }());
  // Checked after the set is gone: neither the cut join nor abort_and_join may report the failure
  // a second time.
  EXPECT_EQ(set_failures.load(), 1) << "the failure was reported once";
  set_unobserved_failure_handler(nullptr);
}

// Everything a task can be parked on; the test holds the other end of each.
struct Waits {
  Notify notify;
  Mutex<int> mutex;
  // Members are initialised in declaration order, so mutex exists before the test takes it here
  // and a later lock() parks.
  std::optional<MutexGuard<int>> mutex_held = mutex.try_lock();
  RwLock<int> lock;
  // The test holds the write lock, so a read() parks.
  std::optional<WriteGuard<int>> write_held = lock.try_write();
  // Empty, so a recv() parks.
  std::pair<UnboundedSender<int>, Receiver<int>> queue = unbounded_channel<int>();
  // Capacity one, filled by the constructor, so a further send() parks.
  std::pair<Sender<int>, Receiver<int>> full = channel<int>(1);
  // Nothing sent yet, so a recv() parks.
  std::pair<BroadcastSender<int>, BroadcastReceiver<int>> bus = broadcast<int>(4);
  // Set only by the join case, which parks on this task's join.
  TaskHandle<void> endless;
  // Shared with the blocking job, which outlives the test body by a moment.
  std::shared_ptr<std::atomic<bool>> release_job = std::make_shared<std::atomic<bool>>(false);

  Waits() { EXPECT_EQ(full.first.try_send(1), TrySend::sent); }
};

struct AbortCase {
  const char* name;
  std::function<awaitable<void>(Waits&)> wait;
  // After the abort: the waiter left nothing behind (no lost permit, value or lock).
  std::function<awaitable<bool>(Waits&)> still_works;
  // Cases with parks false skip the check that the wait reached a wait list.
  bool parks = true;  // false: a timer or a blocking job, which no wait list holds
};

awaitable<bool> nothing_to_check(Waits&) { co_return true; }

const AbortCase abort_cases[] = {
    {"sleep", [](Waits&) { return sleep(1h); }, nothing_to_check, false},
    {"notify",
     [](Waits& w) { return w.notify.notified(); },
     [](Waits& w) -> awaitable<bool> {
       // If the aborted waiter were still listed it would take this notification, and the fresh
       // notified() below would time out.
       w.notify.notify_one();
       co_return co_await timeout(testing::test_limit, w.notify.notified());
     }},
    {"mutex",
     [](Waits& w) -> awaitable<void> { co_await w.mutex.lock(); },
     [](Waits& w) -> awaitable<bool> {
       // Releasing the test's guard: an aborted waiter that had been granted the lock or stayed
       // queued would make try_lock fail.
       w.mutex_held.reset();
       co_return w.mutex.try_lock().has_value();
     }},
    {"rw_lock",
     [](Waits& w) -> awaitable<void> { co_await w.lock.read(); },
     [](Waits& w) -> awaitable<bool> {
       w.write_held.reset();
       co_return w.lock.try_write().has_value();
     }},
    {"queue_recv",
     [](Waits& w) -> awaitable<void> { co_await w.queue.second.recv(); },
     [](Waits& w) -> awaitable<bool> {
       // The aborted receiver must not have taken the value, so 5 is still there for try_recv.
       w.queue.first.send(5);
       co_return w.queue.second.try_recv() == 5;
     }},
    {"queue_send",
     [](Waits& w) -> awaitable<void> { co_await w.full.first.send(2); },
     [](Waits& w) -> awaitable<bool> {
       // The slot must hold only the constructor's 1; the aborted send of 2 must not have entered
       // the channel, and the freed slot must take 3.
       const bool only_first = w.full.second.try_recv() == 1 && !w.full.second.try_recv();
       co_return only_first && w.full.first.try_send(3) == TrySend::sent;
     }},
    {"broadcast",
     [](Waits& w) -> awaitable<void> { co_await w.bus.second.recv(); },
     [](Waits& w) -> awaitable<bool> {
       w.bus.first.send(9);
       auto got = co_await timeout(testing::test_limit, w.bus.second.recv());
       // The result holds a variant; only an int alternative equal to 9 counts as a delivered
       // value.
       co_return got && std::get<int>(*got) == 9;
     }},
    {"join",
     [](Waits& w) -> awaitable<void> {
       w.endless = spawn(sleep(1h));
       co_await w.endless.join();
     },
     [](Waits& w) -> awaitable<bool> {
       // Aborting the joiner must not end the task it was joining.
       const bool running = !w.endless.is_finished();
       w.endless.abort();
       co_return running && (co_await w.endless.join()).aborted();
     }},
    {"blocking",
     [](Waits& w) -> awaitable<void> {
       // Built outside the co_await expression: GCC 12 destroys such temporaries twice.
       auto job = spawn_blocking([release = w.release_job] { wait_until([&] { return release->load(); }); });
       co_await std::move(job);
     },
     [](Waits& w) -> awaitable<bool> {
       *w.release_job = true;
       co_return true;
     },
     false},
};

class AbortTest : public TaskTest, public ::testing::WithParamInterface<AbortCase> {};

TEST_P(AbortTest, ParkedTaskEndsAbortedAndLeavesTheWaitUsable) {
  Waits waits;
  const AbortCase& c = GetParam();
  std::atomic<bool> parking{false};
  // Taken before the spawn, so wait_parked can compare against the state before this task parked.
  const auto parked = parked_waits();
  auto task = spawn(a_.executor(), [&]() -> awaitable<void> {
    // The wait object is built before parking is set, and awaited only afterwards.
    auto wait = c.wait(waits);
    parking = true;
    co_await std::move(wait);
    ADD_FAILURE() << "the wait ended without the abort";
  });
  ASSERT_TRUE(wait_until([&] { return parking.load(); }));
  // Timers and blocking jobs are never on a wait list, so there is nothing to wait for there.
  if (c.parks) {
    ASSERT_TRUE(wait_parked(parked));
  }
  task.abort();
  EXPECT_TRUE(run_bounded(b_, task.join()).aborted());
  // Runs after the join, so the aborted waiter is fully gone before the wait is reused.
  EXPECT_TRUE(run_bounded(b_, c.still_works(waits)));
}

// Each instance is named after its case, such as
// EveryWait/AbortTest.ParkedTaskEndsAbortedAndLeavesTheWaitUsable/mutex.
INSTANTIATE_TEST_SUITE_P(EveryWait, AbortTest, ::testing::ValuesIn(abort_cases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace corvane_runtime
