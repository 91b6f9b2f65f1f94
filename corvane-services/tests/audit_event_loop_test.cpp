// The audit event loop against a real event bus and audit trail: which events become
// Session entries, a receiver that fell behind, the end when the bus closes or the stop
// comes, and the audit thread that carries it until the stop.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <semaphore>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/post.hpp>

#include "corvane_runtime/notify.hpp"
#include "corvane_runtime/parked_waits.hpp"
#include "corvane_runtime/runtime.hpp"
#include "corvane_runtime/task.hpp"
#include "corvane_services/app/initialize.hpp"
#include "corvane_services/event_bus.hpp"
#include "corvane_test/run_bounded.hpp"

namespace corvane_services::app {
namespace {

using corvane_common::audit::AuditCategory;
using corvane_common::audit::AuditLog;

events::AppEvent connected(bool is_host, std::string transport, std::string peer) {
  corvane_core::models::ConnectionInfo info;
  info.is_host = is_host;
  info.transport = std::move(transport);
  info.peer_name = std::move(peer);
  return events::Connected{info};
}

events::AppEvent ended(std::string reason) { return events::ConnectionEnded{{}, std::move(reason)}; }

struct Entry {
  std::string action;
  std::optional<std::string> subject;
  bool operator==(const Entry&) const = default;
};

void PrintTo(const Entry& entry, std::ostream* out) { *out << entry.action << " / " << entry.subject.value_or("-"); }

class AuditEventLoopTest : public ::testing::Test {
protected:
  // Publishes `events`, closes the bus and runs the loop to its end.
  std::vector<Entry> record(const std::vector<events::AppEvent>& published) {
    auto receiver = bus_->subscribe();
    for (const auto& event : published) bus_->publish(event);
    bus_.reset();
    corvane_runtime::block_on(runtime_, audit_event_loop(std::move(receiver), audit_));
    std::vector<Entry> entries;
    for (const auto& event : audit_.entries()) {
      EXPECT_EQ(event.category, AuditCategory::Session);
      EXPECT_TRUE(event.details.is_null());
      entries.push_back({event.action, event.subject});
    }
    return entries;
  }

