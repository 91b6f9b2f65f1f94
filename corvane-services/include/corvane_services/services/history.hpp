// HistoryService: past connections, newest first, for the history command. Read only.
// Thread-safe; the call blocks on the database, so async callers run it on the blocking
// pool.
#pragma once

#include <cstdint>
#include <vector>

#include "corvane_core/models/connection_history_entry.hpp"
#include "corvane_core/result.hpp"
#include "corvane_db/db_pool.hpp"
#include "corvane_db/history_repository.hpp"

namespace corvane_services::services::history {

using corvane_core::models::ConnectionHistoryEntry;

class HistoryService {
public:
  explicit HistoryService(corvane_db::DbPool db) : db_(std::move(db)) {}

  // At most `limit` entries, newest first; rows that cannot be read make it shorter.
  corvane_core::Result<std::vector<ConnectionHistoryEntry>> list(std::uint32_t limit) const {
    return corvane_db::history::list(db_, limit);
  }

private:
  corvane_db::DbPool db_;
};

}  // namespace corvane_services::services::history
