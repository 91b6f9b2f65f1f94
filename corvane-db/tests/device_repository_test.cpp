// The devices repository against a real database file.
#include "corvane_db/device_repository.hpp"

#include <chrono>

#include <gtest/gtest.h>

#include "corvane_common/random_ids.hpp"
#include "corvane_db_test/record_test_support.hpp"
#include "corvane_platform/wall_clock.hpp"

namespace {

using corvane_common::ids::new_random;
using corvane_common::ids::new_random_uuid;
using corvane_common::ids::DeviceId;
using corvane_common::ids::UserId;
using corvane_core::Timestamp;
using corvane_core::Uuid;
using corvane_core::models::Device;
using corvane_core::models::DeviceStatus;
using corvane_db_test::kHostileText;
using corvane_db_test::outcome;
using corvane_db_test::query;
using namespace std::chrono_literals;
namespace devices = corvane_db::devices;

// This fixed instant is used as the base of every timestamp in the tests below.
const Timestamp kT{std::chrono::sys_days{std::chrono::year{2025} / 3 / 9} + 8h + 7min + 6s};

// Every optional field is filled in. last_seen is kT plus 1,235,367ns, so it is stored with nine
// fraction digits (.001235367). registered_at is kT plus 5ms, so it is stored as .005.
Device full_device() {
  return Device{
      .id = new_random<DeviceId>().value(),
      .address = "012345678",
      .name = "Desk",
      .platform = "linux",
      .hostname = "desk",
      .owner_id = new_random<UserId>().value(),
      .status = DeviceStatus::Busy,
      .unattended_enabled = true,
      .last_seen = kT + 1234567ns + 800ns,  // a clock reading: 9 fraction digits
      .registered_at = kT + 5ms,
      .mac_address = "00:11:22:33:44:55",
      .public_key_fingerprint = "ab:cd:ef",
  };
}

// The owner, last_seen, mac_address and public_key_fingerprint are all left absent.
Device bare_device(std::string address) {
  return Device{.id = new_random<DeviceId>().value(), .address = std::move(address), .name = "n",
                .platform = "linux", .hostname = "h", .owner_id = std::nullopt,
                .status = DeviceStatus::Offline, .registered_at = kT};
}

class DeviceRepositoryTest : public corvane_db_test::RecordTableTest {
protected:
  std::optional<Device> find(std::string_view address) {
    auto found = devices::find_by_address(pool(), address);
    EXPECT_TRUE(found.ok()) << found.error();
    // A failed lookup also yields nullopt here, but the EXPECT_TRUE above has already flagged it.
    return found ? *found : std::nullopt;
  }

