// Bounded and unbounded queues: closing, room, and wake-ups across runtimes.
#include "corvane_runtime/queue.hpp"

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

// Receives run on rt-a, and a wait throws instead of giving nullopt. A nullopt result is then free
// to mean "closed".
class QueueTest : public testing::TwoRuntimes {
protected:
  // A receive that must already be possible; throws if it would wait.
  template <class T>
  std::optional<T> ready(Receiver<T>& receiver) {
    auto outcome = run_bounded(a_, timeout(20ms, receiver.recv()));
    if (!outcome) throw std::runtime_error("the receive had to wait");
    return std::move(*outcome);
  }
};

TEST_F(QueueTest, ReportsClosedOnlyWhenEverySenderIsGoneAndItIsDrained) {
  auto [sender, receiver] = unbounded_channel<int>();
  std::optional<UnboundedSender<int>> copy = sender;
  // The first sender is dropped after its send; the copy keeps the queue open.
  EXPECT_TRUE(sender.send(1));
  { auto gone = std::move(sender); }
  EXPECT_TRUE(copy->send(2));
  EXPECT_EQ(ready(receiver), 1);
  EXPECT_EQ(ready(receiver), 2);
  // A nullopt from timeout means the receive was still waiting, so the queue is neither closed nor
  // holding anything.
  EXPECT_FALSE(run_bounded(a_, timeout(20ms, receiver.recv())));  // a sender is left

  // The last sender goes on another runtime while the receiver waits on this one.
  const auto parked = parked_waits();
  auto waiting = spawn(b_.executor(), [&]() -> awaitable<std::pair<bool, std::string>> {
    auto item = co_await receiver.recv();
    co_return std::pair{item.has_value(), thread_name()};
  });
  // The last sender goes only after the receive has parked, so the close must wake a waiting
  // receiver.
  ASSERT_TRUE(wait_parked(parked));
  run_bounded(a_, [&]() -> awaitable<void> {
    copy.reset();
    co_return;
  }());
  // The waiter wakes with nullopt (closed) on an rt-b worker.
  EXPECT_EQ(run_bounded(a_, waiting.join()).value(), std::pair(false, std::string("rt-b")));
}

TEST_F(QueueTest, SendOnOneRuntimeWakesTheReceiverOnAnother) {
  auto [sender, receiver] = unbounded_channel<std::string>();
  const auto parked = parked_waits();
  auto waiting = spawn(b_.executor(), [&]() -> awaitable<std::pair<std::string, std::string>> {
    auto item = co_await receiver.recv();
    co_return std::pair{item.value_or(""), thread_name()};
  });
  ASSERT_TRUE(wait_parked(parked));
  run_bounded(a_, [&]() -> awaitable<void> {
    sender.send("hello");
    co_return;
  }());
  EXPECT_EQ(run_bounded(a_, waiting.join()).value(),
            std::pair(std::string("hello"), std::string("rt-b")));
}

TEST_F(QueueTest, ClosingTheReceiverRefusesSendsButKeepsWhatWasQueued) {
  auto [sender, receiver] = channel<std::string>(4);
  ASSERT_EQ(sender.try_send(std::string("queued")), TrySend::sent);
  receiver.close();
  // Closing from the receiving side is visible to senders at once.
  EXPECT_TRUE(sender.is_closed());
  std::string kept = "kept";
  // A refused try_send leaves its argument unmoved, as the next check shows.
  EXPECT_EQ(sender.try_send(std::move(kept)), TrySend::closed);
  EXPECT_EQ(kept, "kept");  // handed back untouched
  // The suspending send reports the closed queue by returning false.
  EXPECT_FALSE(run_bounded(a_, sender.send("refused")));
  EXPECT_EQ(ready(receiver), "queued");
  // After the queued item is drained, the closed queue gives nullopt.
  EXPECT_EQ(ready(receiver), std::nullopt);

  auto [unbounded, unbounded_receiver] = unbounded_channel<int>();
  unbounded_receiver.close();
  EXPECT_FALSE(unbounded.send(1));
}

TEST_F(QueueTest, BoundedSendWaitsForRoomAndResumesOnItsOwnRuntime) {
  auto [sender, receiver] = channel<int>(1);
  // Capacity 1 is filled by this send, so the next try_send is refused as full.
  ASSERT_EQ(sender.try_send(1), TrySend::sent);
  int refused = 2;
  EXPECT_EQ(sender.try_send(std::move(refused)), TrySend::full);
  const auto parked = parked_waits();
  auto waiting = spawn(b_.executor(), [&]() -> awaitable<std::pair<bool, std::string>> {
    const bool sent = co_await sender.send(2);
    co_return std::pair{sent, thread_name()};
  });
  ASSERT_TRUE(wait_parked(parked));
  EXPECT_FALSE(waiting.is_finished());
  // Receiving on rt-a frees the single slot and lets the parked send finish.
  EXPECT_EQ(ready(receiver), 1);  // makes room on rt-a
  // The send completes as successful, and it resumes on rt-b, where it was waiting.
  EXPECT_EQ(run_bounded(a_, waiting.join()).value(), std::pair(true, std::string("rt-b")));
  EXPECT_EQ(ready(receiver), 2);
}

TEST_F(QueueTest, DroppingTheReceiverFailsTheSendersWaitingForRoom) {
  auto [sender, receiver] = channel<int>(1);
  ASSERT_EQ(sender.try_send(1), TrySend::sent);
  const auto parked = parked_waits();
  auto waiting = spawn(b_.executor(), sender.send(2));
  ASSERT_TRUE(wait_parked(parked));
  { auto gone = std::move(receiver); }
  // A sender that was waiting for room gets false when the receiver goes away.
  EXPECT_FALSE(run_bounded(a_, waiting.join()).value());
}

TEST_F(QueueTest, ManyProducersEachKeepTheirOrder) {
  constexpr int producers = 4;
  constexpr int per_producer = 300;
  // Capacity 8 against 1200 items forces producers to wait for room again and again, on both
  // runtimes.
  auto [sender, receiver] = channel<std::pair<int, int>>(8);
  std::vector<TaskHandle<void>> tasks;
  for (int p = 0; p < producers; ++p) {
    Runtime& runtime = p % 2 ? a_ : b_;
    // Each task owns a copy of the sender; the queue closes only after every task has ended and
    // the original has been dropped.
    tasks.push_back(spawn(runtime.executor(), [p, tx = sender]() mutable -> awaitable<void> {
      for (int i = 0; i < per_producer; ++i) {
        if (!co_await tx.send(std::pair{p, i})) throw std::runtime_error("queue closed");
      }
    }));
  }
  { auto gone = std::move(sender); }
  auto collect = [&]() -> awaitable<std::vector<int>> {
    std::vector<int> next(producers, 0);
    while (auto item = co_await receiver.recv()) {
      // Each item is (producer, sequence), so every producer's items must arrive in the order it
      // sent them.
      EXPECT_EQ(item->second, next[item->first]);
      ++next[item->first];
    }
    co_return next;
  };
  // The loop ends on nullopt once every sender is gone, with each producer's next expected
  // sequence at 300.
  EXPECT_EQ(run_bounded(a_, collect()), std::vector<int>(producers, per_producer));
  for (auto& task : tasks) EXPECT_TRUE(run_bounded(a_, task.join()).ok());
}

}  // namespace
}  // namespace corvane_runtime
