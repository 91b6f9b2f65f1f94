// The `connection_history` table: past connections, newest first. Read only: no part of
// the program writes it. Blocking calls: async code runs them on the blocking pool.
#pragma once

#include <cstdint>
#include <vector>

#include "corvane_core/models/connection_history_entry.hpp"
#include "corvane_core/result.hpp"
#include "corvane_db/db_pool.hpp"
#include "corvane_db/statement.hpp"

namespace corvane_db::history {

// At most `limit` rows by started_at text, newest first. Fails with the pool's error or
// SQLite's text; see read_rows for the rows.
corvane_core::Result<std::vector<corvane_core::models::ConnectionHistoryEntry>> list(
    const DbPool& pool, std::uint32_t limit);

// Converts the rows of a query that selects the nine columns in table order. A row with a
// value that cannot be read into its field (a negative duration, a quality score above
// 255...) is left out; a failed step fails the whole list.
corvane_core::Result<std::vector<corvane_core::models::ConnectionHistoryEntry>> read_rows(
    Statement& rows);

}  // namespace corvane_db::history
