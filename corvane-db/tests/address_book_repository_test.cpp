// The address-book repository against a real database file.
#include "corvane_db/address_book_repository.hpp"

#include <algorithm>
#include <chrono>

#include <gtest/gtest.h>

#include "corvane_common/random_ids.hpp"
#include "corvane_db_test/record_test_support.hpp"
#include "corvane_platform/wall_clock.hpp"

namespace {

using corvane_common::ids::new_random;
using corvane_common::ids::new_random_uuid;
using corvane_common::ids::DeviceId;
using corvane_core::Timestamp;
using corvane_core::Uuid;
using corvane_core::models::AddressBookEntry;
using corvane_db_test::kHostileText;
using corvane_db_test::logged_lines;
using corvane_db_test::outcome;
using corvane_db_test::query;
using corvane_db_test::random_uuid_text;
using namespace std::chrono_literals;
namespace address_book = corvane_db::address_book;

// The one instant every entry built here carries as created_at, so listed entries compare equal to
// the values that were saved.
const Timestamp kT{std::chrono::sys_days{std::chrono::year{2025} / 6 / 1} + 10h};

// A minimal entry: a fresh random id and no device, with every optional field left at its default.
// Tests vary only the name and, when needed, the address.
AddressBookEntry entry(std::string name, std::string address = "123456789") {
  return AddressBookEntry{.id = random_uuid_text(), .device_id = std::nullopt,
                          .address = std::move(address), .name = std::move(name),
                          .created_at = kT};
}

// Runs with its logging captured under the name "address_book_list". The scenario database must
// hold exactly two readable entries. Any other result, including a pool that fails to open, comes
// back as a text other than "ok", and that text becomes the scenario's outcome.
CORVANE_TEST_LOGGED_SCENARIO(address_book_list) {
  auto pool = corvane_db::DbPool::open(corvane_db_test::scenario_db(),
                                       corvane_db_test::RecordTableTest::short_waits());
  // A pool that fails to open makes its error text the outcome, so the failure is reported rather
  // than hidden behind "wrong list".
  if (!pool) return pool.error().to_string();
  auto entries = address_book::list(*pool);
  return std::string(entries && entries->size() == 2 ? "ok" : "wrong list");
}

class AddressBookRepositoryTest : public corvane_db_test::RecordTableTest {
protected:
  // Records a failed list without stopping the test, and returns an empty vector so the caller's
  // comparison still runs and fails visibly.
  std::vector<AddressBookEntry> list() {
    auto entries = address_book::list(pool());
    EXPECT_TRUE(entries.ok()) << entries.error();
    return entries ? *entries : std::vector<AddressBookEntry>{};
  }

  // Names in the order the repository lists them, which is the order the sorting tests check.
  std::vector<std::string> listed_names() {
    std::vector<std::string> names;
    for (const AddressBookEntry& e : list()) names.push_back(e.name);
    return names;
  }

  // ASSERT_TRUE inside a void helper leaves only this helper, so the test goes on after a failed
  // save, though gtest still marks it failed.
  void save(const AddressBookEntry& e) {
    auto saved = address_book::save(pool(), e);
    ASSERT_TRUE(saved.ok()) << saved.error();
  }