  corvane_runtime::Runtime runtime_{"audit-test", 1};
  std::unique_ptr<events::EventBus> bus_ = std::make_unique<events::EventBus>();
  AuditLog audit_ = AuditLog::memory_only();
};

TEST_F(AuditEventLoopTest, ConnectionEventsBecomeSessionEntriesAndOthersNone) {
  const auto entries = record({
      connected(true, "lan", "Alice's PC"),
      events::QualityChanged{40},
      events::SettingsChanged{"display"},
      connected(false, "relay", "Office"),
      ended("Disconnected by user"),
  });
  EXPECT_EQ(entries, (std::vector<Entry>{
                         {"Remote viewer connected (lan)", "Alice's PC"},
                         {"Connected to remote PC (relay)", "Office"},
                         {"Session ended: Disconnected by user", std::nullopt},
                     }));
}

TEST_F(AuditEventLoopTest, AReceiverThatFellBehindSkipsTheLostEventsAndGoesOn) {
  std::vector<events::AppEvent> published = {connected(true, "lan", "Overwritten")};
  for (std::size_t i = 0; i < events::EventBus::kCapacity; ++i) published.push_back(events::QualityChanged{50});
  published.push_back(connected(true, "p2p", "Kept"));
  published.push_back(ended("Peer left"));
  EXPECT_EQ(record(published), (std::vector<Entry>{
                                   {"Remote viewer connected (p2p)", "Kept"},
                                   {"Session ended: Peer left", std::nullopt},
                               }));
}

// The stop wakes the loop from another thread and the audit thread ends at once; the
// wake-up must never land in a runtime that is already gone. Repeated, because that
// end is a race the sanitizers see only when it is lost.
TEST(AuditThreadTest, RecordsUntilStoppedAndEndsCleanlyEveryTime) {
  for (int round = 0; round < 100; ++round) {
    events::EventBus bus;
    auto audit = AuditLog::memory_only();
    NativeThreads threads;
    threads.spawn_audit_writer(bus, audit);
    bus.publish(ended("round " + std::to_string(round)));
    // Once the entry is there the loop runs and waits on the bus and the stop alike.
    for (int wait = 0; wait < 1000 && audit.entries().empty(); ++wait) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ASSERT_EQ(audit.entries().size(), 1u) << "round " << round;
    threads.stop();
    bus.publish(ended("after the stop"));
    EXPECT_EQ(audit.entries().size(), 1u) << "round " << round;
    EXPECT_EQ(audit.entries()[0].action, "Session ended: round " + std::to_string(round));
  }
}

// The stop comes while events are still queued and the trail still counts sessions and
// requests for summaries not yet due: the events are written, in order, then the summaries.
TEST(AuditThreadTest, TheStopWritesWhatIsQueuedThenWhatTheSummariesStillCount) {
  events::EventBus bus;
  corvane_common::audit::PeerEntryLimits none;
  none.source_burst = 0;
  auto audit = AuditLog::memory_only(none, none);
  NativeThreads threads;
  threads.spawn_audit_writer(bus, audit);
  const auto now = std::chrono::steady_clock::now();
  (void)audit.admit_session("LAN 192.0.2.9", now);
  (void)audit.admit_session("LAN 192.0.2.9", now);
  (void)audit.record_from_peer("device 7", now, AuditCategory::Security, "Incoming connection request (internet)",
                               "Mallory");
  constexpr std::size_t kQueued = events::EventBus::kCapacity / 2;
  for (std::size_t i = 0; i < kQueued; ++i) bus.publish(ended(std::to_string(i)));
  threads.stop();
  std::vector<std::string> expected;
  for (std::size_t i = 0; i < kQueued; ++i) expected.push_back("Session ended: " + std::to_string(i) + " / -");
  expected.push_back("Connection requests held back / 1 from 1 source, most from device 7 (1)");
  expected.push_back("Sessions summarised / 2 more sessions from LAN 192.0.2.9");
  std::vector<std::string> written;
  for (const auto& entry : audit.entries()) written.push_back(entry.action + " / " + entry.subject.value_or("-"));
  EXPECT_EQ(written, expected);
}

// Holds a single-threaded runtime's thread: what was queued before the hold has run once
// it is entered, and what that queued waits behind it until the release.
class Hold {
public:
  static std::shared_ptr<Hold> post(const corvane_runtime::Executor& executor) {
    auto hold = std::make_shared<Hold>();
    boost::asio::post(executor, [hold] {
      hold->entered_.release();
      hold->released_.acquire();
    });
    return hold;
  }
  void wait_entered() { entered_.acquire(); }
  void release() { released_.release(); }

private:
  std::binary_semaphore entered_{0};
  std::binary_semaphore released_{0};
};

// The stop cuts the loop's wait short, and events are published after that wait was
// given up but before the loop has ended: they are written all the same. The loop's
// thread is held while the stop takes effect and let go one turn at a time, so that the
// events land in that gap every time, not only when a race is lost.
TEST(AuditThreadTest, EventsPublishedWhileTheStopEndsTheLoopAreWritten) {
  corvane_runtime::Runtime runtime("audit-test", 1);
  runtime.start();
  events::EventBus bus;
  auto audit = AuditLog::memory_only();
  corvane_runtime::Notify finish;
  struct End {
    std::atomic<bool> reached = false;
    std::promise<void> told;
  };
  const auto end = std::make_shared<End>();
  const auto parked = corvane_runtime::parked_waits();
  auto loop = corvane_runtime::spawn(
      runtime.executor(),
      [](corvane_runtime::BroadcastReceiver<events::AppEvent> receiver, AuditLog audit, corvane_runtime::Notify finish,
         std::shared_ptr<End> end) -> boost::asio::awaitable<void> {
        co_await audit_event_loop(std::move(receiver), std::move(audit), std::move(finish));
        end->reached = true;
        end->told.set_value();
      }(bus.subscribe(), audit, finish, end));
  // Waiting on the bus and on the stop.
  ASSERT_TRUE(corvane_test::wait_until([&] { return corvane_runtime::parked_waits() >= parked + 2; }));

  auto hold = Hold::post(runtime.executor());
  hold->wait_entered();
  finish.notify_one();
  // Turn by turn until the wait on the bus is given up; its end is queued behind the hold.
  constexpr int kQueued = 5;
  int turns = 0;
  for (; turns < 1000 && corvane_runtime::parked_waits() > parked; ++turns) {
    auto next = Hold::post(runtime.executor());
    hold->release();
    hold = std::move(next);
    hold->wait_entered();
  }
  const bool in_the_gap = corvane_runtime::parked_waits() == parked && !end->reached;
  if (in_the_gap) {
    for (int i = 0; i < kQueued; ++i) bus.publish(ended("late " + std::to_string(i)));
  }
  hold->release();
  end->told.get_future().wait();
  ASSERT_TRUE(in_the_gap) << "after " << turns << " turns the loop still waited, or had ended";

  std::vector<std::string> written;
  for (const auto& entry : audit.entries()) written.push_back(entry.action);
  std::vector<std::string> expected;
  for (int i = 0; i < kQueued; ++i) expected.push_back("Session ended: late " + std::to_string(i));
  EXPECT_EQ(written, expected);
}

}  // namespace
}  // namespace corvane_services::app
