// Fills one row of a real in-memory SQLite database with values of any storage type, then
// reads it through the repositories. Their tables here declare no column types, so that a
// value keeps the type it was given, as in a file another program wrote. Whatever the row
// holds, a read gives a record or an error, texts come out as UTF-8, and a record that was
// read is saved and read back unchanged.
#include <fuzzer/FuzzedDataProvider.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/serialize.hpp>
#include <boost/json/value_from.hpp>

#include "corvane_common/random_ids.hpp"
#include "corvane_common/config_json.hpp"
#include "corvane_core/utf8.hpp"
#include "corvane_db/address_book_repository.hpp"
#include "corvane_db/chat_repository.hpp"
#include "corvane_db/config_row.hpp"
#include "corvane_db/db_pool.hpp"
#include "corvane_db/device_repository.hpp"
#include "corvane_db/history_repository.hpp"
#include "corvane_db/session_repository.hpp"
#include "fuzz_check.hpp"

namespace db = corvane_db;
using corvane_fuzz::require;

namespace {

// One table as it is created and filled: its name and its column names, in the order the INSERT's
// positional placeholders bind them and SELECT * returns them.
struct Table {
  std::string_view name;
  std::vector<std::string_view> columns;
};

// These values index kTables and are also the values of the table choice in
// LLVMFuzzerTestOneInput, so their order must match kTables.
enum TableIndex : std::size_t { AddressBook, History, Chat, Devices, Sessions, Settings };

// Columns are listed by name only, so pool() creates them with no declared type: SQLite then
// applies no type affinity, and a bound value keeps its storage class. Callers pass text_column by
// position here: 0 is each id, 1 the devices address and the settings value, 5 the sessions
// status.
const std::array<Table, 6> kTables = {{
    {"address_book",
     {"id", "device_id", "address", "name", "notes", "group_name", "is_favorite", "last_connected", "created_at"}},
    {"connection_history",
     {"id", "remote_address", "remote_name", "was_host", "started_at", "ended_at", "duration_secs", "end_reason",
      "avg_quality_score"}},
    {"chat_messages", {"id", "session_id", "sender_id", "sender_name", "content", "sent_at", "read_status"}},
    {"devices",
     {"id", "address", "name", "platform", "hostname", "owner_id", "status", "unattended_enabled", "last_seen",
      "registered_at", "mac_address", "public_key_fingerprint"}},
    {"sessions",
     {"id", "connection_id", "host_device_id", "client_device_id", "initiator_id", "status", "permissions",
      "created_at", "connected_at", "ended_at", "is_recording", "otp_used"}},
    {"settings", {"key", "value", "updated_at"}},
}};

// The separator goes only between parts: {"key", "value", "updated_at"} with ", " gives "key,
// value, updated_at".
std::string joined(const std::vector<std::string_view>& parts, std::string_view separator) {
  std::string out;
  for (const auto part : parts) {
    if (!out.empty()) out += separator;
    out += part;
  }
  return out;
}

// One database for the whole run, shared by the pool's connections.
const db::DbPool& pool() {
  // As a function-local static, the lambda runs once per process, on first use, even across
  // threads. The shared-cache memory URI lets every connection of the pool reach the same
  // database. Every run reuses the tables made here, and fill_row empties one before each use
  // instead.
  static const db::DbPool opened = [] {
    auto made = db::DbPool::open("file:corvane-fuzz-rows?mode=memory&cache=shared");
    require(made.ok());
    auto connection = made->get();
    require(connection.ok());
    for (const Table& table : kTables) {
      const std::string create = "CREATE TABLE " + std::string(table.name) + " (" + joined(table.columns, ", ") + ")";
      require((*connection)->exec(create).ok());
    }
    // Moves the pool out of the checked result; this is reached only after made.ok() held.
    return std::move(made).value();
  }();
  return opened;
}

// Round trips compare records as their boost::json conversion serialized to text, so two records
// match when every field converts to the same JSON.
template <class Record>
std::string json_of(const Record& record) {
  return boost::json::serialize(boost::json::value_from(record));
}

// Only a failed result is checked: its message must be UTF-8 even when the row held arbitrary
// bytes or blobs.
template <class Result>
void check_error(const Result& result) {
  if (!result) require(corvane_core::is_valid_utf8(result.error().to_string()));
}

// A record that was read must serialize to UTF-8, whatever bytes its row held.
template <class Record>
void check_record(const Record& record) {
  require(corvane_core::is_valid_utf8(json_of(record)));
}

// Replaces the table's content with one row whose values the input chooses. The text of
// column `text_column` is returned, when it got one.
std::optional<std::string> fill_row(FuzzedDataProvider& input, const Table& table, std::size_t text_column) {
  // The DELETE empties the table before the insert, so every reader finds exactly one row. This is
  // why callers require at most one entry.
  auto connection = pool().get();
  require(connection.ok());
  require((*connection)->exec("DELETE FROM " + std::string(table.name)).ok());
  std::string placeholders;
  // One placeholder per column: three columns give "?, ?, ?".
  for (std::size_t i = 0; i < table.columns.size(); ++i) placeholders += i == 0 ? "?" : ", ?";
  auto insert = (*connection)->prepare("INSERT INTO " + std::string(table.name) + " VALUES (" + placeholders + ")");
  require(insert.ok());
  std::optional<std::string> text_value;
  for (std::size_t i = 0; i < table.columns.size(); ++i) {
    // SQLite parameter indexes start at 1.
    const int index = static_cast<int>(i) + 1;
    // Each column takes one choice from the input: 0 null, 1 integer, 2 double, 3 text, and 4
    // falls to the blob case. Once the input is exhausted, FuzzedDataProvider returns the range's
    // minimum, so every remaining column is bound to null.
    switch (input.ConsumeIntegralInRange<int>(0, 4)) {
      case 0: require(insert->bind_null(index).ok()); break;
      case 1: require(insert->bind_int64(index, input.ConsumeIntegral<std::int64_t>()).ok()); break;
      case 2: require(insert->bind_double(index, input.ConsumeFloatingPoint<double>()).ok()); break;
      case 3: {
        const std::string text = input.ConsumeRandomLengthString(128);
        require(insert->bind_text(index, text).ok());
        // Only a text bound to the asked column is returned. Any other storage type leaves the
        // optional empty, and read_device then stops.
        if (i == text_column) text_value = text;
        break;
      }
      default: {
        // The length is chosen first, up to 64, and the blob is shorter when fewer bytes remain.
        const auto blob = input.ConsumeBytes<std::uint8_t>(input.ConsumeIntegralInRange<std::size_t>(0, 64));
        require(insert->bind_blob(index, blob).ok());
        break;
      }
    }
  }
  // A failing insert breaks the invariant, so no column here may refuse a value of any storage
  // type.
  require(insert->step().ok());
  return text_value;
}

void read_address_book(FuzzedDataProvider& input) {
  fill_row(input, kTables[AddressBook], 0);
  // list must succeed whatever the row holds, and with one row in the table it yields at most one
  // entry. An empty list means the row was left out.
  const auto entries = db::address_book::list(pool());
  check_error(entries);
  require(entries.ok() && entries->size() <= 1);
  if (entries->empty()) return;
  const auto& entry = entries->front();
  check_record(entry);
  {
    auto connection = pool().get();
    require((*connection)->exec("DELETE FROM address_book").ok());
  }
  // Saving into the emptied table and listing again must give back the same entry, compared by its
  // JSON.
  require(db::address_book::save(pool(), entry).ok());
  const auto again = db::address_book::list(pool());
  require(again && again->size() == 1 && json_of(again->front()) == json_of(entry));
}

void read_history(FuzzedDataProvider& input) {
  fill_row(input, kTables[History], 0);
  // Only reading is checked here; the entry is not saved back.
  const auto entries = db::history::list(pool(), 10);
  check_error(entries);
  require(entries.ok() && entries->size() <= 1);
  if (!entries->empty()) check_record(entries->front());
}

void read_chat(FuzzedDataProvider& input) {
  fill_row(input, kTables[Chat], 0);
  // read_rows is given a fresh random session. The session check below therefore proves that the
  // message takes this session, not the row's own session_id column, whose value the input chose.
  const auto session = corvane_common::ids::new_random<corvane_common::ids::SessionId>().value();
  // SELECT * yields the columns in the order pool() created them, as listed in kTables.
  const auto read_all = [&] {
    auto connection = pool().get();
    require(connection.ok());
    auto rows = (*connection)->prepare("SELECT * FROM chat_messages");
    require(rows.ok());
    return db::chat::read_rows(*rows, session);
  };
  const auto messages = read_all();
  check_error(messages);
  require(messages.ok() && messages->size() <= 1);
  if (messages->empty()) return;
  const auto& message = messages->front();
  check_record(message);
  require(message.session_id == session);
  {
    auto connection = pool().get();
    require((*connection)->exec("DELETE FROM chat_messages").ok());
  }
  require(db::chat::save(pool(), message).ok());
  const auto again = read_all();
  require(again && again->size() == 1 && json_of(again->front()) == json_of(message));
}

void read_device(FuzzedDataProvider& input) {
  // Column 1 is address. A row whose address is not text cannot be looked up by text, so the run
  // ends.
  const auto address = fill_row(input, kTables[Devices], 1);
  if (!address) return;
  const auto found = db::devices::find_by_address(pool(), *address);
  check_error(found);
  if (!found || !*found) return;
  const auto& device = **found;
  check_record(device);
  // The lookup key must come back unchanged in the record.
  require(device.address == *address);
  {
    auto connection = pool().get();
    require((*connection)->exec("DELETE FROM devices").ok());
  }
  require(db::devices::save(pool(), device).ok());
  const auto again = db::devices::find_by_address(pool(), *address);
  require(again && *again && json_of(**again) == json_of(device));
}

void read_session(FuzzedDataProvider& input) {
  // Column 5 is status, but its text is not used.
  fill_row(input, kTables[Sessions], 5);
  // In half of the runs, as the input chooses, status is overwritten with the text 'active'
  // whatever storage type it was given; the other runs keep the input's value.
  if (input.ConsumeBool()) {
    auto connection = pool().get();
    require((*connection)->exec("UPDATE sessions SET status = 'active'").ok());
  }
  const auto session = db::sessions::find_active(pool());
  check_error(session);
  // Only a found session is checked; finding none is allowed.
  if (session && *session) check_record(**session);
}

void read_settings(FuzzedDataProvider& input) {
  fill_row(input, kTables[Settings], 1);
  {
    auto connection = pool().get();
    // Forcing key to 'app_config' makes the single row the one that the NoRow check below requires
    // read_from_db to find. The value column keeps whatever the input bound.
    require((*connection)->exec("UPDATE settings SET key = 'app_config'").ok());
  }
  const auto stored = corvane_common::config::read_from_db(pool());
  require(stored.ok());
  // read_from_db must succeed on any stored value and report its problem as UTF-8 text. Only when
  // the source is Row must the config encode.
  require(stored->source != corvane_common::config::StoredConfig::Source::NoRow);
  require(corvane_core::is_valid_utf8(stored->problem));
  if (stored->source == corvane_common::config::StoredConfig::Source::Row) {
    require(corvane_common::config::to_compact_json(stored->config).ok());
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider input(data, size);
  // The first choice is a single byte read from the end of the input, and it picks the table: a
  // byte b gives b % 6, in TableIndex order.
  switch (input.ConsumeIntegralInRange<std::size_t>(0, kTables.size() - 1)) {
    case AddressBook: read_address_book(input); break;
    case History: read_history(input); break;
    case Chat: read_chat(input); break;
    case Devices: read_device(input); break;
    case Sessions: read_session(input); break;
    // Settings takes the default case, as the choice never exceeds 5.
    default: read_settings(input); break;
  }
  return 0;
}