  // A row written by another program; `columns` replace the listed columns' defaults.
  void insert_row(const std::string& name, const std::string& device_id = "NULL",
                  const std::string& is_favorite = "0", const std::string& last_connected = "NULL",
                  const std::string& created_at = "'2025-06-01T10:00:00+00:00'",
                  const std::string& notes = "NULL") {
    // Each argument is pasted into the SQL text as it stands, so callers pass SQL literals or
    // expressions: quoted text, NULL, numbers, CAST or blob literals. The insert is positional:
    // id, device_id, address, name, notes, a sixth column left NULL, is_favorite, last_connected
    // and created_at. These are indexes 0 to 8, the same indexes the log reasons name in the
    // unreadable-rows test.
    sql("INSERT INTO address_book VALUES ('" + random_uuid_text() + "', " + device_id +
        ", '123456789', '" + name + "', " + notes + ", NULL, " + is_favorite + ", " +
        last_connected + ", " + created_at + ")");
  }
};

TEST_F(AddressBookRepositoryTest, SavedEntriesListWhole) {
  // Sets every optional field and puts the hostile text into every text field. The timestamps
  // carry 100 ns and 1 ms offsets, so a store that keeps less than nanosecond precision would fail
  // the equality.
  const AddressBookEntry full{
      .id = random_uuid_text(),
      .device_id = new_random<DeviceId>().value(),
      .address = kHostileText,
      .name = "b " + kHostileText,
      .notes = kHostileText,
      .group = kHostileText,
      .is_favorite = true,
      .last_connected = kT + 100ns,
      .created_at = kT + 1ms,
  };
  // Named "a" so that it sorts before "b ...", which makes the expected list {bare, full} whatever
  // the save order.
  const AddressBookEntry bare = entry("a");
  save(full);
  save(bare);
  // Entries compare as whole values, so every field of both entries must survive the round trip.
  EXPECT_EQ(list(), (std::vector<AddressBookEntry>{bare, full}));
  // Checks the raw columns. The device id is stored as its to_string text and the favourite as 1.
  // last_connected is RFC 3339 at +00:00 with nine fractional digits, and ".000000100" carries the
  // 100 ns that was added.
  EXPECT_EQ(query(db_, "SELECT device_id, group_name, is_favorite, last_connected FROM address_book "
                       "WHERE name <> 'a'"),
            full.device_id->to_string() + "|" + kHostileText +
                "|1|2025-06-01T10:00:00.000000100+00:00\n");
}

TEST_F(AddressBookRepositoryTest, ListIsOrderedByNameByteWise) {
  // Names are saved out of order and include an empty name and one whose first byte is 0xC3.
  for (const char* name : {"bob", "Alice", "Bob", "", "\xC3\xA9mile", "Zed"}) save(entry(name));
  // Byte order, not case or locale order. The empty name comes first, then the uppercase-initial
  // names (bytes 0x41 to 0x5A), then lowercase "bob". The name starting with byte 0xC3 is last
  // because that byte is above every ASCII byte.
  EXPECT_EQ(listed_names(),
            (std::vector<std::string>{"", "Alice", "Bob", "Zed", "bob", "\xC3\xA9mile"}));
  EXPECT_TRUE(address_book::list(pool()).ok());
}

// An empty table gives a successful, empty list, not an error, because list() also expects ok.
TEST_F(AddressBookRepositoryTest, EmptyTableListsNothing) { EXPECT_TRUE(list().empty()); }

// entry() gives both entries the same default address, yet two rows result. Rows are keyed by id,
// not by address.
TEST_F(AddressBookRepositoryTest, SameAddressTwiceGivesTwoEntriesAndSameIdReplaces) {
  AddressBookEntry first = entry("one");
  save(first);
  save(entry("two"));
  EXPECT_EQ(list().size(), 2u);

  // Saving again under an existing id overwrites the row: the name and favourite change and the
  // row count stays at two.
  first.name = "renamed";
  first.is_favorite = true;
  save(first);
  // "renamed" sorts before "two" by bytes, so the list confirms both the replacement and that no
  // third row appeared.
  EXPECT_EQ(listed_names(), (std::vector<std::string>{"renamed", "two"}));
}

TEST_F(AddressBookRepositoryTest, RemoveDeletesOnlyTheMatchingId) {
  const AddressBookEntry keep = entry("keep");
  const AddressBookEntry gone = entry("gone");
  save(keep);
  save(gone);
  // Three ids that match no row: a random one, text with a quote and an SQL comment, and an empty
  // string. Each remove succeeds and deletes nothing. Had the quoted text reached the SQL as text,
  // both rows would be gone by the next check.
  for (const std::string& id : {random_uuid_text(), std::string("' OR 1=1 --"), std::string()}) {
    EXPECT_TRUE(address_book::remove(pool(), id).ok());
  }
  EXPECT_EQ(list().size(), 2u);
  // Only the matching id is removed; keep survives as the single entry.
  EXPECT_TRUE(address_book::remove(pool(), gone.id).ok());
  EXPECT_EQ(list(), std::vector<AddressBookEntry>{keep});
}

TEST_F(AddressBookRepositoryTest, StoredValuesThatReadLeniently) {
  const Uuid device = new_random_uuid().value();
  // Row a has a device id with a "DEV-" prefix and is_favorite 5. The reader still finds the
  // device, and any nonzero favourite reads as true.
  insert_row("a", "'DEV-" + device.to_string() + "'", "5");
  // Row b has a bare UUID without the prefix and is_favorite -1, which is nonzero and so true. Its
  // last_connected is 12:00 at +02:00, the same instant as 10:00 UTC, which is kT.
  insert_row("b", "'" + device.to_string() + "'", "-1", "'2025-06-01T12:00:00+02:00'");
  // Row c has junk device_id, last_connected and created_at. The device and last_connected read as
  // absent, and created_at is replaced by the time of the read.
  insert_row("c", "'junk'", "0", "'junk'", "'junk'");
  // Clock readings taken around the list call bound the replacement created_at of row c.
  const Timestamp before(corvane_platform::wall_clock_now());
  const std::vector<AddressBookEntry> entries = list();
  const Timestamp after(corvane_platform::wall_clock_now());
  // Rows list in name order, so the indexes 0 to 2 are a, b and c.
  ASSERT_EQ(entries.size(), 3u);
  EXPECT_EQ(entries[0].device_id, DeviceId(device));
  EXPECT_TRUE(entries[0].is_favorite);
  EXPECT_EQ(entries[1].device_id, DeviceId(device));
  EXPECT_TRUE(entries[1].is_favorite);
  EXPECT_EQ(entries[1].last_connected, kT);  // the offset converted to UTC
  EXPECT_EQ(entries[2].device_id, std::nullopt);
  EXPECT_EQ(entries[2].last_connected, std::nullopt);
  EXPECT_GE(entries[2].created_at, before);
  EXPECT_LE(entries[2].created_at, after);
}

TEST_F(AddressBookRepositoryTest, RowsThatCannotBeReadAreLeftOutAndLoggedWithoutTheirValues) {
  insert_row("good-1");
  // 2147483648 is one past the largest 32-bit signed value, so reading is_favorite overflows
  // instead of truncating.
  insert_row("favourite too big", "NULL", "2147483648");
  // Text in is_favorite is a type error, not coerced to a boolean.
  insert_row("favourite text", "NULL", "'x'");
  // The earlier defaults are repeated only to reach the notes argument. The notes value is a
  // single byte cast to TEXT that does not form valid UTF-8.
  insert_row("notes not utf-8", "NULL", "0", "NULL", "'2025-06-01T10:00:00Z'",
             "CAST(X'FF' AS TEXT)");
  // created_at stored as a blob instead of text.
  insert_row("created blob", "NULL", "0", "NULL", "X'00'");
  insert_row("good-2");
  // Only the unreadable rows are dropped. The good rows on both sides of them are still listed, in
  // order.
  EXPECT_EQ(listed_names(), (std::vector<std::string>{"good-1", "good-2"}));

  const std::vector<std::string> lines = logged_lines("address_book_list", db_);
  // One warning for each of the four dropped rows.
  ASSERT_EQ(lines.size(), 4u);
  // The warnings follow listing order, which is name order: "created blob", "favourite text",
  // "favourite too big", "notes not utf-8". The expected reasons follow the same order.
  const std::vector<std::string> reasons = {
      "reason=\"Invalid column type Blob at index: 8, name: created_at\"",
      "reason=\"Invalid column type Text at index: 6, name: is_favorite\"",
      "reason=\"Integer 2147483648 out of range at index 6\"",
      "reason=\"Invalid UTF-8 text at index: 4, name: notes\"",
  };
  for (std::size_t i = 0; i < lines.size(); ++i) {
    EXPECT_TRUE(lines[i].starts_with("corvane_db::records|WARN|Unreadable row left out of the list"))
        << lines[i];
    EXPECT_NE(lines[i].find("list=\"address_book\""), std::string::npos) << lines[i];
    EXPECT_NE(lines[i].find(reasons[i]), std::string::npos) << lines[i];
  }
  // "favourite" and "notes not" occur only in the dropped rows' names, so finding either in a line
  // would mean row values leaked into the log.
  for (const std::string& line : lines) {
    EXPECT_EQ(line.find("favourite"), std::string::npos) << line;
    EXPECT_EQ(line.find("notes not"), std::string::npos) << line;
  }
}

TEST_F(AddressBookRepositoryTest, ExhaustedPoolFailsEveryOperation) {
  // Holds every pooled connection for as long as held lives, so each operation waits out the
  // pool's short wait and fails.
  auto held = exhaust_pool();
  EXPECT_EQ(outcome(address_book::list(pool())), kPoolTimeout);
  EXPECT_EQ(outcome(address_book::save(pool(), entry("x"))), kPoolTimeout);
  EXPECT_EQ(outcome(address_book::remove(pool(), "x")), kPoolTimeout);
}

TEST_F(AddressBookRepositoryTest, LockedDatabaseIsAnErrorNotAnEmptyList) {
  save(entry("stored"));
  // Another connection keeps an exclusive lock while other lives. save wraps the SQLite text with
  // its own context, while list and remove give the bare kLocked outcome.
  auto other = lock_exclusively();
  EXPECT_EQ(outcome(address_book::list(pool())), kLocked);
  EXPECT_EQ(outcome(address_book::save(pool(), entry("x"))),
            "Database error: Save address book entry failed: database is locked");
  EXPECT_EQ(outcome(address_book::remove(pool(), "x")), kLocked);
}

TEST_F(AddressBookRepositoryTest, DamagedPageFailsTheListInsteadOfShorteningIt) {
  // Builds 200 rows whose notes are each 400 hex characters, so they span many pages. Damage to
  // the last leaf page then comes after rows that can still be read. The list must fail with
  // kMalformed rather than return those rows as if complete.
  sql("WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < 199) "
      "INSERT INTO address_book (id, address, name, notes, created_at) "
      "SELECT printf('id-%03d', i), '123456789', printf('name-%03d', i), hex(zeroblob(200)), "
      "'2025-06-01T10:00:00+00:00' FROM n");
  corrupt_last_leaf_page("address_book");
  EXPECT_EQ(outcome(address_book::list(pool())), kMalformed);
}

TEST_F(AddressBookRepositoryTest, DamagedFileFailsEveryOperation) {
  // Overwrites the file header, so every operation sees SQLite's "file is not a database" and save
  // adds its own context, as it does for the lock.
  overwrite_header();
  EXPECT_EQ(outcome(address_book::list(pool())), kNotADatabase);
  EXPECT_EQ(outcome(address_book::save(pool(), entry("x"))),
            "Database error: Save address book entry failed: file is not a database");
  EXPECT_EQ(outcome(address_book::remove(pool(), "x")), kNotADatabase);
}

}  // namespace
