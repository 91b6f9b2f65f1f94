// The configuration row of the settings table.
#include "corvane_db/config_row.hpp"

#include <chrono>

#include "corvane_common/config_json.hpp"
#include "corvane_core/time.hpp"
#include "corvane_platform/wall_clock.hpp"

namespace corvane_common::config {

using corvane_core::Result;
using corvane_db::ColumnType;
using corvane_db::PooledConnection;
using corvane_db::Statement;
using corvane_db::StepResult;

Result<void> save_to_db(const corvane_db::DbPool& pool, const AppConfig& config) {
  CORVANE_TRY_ASSIGN(PooledConnection connection, pool.get());
  CORVANE_TRY_ASSIGN(const std::string text, to_compact_json(config));
  const std::string updated_at = corvane_core::format_rfc3339(
      std::chrono::time_point_cast<std::chrono::nanoseconds>(corvane_platform::wall_clock_now()),
      corvane_core::UtcSuffix::PlusZero);

  CORVANE_TRY_ASSIGN(Statement insert,
                     connection->prepare("INSERT OR REPLACE INTO settings (key, value, updated_at) "
                                         "VALUES (?1, ?2, ?3)"));
  CORVANE_TRY(insert.bind_text(1, "app_config"));
  CORVANE_TRY(insert.bind_text(2, text));
  CORVANE_TRY(insert.bind_text(3, updated_at));
  CORVANE_TRY(insert.step());
  return corvane_core::success();
}

Result<StoredConfig> read_from_db(const corvane_db::DbPool& pool) {
  CORVANE_TRY_ASSIGN(PooledConnection connection, pool.get());
  CORVANE_TRY_ASSIGN(Statement select,
                     connection->prepare("SELECT value FROM settings WHERE key = 'app_config'"));
  CORVANE_TRY_ASSIGN(const StepResult step, select.step());

  StoredConfig stored;
  if (step == StepResult::Done) return stored;
  stored.source = StoredConfig::Source::Unreadable;
  if (select.column_type(0) != ColumnType::Text) {
    stored.problem = "the stored value is not text";
    return stored;
  }
  Result<AppConfig> read = read_json(select.column_text(0));
  if (!read) {
    stored.problem = read.error().to_string();
    return stored;
  }
  stored.source = StoredConfig::Source::Row;
  stored.config = std::move(read).value();
  return stored;
}

}  // namespace corvane_common::config
