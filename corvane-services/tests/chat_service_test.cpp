// ChatService: storing, listing and announcing messages, against a real database file and
// a real event bus.
#include "corvane_services/services/chat.hpp"

#include <chrono>
#include <future>
#include <stdexcept>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/json/serialize.hpp>
#include <boost/json/value_from.hpp>
#include <gtest/gtest.h>

#include "corvane_common/random_ids.hpp"
#include "record_services_fixture.hpp"

namespace corvane_services::services::chat {
namespace {

using corvane_common::ids::new_random;
using corvane_core::CoreError;
using corvane_core::Result;
using corvane_db_test::kHostileText;
using corvane_services_test::kStart;
using corvane_services_test::ManualClock;
using corvane_services_test::outcome;
using namespace std::chrono_literals;

// The next event, which must already have been published.
events::AppEvent next_event(corvane_runtime::BroadcastReceiver<events::AppEvent>& receiver) {
  // A fresh io_context runs recv to completion. If recv yields anything other than an event, the
  // helper throws rather than returning.
  boost::asio::io_context io;
  auto next = boost::asio::co_spawn(io, receiver.recv(), boost::asio::use_future);
  io.run();  // a value already held completes without waiting
  auto value = next.get();
  auto* event = std::get_if<events::AppEvent>(&value);
  if (event == nullptr) throw std::runtime_error("no event");
  return *event;
}

// published_ collects every event passed to record_. host_ always answers "desk". session_ is a
// new random id per test.
class ChatServiceTest : public corvane_services_test::RecordServicesTest {
protected:
  ManualClock clock_{kStart};
  std::vector<events::AppEvent> published_;
  EventSink record_ = [this](const events::AppEvent& event) { published_.push_back(event); };
  HostNameSource host_ = [] { return Result<std::string>(std::string("desk")); };
  const SessionId session_ = new_random<SessionId>().value();
};

TEST_F(ChatServiceTest, SentMessagesAreStoredListedAndAnnouncedOnTheBus) {
  auto bus = std::make_shared<events::EventBus>();
  auto receiver = bus->subscribe();
  auto chat = ChatService::create(pool(), bus).value();

  // kHostileText must come back byte for byte, and the empty message is accepted as a message of
  // its own.
  auto first = chat->send_message(session_, kHostileText);
  auto second = chat->send_message(session_, "");
  ASSERT_TRUE(first.ok() && second.ok());
  EXPECT_NE(first->id, second->id);
  EXPECT_EQ(first->content, kHostileText);
  EXPECT_EQ(second->content, "");
  for (const ChatMessage* m : {&*first, &*second}) {
    EXPECT_EQ(m->session_id, session_);
    EXPECT_EQ(m->sender_id, chat->local_user_id());
    EXPECT_EQ(m->sender_name, chat->local_user_name());
    EXPECT_FALSE(m->read);
  }

  // Exactly one announcement per message: a marker published now comes right after them.
  bus->publish(events::SettingsChanged{"marker"});
  EXPECT_EQ(next_event(receiver), events::AppEvent(events::ChatReceived{*first}));
  EXPECT_EQ(next_event(receiver), events::AppEvent(events::ChatReceived{*second}));
  EXPECT_EQ(next_event(receiver), events::AppEvent(events::SettingsChanged{"marker"}));

  auto listed = chat->get_messages(session_);
  ASSERT_TRUE(listed.ok());
  EXPECT_EQ(*listed, (std::vector<ChatMessage>{*first, *second}));
  // A session with nothing sent lists as empty, not as an error.
  EXPECT_TRUE(chat->get_messages(new_random<SessionId>().value()).value().empty());
}

TEST_F(ChatServiceTest, SenderIdentityIsFixedPerServiceAndNewAtEveryStart) {
  auto chat = ChatService::create(pool(), record_, host_, clock_.source()).value();
  auto restarted = ChatService::create(pool(), record_, host_, clock_.source()).value();
  EXPECT_EQ(chat->local_user_name(), "desk");
  EXPECT_NE(chat->local_user_id(), restarted->local_user_id());

  // When the host name lookup fails, the sender name falls back to "User".
  auto nameless = ChatService::create(pool(), record_, [] {
                    return Result<std::string>(CoreError::internal("none"));
                  }).value();
  EXPECT_EQ(nameless->local_user_name(), "User");
}

TEST_F(ChatServiceTest, MessageJsonIsWhatTheCommandsReturn) {
  auto chat = ChatService::create(pool(), record_, host_, clock_.source()).value();
  auto sent = chat->send_message(session_, "hi");
  ASSERT_TRUE(sent.ok());
  // The message id is already a string, while the session and sender ids appear as bare UUIDs.
  // sent_at keeps the clock's nanoseconds, down to the trailing 700.
  EXPECT_EQ(boost::json::serialize(boost::json::value_from(chat->get_messages(session_).value())),
            R"([{"id":")" + sent->id + R"(","session_id":")" + session_.uuid().to_string() +
                R"(","sender_id":")" + chat->local_user_id().uuid().to_string() +
                R"(","sender_name":"desk","content":"hi",)"
                R"("sent_at":"2025-07-11T09:00:00.123456700Z","read":false}])");
}

// Neither failure, an exhausted pool nor an exclusively locked database, may store a row or
// publish an event. Afterwards the list is still empty, and the next good send publishes exactly
// one event.
TEST_F(ChatServiceTest, FailedSendStoresAndAnnouncesNothing) {
  auto chat = ChatService::create(pool(), record_, host_, clock_.source()).value();
  {
    auto held = exhaust_pool();
    EXPECT_EQ(outcome(chat->send_message(session_, "a")), kPoolTimeout);
    EXPECT_EQ(outcome(chat->get_messages(session_)), kPoolTimeout);
  }
  {
    auto other = lock_exclusively();
    // Only the send wraps the lock error with "Save chat message failed"; the listing reports the
    // plain kLocked text.
    EXPECT_EQ(outcome(chat->send_message(session_, "b")),
              "Database error: Save chat message failed: database is locked");
    EXPECT_EQ(outcome(chat->get_messages(session_)), kLocked);
  }
  EXPECT_TRUE(published_.empty());
  EXPECT_TRUE(chat->get_messages(session_).value().empty());

  ASSERT_TRUE(chat->send_message(session_, "c").ok());
  EXPECT_EQ(published_.size(), 1u);
}

}  // namespace
}  // namespace corvane_services::services::chat