  // A row written by another program, with the given values in place of the defaults.
  void insert_row(const std::string& id, const std::string& status = "'online'",
                  const std::string& unattended = "0", const std::string& last_seen = "NULL",
                  const std::string& registered_at = "'2025-03-09T08:07:06+00:00'",
                  const std::string& owner = "NULL", const std::string& name = "'n'") {
    // The arguments are pasted in as raw SQL, so callers pass quoted literals or expressions. The
    // column order is id, address, name, platform, hostname, owner, status, unattended, last_seen,
    // registered_at, then two NULLs. This order matches the indexes 2 and 7 in the error texts
    // below.
    sql("INSERT INTO devices VALUES (" + id + ", '111222333', " + name + ", 'linux', 'h', " +
        owner + ", " + status + ", " + unattended + ", " + last_seen + ", " + registered_at +
        ", NULL, NULL)");
  }
};

TEST_F(DeviceRepositoryTest, SavedDeviceIsFoundEqualAndStoredInColumnForm) {
  const Device device = full_device();
  ASSERT_TRUE(devices::save(pool(), device).ok());
  // Equality needs every field to survive the round trip, including the nanoseconds of last_seen.
  EXPECT_EQ(find(device.address), device);

  EXPECT_EQ(query(db_, "SELECT id, owner_id, status, unattended_enabled, last_seen, registered_at "
                       "FROM devices"),
            device.id.to_string() + "|" + device.owner_id->to_string() +
                "|busy|1|2025-03-09T08:07:06.001235367+00:00|2025-03-09T08:07:06.005+00:00\n");
}

TEST_F(DeviceRepositoryTest, AbsentValuesAreStoredAsNullAndReadBackAsNone) {
  const Device device = bare_device("000000001");
  ASSERT_TRUE(devices::save(pool(), device).ok());
  EXPECT_EQ(query(db_, "SELECT quote(owner_id), quote(last_seen), quote(mac_address), "
                       "quote(public_key_fingerprint) FROM devices"),
            "NULL|NULL|NULL|NULL\n");
  // The saved NULLs come back as absent values, so the device read back equals the one saved.
  EXPECT_EQ(find("000000001"), device);
}

TEST_F(DeviceRepositoryTest, TextsWithQuotesAndMetacharactersRoundTripUnchanged) {
  Device device = full_device();
  device.address = kHostileText;
  device.name = kHostileText;
  device.hostname = kHostileText;
  device.mac_address = kHostileText;
  ASSERT_TRUE(devices::save(pool(), device).ok());
  EXPECT_EQ(find(kHostileText), device);
  // An address written as an injection finds nothing and changes nothing.
  EXPECT_EQ(find("' OR '1'='1"), std::nullopt);
  EXPECT_EQ(query(db_, "SELECT count(*) FROM devices"), "1\n");
}

TEST_F(DeviceRepositoryTest, AddressIsComparedExactly) {
  ASSERT_TRUE(devices::save(pool(), bare_device("123456789")).ok());
  // A leading space, a trailing space, a missing digit and the empty string each miss the stored
  // address.
  for (const char* other : {" 123456789", "123456789 ", "12345678", ""}) {
    EXPECT_EQ(find(other), std::nullopt) << '"' << other << '"';
  }
}

TEST_F(DeviceRepositoryTest, SavesReplaceTheRowWithTheSameIdOrTheSameAddress) {
  const Device first = bare_device("123456789");
  Device same_address = bare_device("123456789");
  ASSERT_TRUE(devices::save(pool(), first).ok());
  // The second device has a new id but the same address, and after saving it only its id remains.
  // The save after that, with the same id, updates the row in place.
  ASSERT_TRUE(devices::save(pool(), same_address).ok());
  EXPECT_EQ(query(db_, "SELECT id FROM devices"), same_address.id.to_string() + "\n");

  same_address.name = "renamed";
  same_address.status = DeviceStatus::Online;
  ASSERT_TRUE(devices::save(pool(), same_address).ok());
  EXPECT_EQ(query(db_, "SELECT count(*), name, status FROM devices"), "1|renamed|online\n");
  EXPECT_EQ(find("123456789"), same_address);
}

// Each stored value here falls back instead of failing. "Online" with a capital letter reads as
// Unknown. The value 2 reads as true. An unparseable last_seen reads as absent. A bad owner id
// reads as absent. An unparseable registered_at becomes the current wall-clock time, which the
// before and after readings bracket.
TEST_F(DeviceRepositoryTest, StoredValuesThatReadLeniently) {
  const Uuid id = new_random_uuid().value();
  insert_row("'DEV-" + id.to_string() + "'", "'Online'", "2", "'yesterday'", "'not a time'",
             "'USR-not-a-uuid'");
  const Timestamp before(corvane_platform::wall_clock_now());
  const std::optional<Device> device = find("111222333");
  const Timestamp after(corvane_platform::wall_clock_now());
  ASSERT_TRUE(device.has_value());
  EXPECT_EQ(device->id, DeviceId(id));
  EXPECT_EQ(device->status, DeviceStatus::Unknown);
  EXPECT_TRUE(device->unattended_enabled);
  EXPECT_EQ(device->last_seen, std::nullopt);
  EXPECT_EQ(device->owner_id, std::nullopt);
  EXPECT_GE(device->registered_at, before);
  EXPECT_LE(device->registered_at, after);
  // Reading changed nothing.
  EXPECT_EQ(query(db_, "SELECT status, registered_at FROM devices"), "Online|not a time\n");
}

TEST_F(DeviceRepositoryTest, AnUnprefixedStoredIdIsFoundByAddressButNotByIdSoTheResultIsNone) {
  insert_row("'" + new_random_uuid().value().to_string() + "'");
  // The row matches the address, but its id has no DEV- prefix. The lookup still succeeds, and the
  // result is nullopt.
  EXPECT_EQ(find("111222333"), std::nullopt);
}

TEST_F(DeviceRepositoryTest, RowsThatCannotBeRead) {
  const std::string id = "'DEV-" + new_random_uuid().value().to_string() + "'";
  struct Case {
    std::string id, unattended, name, error;
  };
  // In the integer case, 2147483648 is one more than the largest 32-bit signed value, so it is
  // rejected as out of range. The other cases put text, a real or a blob where a different type is
  // expected, or give an id the reader rejects.
  const Case cases[] = {
      {"'DEV-not-a-uuid'", "0", "'n'", "Database error: Invalid device ID in database"},
      {"'12345'", "0", "'n'", "Database error: Invalid device ID in database"},
      {id, "'yes'", "'n'",
       "Database error: Invalid column type Text at index: 7, name: unattended_enabled"},
      {id, "2147483648", "'n'", "Database error: Integer 2147483648 out of range at index 7"},
      {id, "1.5", "'n'",
       "Database error: Invalid column type Real at index: 7, name: unattended_enabled"},
      {id, "0", "X'6E'", "Database error: Invalid column type Blob at index: 2, name: name"},
      {id, "0", "CAST(X'C328' AS TEXT)", "Database error: Invalid UTF-8 text at index: 2, name: name"},
  };
  for (const Case& c : cases) {
    // The table is cleared before each case so that only that case's single row can match.
    sql("DELETE FROM devices");
    insert_row(c.id, "'online'", c.unattended, "NULL", "'2025-03-09T08:07:06Z'", "NULL", c.name);
    EXPECT_EQ(outcome(devices::find_by_address(pool(), "111222333")), c.error) << c.id;
  }
}

TEST_F(DeviceRepositoryTest, ExhaustedPoolFailsBothOperations) {
  // While the pool is exhausted, both operations report the same pool-timeout error instead of
  // blocking.
  auto held = exhaust_pool();
  EXPECT_EQ(outcome(devices::save(pool(), full_device())), kPoolTimeout);
  EXPECT_EQ(outcome(devices::find_by_address(pool(), "012345678")), kPoolTimeout);
}

TEST_F(DeviceRepositoryTest, LockedDatabaseIsAnErrorNotAMissingDevice) {
  ASSERT_TRUE(devices::save(pool(), bare_device("123456789")).ok());
  // While the other holder keeps the exclusive lock, find_by_address reports the lock as an error
  // instead of returning nullopt.
  auto other = lock_exclusively();
  EXPECT_EQ(outcome(devices::save(pool(), full_device())),
            "Database error: Save device failed: database is locked");
  EXPECT_EQ(outcome(devices::find_by_address(pool(), "123456789")), kLocked);
}

TEST_F(DeviceRepositoryTest, DamagedFileIsAnError) {
  // A damaged header makes both calls fail with "file is not a database".
  overwrite_header();
  EXPECT_EQ(outcome(devices::save(pool(), full_device())),
            "Database error: Save device failed: file is not a database");
  EXPECT_EQ(outcome(devices::find_by_address(pool(), "012345678")), kNotADatabase);
}

}  // namespace
