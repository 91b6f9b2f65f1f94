// The schema migration on real database files, checked with the sqlite3 tool.
#include "corvane_db/migrations.hpp"

#include <algorithm>
#include <cctype>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "corvane_db_test/db_test_support.hpp"

namespace {

using corvane_db::DbPool;
using corvane_db::DbPoolSettings;
using corvane_db::PooledConnection;
using corvane_db_test::logged_lines;
using corvane_db_test::report;
using corvane_db_test::query;
using corvane_db_test::sqlite3_cli;
using namespace std::chrono_literals;

// One table of the expected schema: its name and its column definitions, each written as SQLite's
// .schema prints it, so that expected_schema can join them with ", ".
struct Table {
  std::string name;
  std::vector<std::string> columns;
};

// The version-1 schema, written out independently of the migration's own text.
const std::vector<Table>& expected_tables() {
  // Built once on first call and returned by reference; schema_version is listed last here, and
  // expected_schema moves it to the front to match creation order.
  static const std::vector<Table> tables = {
      {"devices",
       {"id TEXT PRIMARY KEY NOT NULL", "address TEXT NOT NULL UNIQUE", "name TEXT NOT NULL",
        "platform TEXT NOT NULL DEFAULT 'windows'", "hostname TEXT NOT NULL DEFAULT ''",
        "owner_id TEXT", "status TEXT NOT NULL DEFAULT 'offline'",
        "unattended_enabled INTEGER NOT NULL DEFAULT 0", "last_seen TEXT",
        "registered_at TEXT NOT NULL", "mac_address TEXT", "public_key_fingerprint TEXT"}},
      {"sessions",
       {"id TEXT PRIMARY KEY NOT NULL", "connection_id TEXT NOT NULL",
        "host_device_id TEXT NOT NULL", "client_device_id TEXT NOT NULL", "initiator_id TEXT",
        "status TEXT NOT NULL DEFAULT 'pending'", "permissions INTEGER NOT NULL DEFAULT 0",
        "created_at TEXT NOT NULL", "connected_at TEXT", "ended_at TEXT",
        "is_recording INTEGER NOT NULL DEFAULT 0", "otp_used TEXT"}},
      {"connection_history",
       {"id TEXT PRIMARY KEY NOT NULL", "remote_address TEXT NOT NULL", "remote_name TEXT NOT NULL",
        "was_host INTEGER NOT NULL DEFAULT 0", "started_at TEXT NOT NULL", "ended_at TEXT",
        "duration_secs INTEGER NOT NULL DEFAULT 0", "end_reason TEXT NOT NULL DEFAULT ''",
        "avg_quality_score INTEGER NOT NULL DEFAULT 0"}},
      {"address_book",
       {"id TEXT PRIMARY KEY NOT NULL", "device_id TEXT", "address TEXT NOT NULL",
        "name TEXT NOT NULL", "notes TEXT", "group_name TEXT",
        "is_favorite INTEGER NOT NULL DEFAULT 0", "last_connected TEXT",
        "created_at TEXT NOT NULL"}},
      {"chat_messages",
       {"id TEXT PRIMARY KEY NOT NULL", "session_id TEXT NOT NULL", "sender_id TEXT NOT NULL",
        "sender_name TEXT NOT NULL", "content TEXT NOT NULL", "sent_at TEXT NOT NULL",
        "read_status INTEGER NOT NULL DEFAULT 0"}},
      {"file_transfers",
       {"id TEXT PRIMARY KEY NOT NULL", "session_id TEXT NOT NULL", "file_name TEXT NOT NULL",
        "file_size INTEGER NOT NULL DEFAULT 0", "bytes_transferred INTEGER NOT NULL DEFAULT 0",
        "direction TEXT NOT NULL", "status TEXT NOT NULL DEFAULT 'queued'", "local_path TEXT",
        "speed_bps INTEGER NOT NULL DEFAULT 0", "started_at TEXT NOT NULL", "completed_at TEXT",
        "error TEXT"}},
      {"settings",
       {"key TEXT PRIMARY KEY NOT NULL", "value TEXT NOT NULL", "updated_at TEXT NOT NULL"}},
      {"schema_version", {"version INTEGER PRIMARY KEY NOT NULL"}},
  };
  return tables;
}

// The explicit indexes, in the order .schema prints them after all tables; each must equal its
// stored statement once both sides pass through normalise.
const std::vector<std::string> kExpectedIndexes = {
    "CREATE INDEX idx_history_started ON connection_history(started_at DESC);",
    "CREATE INDEX idx_address_book_name ON address_book(name);",
    "CREATE INDEX idx_chat_session ON chat_messages(session_id, sent_at);",
    "CREATE INDEX idx_transfers_session ON file_transfers(session_id);",
};

// Whitespace carries no meaning in the statements: collapse it, and drop it inside
// parentheses' edges.
std::string normalise(const std::string& text) {
  std::string out;
  bool space = false;
  // Example: "CREATE TABLE t (\n  a TEXT ,\n  b\n);" becomes "CREATE TABLE t (a TEXT, b);",
  // because each run of whitespace shrinks to one pending space that is written only if the next
  // character needs it.
  for (char c : text) {
    if (std::isspace(static_cast<unsigned char>(c))) {
      space = true;
      continue;
    }
    // The pending space is dropped at the very start, right after '(' and before ')', ',' or ';',
    // so .schema output and the built text end up with the same spacing.
    if (space && !out.empty() && out.back() != '(' && c != ')' && c != ',' && c != ';') out += ' ';
    space = false;
    out += c;
  }
  return out;
}

std::string expected_schema() {
  // .schema prints the stored statements, which SQLite keeps without "IF NOT EXISTS",
  // in creation order: the version table comes first, from the setup statement.
  std::vector<Table> tables = expected_tables();
  // Moves the last element to the front: [devices, ..., settings, schema_version] becomes
  // [schema_version, devices, ..., settings].
  std::rotate(tables.begin(), tables.end() - 1, tables.end());
  std::string schema;
  for (const Table& table : tables) {
    // Each table becomes "CREATE TABLE name (col, col);" on its own line, and normalise then
    // removes any difference in layout from the stored text.
    schema += "CREATE TABLE " + table.name + " (";
    for (std::size_t i = 0; i < table.columns.size(); ++i) {
      schema += (i == 0 ? "" : ", ") + table.columns[i];
    }
    schema += ");\n";
  }
  for (const std::string& index : kExpectedIndexes) schema += index + "\n";
  return normalise(schema);
}

// Runs in a child process started by logged_lines, on the file named by the scenario variable; its
// returned text must be "ok", so a pool that fails to open shows up as its error text.
CORVANE_TEST_LOGGED_SCENARIO(migrate_with_logging) {
  auto pool = DbPool::open(corvane_db_test::scenario_db());
  return pool ? report(corvane_db::migrations::run(*pool)) : pool.error().to_string();
}

class MigrationsTest : public corvane_db_test::DatabaseFileTest {
protected:
  // Opens a new pool on db_ for each call; the pool is dropped when the statement ends, so no
  // connection stays open between runs.
  corvane_core::Result<void> migrate() { return corvane_db::migrations::run(open_pool()); }

