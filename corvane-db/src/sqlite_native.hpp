// The SQLite handles behind Connection and Statement.
#pragma once

#include <sqlite3.h>

#include "corvane_db/connection.hpp"
#include "corvane_db/statement.hpp"

namespace corvane_db {

struct Statement::Native {
  explicit Native(sqlite3_stmt* s) : stmt(s) {}
  Native(const Native&) = delete;
  Native& operator=(const Native&) = delete;
  ~Native() { sqlite3_finalize(stmt); }

  sqlite3_stmt* stmt;
};

struct Connection::Native {
  explicit Native(sqlite3* d) : db(d) {}
  Native(const Native&) = delete;
  Native& operator=(const Native&) = delete;
  // close_v2 waits for statements still alive instead of failing with "busy".
  ~Native() { sqlite3_close_v2(db); }

  sqlite3* db;
};

}  // namespace corvane_db
