// Parameter binding, the one-statement write and the skipped-row log line.
#include "record_sql.hpp"

#include <type_traits>

#include "corvane_common/logging.hpp"

CORVANE_LOG_TARGET("corvane_db::records");

namespace corvane_db::detail {

using corvane_core::CoreError;
using corvane_core::Result;

// Placeholders are numbered from 1. The first bind that fails returns its error, and the later
// parameters stay unbound.
Result<void> bind_all(Statement& statement, std::span<const SqlParam> params) {
  int index = 1;
  for (const SqlParam& param : params) {
    Result<void> bound = std::visit(
        [&](const auto& value) -> Result<void> {
          using T = std::decay_t<decltype(value)>;
          // Each variant alternative picks its SQLite bind, and the final branch handles
          // std::string.
          if constexpr (std::is_same_v<T, std::monostate>) {
            return statement.bind_null(index);
          } else if constexpr (std::is_same_v<T, std::int64_t>) {
            return statement.bind_int64(index, value);
          } else {
            return statement.bind_text(index, value);
          }
        },
        param);
    CORVANE_TRY(bound);
    ++index;
  }
  return {};
}

namespace {

// Steps exactly once, which suits a write. Any rows the statement would return are not read.
Result<void> run_statement(Connection& connection, std::string_view sql,
                           std::span<const SqlParam> params) {
  CORVANE_TRY_ASSIGN(Statement statement, connection.prepare(sql));
  CORVANE_TRY(bind_all(statement, params));
  CORVANE_TRY(statement.step());
  return {};
}

}  // namespace

// The connection is held only for this one statement and goes back to the pool when the function
// returns.
Result<void> execute(const DbPool& pool, std::string_view sql, std::span<const SqlParam> params,
                     std::string_view failure_prefix) {
  CORVANE_TRY_ASSIGN(PooledConnection connection, pool.get());
  Result<void> done = run_statement(*connection, sql, params);
  if (!done) {
    return CoreError::database(std::string(failure_prefix) + std::string(done.error().text()));
  }
  return {};
}

void log_skipped_row(std::string_view list, const CoreError& reason) {
  CORVANE_WARN("Unreadable row left out of the list", field("list", list),
               field("reason", reason.text()));
}

}  // namespace corvane_db::detail