  // The same in a process of its own with logging; returns what it logged.
  std::vector<std::string> migrate_logged() { return logged_lines("migrate_with_logging", db_); }

  void expect_version_one_schema() {
    // The sqlite3 tool reads the file back, so this check does not go through this library's own
    // connections.
    auto schema = sqlite3_cli(db_, {".schema"});
    ASSERT_EQ(schema.exit_code, 0) << schema.error_output;
    EXPECT_EQ(normalise(schema.output), expected_schema());
    // Creation order, with SQLite's own indexes for the text keys and the unique address.
    EXPECT_EQ(query(db_, "SELECT type, name, tbl_name FROM sqlite_schema ORDER BY rowid"),
              "table|schema_version|schema_version\n"
              "table|devices|devices\n"
              "index|sqlite_autoindex_devices_1|devices\n"
              "index|sqlite_autoindex_devices_2|devices\n"
              "table|sessions|sessions\n"
              "index|sqlite_autoindex_sessions_1|sessions\n"
              "table|connection_history|connection_history\n"
              "index|sqlite_autoindex_connection_history_1|connection_history\n"
              "table|address_book|address_book\n"
              "index|sqlite_autoindex_address_book_1|address_book\n"
              "table|chat_messages|chat_messages\n"
              "index|sqlite_autoindex_chat_messages_1|chat_messages\n"
              "table|file_transfers|file_transfers\n"
              "index|sqlite_autoindex_file_transfers_1|file_transfers\n"
              "table|settings|settings\n"
              "index|sqlite_autoindex_settings_1|settings\n"
              "index|idx_history_started|connection_history\n"
              "index|idx_address_book_name|address_book\n"
              "index|idx_chat_session|chat_messages\n"
              "index|idx_transfers_session|file_transfers\n");
  }

};

// The one record a first migration logs, in logged_lines' form: target, level, message, then each
// field as " name=value" with the value serialised as JSON.
const std::string kApplied = "corvane_db::migrations|INFO|Database migration applied version=1";

TEST_F(MigrationsTest, NewDatabaseGetsTheVersionOneSchemaOnce) {
  EXPECT_EQ(migrate_logged(), std::vector<std::string>{kApplied});
  expect_version_one_schema();
  EXPECT_EQ(query(db_, "SELECT version FROM schema_version"), "1\n");
}

TEST_F(MigrationsTest, SecondRunChangesNothingAndLogsNothing) {
  ASSERT_TRUE(migrate().ok());
  query(db_, "INSERT INTO settings VALUES ('app_config', '{}', '2025-01-01T00:00:00+00:00')");
  // The settings row written after the first run lets this .dump comparison show that a second run
  // touches neither rows nor schema.
  const std::string before = query(db_, ".dump");

  EXPECT_TRUE(migrate_logged().empty());
  EXPECT_EQ(query(db_, ".dump"), before);
  // A group_concat result of just "1" shows that no second version row was added.
  EXPECT_EQ(query(db_, "SELECT group_concat(version) FROM schema_version"), "1\n");
}

// A version row of 2 stops the schema, while 2^32 and -5 do not. With row 1 present beside 2^32,
// the schema statements still run, but inserting row 1 fails on the UNIQUE key.
TEST_F(MigrationsTest, StartingStatesAndWhatTheMigrationMakesOfThem) {
  struct Case {
    std::string name;
    std::string setup;         // run with the sqlite3 tool first; empty: no file at all
    std::string versions;      // schema_version afterwards
    bool schema_created;
    std::string error;         // empty: success
  };
  const std::string version_table = "CREATE TABLE schema_version (version INTEGER PRIMARY KEY NOT NULL);";
  const Case cases[] = {
      {"empty version table", version_table, "1", true, ""},
      {"newer build's version", version_table + "INSERT INTO schema_version VALUES (2);", "2", false, ""},
      {"version beyond 32 bits, no row 1",
       version_table + "INSERT INTO schema_version VALUES (4294967296);", "1,4294967296", true, ""},
      {"version beyond 32 bits with row 1",
       version_table + "INSERT INTO schema_version VALUES (1), (4294967296);", "1,4294967296", true,
       "Database error: Migration version insert failed: UNIQUE constraint failed: "
       "schema_version.version"},
      {"negative version", version_table + "INSERT INTO schema_version VALUES (-5);", "-5,1", true, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from a fresh file, which the setup statements create through the sqlite3
    // tool.
    std::filesystem::remove(db_);
    query(db_, c.setup);
    auto result = migrate();
    if (c.error.empty()) {
      EXPECT_TRUE(result.ok()) << result.error();
    } else {
      ASSERT_FALSE(result.ok());
      EXPECT_EQ(result.error().to_string(), c.error);
    }
    // Ordering before group_concat keeps the expected text independent of row order, for example
    // "-5,1" in the negative case.
    EXPECT_EQ(query(db_, "SELECT group_concat(version) FROM (SELECT version FROM schema_version ORDER BY version)"),
              c.versions + "\n");
    // The devices table exists only if the schema statements ran.
    EXPECT_EQ(query(db_, "SELECT count(*) FROM sqlite_schema WHERE name = 'devices'"),
              c.schema_created ? "1\n" : "0\n");
  }
}

TEST_F(MigrationsTest, AllTablesWithoutVersionRowGetTheSchemaAgainAndTheRow) {
  ASSERT_TRUE(migrate().ok());
  query(db_, "DELETE FROM schema_version; INSERT INTO devices (id, address, name, registered_at) "
             "VALUES ('DEV-x', '123456789', 'pc', 'now');");
  // The rerun must succeed over the existing tables, keep the device row and leave the .schema
  // text unchanged, and then it records version 1 again.
  ASSERT_TRUE(migrate().ok());
  expect_version_one_schema();
  EXPECT_EQ(query(db_, "SELECT version FROM schema_version"), "1\n");
  EXPECT_EQ(query(db_, "SELECT id FROM devices"), "DEV-x\n");
}

TEST_F(MigrationsTest, FailingSchemaStatementKeepsWhatRanBeforeAndRecordsNoVersion) {
  // A table squatting on an index name makes that index's statement fail.
  query(db_, "CREATE TABLE idx_history_started (x);");
  auto result = migrate();
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().to_string(),
            "Database error: Migration 1 failed: there is already a table named idx_history_started");
  // 9 is the eight version-1 tables plus the squatting one: statements that ran before the failure
  // are not undone, yet no version row is written.
  EXPECT_EQ(query(db_, "SELECT count(*) FROM sqlite_schema WHERE type = 'table'"), "9\n");
  EXPECT_EQ(query(db_, "SELECT count(*) FROM schema_version"), "0\n");
}

TEST_F(MigrationsTest, CorruptFileFailsTheSetupStatement) {
  // 8192 identical bytes give the file no valid header, so the first statement on it, the setup,
  // fails.
  std::ofstream(db_, std::ios::binary) << std::string(8192, '\x5a');
  auto result = migrate();
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().to_string(), "Database error: Migration setup failed: file is not a database");
}

TEST_F(MigrationsTest, PoolErrorIsReturnedUnchangedAndNothingRuns) {
  DbPoolSettings settings;
  // A short acquire timeout makes the pool's wait fail quickly once every connection is taken.
  settings.connection_timeout = 200ms;
  DbPool pool = open_pool(settings);
  std::vector<PooledConnection> held;
  for (std::size_t i = 0; i < DbPool::kMaxConnections; ++i) held.push_back(std::move(pool.get()).value());
  auto result = corvane_db::migrations::run(pool);
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().to_string(),
            "Database error: Connection acquire failed: timed out waiting for connection");
  // An empty sqlite_schema shows that not even the setup statement ran.
  EXPECT_EQ(query(db_, "SELECT count(*) FROM sqlite_schema"), "0\n");

  // The same migration on a connection the caller holds.
  EXPECT_TRUE(corvane_db::migrations::run(*held.front()).ok());
  expect_version_one_schema();
}

}  // namespace
