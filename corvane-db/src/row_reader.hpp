// Reads the columns of a result row into record fields, refusing values of the wrong
// storage type with the texts that name the column.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "corvane_core/result.hpp"
#include "corvane_core/time.hpp"
#include "corvane_db/statement.hpp"

namespace corvane_db::detail {

// A view of the statement's current row. Columns are read by position; the name in an
// error is the one the query gives the column.
class RowReader {
public:
  explicit RowReader(const Statement& row) : row_(row) {}

  // TEXT holding valid UTF-8.
  corvane_core::Result<std::string> text(int index) const;
  // NULL, or TEXT as text() reads it.
  corvane_core::Result<std::optional<std::string>> optional_text(int index) const;
  // INTEGER of any size.
  corvane_core::Result<std::int64_t> int64(int index) const;
  // INTEGER within 32 signed bits.
  corvane_core::Result<std::int32_t> int32(int index) const;
  // INTEGER within [min, max].
  corvane_core::Result<std::int64_t> int_in_range(int index, std::int64_t min, std::int64_t max) const;
  // A stored boolean: a 32-bit INTEGER, true when not 0.
  corvane_core::Result<bool> flag(int index) const;
  // TEXT read as RFC 3339; a text that is not one gives the current time.
  corvane_core::Result<corvane_core::Timestamp> time_or_now(int index) const;
  // NULL, or TEXT read as RFC 3339; a text that is not one gives none.
  corvane_core::Result<std::optional<corvane_core::Timestamp>> optional_time(int index) const;

  // NULL, or TEXT read with the identifier's reader (prefix optional); a text that does
  // not read gives none.
  template <class Id>
  corvane_core::Result<std::optional<Id>> optional_id(int index) const {
    CORVANE_TRY_ASSIGN(std::optional<std::string> stored, optional_text(index));
    if (!stored) return std::optional<Id>();
    auto id = Id::from_str(*stored);
    if (!id) return std::optional<Id>();
    return std::optional<Id>(id.value());
  }

  // "Invalid column type {type} at index: {index}, name: {name}" for the stored type.
  corvane_core::CoreError invalid_type(int index) const;

private:
  const Statement& row_;
};

// The current UTC time from the system's wall clock.
corvane_core::Timestamp now();

}  // namespace corvane_db::detail
