/*
 * Tests the event bus as a broadcast channel. An event reaches only receivers subscribed before it
 * was published, each receiver gets its own equal copy in publication order, and a receiver that
 * falls behind first gets a Lagged value with the number it skipped. The receive helper drives one
 * recv coroutine on a private io_context, so each test stays synchronous. The last test runs a
 * scenario in a child process and reads its log lines to check what each publication logs.
 */
#include "corvane_services/event_bus.hpp"

#include <chrono>
#include <future>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "corvane_common/logging.hpp"
#include "corvane_common/random_ids.hpp"
#include "corvane_test/subprocess.hpp"

namespace corvane_services::events {
namespace {

using corvane_common::ids::new_random_uuid;
using corvane_runtime::BroadcastReceiver;
using corvane_runtime::BroadcastRecv;
using corvane_runtime::Lagged;

AppEvent numbered(int n) { return SettingsChanged{std::to_string(n)}; }

// Receives one value on a private io_context, failing the test rather than hanging.
BroadcastRecv<AppEvent> receive(BroadcastReceiver<AppEvent>& receiver) {
  // Runs the coroutine for at most five seconds. If it has not finished, the test is marked failed
  // and Closed is returned, which description turns into <not an event>.
  boost::asio::io_context io;
  auto result = boost::asio::co_spawn(io, receiver.recv(), boost::asio::use_future);
  io.run_for(std::chrono::seconds(5));
  if (result.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
    ADD_FAILURE() << "no event arrived";
    return corvane_runtime::Closed{};
  }
  return result.get();
}

// Reduces a received value to a comparable string: the SettingsChanged text, or a placeholder for
// lags, closure and other kinds.
std::string description(const BroadcastRecv<AppEvent>& received) {
  const auto* event = std::get_if<AppEvent>(&received);
  if (event == nullptr) return "<not an event>";
  const auto* changed = std::get_if<SettingsChanged>(event);
  return changed ? changed->description : "<other event>";
}

TEST(EventBus, SubscribersSeeOnlyEventsPublishedAfterSubscribing) {
  EventBus bus;
  bus.publish(numbered(1));  // nobody listens: dropped
  auto first = bus.subscribe();
  bus.publish(numbered(2));
  auto second = bus.subscribe();
  bus.publish(numbered(3));

  EXPECT_EQ(description(receive(first)), "2");
  EXPECT_EQ(description(receive(first)), "3");
  EXPECT_EQ(description(receive(second)), "3");
}

TEST(EventBus, ReceivedEventIsAnEqualCopy) {
  EventBus bus;
  auto receiver = bus.subscribe();
  const AppEvent sent = ConnectionEnded{new_random_uuid().value(), "Disconnected by user"};
  bus.publish(sent);
  const auto received = receive(receiver);
  ASSERT_TRUE(std::holds_alternative<AppEvent>(received));
  EXPECT_EQ(std::get<AppEvent>(received), sent);
}

TEST(EventBus, SlowSubscriberLearnsHowManyItMissedThenContinuesInOrder) {
  EventBus bus;
  auto slow = bus.subscribe();
  auto other = bus.subscribe();
  for (int n = 1; n <= 300; ++n) bus.publish(numbered(n));

  const auto lag = receive(slow);
  ASSERT_TRUE(std::holds_alternative<Lagged>(lag));
  // All 300 events went out before either receiver read anything. With 44 skipped, the 256 events
  // numbered 45 through 300 are still delivered in order.
  EXPECT_EQ(std::get<Lagged>(lag).skipped, 44u);
  for (int n = 45; n <= 300; ++n) ASSERT_EQ(description(receive(slow)), std::to_string(n));

  // The other subscriber lagged by the same amount and sees the same order.
  ASSERT_TRUE(std::holds_alternative<Lagged>(receive(other)));
  for (int n = 45; n <= 300; ++n) ASSERT_EQ(description(receive(other)), std::to_string(n));
}

// Runs in the child process. QualityChanged goes out before anyone subscribes; then the receiver
// stays alive, so the settings and chat publications each have one subscriber. The chat content is
// the text that must not appear in the log.
CORVANE_TEST_REPORTING_SCENARIO(event_publications) {
  if (!corvane_common::logging::init({.log_to_file = false})) return std::string("init");
  EventBus bus;
  bus.publish(QualityChanged{80});
  auto receiver = bus.subscribe();
  bus.publish(SettingsChanged{"theme"});
  corvane_core::models::ChatMessage chat;
  chat.sender_name = "Ann \"A\"";
  chat.content = "the secret plan";
  bus.publish(ChatReceived{chat});
  return std::string("done");
}

TEST(EventBus, LogsEachPublicationWithItsAudience) {
  // CORVANE_LOG enables trace output and NO_COLOR keeps colour codes out of stdout, so the
  // expected lines can be matched as plain text.
  const auto child = corvane_test::run_scenario(
      "event_publications",
      corvane_test::ChildOptions{.environment = {{"CORVANE_LOG", "corvane=trace"}, {"NO_COLOR", "1"}}});
  ASSERT_EQ(child.output, "done") << child.stderr_text;
  EXPECT_NE(child.stdout_text.find("TRACE corvane_services::events: Event published with no "
                                   "subscribers event=\"Quality: Excellent (80)\"\n"),
            std::string::npos)
      << child.stdout_text;
  EXPECT_NE(child.stdout_text.find("DEBUG corvane_services::events: Event published "
                                   "subscribers=1 event=\"Settings changed: theme\"\n"),
            std::string::npos)
      << child.stdout_text;
  // Chat content is never logged; the peer's name is escaped.
  EXPECT_NE(child.stdout_text.find("event=\"Chat from Ann \\\"A\\\"\"\n"), std::string::npos)
      << child.stdout_text;
  EXPECT_EQ(child.stdout_text.find("secret plan"), std::string::npos);
}

}  // namespace
}  // namespace corvane_services::events
