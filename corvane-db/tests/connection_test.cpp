// Connection and Statement against real database files.
#include "corvane_db/connection.hpp"

#include <sys/stat.h>

#include <chrono>
#include <cstdint>
#include <fstream>
#include <future>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "corvane_db_test/db_test_support.hpp"

namespace {

using corvane_db::ColumnType;
using corvane_db::Connection;
using corvane_db::Statement;
using corvane_db::StepResult;
using corvane_db_test::file_mode;
using corvane_db_test::query;
using namespace std::chrono_literals;

class ConnectionTest : public corvane_db_test::DatabaseFileTest {
protected:
  // Opens with a 5 second busy timeout and records an open failure without stopping the test.
  Connection open() {
    auto connection = Connection::open(db_, 5000ms);
    EXPECT_TRUE(connection.ok()) << connection.error();
    return std::move(connection).value();
  }
};

TEST_F(ConnectionTest, ValuesRoundTripThroughEveryBindAndColumnType) {
  Connection connection = open();
  ASSERT_TRUE(connection.exec("CREATE TABLE t (v)").ok());
  // Five bytes including an embedded NUL, passed with an explicit length. The value reads back
  // equal only if bind and read both use lengths rather than stopping at the NUL.
  const std::string text_with_nul("a\0b\xc3\xa9", 5);
  const std::vector<std::uint8_t> blob = {0, 1, 2, 255};

  auto insert = connection.prepare("INSERT INTO t (v) VALUES (?1)");
  ASSERT_TRUE(insert.ok()) << insert.error();
  // Resets before binding so the one prepared statement runs again. The ASSERTs leave only the
  // lambda, and the gtest failure still marks the test.
  auto insert_with = [&](auto bind) {
    insert->reset();
    ASSERT_TRUE(bind(*insert).ok());
    auto step = insert->step();
    ASSERT_TRUE(step.ok()) << step.error();
    EXPECT_EQ(*step, StepResult::Done);
  };
  // The two int64 extremes check that integers are bound and read at full width.
  insert_with([](Statement& s) { return s.bind_int64(1, std::numeric_limits<std::int64_t>::min()); });
  insert_with([](Statement& s) { return s.bind_int64(1, std::numeric_limits<std::int64_t>::max()); });
  insert_with([](Statement& s) { return s.bind_double(1, -2.5); });
  insert_with([&](Statement& s) { return s.bind_text(1, text_with_nul); });
  insert_with([](Statement& s) { return s.bind_text(1, ""); });
  insert_with([&](Statement& s) { return s.bind_blob(1, blob); });
  // An empty blob stays a blob, not NULL, as the type tables below confirm.
  insert_with([](Statement& s) { return s.bind_blob(1, {}); });
  insert_with([](Statement& s) { return s.bind_null(1); });
  // Eight inserts give rowid 8. changes() counts only the last insert, which changed one row.
  EXPECT_EQ(connection.last_insert_rowid(), 8);
  EXPECT_EQ(connection.changes(), 1);

  // typeof(v) gives SQLite's own storage class, which is compared with column_type for each row.
  auto select = connection.prepare("SELECT v, typeof(v) FROM t ORDER BY rowid");
  ASSERT_TRUE(select.ok()) << select.error();
  EXPECT_EQ(select->column_count(), 2);
  struct Expected {
    ColumnType type;
    std::string sqlite_type;
  };
  const Expected expected[] = {
      {ColumnType::Integer, "integer"}, {ColumnType::Integer, "integer"},
      {ColumnType::Float, "real"},      {ColumnType::Text, "text"},
      {ColumnType::Text, "text"},       {ColumnType::Blob, "blob"},
      {ColumnType::Blob, "blob"},       {ColumnType::Null, "null"},
  };
  for (const Expected& row : expected) {
    auto step = select->step();
    ASSERT_TRUE(step.ok() && *step == StepResult::Row);
    EXPECT_EQ(select->column_type(0), row.type);
    EXPECT_EQ(select->column_text(1), row.sqlite_type);
  }
  // All eight rows were read and nothing more comes back.
  EXPECT_EQ(*select->step(), StepResult::Done);

  // Values themselves, read back in a second pass.
  select->reset();
  ASSERT_EQ(*select->step(), StepResult::Row);
  EXPECT_EQ(select->column_int64(0), std::numeric_limits<std::int64_t>::min());
  ASSERT_EQ(*select->step(), StepResult::Row);
  EXPECT_EQ(select->column_int64(0), std::numeric_limits<std::int64_t>::max());
  ASSERT_EQ(*select->step(), StepResult::Row);
  EXPECT_EQ(select->column_double(0), -2.5);
  ASSERT_EQ(*select->step(), StepResult::Row);
  EXPECT_EQ(select->column_text(0), text_with_nul);
  ASSERT_EQ(*select->step(), StepResult::Row);
  EXPECT_EQ(select->column_text(0), "");
  ASSERT_EQ(*select->step(), StepResult::Row);
  // The blob is a byte range and is copied into a vector to compare with the bound bytes.
  auto read_blob = select->column_blob(0);
  EXPECT_EQ(std::vector<std::uint8_t>(read_blob.begin(), read_blob.end()), blob);
  ASSERT_EQ(*select->step(), StepResult::Row);
  // The empty blob reads as an empty range yet still has type Blob.
  EXPECT_TRUE(select->column_blob(0).empty());
  EXPECT_EQ(select->column_type(0), ColumnType::Blob);
}

TEST_F(ConnectionTest, StatementErrorsCarrySqliteTextAndTheStatementIsReusableAfterReset) {
  Connection connection = open();
  ASSERT_TRUE(connection.exec("CREATE TABLE t (x TEXT PRIMARY KEY NOT NULL)").ok());
  auto insert = connection.prepare("INSERT INTO t (x) VALUES (?1)");
  ASSERT_TRUE(insert.ok());

  // The statement has a single parameter, so binding index 2 fails with SQLite's range text.
  auto out_of_range = insert->bind_text(2, "a");
  ASSERT_FALSE(out_of_range.ok());
  EXPECT_EQ(out_of_range.error().to_string(), "Database error: column index out of range");

  ASSERT_TRUE(insert->bind_text(1, "a").ok());
  ASSERT_TRUE(insert->step().ok());
  // reset keeps the binding, so the same "a" is inserted again and breaks the primary key.
  insert->reset();
  auto duplicate = insert->step();
  ASSERT_FALSE(duplicate.ok());
  EXPECT_EQ(duplicate.error().to_string(), "Database error: UNIQUE constraint failed: t.x");

  // After the failed step, a reset and a new binding make the statement usable again; "b" is
  // stored.
  insert->reset();
  ASSERT_TRUE(insert->bind_text(1, "b").ok());
  EXPECT_TRUE(insert->step().ok());
  EXPECT_EQ(query(db_, "SELECT group_concat(x) FROM t"), "a,b\n");

  struct BadText {
    std::string sql;
    std::string error;
  };
  // prepare takes exactly one statement: more than one statement, or text that holds only a
  // comment, is an error with its own text.
  const BadText bad[] = {
      {"SELECT * FROM missing", "Database error: no such table: missing"},
      {"SELEC 1", "Database error: near \"SELEC\": syntax error"},
      {"SELECT 1; SELECT 2", "Database error: more than one statement in the text"},
      {"  -- nothing\n", "Database error: no statement in the text"},
  };
  for (const BadText& c : bad) {
    auto prepared = connection.prepare(c.sql);
    ASSERT_FALSE(prepared.ok()) << c.sql;
    EXPECT_EQ(prepared.error().to_string(), c.error) << c.sql;
  }
}

TEST_F(ConnectionTest, BatchRunsStatementsInOrderAndStopsAtTheFirstFailure) {
  Connection connection = open();
  // Empty statements, comments and row-returning statements are all stepped through.
  ASSERT_TRUE(connection.exec(";; -- set up\nCREATE TABLE a (x);; SELECT 1; /* end */ ").ok());
  auto failed = connection.exec(
      "INSERT INTO a VALUES (1); INSERT INTO missing VALUES (2); INSERT INTO a VALUES (3);");
  ASSERT_FALSE(failed.ok());
  // The third insert never runs once the second fails.
  EXPECT_EQ(failed.error().to_string(), "Database error: no such table: missing");
  // Each statement committed on its own: the one before the failure stays.
  EXPECT_EQ(query(db_, "SELECT group_concat(x) FROM a"), "1\n");
  // Empty or whitespace-only batches succeed, unlike prepare on text with no statement.
  EXPECT_TRUE(connection.exec("").ok());
  EXPECT_TRUE(connection.exec("   \n").ok());
}

TEST_F(ConnectionTest, DatabaseAndJournalAreOwnerOnlyWhateverTheUmask) {
  // umask 0 removes the usual narrowing of new files' modes. 0600 afterwards therefore comes from
  // the connection, not from the process umask.
  const mode_t previous = ::umask(0);
  {
    Connection connection = open();
    EXPECT_EQ(file_mode(db_), 0600u);
    // A rollback journal exists while a write transaction has changed a page.
    ASSERT_TRUE(connection.exec("CREATE TABLE t (x); BEGIN; INSERT INTO t VALUES (1);").ok());
    EXPECT_TRUE(connection.in_transaction());
    const std::filesystem::path journal = db_.string() + "-journal";
    ASSERT_TRUE(std::filesystem::exists(journal));
    EXPECT_EQ(file_mode(journal), 0600u);
    ASSERT_TRUE(connection.exec("COMMIT").ok());
    EXPECT_FALSE(connection.in_transaction());
  }
  ::umask(previous);

  // A file left world-readable by an earlier build is narrowed.
  const std::filesystem::path old = dir_ / "old.db";
  // An empty file made world-readable with 0644; opening it must narrow it to 0600.
  std::ofstream(old).close();
  ASSERT_EQ(::chmod(old.c_str(), 0644), 0);
  ASSERT_TRUE(Connection::open(old, 5000ms).ok());
  EXPECT_EQ(file_mode(old), 0600u);
}

TEST_F(ConnectionTest, UnopenablePathGivesSqliteText) {
  // Root ignores permission bits, but nobody can create a file below a regular file.
  std::ofstream(dir_ / "plain").put('x');
  // One path lies below a regular file and the other below a missing directory. Both give the same
  // SQLite text.
  for (const std::filesystem::path& path : {dir_ / "plain" / "corvane.db", dir_ / "missing" / "corvane.db"}) {
    auto connection = Connection::open(path, 5000ms);
    ASSERT_FALSE(connection.ok()) << path;
    EXPECT_EQ(connection.error().to_string(), "Database error: unable to open database file");
  }
  // The failed open did not create the missing parent directory.
  EXPECT_FALSE(std::filesystem::exists(dir_ / "missing"));
}

TEST_F(ConnectionTest, WriteWaitsForTheBusyTimeoutThenFailsWithSqliteBusyText) {
  Connection holder = open();
  ASSERT_TRUE(holder.exec("CREATE TABLE t (x)").ok());
  // Opens with a 300 ms busy timeout, short next to the holder's 5 seconds.
  auto writer = Connection::open(db_, 300ms);
  ASSERT_TRUE(writer.ok());
  // The holder's exclusive transaction keeps the writer out until its ROLLBACK.
  ASSERT_TRUE(holder.exec("BEGIN EXCLUSIVE").ok());

  const auto start = std::chrono::steady_clock::now();
  auto blocked = writer->exec("INSERT INTO t VALUES (1)");
  const auto waited = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(blocked.ok());
  EXPECT_EQ(blocked.error().to_string(), "Database error: database is locked");
  EXPECT_GE(waited, 250ms);  // it retried for the timeout rather than failing at once
  EXPECT_LT(waited, 4s);     // and gave up after its own timeout, not a default one
  ASSERT_TRUE(holder.exec("ROLLBACK").ok());
}

TEST_F(ConnectionTest, WriteSucceedsWhenTheLockIsReleasedWithinTheBusyTimeout) {
  Connection holder = open();
  // The holder keeps an exclusive transaction open with an uncommitted row 1.
  ASSERT_TRUE(holder.exec("CREATE TABLE t (x); BEGIN EXCLUSIVE; INSERT INTO t VALUES (1);").ok());
  Connection writer = open();
  // The thread's 200 ms wait starts only once the writer is about to write, so the commit falls
  // inside the writer's 5 second busy timeout.
  std::promise<void> writing;
  std::thread release([&] {
    writing.get_future().wait();
    std::this_thread::sleep_for(200ms);
    // After this point the holder is used only from this thread, until join.
    EXPECT_TRUE(holder.exec("COMMIT").ok());
  });
  writing.set_value();
  auto result = writer.exec("INSERT INTO t VALUES (2)");
  release.join();
  EXPECT_TRUE(result.ok()) << result.error();
  // The writer's row comes after the holder's committed row, so it waited for the commit rather
  // than failing.
  EXPECT_EQ(query(db_, "SELECT group_concat(x) FROM t"), "1,2\n");
}

}  // namespace
