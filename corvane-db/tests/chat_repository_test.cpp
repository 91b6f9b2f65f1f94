// The chat-message repository against a real database file.
#include "corvane_db/chat_repository.hpp"

#include <chrono>

#include <gtest/gtest.h>

#include "corvane_common/random_ids.hpp"
#include "corvane_db_test/record_test_support.hpp"
#include "corvane_platform/wall_clock.hpp"

namespace {

using corvane_common::ids::new_random;
using corvane_common::ids::SessionId;
using corvane_common::ids::UserId;
using corvane_core::Timestamp;
using corvane_core::models::ChatMessage;
using corvane_db_test::kHostileText;
using corvane_db_test::outcome;
using corvane_db_test::query;
using corvane_db_test::random_uuid_text;
using namespace std::chrono_literals;
namespace chat = corvane_db::chat;

// Fixed base instant; tests add seconds and nanoseconds to it to set the order in which messages
// were sent.
const Timestamp kT{std::chrono::sys_days{std::chrono::year{2025} / 2 / 3} + 9h};

// Builds an unread message in the given session, with a fresh message id and a fresh sender id.
ChatMessage message(const SessionId& session, std::string content, Timestamp sent_at) {
  return ChatMessage{.id = random_uuid_text(), .session_id = session,
                     .sender_id = new_random<UserId>().value(), .sender_name = "desk",
                     .content = std::move(content), .sent_at = sent_at, .read = false};
}

class ChatRepositoryTest : public corvane_db_test::RecordTableTest {
protected:
  // Lists one session, records a failure without aborting, and returns an empty vector in that
  // case.
  std::vector<ChatMessage> list(const SessionId& session) {
    auto messages = chat::list_for_session(pool(), session);
    EXPECT_TRUE(messages.ok()) << messages.error();
    return messages ? *messages : std::vector<ChatMessage>{};
  }

  void save(const ChatMessage& m) {
    auto saved = chat::save(pool(), m);
    ASSERT_TRUE(saved.ok()) << saved.error();
  }

