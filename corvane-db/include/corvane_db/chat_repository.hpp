// The `chat_messages` table: the messages of each session. Blocking calls: async code runs
// them on the blocking pool.
#pragma once

#include <vector>

#include "corvane_common/ids.hpp"
#include "corvane_core/models/chat_message.hpp"
#include "corvane_core/result.hpp"
#include "corvane_db/db_pool.hpp"
#include "corvane_db/statement.hpp"

namespace corvane_db::chat {

// The messages stored under the session's "SES-" id text, oldest first. Fails with the
// pool's error or SQLite's text; see read_rows for the rows.
corvane_core::Result<std::vector<corvane_core::models::ChatMessage>> list_for_session(
    const DbPool& pool, const corvane_common::ids::SessionId& session_id);

// Stores the message whole (INSERT OR REPLACE by id). Fails with the pool's error, or
// with the Database error "Save chat message failed: " and SQLite's text.
corvane_core::Result<void> save(const DbPool& pool, const corvane_core::models::ChatMessage& message);

// Converts the rows of the session query (id, session_id, sender_id, sender_name, content,
// sent_at, read_status); every message carries `session_id`. A row with a value that
// cannot be read into its field is left out; a failed step fails the whole list.
corvane_core::Result<std::vector<corvane_core::models::ChatMessage>> read_rows(
    Statement& rows, const corvane_common::ids::SessionId& session_id);

}  // namespace corvane_db::chat
