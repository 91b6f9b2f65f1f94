// The address-book repository.
#include "corvane_db/address_book_repository.hpp"

#include "record_sql.hpp"

namespace corvane_db::address_book {

using corvane_common::ids::DeviceId;
using corvane_core::Result;
using corvane_core::models::AddressBookEntry;
using detail::RowReader;
using detail::SqlParam;

namespace {

// Selects the nine columns in the order read_entry reads them by index; ORDER BY name compares the
// stored name texts.
constexpr std::string_view kList =
    "SELECT id, device_id, address, name, notes, group_name,"
    " is_favorite, last_connected, created_at"
    " FROM address_book ORDER BY name ASC";
// Each placeholder takes the element of the same position in save's params array, so the column
// list and that array must change together.
constexpr std::string_view kSave =
    "INSERT OR REPLACE INTO address_book"
    " (id, device_id, address, name, notes, group_name, is_favorite, last_connected, created_at)"
    " VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9)";
constexpr std::string_view kRemove = "DELETE FROM address_book WHERE id = ?1";

// Reads one row by column index (0 to 8, as kList selects them). The first field that fails
// returns its error at once, and the fields after it stay unread.
Result<AddressBookEntry> read_entry(const RowReader& row) {
  AddressBookEntry entry;
  CORVANE_TRY_ASSIGN(entry.id, row.text(0));
  // A device id column that holds nothing gives an entry without a device id.
  CORVANE_TRY_ASSIGN(entry.device_id, row.optional_id<DeviceId>(1));
  CORVANE_TRY_ASSIGN(entry.address, row.text(2));
  CORVANE_TRY_ASSIGN(entry.name, row.text(3));
  CORVANE_TRY_ASSIGN(entry.notes, row.optional_text(4));
  CORVANE_TRY_ASSIGN(entry.group, row.optional_text(5));
  CORVANE_TRY_ASSIGN(entry.is_favorite, row.flag(6));
  CORVANE_TRY_ASSIGN(entry.last_connected, row.optional_time(7));
  CORVANE_TRY_ASSIGN(entry.created_at, row.time_or_now(8));
  return entry;
}

}  // namespace

Result<std::vector<AddressBookEntry>> read_rows(Statement& rows) {
  return detail::collect_rows<AddressBookEntry>(rows, "address_book", read_entry);
}

Result<std::vector<AddressBookEntry>> list(const DbPool& pool) {
  CORVANE_TRY_ASSIGN(PooledConnection connection, pool.get());
  CORVANE_TRY_ASSIGN(Statement rows, connection->prepare(kList));
  return read_rows(rows);
}

Result<void> save(const DbPool& pool, const AddressBookEntry& entry) {
  // Each element binds to its placeholder: id to ?1 and so on, up to created_at to ?9. The device
  // id is stored as its to_string text when present and as a default SqlParam when absent.
  const SqlParam params[] = {
      entry.id,
      entry.device_id ? SqlParam(entry.device_id->to_string()) : SqlParam(),
      entry.address,
      entry.name,
      detail::text_or_null(entry.notes),
      detail::text_or_null(entry.group),
      detail::flag_param(entry.is_favorite),
      detail::time_or_null(entry.last_connected),
      detail::time_param(entry.created_at),
  };
  return detail::execute(pool, kSave, params, "Save address book entry failed: ");
}

Result<void> remove(const DbPool& pool, std::string_view id) {
  const SqlParam params[] = {std::string(id)};
  // Passes an empty prefix where save passes its "Save address book entry failed: " text.
  return detail::execute(pool, kRemove, params, "");
}

}  // namespace corvane_db::address_book
