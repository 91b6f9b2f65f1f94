// The connection-history repository.
#include "corvane_db/history_repository.hpp"

#include <limits>

#include "record_sql.hpp"

namespace corvane_db::history {

using corvane_core::Result;
using corvane_core::models::ConnectionHistoryEntry;
using detail::RowReader;

namespace {

// Ordering by the text of started_at gives newest first only because every stored time uses the
// one UTC form that time_param writes.
constexpr std::string_view kList =
    "SELECT id, remote_address, remote_name, was_host, started_at,"
    " ended_at, duration_secs, end_reason, avg_quality_score"
    " FROM connection_history ORDER BY started_at DESC LIMIT ?1";

Result<ConnectionHistoryEntry> read_entry(const RowReader& row) {
  ConnectionHistoryEntry entry;
  CORVANE_TRY_ASSIGN(entry.id, row.text(0));
  CORVANE_TRY_ASSIGN(entry.remote_address, row.text(1));
  CORVANE_TRY_ASSIGN(entry.remote_name, row.text(2));
  CORVANE_TRY_ASSIGN(entry.was_host, row.flag(3));
  CORVANE_TRY_ASSIGN(entry.started_at, row.time_or_now(4));
  CORVANE_TRY_ASSIGN(entry.ended_at, row.optional_time(5));
  // A negative duration is refused here, so the cast to unsigned below cannot wrap.
  CORVANE_TRY_ASSIGN(const std::int64_t duration,
                     row.int_in_range(6, 0, std::numeric_limits<std::int64_t>::max()));
  entry.duration_secs = static_cast<std::uint64_t>(duration);
  CORVANE_TRY_ASSIGN(entry.end_reason, row.text(7));
  // A score outside 0 to 255 makes the row unreadable. For example, 300 fails instead of wrapping
  // to 44 in the byte.
  CORVANE_TRY_ASSIGN(const std::int64_t score, row.int_in_range(8, 0, 255));
  entry.avg_quality_score = static_cast<std::uint8_t>(score);
  return entry;
}

}  // namespace

// Rows that fail read_entry are logged under connection_history and dropped. A failing step turns
// the whole result into an error.
Result<std::vector<ConnectionHistoryEntry>> read_rows(Statement& rows) {
  return detail::collect_rows<ConnectionHistoryEntry>(rows, "connection_history", read_entry);
}

// A limit of 0 gives an empty list. The unsigned 32-bit limit always fits the 64-bit parameter.
Result<std::vector<ConnectionHistoryEntry>> list(const DbPool& pool, std::uint32_t limit) {
  CORVANE_TRY_ASSIGN(PooledConnection connection, pool.get());
  CORVANE_TRY_ASSIGN(Statement rows, connection->prepare(kList));
  CORVANE_TRY(rows.bind_int64(1, limit));
  return read_rows(rows);
}

}  // namespace corvane_db::history
