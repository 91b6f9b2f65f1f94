// What the record repositories share: parameter values bound in order, the one-statement
// write, and reading every row of a list query.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "corvane_core/result.hpp"
#include "corvane_core/time.hpp"
#include "corvane_db/db_pool.hpp"
#include "corvane_db/statement.hpp"
#include "row_reader.hpp"

namespace corvane_db::detail {

// One positional parameter: NULL, an integer or a text.
using SqlParam = std::variant<std::monostate, std::int64_t, std::string>;

inline SqlParam text_or_null(const std::optional<std::string>& value) {
  if (!value) return std::monostate{};
  return *value;
}
// Time stamps are stored in UTC with the "+00:00" offset, so their texts sort in time order.
inline SqlParam time_param(corvane_core::Timestamp ts) {
  return corvane_core::format_rfc3339(ts, corvane_core::UtcSuffix::PlusZero);
}
inline SqlParam time_or_null(const std::optional<corvane_core::Timestamp>& ts) {
  if (!ts) return std::monostate{};
  return time_param(*ts);
}
inline SqlParam flag_param(bool value) { return std::int64_t{value ? 1 : 0}; }

// Binds params[i] to "?{i+1}".
corvane_core::Result<void> bind_all(Statement& statement, std::span<const SqlParam> params);

// Runs one statement with its parameters on a pooled connection. The pool's error comes
// back unchanged; a failure to prepare, bind or step is a Database error with
// `failure_prefix` before SQLite's text.
corvane_core::Result<void> execute(const DbPool& pool, std::string_view sql,
                                   std::span<const SqlParam> params,
                                   std::string_view failure_prefix);

// Logs a row that a list leaves out: which list, and why, never the row's values.
void log_skipped_row(std::string_view list, const corvane_core::CoreError& reason);

// Steps through every row of `rows`, converting each. A row that does not convert is left
// out (and logged); a step that fails ends the list with its error, so that a list is
// either whole or an error.
template <class Record>
corvane_core::Result<std::vector<Record>> collect_rows(
    Statement& rows, std::string_view list,
    const std::function<corvane_core::Result<Record>(const RowReader&)>& convert) {
  std::vector<Record> records;
  const RowReader reader(rows);
  for (;;) {
    CORVANE_TRY_ASSIGN(StepResult step, rows.step());
    if (step == StepResult::Done) return records;
    corvane_core::Result<Record> record = convert(reader);
    if (!record) {
      log_skipped_row(list, record.error());
      continue;
    }
    records.push_back(std::move(record).value());
  }
}

}  // namespace corvane_db::detail
