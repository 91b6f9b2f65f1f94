// Broadcast channel: lag, close, per-receiver copies and wake-ups across runtimes.
#include "corvane_runtime/broadcast.hpp"

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "corvane_runtime/task.hpp"
#include "corvane_runtime/time.hpp"
#include "runtime_test_support.hpp"

namespace corvane_runtime {
namespace {

using namespace testing;

class BroadcastTest : public testing::TwoRuntimes {
protected:
  // A receive that must already be possible; nullopt if it would wait.
  template <class T>
  std::optional<BroadcastRecv<T>> ready(BroadcastReceiver<T>& receiver) {
    // Gives nullopt when the receive is not finished within 20ms, which is taken as "would have
    // waited".
    return run_bounded(a_, timeout(20ms, receiver.recv()));
  }
};

// Capacity 256 with 300 unread sends means the 44 oldest values (300 − 256) are overwritten. Each
// send returns 1, the number of receivers.
TEST_F(BroadcastTest, ReceiverThatFellBehindIsToldHowManyItMissed) {
  auto [sender, receiver] = broadcast<int>(256);
  for (int value = 1; value <= 300; ++value) ASSERT_EQ(sender.send(value), 1u);

  auto first = ready(receiver);
  ASSERT_TRUE(first);
  // The first receive reports how many values were lost, and reading then resumes at value 45.
  ASSERT_TRUE(std::holds_alternative<Lagged>(*first));
  EXPECT_EQ(std::get<Lagged>(*first).skipped, 44u);
  for (int expected = 45; expected <= 300; ++expected) {
    auto next = ready(receiver);
    ASSERT_TRUE(next && std::holds_alternative<int>(*next)) << expected;
    ASSERT_EQ(std::get<int>(*next), expected);
  }
  // All 256 kept values have been read, so a further receive would wait.
  EXPECT_FALSE(ready(receiver));
}

TEST_F(BroadcastTest, EachReceiverGetsItsOwnCopyOfWhatCameAfterItSubscribed) {
  auto [sender, early] = broadcast<std::string>(8);
  EXPECT_EQ(sender.send("one"), 1u);
  // A receiver that subscribes late starts after "one"; only "two", sent after it joined, reaches
  // both receivers.
  auto late = sender.subscribe();
  EXPECT_EQ(sender.receiver_count(), 2u);
  EXPECT_EQ(sender.send("two"), 2u);

  EXPECT_EQ(std::get<std::string>(*ready(early)), "one");
  EXPECT_EQ(std::get<std::string>(*ready(early)), "two");
  EXPECT_EQ(std::get<std::string>(*ready(late)), "two");
  EXPECT_FALSE(ready(late));

  { auto gone = std::move(late); }
  { auto gone = std::move(early); }
  // Once both receivers are dropped, the count is 0 and a send is delivered to nobody.
  EXPECT_EQ(sender.receiver_count(), 0u);
  EXPECT_EQ(sender.send("nobody"), 0u);
}

TEST_F(BroadcastTest, ClosedOnlyWhenTheLastSenderIsGoneAndEverythingWasRead) {
  auto [sender, receiver] = broadcast<int>(4);
  // A second sender keeps the channel open after the first one is gone.
  std::optional<BroadcastSender<int>> copy = sender;
  sender.send(1);
  copy->send(2);
  { auto gone = std::move(sender); }
  EXPECT_EQ(std::get<int>(*ready(receiver)), 1);
  EXPECT_EQ(std::get<int>(*ready(receiver)), 2);
  EXPECT_FALSE(ready(receiver));  // a sender is left: still open

  // The last sender goes on another runtime while the receiver waits on this one.
  const auto parked = parked_waits();
  // The receiver waits on rt-b; the pair records whether it saw Closed and which thread it woke
  // on.
  auto waiting = spawn(b_.executor(), [&]() -> awaitable<std::pair<bool, std::string>> {
    auto outcome = co_await receiver.recv();
    co_return std::pair{std::holds_alternative<Closed>(outcome), thread_name()};
  });
  // The last sender is dropped only after the receive has parked, so closing has to wake a waiter
  // rather than be seen on entry.
  ASSERT_TRUE(wait_parked(parked));
  run_bounded(a_, [&]() -> awaitable<void> {
    copy.reset();
    co_return;
  }());
  // The close was triggered from rt-a, yet the waiter resumes on an rt-b worker.
  EXPECT_EQ(run_bounded(a_, waiting.join()).value(), std::pair(true, std::string("rt-b")));
  // Closed keeps being reported on later receives.
  EXPECT_TRUE(std::holds_alternative<Closed>(*ready(receiver)));
}

TEST_F(BroadcastTest, SendWakesEveryWaitingReceiverOnItsOwnRuntime) {
  // A third runtime, so the one send has to wake waiters on two different runtimes.
  Runtime c("rt-c", 1);
  c.start();
  auto [sender, on_b] = broadcast<int>(4);
  auto on_c = sender.subscribe();
  auto receive = [](BroadcastReceiver<int>& receiver) -> awaitable<std::pair<int, std::string>> {
    auto outcome = co_await receiver.recv();
    co_return std::pair{std::get<int>(outcome), thread_name()};
  };
  const auto parked = parked_waits();
  auto task_b = spawn(b_.executor(), receive(on_b));
  auto task_c = spawn(c.executor(), receive(on_c));
  // Both receivers must be parked before the send, otherwise they would just find the value
  // already there.
  ASSERT_TRUE(wait_parked(parked, 2));
  run_bounded(a_, [&]() -> awaitable<void> {
    sender.send(42);
    co_return;
  }());
  EXPECT_EQ(run_bounded(a_, task_b.join()).value(), std::pair(42, std::string("rt-b")));
  EXPECT_EQ(run_bounded(a_, task_c.join()).value(), std::pair(42, std::string("rt-c")));
}

// Holding a shared_ptr lets the test see when the channel drops its copy of the value.
TEST_F(BroadcastTest, ValueIsReleasedOnceNoReceiverStillWaitsForIt) {
  auto [sender, reader] = broadcast<std::shared_ptr<int>>(4);
  auto idle = sender.subscribe();
  auto value = std::make_shared<int>(1);
  std::weak_ptr<int> watch = value;
  sender.send(std::move(value));
  EXPECT_TRUE(ready(reader));
  EXPECT_FALSE(watch.expired());  // `idle` has not read it yet
  { auto gone = std::move(idle); }
  // Dropping the last receiver that had not read the value releases it.
  EXPECT_TRUE(watch.expired());
}

TEST_F(BroadcastTest, ConcurrentSendersReachEveryReceiver) {
  constexpr int senders = 4;
  constexpr int per_sender = 500;
  // Capacity equals the total of 2000 values, so no receiver can lag and both must see every
  // value.
  auto [sender, first] = broadcast<int>(senders * per_sender);
  auto second = sender.subscribe();
  auto sum_all = [](BroadcastReceiver<int>& receiver) -> awaitable<long> {
    long sum = 0;
    for (int i = 0; i < senders * per_sender; ++i) {
      auto outcome = co_await receiver.recv();
      sum += std::get<int>(outcome);
    }
    co_return sum;
  };
  auto sum_first = spawn(b_.executor(), sum_all(first));
  auto sum_second = spawn(a_.executor(), sum_all(second));
  std::vector<std::thread> threads;
  for (int s = 0; s < senders; ++s) {
    threads.emplace_back([&sender] {
      BroadcastSender<int> mine = sender;
      for (int i = 1; i <= per_sender; ++i) mine.send(i);
    });
  }
  for (auto& thread : threads) thread.join();
  // Each sender sends 1..500, summing to 125250, so four senders give 501000.
  const long expected = senders * (per_sender * (per_sender + 1L) / 2);
  EXPECT_EQ(run_bounded(a_, sum_first.join()).value(), expected);
  EXPECT_EQ(run_bounded(a_, sum_second.join()).value(), expected);
}

}  // namespace
}  // namespace corvane_runtime
