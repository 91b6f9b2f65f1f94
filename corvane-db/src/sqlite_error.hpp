// Database errors built from what SQLite reports for a failed call.
#pragma once

#include <string>

#include <sqlite3.h>

#include "corvane_core/error.hpp"

namespace corvane_db {

// SQLite's text for the latest failed call on `db`.
inline std::string sqlite_message(sqlite3* db) { return sqlite3_errmsg(db); }

inline corvane_core::CoreError sqlite_error(sqlite3* db) {
  return corvane_core::CoreError::database(sqlite_message(db));
}

}  // namespace corvane_db
