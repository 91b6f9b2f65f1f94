// A migrated database file for the repository tests, with the real faults they need: an
// exhausted pool, a lock held by another connection, a damaged file or page.
#pragma once

#include <chrono>
#include <cstdint>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "corvane_common/random_ids.hpp"
#include "corvane_core/uuid.hpp"
#include "corvane_db/connection.hpp"
#include "corvane_db/db_pool.hpp"
#include "corvane_db/migrations.hpp"
#include "corvane_db_test/db_test_support.hpp"

namespace corvane_db_test {

// A text that must come back byte for byte: quotes, SQL metacharacters, a backslash,
// a percent sign, two- to four-byte UTF-8 (no NUL).
inline const std::string kHostileText =
    "O'Brien \"the\" `x`; DROP TABLE devices;-- %_ \\ ?1 \xC3\xA9\xE4\xB8\xAD\xF0\x9F\x98\x80";

inline std::string random_uuid_text() {
  return corvane_common::ids::new_random_uuid().value().to_string();
}

class RecordTableTest : public DatabaseFileTest {
public:
  // Short lock waits, so that lock faults fail fast. Opening the pool's connections keeps a
  // wait that holds on a loaded machine: no test here runs the pool dry.
  static corvane_db::DbPoolSettings short_waits() {
    corvane_db::DbPoolSettings settings;
    settings.connection_timeout = std::chrono::seconds(10);
    settings.busy_timeout = std::chrono::milliseconds(100);
    settings.retry_pause_first = std::chrono::milliseconds(20);
    return settings;
  }

protected:
  void SetUp() override { reopen(); }

  // Drops the pool and opens a new one on the same file (which is migrated).
  void reopen() {
    pool_.reset();
    pool_.emplace(open_pool(short_waits()));
    auto migrated = corvane_db::migrations::run(*pool_);
    ASSERT_TRUE(migrated.ok()) << migrated.error();
  }

  const corvane_db::DbPool& pool() const { return *pool_; }

  // Runs SQL through the sqlite3 tool: rows written as another program would write them.
  void sql(const std::string& statements) {
    corvane_test::ChildOutcome result = sqlite3_cli(db_, {statements});
    ASSERT_EQ(result.exit_code, 0) << result.error_output;
  }

  // Every connection of the pool, held by the test.
  std::vector<corvane_db::PooledConnection> exhaust_pool() {
    std::vector<corvane_db::PooledConnection> held;
    for (std::size_t i = 0; i < corvane_db::DbPool::kMaxConnections; ++i) {
      auto connection = pool_->get();
      EXPECT_TRUE(connection.ok());
      if (connection.ok()) held.push_back(std::move(connection).value());
    }
    return held;
  }

  // Another connection holding an exclusive lock on the file until it goes.
  corvane_db::Connection lock_exclusively() {
    auto other = corvane_db::Connection::open(db_, std::chrono::milliseconds(0));
    EXPECT_TRUE(other.ok());
    auto locked = other->exec("BEGIN EXCLUSIVE");
    EXPECT_TRUE(locked.ok()) << locked.error();
    return std::move(other).value();
  }

  // Overwrites the file's header, so that it is no longer a database.
  void overwrite_header() {
    std::fstream file(db_, std::ios::in | std::ios::out | std::ios::binary);
    const std::string garbage(100, 'x');
    file.write(garbage.data(), static_cast<std::streamsize>(garbage.size()));
  }

  // Damages the highest-numbered leaf page of `table`'s rows and reopens the pool (whose
  // connections might otherwise still hold the page in their caches).
  void corrupt_last_leaf_page(const std::string& table) {
    const std::string page = query(db_, "SELECT max(pageno) FROM dbstat WHERE name = '" + table +
                                            "' AND pagetype = 'leaf'");
    const std::int64_t number = std::stoll(page);
    ASSERT_GT(number, 2) << "the table needs more than one page";
    pool_.reset();
    std::fstream file(db_, std::ios::in | std::ios::out | std::ios::binary);
    file.seekp((number - 1) * 4096);
    const std::string garbage(16, '\xff');
    file.write(garbage.data(), static_cast<std::streamsize>(garbage.size()));
    file.close();
    reopen();
  }

  static constexpr const char* kPoolTimeout =
      "Database error: Connection acquire failed: timed out waiting for connection";
  static constexpr const char* kLocked = "Database error: database is locked";
  static constexpr const char* kNotADatabase = "Database error: file is not a database";
  static constexpr const char* kMalformed = "Database error: database disk image is malformed";

  std::optional<corvane_db::DbPool> pool_;
};

// The error's display text of a failed result, or "ok".
template <class T>
std::string outcome(const corvane_core::Result<T>& result) {
  return result ? "ok" : result.error().to_string();
}

}  // namespace corvane_db_test
