// Statement: RAII over sqlite3_stmt.
#include "corvane_db/statement.hpp"

#include <limits>

#include "sqlite_native.hpp"
#include "sqlite_error.hpp"

namespace corvane_db {

using corvane_core::CoreError;
using corvane_core::Result;

namespace {

// The message comes from the statement's own connection, so it describes the call that just
// failed.
Result<void> bind_result(sqlite3_stmt* stmt, int rc) {
  if (rc == SQLITE_OK) return {};
  return sqlite_error(sqlite3_db_handle(stmt));
}

// SQLite takes lengths as int; longer values are refused rather than cut.
Result<int> checked_length(std::size_t size) {
  // Example: a 3 GB text exceeds INT_MAX and is refused before SQLite sees it.
  if (size > static_cast<std::size_t>(std::numeric_limits<int>::max())) {
    return CoreError::database("string or blob too big");
  }
  return static_cast<int>(size);
}

}  // namespace

// Takes sole ownership of the handle. Moves transfer it, and destruction finalizes it through
// Native.
Statement::Statement(std::unique_ptr<Native> native) : native_(std::move(native)) {}
Statement::Statement(Statement&&) noexcept = default;
Statement& Statement::operator=(Statement&&) noexcept = default;
Statement::~Statement() = default;

// Parameter indexes start at 1. An index SQLite rejects comes back as a database error carrying
// SQLite's message.
Result<void> Statement::bind_int64(int index, std::int64_t value) {
  return bind_result(native_->stmt, sqlite3_bind_int64(native_->stmt, index, value));
}

Result<void> Statement::bind_double(int index, double value) {
  return bind_result(native_->stmt, sqlite3_bind_double(native_->stmt, index, value));
}

Result<void> Statement::bind_text(int index, std::string_view value) {
  CORVANE_TRY_ASSIGN(int length, checked_length(value.size()));
  // SQLITE_TRANSIENT makes SQLite copy the bytes, so the caller's view need not outlive this call.
  return bind_result(native_->stmt, sqlite3_bind_text(native_->stmt, index, value.data(), length,
                                                      SQLITE_TRANSIENT));
}

Result<void> Statement::bind_blob(int index, std::span<const std::uint8_t> value) {
  CORVANE_TRY_ASSIGN(int length, checked_length(value.size()));
  // A null pointer would bind NULL; an empty blob is still a blob.
  static constexpr std::uint8_t kEmpty = 0;
  const void* data = value.empty() ? &kEmpty : value.data();
  return bind_result(native_->stmt,
                     sqlite3_bind_blob(native_->stmt, index, data, length, SQLITE_TRANSIENT));
}

Result<void> Statement::bind_null(int index) {
  return bind_result(native_->stmt, sqlite3_bind_null(native_->stmt, index));
}

// Any other code, such as busy or a constraint failure, becomes a database error with the
// connection's message.
Result<StepResult> Statement::step() {
  switch (sqlite3_step(native_->stmt)) {
    case SQLITE_ROW: return StepResult::Row;
    case SQLITE_DONE: return StepResult::Done;
    default: return sqlite_error(sqlite3_db_handle(native_->stmt));
  }
}

void Statement::reset() {
  // Returns the latest step's error again, which step() has already reported.
  (void)sqlite3_reset(native_->stmt);
}

// Sets every parameter back to NULL without resetting the statement.
void Statement::clear_bindings() { sqlite3_clear_bindings(native_->stmt); }

int Statement::column_count() const { return sqlite3_column_count(native_->stmt); }

// A null name from SQLite becomes an empty view.
std::string_view Statement::column_name(int index) const {
  const char* name = sqlite3_column_name(native_->stmt, index);
  return name == nullptr ? std::string_view() : std::string_view(name);
}

// Any code other than the four value classes, which in SQLite means NULL, maps to Null.
ColumnType Statement::column_type(int index) const {
  switch (sqlite3_column_type(native_->stmt, index)) {
    case SQLITE_INTEGER: return ColumnType::Integer;
    case SQLITE_FLOAT: return ColumnType::Float;
    case SQLITE_TEXT: return ColumnType::Text;
    case SQLITE_BLOB: return ColumnType::Blob;
    default: return ColumnType::Null;
  }
}

// This does no type check: SQLite converts whatever the column holds, and NULL gives 0. Callers
// check column_type first, as RowReader does.
std::int64_t Statement::column_int64(int index) const {
  return sqlite3_column_int64(native_->stmt, index);
}

double Statement::column_double(int index) const {
  return sqlite3_column_double(native_->stmt, index);
}

// The view points into SQLite's buffer and stays valid only until the next step, reset or
// finalize. Callers that keep it, such as RowReader::text, copy it.
std::string_view Statement::column_text(int index) const {
  // The text pointer first, then its length, as SQLite asks.
  const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(native_->stmt, index));
  // A NULL column gives an empty view, as does a conversion that fails.
  if (text == nullptr) return {};
  return {text, static_cast<std::size_t>(sqlite3_column_bytes(native_->stmt, index))};
}

std::span<const std::uint8_t> Statement::column_blob(int index) const {
  const auto* data = static_cast<const std::uint8_t*>(sqlite3_column_blob(native_->stmt, index));
  // A zero-length blob comes back as a null pointer, so it also gives an empty span.
  if (data == nullptr) return {};
  return {data, static_cast<std::size_t>(sqlite3_column_bytes(native_->stmt, index))};
}

}  // namespace corvane_db
