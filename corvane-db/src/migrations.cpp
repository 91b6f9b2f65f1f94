// The version-1 schema and the migration that applies it.
#include "corvane_db/migrations.hpp"

#include <limits>
#include <span>
#include <string>
#include <string_view>

#include "corvane_common/logging.hpp"

CORVANE_LOG_TARGET("corvane_db::migrations");

namespace corvane_db::migrations {

using corvane_core::CoreError;
using corvane_core::Result;

namespace {

// This table is created before anything else so that the version query has a table to read on a
// fresh database.
constexpr std::string_view kSetup =
    "CREATE TABLE IF NOT EXISTS schema_version (version INTEGER PRIMARY KEY NOT NULL);";

// Every statement uses IF NOT EXISTS, so running this batch where some of these tables or indexes
// already exist does not fail on them.
constexpr std::string_view kSchemaV1 = R"sql(
CREATE TABLE IF NOT EXISTS devices (
    id TEXT PRIMARY KEY NOT NULL,
    address TEXT NOT NULL UNIQUE,
    name TEXT NOT NULL,
    platform TEXT NOT NULL DEFAULT 'windows',
    hostname TEXT NOT NULL DEFAULT '',
    owner_id TEXT,
    status TEXT NOT NULL DEFAULT 'offline',
    unattended_enabled INTEGER NOT NULL DEFAULT 0,
    last_seen TEXT,
    registered_at TEXT NOT NULL,
    mac_address TEXT,
    public_key_fingerprint TEXT
);

CREATE TABLE IF NOT EXISTS sessions (
    id TEXT PRIMARY KEY NOT NULL,
    connection_id TEXT NOT NULL,
    host_device_id TEXT NOT NULL,
    client_device_id TEXT NOT NULL,
    initiator_id TEXT,
    status TEXT NOT NULL DEFAULT 'pending',
    permissions INTEGER NOT NULL DEFAULT 0,
    created_at TEXT NOT NULL,
    connected_at TEXT,
    ended_at TEXT,
    is_recording INTEGER NOT NULL DEFAULT 0,
    otp_used TEXT
);

CREATE TABLE IF NOT EXISTS connection_history (
    id TEXT PRIMARY KEY NOT NULL,
    remote_address TEXT NOT NULL,
    remote_name TEXT NOT NULL,
    was_host INTEGER NOT NULL DEFAULT 0,
    started_at TEXT NOT NULL,
    ended_at TEXT,
    duration_secs INTEGER NOT NULL DEFAULT 0,
    end_reason TEXT NOT NULL DEFAULT '',
    avg_quality_score INTEGER NOT NULL DEFAULT 0
);

CREATE TABLE IF NOT EXISTS address_book (
    id TEXT PRIMARY KEY NOT NULL,
    device_id TEXT,
    address TEXT NOT NULL,
    name TEXT NOT NULL,
    notes TEXT,
    group_name TEXT,
    is_favorite INTEGER NOT NULL DEFAULT 0,
    last_connected TEXT,
    created_at TEXT NOT NULL
);

CREATE TABLE IF NOT EXISTS chat_messages (
    id TEXT PRIMARY KEY NOT NULL,
    session_id TEXT NOT NULL,
    sender_id TEXT NOT NULL,
    sender_name TEXT NOT NULL,
    content TEXT NOT NULL,
    sent_at TEXT NOT NULL,
    read_status INTEGER NOT NULL DEFAULT 0
);

CREATE TABLE IF NOT EXISTS file_transfers (
    id TEXT PRIMARY KEY NOT NULL,
    session_id TEXT NOT NULL,
    file_name TEXT NOT NULL,
    file_size INTEGER NOT NULL DEFAULT 0,
    bytes_transferred INTEGER NOT NULL DEFAULT 0,
    direction TEXT NOT NULL,
    status TEXT NOT NULL DEFAULT 'queued',
    local_path TEXT,
    speed_bps INTEGER NOT NULL DEFAULT 0,
    started_at TEXT NOT NULL,
    completed_at TEXT,
    error TEXT
);

CREATE TABLE IF NOT EXISTS settings (
    key TEXT PRIMARY KEY NOT NULL,
    value TEXT NOT NULL,
    updated_at TEXT NOT NULL
);

CREATE TABLE IF NOT EXISTS schema_version (
    version INTEGER PRIMARY KEY NOT NULL
);

CREATE INDEX IF NOT EXISTS idx_history_started ON connection_history(started_at DESC);
CREATE INDEX IF NOT EXISTS idx_address_book_name ON address_book(name);
CREATE INDEX IF NOT EXISTS idx_chat_session ON chat_messages(session_id, sent_at);
CREATE INDEX IF NOT EXISTS idx_transfers_session ON file_transfers(session_id);
)sql";

// One schema step: the version it brings the database to and the SQL batch that gets it there.
struct Migration {
  std::int32_t version;
  std::string_view sql;
};

// Entries are listed in ascending version order, which run relies on when it skips applied
// versions and records each one in turn. The static_assert ties the last entry to kCurrentVersion,
// so raising the current version without adding a migration does not compile.
constexpr Migration kMigrations[] = {{1, kSchemaV1}};
static_assert(kMigrations[std::size(kMigrations) - 1].version == kCurrentVersion);

// Builds a database error whose text is the prefix followed by the cause's text.
CoreError failed(std::string_view what, const CoreError& cause) {
  return CoreError::database(std::string(what) + std::string(cause.text()));
}

// The highest applied version; anything unreadable counts as none applied.
std::int32_t applied_version(Connection& connection) {
  // COALESCE turns the NULL that MAX gives on an empty table into 0.
  Result<Statement> query = connection.prepare("SELECT COALESCE(MAX(version), 0) FROM schema_version");
  // A failed prepare or step, a non-integer result, or a value outside 32 bits all give 0, and run
  // then treats every migration as not yet applied.
  if (!query) return 0;
  Result<StepResult> step = query->step();
  if (!step || *step != StepResult::Row || query->column_type(0) != ColumnType::Integer) return 0;
  const std::int64_t version = query->column_int64(0);
  if (version < std::numeric_limits<std::int32_t>::min() ||
      version > std::numeric_limits<std::int32_t>::max()) {
    return 0;
  }
  return static_cast<std::int32_t>(version);
}

// Adds one row for the version. The column is the primary key, so inserting a version that is
// already present makes the step fail.
Result<void> record_version(Connection& connection, std::int32_t version) {
  CORVANE_TRY_ASSIGN(Statement insert,
                     connection.prepare("INSERT INTO schema_version (version) VALUES (?1)"));
  CORVANE_TRY(insert.bind_int64(1, version));
  CORVANE_TRY(insert.step());
  return {};
}

}  // namespace

