// RowReader: column conversions with their error texts.
#include "row_reader.hpp"

#include <limits>
#include <string_view>

#include <fmt/format.h>

#include "corvane_core/utf8.hpp"
#include "corvane_platform/wall_clock.hpp"

namespace corvane_db::detail {

using corvane_core::CoreError;
using corvane_core::Result;
using corvane_core::Timestamp;

namespace {

// Uses SQLite's storage class names in error texts, so Float is reported as Real.
std::string_view type_name(ColumnType type) {
  switch (type) {
    case ColumnType::Integer: return "Integer";
    case ColumnType::Float: return "Real";
    case ColumnType::Text: return "Text";
    case ColumnType::Blob: return "Blob";
    case ColumnType::Null: return "Null";
  }
  // Reached only for a value outside the listed enumerators.
  return "Null";
}

}  // namespace

Timestamp now() { return Timestamp(corvane_platform::wall_clock_now()); }

// The type is read when the error is built, so the text shows what the column actually holds.
CoreError RowReader::invalid_type(int index) const {
  return CoreError::database(fmt::format("Invalid column type {} at index: {}, name: {}",
                                         type_name(row_.column_type(index)), index,
                                         row_.column_name(index)));
}

Result<std::string> RowReader::text(int index) const {
  // Storage classes are not converted: an INTEGER in a text column is refused here rather than
  // turned into digits.
  if (row_.column_type(index) != ColumnType::Text) return invalid_type(index);
  const std::string_view value = row_.column_text(index);
  if (!corvane_core::is_valid_utf8(value)) {
    return CoreError::database(
        fmt::format("Invalid UTF-8 text at index: {}, name: {}", index, row_.column_name(index)));
  }
  return std::string(value);
}

Result<std::optional<std::string>> RowReader::optional_text(int index) const {
  // Only NULL gives none; any other non-text type still fails inside text().
  if (row_.column_type(index) == ColumnType::Null) return std::optional<std::string>();
  CORVANE_TRY_ASSIGN(std::string value, text(index));
  return std::optional<std::string>(std::move(value));
}

Result<std::int64_t> RowReader::int64(int index) const {
  if (row_.column_type(index) != ColumnType::Integer) return invalid_type(index);
  return row_.column_int64(index);
}

Result<std::int64_t> RowReader::int_in_range(int index, std::int64_t min, std::int64_t max) const {
  CORVANE_TRY_ASSIGN(std::int64_t value, int64(index));
  // Example: reading 300 with bounds 0 and 255 at index 8 gives "Integer 300 out of range at index
  // 8".
  if (value < min || value > max) {
    return CoreError::database(fmt::format("Integer {} out of range at index {}", value, index));
  }
  return value;
}

Result<std::int32_t> RowReader::int32(int index) const {
  CORVANE_TRY_ASSIGN(std::int64_t value, int_in_range(index, std::numeric_limits<std::int32_t>::min(),
                                                      std::numeric_limits<std::int32_t>::max()));
  return static_cast<std::int32_t>(value);
}

// A stored value beyond 32 bits, such as 4294967296, is an error rather than true.
Result<bool> RowReader::flag(int index) const {
  CORVANE_TRY_ASSIGN(std::int32_t value, int32(index));
  return value != 0;
}

Result<Timestamp> RowReader::time_or_now(int index) const {
  CORVANE_TRY_ASSIGN(std::string value, text(index));
  // A non-text column is still an error. Only a text that fails to parse falls back, and each such
  // read takes a fresh clock value.
  return corvane_core::parse_rfc3339(value).value_or(now());
}

Result<std::optional<Timestamp>> RowReader::optional_time(int index) const {
  CORVANE_TRY_ASSIGN(std::optional<std::string> value, optional_text(index));
  if (!value) return std::optional<Timestamp>();
  // An unparsable text gives none, the same as NULL.
  return corvane_core::parse_rfc3339(*value);
}

}  // namespace corvane_db::detail
