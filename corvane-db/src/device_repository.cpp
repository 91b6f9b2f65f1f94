// The devices repository.
#include "corvane_db/device_repository.hpp"

#include "record_sql.hpp"

namespace corvane_db::devices {

using corvane_common::ids::DeviceId;
using corvane_common::ids::UserId;
using corvane_core::CoreError;
using corvane_core::Result;
using corvane_core::models::Device;
using detail::RowReader;
using detail::SqlParam;

namespace {

// INSERT OR REPLACE resolves a clash on the id primary key or on the unique address by replacing
// the clashing row. The twelve placeholders take the params array in save in its order.
constexpr std::string_view kSave =
    "INSERT OR REPLACE INTO devices"
    " (id, address, name, platform, hostname, owner_id, status,"
    " unattended_enabled, last_seen, registered_at, mac_address, public_key_fingerprint)"
    " VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12)";
constexpr std::string_view kFindId = "SELECT id FROM devices WHERE address = ?1";
// SELECT * returns columns in table order, and read_device relies on that: positions 1 to 11 are
// address through public_key_fingerprint, as the devices table declares them.
constexpr std::string_view kFindRow = "SELECT * FROM devices WHERE id = ?1";

// The row by table position; the id has been read already.
Result<Device> read_device(const RowReader& row, const DeviceId& id) {
  Device device;
  device.id = id;
  // Each read ends the whole conversion at the first failing column. A row with, say, a NULL name
  // therefore gives an error, never a partly filled device.
  CORVANE_TRY_ASSIGN(device.address, row.text(1));
  CORVANE_TRY_ASSIGN(device.name, row.text(2));
  CORVANE_TRY_ASSIGN(device.platform, row.text(3));
  CORVANE_TRY_ASSIGN(device.hostname, row.text(4));
  // An owner text that does not read as a user id becomes no owner rather than an error.
  CORVANE_TRY_ASSIGN(device.owner_id, row.optional_id<UserId>(5));
  CORVANE_TRY_ASSIGN(const std::string status, row.text(6));
  device.status = corvane_core::models::parse_device_status(status);
  CORVANE_TRY_ASSIGN(device.unattended_enabled, row.flag(7));
  CORVANE_TRY_ASSIGN(device.last_seen, row.optional_time(8));
  // A registered_at text that is not RFC 3339 reads as the current time, so the value seen can
  // differ from one read to the next.
  CORVANE_TRY_ASSIGN(device.registered_at, row.time_or_now(9));
  CORVANE_TRY_ASSIGN(device.mac_address, row.optional_text(10));
  CORVANE_TRY_ASSIGN(device.public_key_fingerprint, row.optional_text(11));
  return device;
}

// The id text stored for the address; none when no row holds it or it is not text.
Result<std::optional<std::string>> stored_id(Connection& connection, std::string_view address) {
  CORVANE_TRY_ASSIGN(Statement query, connection.prepare(kFindId));
  CORVANE_TRY(query.bind_text(1, address));
  CORVANE_TRY_ASSIGN(StepResult step, query.step());
  // Done means no row holds the address. A non-text id is treated the same way, so find_by_address
  // answers none in both cases.
  if (step == StepResult::Done || query.column_type(0) != ColumnType::Text) {
    return std::optional<std::string>();
  }
  return std::optional<std::string>(query.column_text(0));
}

}  // namespace

// Writes every column of the device in one statement. Empty optionals are stored as NULL, the flag
// as 0 or 1, and times as UTC text.
Result<void> save(const DbPool& pool, const Device& device) {
  const SqlParam params[] = {
      device.id.to_string(),
      device.address,
      device.name,
      device.platform,
      device.hostname,
      device.owner_id ? SqlParam(device.owner_id->to_string()) : SqlParam(),
      std::string(text(device.status)),
      detail::flag_param(device.unattended_enabled),
      detail::time_or_null(device.last_seen),
      detail::time_param(device.registered_at),
      detail::text_or_null(device.mac_address),
      detail::text_or_null(device.public_key_fingerprint),
  };
  // On failure the database error's text starts with this message.
  return detail::execute(pool, kSave, params, "Save device failed: ");
}

// Both queries run on one connection: holding two at once could exhaust the pool when
// several callers look up devices together.
Result<std::optional<Device>> find_by_address(const DbPool& pool, std::string_view address) {
  CORVANE_TRY_ASSIGN(PooledConnection connection, pool.get());
  CORVANE_TRY_ASSIGN(const std::optional<std::string> stored, stored_id(*connection, address));
  if (!stored) return std::optional<Device>();
  // An id text that does not parse is a database error, unlike the none returned for a missing
  // row.
  const auto id = DeviceId::from_str(*stored);
  if (!id) return CoreError::database("Invalid device ID in database");

  CORVANE_TRY_ASSIGN(Statement query, connection->prepare(kFindRow));
  CORVANE_TRY(query.bind_text(1, id.value().to_string()));
  CORVANE_TRY_ASSIGN(StepResult step, query.step());
  // Done here means the row vanished after the first query, for example deleted through another
  // connection, and that also gives none.
  if (step == StepResult::Done) return std::optional<Device>();
  // A conversion error in any column makes the whole lookup fail rather than return none.
  CORVANE_TRY_ASSIGN(Device device, read_device(RowReader(query), id.value()));
  return std::optional<Device>(std::move(device));
}

}  // namespace corvane_db::devices
