// The configuration row of the settings table.
#include "corvane_db/config_row.hpp"

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "corvane_common/config_json.hpp"
#include "corvane_core/time.hpp"
#include "corvane_platform/wall_clock.hpp"

namespace corvane_common::config {

using corvane_core::Result;
using corvane_db::ColumnType;
using corvane_db::PooledConnection;
using corvane_db::Statement;
using corvane_db::StepResult;

// The connection is taken before the configuration is serialised. If to_compact_json fails, the
// connection goes back unused and nothing is written.
Result<void> save_to_db(const corvane_db::DbPool& pool, const AppConfig& config) {
  CORVANE_TRY_ASSIGN(PooledConnection connection, pool.get());
  CORVANE_TRY_ASSIGN(const std::string text, to_compact_json(config));
  // The wall-clock time, cast to nanoseconds and formatted as RFC 3339 with a "+00:00" suffix.
  const std::string updated_at = corvane_core::format_rfc3339(
      std::chrono::time_point_cast<std::chrono::nanoseconds>(corvane_platform::wall_clock_now()),
      corvane_core::UtcSuffix::PlusZero);

  CORVANE_TRY_ASSIGN(Statement insert,
                     connection->prepare("INSERT OR REPLACE INTO settings (key, value, updated_at) "
                                         "VALUES (?1, ?2, ?3)"));
  // The key is the literal text that read_from_db's query names.
  CORVANE_TRY(insert.bind_text(1, "app_config"));
  CORVANE_TRY(insert.bind_text(2, text));
  CORVANE_TRY(insert.bind_text(3, updated_at));
  // A single step completes the INSERT. Only an error matters here; the step's result is not
  // looked at.
  CORVANE_TRY(insert.step());
  return corvane_core::success();
}

Result<StoredConfig> read_from_db(const corvane_db::DbPool& pool) {
  CORVANE_TRY_ASSIGN(PooledConnection connection, pool.get());
  CORVANE_TRY_ASSIGN(Statement select,
                     connection->prepare("SELECT value FROM settings WHERE key = 'app_config'"));
  CORVANE_TRY_ASSIGN(const StepResult step, select.step());

  StoredConfig stored;
  // No row: the default StoredConfig, whose source is NoRow and whose config holds the defaults.
  if (step == StepResult::Done) return stored;
  const ColumnType type = select.column_type(0);
  std::string value;
  // Blob bytes are copied so they can be kept in unreadable_value. Every other storage type is
  // read through column_text.
  if (type == ColumnType::Blob) {
    const std::span<const std::uint8_t> blob = select.column_blob(0);
    value.assign(blob.begin(), blob.end());
  } else {
    value = select.column_text(0);
  }
  // Only Text storage is parsed, so a blob holding valid JSON still counts as Unreadable.
  if (type != ColumnType::Text) {
    stored.problem = "the stored value is not text";
  } else if (Result<AppConfig> read = read_json(value); read) {
    stored.source = StoredConfig::Source::Row;
    stored.config = std::move(read).value();
    return stored;
  } else {
    stored.problem = read.error().to_string();
  }

  stored.source = StoredConfig::Source::Unreadable;
  // Whatever else the row lost, its password must not turn into none.
  Result<std::optional<std::string>> hash = read_password_hash(value);
  // A hash read that succeeds but finds no hash leaves the field empty. Only a failed read gives
  // kUnusablePasswordHash.
  stored.config.security.unattended_password_hash =
      hash ? std::move(hash).value() : std::optional<std::string>(kUnusablePasswordHash);
  // Moved only after read_password_hash has used it.
  stored.unreadable_value = std::move(value);
  return stored;
}

}  // namespace corvane_common::config
