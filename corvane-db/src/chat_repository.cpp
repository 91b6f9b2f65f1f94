// The chat-message repository.
#include "corvane_db/chat_repository.hpp"

#include "corvane_common/random_ids.hpp"
#include "record_sql.hpp"

namespace corvane_db::chat {

using corvane_common::ids::SessionId;
using corvane_common::ids::UserId;
using corvane_core::Result;
using corvane_core::models::ChatMessage;
using detail::RowReader;
using detail::SqlParam;

namespace {

// Matches session_id exactly against the text that list_for_session binds. ORDER BY sent_at
// compares the stored texts, not parsed times.
constexpr std::string_view kList =
    "SELECT id, session_id, sender_id, sender_name, content, sent_at, read_status"
    " FROM chat_messages WHERE session_id = ?1 ORDER BY sent_at ASC";
constexpr std::string_view kSave =
    "INSERT OR REPLACE INTO chat_messages"
    " (id, session_id, sender_id, sender_name, content, sent_at, read_status)"
    " VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)";

}  // namespace

// Column 1 is selected but never read: each message takes the session_id passed in. In
// list_for_session, that same id was bound as the query's filter.
Result<std::vector<ChatMessage>> read_rows(Statement& rows, const SessionId& session_id) {
  return detail::collect_rows<ChatMessage>(
      rows, "chat_messages", [&](const RowReader& row) -> Result<ChatMessage> {
        ChatMessage message;
        CORVANE_TRY_ASSIGN(message.id, row.text(0));
        message.session_id = session_id;
        // A sender column that cannot be read as text fails the row. Text that does not parse as a
        // UserId is handled below instead.
        CORVANE_TRY_ASSIGN(const std::string sender, row.text(2));
        // A sender id that does not read still shows the message, under a fresh sender.
        if (const auto sender_id = UserId::from_str(sender)) {
          message.sender_id = sender_id.value();
        } else {
          // A new random id is drawn on each read, so the same stored message shows a different
          // sender id on every listing. A failure to draw one fails the row.
          CORVANE_TRY_ASSIGN(message.sender_id, corvane_common::ids::new_random<UserId>());
        }
        CORVANE_TRY_ASSIGN(message.sender_name, row.text(3));
        CORVANE_TRY_ASSIGN(message.content, row.text(4));
        CORVANE_TRY_ASSIGN(message.sent_at, row.time_or_now(5));
        CORVANE_TRY_ASSIGN(message.read, row.flag(6));
        return message;
      });
}

// Locals are destroyed in reverse order, so `rows` is finalised before `connection` goes back to
// the pool, as Statement requires.
Result<std::vector<ChatMessage>> list_for_session(const DbPool& pool, const SessionId& session_id) {
  CORVANE_TRY_ASSIGN(PooledConnection connection, pool.get());
  CORVANE_TRY_ASSIGN(Statement rows, connection->prepare(kList));
  CORVANE_TRY(rows.bind_text(1, session_id.to_string()));
  return read_rows(rows, session_id);
}

Result<void> save(const DbPool& pool, const ChatMessage& message) {
  // The session and sender ids are stored as their to_string text, the same form list_for_session
  // filters on.
  const SqlParam params[] = {
      message.id,
      message.session_id.to_string(),
      message.sender_id.to_string(),
      message.sender_name,
      message.content,
      detail::time_param(message.sent_at),
      detail::flag_param(message.read),
  };
  return detail::execute(pool, kSave, params, "Save chat message failed: ");
}

}  // namespace corvane_db::chat