// Applies, in order, each migration above the highest recorded version, and records each one right
// after its batch succeeds. The first failure ends the run with an error naming its stage;
// migrations before it stay applied and recorded.
Result<void> run(Connection& connection) {
  if (Result<void> setup = connection.exec(kSetup); !setup) {
    return failed("Migration setup failed: ", setup.error());
  }
  const std::int32_t applied = applied_version(connection);
  for (const Migration& migration : kMigrations) {
    // Example: with 0 applied, version 1 runs; with 1 applied, it is skipped and nothing is
    // logged.
    if (migration.version <= applied) continue;
    if (Result<void> batch = connection.exec(migration.sql); !batch) {
      return failed("Migration " + std::to_string(migration.version) + " failed: ", batch.error());
    }
    if (Result<void> recorded = record_version(connection, migration.version); !recorded) {
      return failed("Migration version insert failed: ", recorded.error());
    }
    CORVANE_INFO("Database migration applied", field("version", migration.version));
  }
  return {};
}

// Holds one pooled connection for the whole run, so setup, the version check and every batch use
// the same database handle.
Result<void> run(const DbPool& pool) {
  CORVANE_TRY_ASSIGN(PooledConnection connection, pool.get());
  return run(*connection);
}

}  // namespace corvane_db::migrations
