// One SQLite connection to a database file. Not thread-safe: it is opened without
// SQLite's per-connection mutex, so one thread at a time uses it (the pool hands it
// to one caller at a time).
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string_view>

#include "corvane_core/result.hpp"
#include "corvane_db/statement.hpp"

namespace corvane_db {

class Connection {
public:
  // Opens read-write, creating the file when missing (owner-only, 0600, since the
  // database holds the password hash), with URI names accepted and no per-connection
  // mutex. A statement that meets a lock retries for up to `busy_timeout`. No other
  // statement runs on open. Fails with a Database error carrying SQLite's text.
  static corvane_core::Result<Connection> open(const std::filesystem::path& path,
                                               std::chrono::milliseconds busy_timeout);

  Connection(Connection&&) noexcept;
  Connection& operator=(Connection&&) noexcept;
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  ~Connection();

  // Runs every statement of `sql` in order, each stepped to its end; the first that
  // fails ends the batch with SQLite's text, and those before it stay applied.
  corvane_core::Result<void> exec(std::string_view sql);

  // Compiles exactly one statement.
  corvane_core::Result<Statement> prepare(std::string_view sql);

  std::int64_t last_insert_rowid() const;
  // Rows changed by the latest INSERT, UPDATE or DELETE.
  std::int64_t changes() const;
  // True while an explicit transaction is open.
  bool in_transaction() const;

private:
  struct Native;
  explicit Connection(std::unique_ptr<Native> native);

  // Holds the sqlite3 handle; defined privately so that no SQLite header leaks out.
  std::unique_ptr<Native> native_;
};

}  // namespace corvane_db
