// Connection: RAII over a sqlite3 handle, with the batch runner and owner-only creation.
#include "corvane_db/connection.hpp"

#include <algorithm>
#include <cctype>
#include <limits>
#include <string>

#include "corvane_common/logging.hpp"
#include "corvane_platform/private_files.hpp"
#include "sqlite_error.hpp"
#include "sqlite_native.hpp"

CORVANE_LOG_TARGET("corvane_db::connection");

namespace corvane_db {

using corvane_core::CoreError;
using corvane_core::Result;

namespace {

// read-write | create | URI names | no per-connection mutex
constexpr int kOpenFlags =
    SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX;
// Pins the combined flag value, so a change to the flag set fails to compile until this line is
// updated.
static_assert(kOpenFlags == 0x8046);

// An empty name, ":memory:" and "file:" URIs name no plain path whose mode could be set, so they
// are skipped.
bool is_plain_file_name(const std::string& name) {
  return !name.empty() && name != ":memory:" && !name.starts_with("file:");
}

// The database holds the password hash, so it is created owner-only, and an existing
// file of ours is narrowed to owner-only. SQLite creates its journal files with the
// database file's mode, so they follow.
Result<void> make_owner_only_file(const std::string& name) {
  if (!is_plain_file_name(name)) return corvane_core::success();
  return corvane_platform::prepare_owner_only_file(name);
}

// True for an empty range. The cast to unsigned char keeps std::isspace defined for negative
// chars.
bool only_whitespace(const char* begin, const char* end) {
  return std::all_of(begin, end, [](char c) { return std::isspace(static_cast<unsigned char>(c)); });
}

// sqlite3_prepare_v2 takes the length as an int, so a longer text is refused rather than cut
// short.
Result<int> sql_length(std::string_view sql) {
  if (sql.size() > static_cast<std::size_t>(std::numeric_limits<int>::max())) {
    return CoreError::database("statement too long");
  }
  return static_cast<int>(sql.size());
}

}  // namespace

Result<Connection> Connection::open(const std::filesystem::path& path,
                                    std::chrono::milliseconds busy_timeout) {
  const std::string name = path.string();
  // Done before sqlite3_open_v2, so the file already has its mode when SQLite creates or opens it.
  // A failure here does not stop the open; it is only logged once the open succeeds.
  const auto owner_only = make_owner_only_file(name);
  sqlite3* db = nullptr;
  const int rc = sqlite3_open_v2(name.c_str(), &db, kOpenFlags, nullptr);
  if (rc != SQLITE_OK) {
    // SQLite's own error says what is wrong with the file.
    std::string text = db != nullptr ? sqlite_message(db) : sqlite3_errstr(rc);
    sqlite3_close(db);
    return CoreError::database(std::move(text));
  }
  if (!owner_only) {
    CORVANE_WARN("Database file not made owner-only", field("error", owner_only.error().to_string()));
  }
  // A negative time-out becomes 0, and one beyond int's range is capped to int's maximum, since
  // sqlite3_busy_timeout takes an int.
  const auto ms = std::clamp<std::chrono::milliseconds::rep>(busy_timeout.count(), 0,
                                                             std::numeric_limits<int>::max());
  sqlite3_busy_timeout(db, static_cast<int>(ms));
  return Connection(std::make_unique<Native>(db));
}

Connection::Connection(std::unique_ptr<Native> native) : native_(std::move(native)) {}
Connection::Connection(Connection&&) noexcept = default;
Connection& Connection::operator=(Connection&&) noexcept = default;
Connection::~Connection() = default;

// Each pass compiles from `next`, steps that statement to Done and moves on to its tail. For
// example, "CREATE ...; INSERT ...;  " runs two statements and stops at the trailing spaces.
Result<void> Connection::exec(std::string_view sql) {
  CORVANE_TRY_ASSIGN(const int length, sql_length(sql));
  const char* next = sql.data();
  const char* const end = sql.data() + length;
  while (next < end && !only_whitespace(next, end)) {
    sqlite3_stmt* raw = nullptr;
    const char* tail = nullptr;
    if (sqlite3_prepare_v2(native_->db, next, static_cast<int>(end - next), &raw, &tail) !=
        SQLITE_OK) {
      return sqlite_error(native_->db);
    }
    if (raw == nullptr) {  // an empty statement or a comment
      // No progress through the text: leaving the loop here prevents an endless one.
      if (tail == next) break;
      next = tail;
      continue;
    }
    // Wrapped so that the statement is finalised on every exit, including a step error that
    // returns early.
    Statement statement(std::make_unique<Statement::Native>(raw));
    for (;;) {
      CORVANE_TRY_ASSIGN(const StepResult step, statement.step());
      if (step == StepResult::Done) break;
    }
    next = tail;
  }
  return {};
}

Result<Statement> Connection::prepare(std::string_view sql) {
  CORVANE_TRY_ASSIGN(const int length, sql_length(sql));
  sqlite3_stmt* raw = nullptr;
  const char* tail = nullptr;
  if (sqlite3_prepare_v2(native_->db, sql.data(), length, &raw, &tail) != SQLITE_OK) {
    return sqlite_error(native_->db);
  }
  // Empty or comment-only text compiles to no statement.
  if (raw == nullptr) return CoreError::database("no statement in the text");
  // Wrapped before the tail check, so the compiled statement is finalised when the "more than one
  // statement" error returns.
  Statement statement(std::make_unique<Statement::Native>(raw));
  if (!only_whitespace(tail, sql.data() + length)) {
    return CoreError::database("more than one statement in the text");
  }
  return statement;
}

std::int64_t Connection::last_insert_rowid() const {
  return sqlite3_last_insert_rowid(native_->db);
}

std::int64_t Connection::changes() const { return sqlite3_changes64(native_->db); }

// SQLite leaves autocommit mode while an explicit BEGIN is open.
bool Connection::in_transaction() const { return sqlite3_get_autocommit(native_->db) == 0; }

}  // namespace corvane_db
