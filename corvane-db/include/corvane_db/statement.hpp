// A prepared SQLite statement: positional binds, stepping, column access by index.
// Used by one thread at a time, like the connection it belongs to.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string_view>

#include "corvane_core/result.hpp"

namespace corvane_db {

enum class StepResult : std::uint8_t { Row, Done };

enum class ColumnType : std::uint8_t { Integer, Float, Text, Blob, Null };

// Owns one compiled statement; finalised on destruction. It must not outlive the
// connection that prepared it, nor be used after that connection went back to its pool.
// Parameter indexes start at 1 ("?1"), column indexes at 0. Errors carry SQLite's text.
class Statement {
public:
  Statement(Statement&&) noexcept;
  Statement& operator=(Statement&&) noexcept;
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  ~Statement();

  corvane_core::Result<void> bind_int64(int index, std::int64_t value);
  corvane_core::Result<void> bind_double(int index, double value);
  corvane_core::Result<void> bind_text(int index, std::string_view value);
  corvane_core::Result<void> bind_blob(int index, std::span<const std::uint8_t> value);
  corvane_core::Result<void> bind_null(int index);

  // Row: the columns of the current row can be read. After an error, reset() before
  // stepping again.
  corvane_core::Result<StepResult> step();
  // Rewinds to before the first row; bound values stay.
  void reset();
  void clear_bindings();

  int column_count() const;
  // The column's name as the query gives it (its alias, or the table column's name).
  std::string_view column_name(int index) const;
  ColumnType column_type(int index) const;
  std::int64_t column_int64(int index) const;
  double column_double(int index) const;
  // The bytes stay valid until the next step, reset or column access of another type.
  std::string_view column_text(int index) const;
  std::span<const std::uint8_t> column_blob(int index) const;

private:
  friend class Connection;
  struct Native;
  explicit Statement(std::unique_ptr<Native> native);

  // Holds the sqlite3_stmt; defined privately so that no SQLite header leaks out.
  std::unique_ptr<Native> native_;
};

}  // namespace corvane_db