  // gtest builds a new fixture for each test, so every test gets its own session id.
  const SessionId session_ = new_random<SessionId>().value();
};

TEST_F(ChatRepositoryTest, MessagesOfOneSessionListOldestFirst) {
  // later is saved first, so a list in time order proves it sorts by sent_at and not by insertion.
  // Only the 100 ns part separates earlier's timestamp from a whole second.
  const ChatMessage later = message(session_, kHostileText, kT + 2s);
  const ChatMessage earlier = message(session_, "", kT + 1s + 100ns);
  save(later);
  save(earlier);
  // A message in another session must not appear in session_'s list.
  save(message(new_random<SessionId>().value(), "elsewhere", kT));
  EXPECT_EQ(list(session_), (std::vector<ChatMessage>{earlier, later}));
  // A session with no messages is an empty list, not an error.
  EXPECT_TRUE(list(new_random<SessionId>().value()).empty());
  // Raw columns: session and sender ids are stored as their to_string texts. sent_at has nine
  // fractional digits, with the 100 ns showing as ".000000100", and the read flag is stored as 0
  // in read_status.
  EXPECT_EQ(query(db_, "SELECT session_id, sender_id, sent_at, read_status FROM chat_messages "
                       "WHERE id = '" + earlier.id + "'"),
            session_.to_string() + "|" + earlier.sender_id.to_string() +
                "|2025-02-03T09:00:01.000000100+00:00|0\n");
}

TEST_F(ChatRepositoryTest, AStoredSessionIdWithoutItsPrefixIsNotFound) {
  // The stored session id is the bare UUID without the id type's prefix, and the lookup by the
  // prefixed text does not match it.
  sql("INSERT INTO chat_messages VALUES ('m', '" + session_.uuid().to_string() +
      "', 'USR-" + random_uuid_text() + "', 'n', 'c', '2025-02-03T09:00:00+00:00', 0)");
  EXPECT_TRUE(list(session_).empty());
}

TEST_F(ChatRepositoryTest, StoredValuesThatReadLeniently) {
  const std::string sender = random_uuid_text();
  // Row a has the sender as a bare UUID text and read_status 3. The sender still parses, and the
  // nonzero status reads as read.
  sql("INSERT INTO chat_messages VALUES ('a', '" + session_.to_string() + "', '" + sender +
      "', 'n', 'c', '2025-02-03T09:00:00+00:00', 3)");
  // Row b has an unparseable sender and a junk sent_at. Both are replaced at read time instead of
  // dropping the row.
  sql("INSERT INTO chat_messages VALUES ('b', '" + session_.to_string() +
      "', 'somebody', 'n', 'c', 'junk', 0)");
  // Clock readings around the first list bound the replacement sent_at of row b.
  const Timestamp before(corvane_platform::wall_clock_now());
  const std::vector<ChatMessage> first = list(session_);
  const Timestamp after(corvane_platform::wall_clock_now());
  // A second list shows that the sender substitute is generated again on each read.
  const std::vector<ChatMessage> second = list(session_);
  ASSERT_EQ(first.size(), 2u);
  ASSERT_EQ(second.size(), 2u);
  EXPECT_EQ(first[0].sender_id, UserId::from_str(sender).value());
  EXPECT_TRUE(first[0].read);
  // The prefixed session text stored in row a reads back as the same SessionId.
  EXPECT_EQ(first[0].session_id, session_);
  // An unreadable sender gets a fresh identifier at every read.
  EXPECT_NE(first[1].sender_id, second[1].sender_id);
  EXPECT_GE(first[1].sent_at, before);
  EXPECT_LE(first[1].sent_at, after);
}

TEST_F(ChatRepositoryTest, RowsThatCannotBeReadAreLeftOut) {
  const std::string s = "'" + session_.to_string() + "'";
  // Row a is valid. Row b has blob content, row c has a real read_status of 1.5, and row d's
  // -2147483649 is one below the smallest 32-bit signed value. Only a is readable.
  sql("INSERT INTO chat_messages VALUES ('a', " + s + ", 'x', 'n', 'ok', '2025-02-03T09:00:00Z', 0);"
      "INSERT INTO chat_messages VALUES ('b', " + s + ", 'x', 'n', X'00', '2025-02-03T09:00:01Z', 0);"
      "INSERT INTO chat_messages VALUES ('c', " + s + ", 'x', 'n', 'c', '2025-02-03T09:00:02Z', 1.5);"
      "INSERT INTO chat_messages VALUES ('d', " + s + ", 'x', 'n', 'c', '2025-02-03T09:00:03Z', -2147483649)");
  const std::vector<ChatMessage> messages = list(session_);
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_EQ(messages[0].id, "a");
}

TEST_F(ChatRepositoryTest, DamagedPageHalfWayFailsTheListInsteadOfShorteningIt) {
  // 200 rows in one session with 400-character notes, spread over many pages. sent_at increases
  // with i: i/100 gives the seconds and i%100 the milliseconds, so i=150 gives ":01.050". Text
  // order therefore matches insertion order.
  sql("WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < 199) "
      "INSERT INTO chat_messages SELECT printf('id-%03d', i), '" + session_.to_string() +
      "', 'USR-" + random_uuid_text() + "', 'n', hex(zeroblob(200)), "
      "printf('2025-02-03T09:00:%02d.%03d+00:00', i / 100, i % 100), 0 FROM n");
  corrupt_last_leaf_page("chat_messages");

  // The fault lies half-way: the same query yields rows before it fails.
  {
    // Queries directly on one pooled connection, inside a block so the connection's use ends
    // before the repository call below.
    auto connection = pool().get();
    ASSERT_TRUE(connection.ok());
    auto rows = (*connection)->prepare(
        "SELECT id FROM chat_messages WHERE session_id = ?1 ORDER BY sent_at ASC");
    ASSERT_TRUE(rows.ok());
    ASSERT_TRUE(rows->bind_text(1, session_.to_string()).ok());
    int read = 0;
    // The loop ends at the first failing step. Every successful step must yield a Row, because
    // Done would mean the damaged page was never reached.
    for (auto step = rows->step(); step.ok(); step = rows->step()) {
      ASSERT_EQ(*step, corvane_db::StepResult::Row) << "the damage was never reached";
      ++read;
    }
    // More than 100 rows come back before the error, so a reader that stopped quietly at the error
    // would return a shortened list.
    EXPECT_GT(read, 100);
  }
  EXPECT_EQ(outcome(chat::list_for_session(pool(), session_)), kMalformed);
}

TEST_F(ChatRepositoryTest, FaultsAreErrors) {
  {
    // Every connection is held only inside this block. The lock below also lasts only for its
    // block.
    auto held = exhaust_pool();
    EXPECT_EQ(outcome(chat::list_for_session(pool(), session_)), kPoolTimeout);
    EXPECT_EQ(outcome(chat::save(pool(), message(session_, "c", kT))), kPoolTimeout);
  }
  {
    auto other = lock_exclusively();
    EXPECT_EQ(outcome(chat::list_for_session(pool(), session_)), kLocked);
    EXPECT_EQ(outcome(chat::save(pool(), message(session_, "c", kT))),
              "Database error: Save chat message failed: database is locked");
  }
  // After both faults lift, the session is still empty: neither failed save stored a message.
  EXPECT_TRUE(list(session_).empty());
}

}  // namespace
