// The local device: its address, registration at every start, fallbacks and renaming,
// against a real database file.
#include "corvane_services/managers/device.hpp"

#include <string>

#include <gtest/gtest.h>

#include "corvane_db/device_repository.hpp"
#include "corvane_services/services/device.hpp"
#include "corvane_test/logged_records.hpp"
#include "record_services_fixture.hpp"

namespace corvane_services::managers::device {
namespace {

using corvane_core::CoreError;
using corvane_core::Uuid;
using corvane_core::models::DeviceStatus;
using corvane_db_test::kHostileText;
using corvane_db_test::query;
using corvane_services::services::device::DeviceService;
using corvane_services_test::kStart;
using corvane_services_test::ManualClock;
using corvane_services_test::outcome;

// Builds a Uuid from the given leading bytes with the rest zero, so a case sets exactly the bytes
// the address is read from.
Uuid with_first_bytes(std::initializer_list<std::uint8_t> first) {
  Uuid::Bytes bytes{};
  std::copy(first.begin(), first.end(), bytes.begin());
  return Uuid(bytes);
}

// The address is the first eight bytes read as a little-endian integer, taken modulo 1,000,000,000
// and zero-padded to nine digits. For example, bytes 39 30 give 0x3039 = 12,345, shown as
// 000012345. In the third case, byte 6 (0x40) gives 2^54, and the 0x80 at byte 8 is never read.
TEST(AddressFromId, FirstEightBytesLittleEndianModuloOneBillion) {
  const std::pair<Uuid, std::string> cases[] = {
      {with_first_bytes({0x39, 0x30}), "000012345"},                    // 12,345
      {with_first_bytes({0x07, 0xCA, 0x9A, 0x3B}), "000000007"},        // 1,000,000,007
      {Uuid::parse("00000000-0000-4000-8000-000000000000").value(), "509481984"},  // 2^54
      {Uuid::parse("ffffffff-ffff-ffff-0000-000000000000").value(), "709551615"},  // 2^64 - 1
      {Uuid::nil(), "000000000"},
  };
  for (const auto& [id, address] : cases) EXPECT_EQ(address_from_id(id), address) << id;
}

// Each manager() call counts as a fresh start over the same database file. The default host-name
// source always answers desk-1, and the manual clock makes registered_at exactly kStart.
class DeviceManagerTest : public corvane_services_test::RecordServicesTest {
protected:
  std::shared_ptr<DeviceManager> manager(HostNameSource host = [] {
    return corvane_core::Result<std::string>(std::string("desk-1"));
  }) {
    return std::make_shared<DeviceManager>(pool(), std::move(host), clock_.source());
  }

  // The query helper returns text ending in a newline, which is why counts are compared with
  // strings such as 1\n.
  std::string stored_count() { return query(db_, "SELECT count(*) FROM devices"); }

  ManualClock clock_{kStart};
};

TEST_F(DeviceManagerTest, FirstCallRegistersAndSavesLaterCallsReturnTheSameDevice) {
  auto devices = manager();
  auto first = devices->local_device();
  ASSERT_TRUE(first.ok()) << first.error();
  // The clock moves before the second call, so a second registration would show a different id or
  // registered_at; equality proves the first device was kept.
  clock_.advance(std::chrono::seconds(5));
  auto second = devices->local_device();
  ASSERT_TRUE(second.ok());
  EXPECT_EQ(*first, *second);
  EXPECT_EQ(stored_count(), "1\n");

  EXPECT_EQ(first->address, address_from_id(first->id.uuid()));
  EXPECT_EQ(first->name, "desk-1");
  EXPECT_EQ(first->hostname, "desk-1");
  EXPECT_EQ(first->platform, "linux");
  EXPECT_EQ(first->status, DeviceStatus::Offline);
  EXPECT_FALSE(first->unattended_enabled);
  EXPECT_EQ(first->owner_id, std::nullopt);
  EXPECT_EQ(first->last_seen, std::nullopt);
  EXPECT_EQ(first->registered_at, kStart);
  EXPECT_EQ(first->mac_address, std::nullopt);
  EXPECT_EQ(first->public_key_fingerprint, std::nullopt);
  EXPECT_EQ(corvane_db::devices::find_by_address(pool(), first->address).value(), *first);
}

// A new manager does not reuse earlier rows: each one registers under a new id, and the old row
// stays.
TEST_F(DeviceManagerTest, EveryStartRegistersANewDeviceAndKeepsTheOldRows) {
  auto first = manager()->local_device();
  auto second = manager()->local_device();
  ASSERT_TRUE(first.ok() && second.ok());
  EXPECT_NE(first->id, second->id);
  EXPECT_EQ(stored_count(), "2\n");
}

// A host-name error does not fail registration; the names fall back to My PC and unknown instead.
TEST_F(DeviceManagerTest, UnreadableHostNameGivesTheFallbackNames) {
  auto device = manager([] {
    return corvane_core::Result<std::string>(CoreError::internal("no host name"));
  })->local_device();
  ASSERT_TRUE(device.ok());
  EXPECT_EQ(device->name, "My PC");
  EXPECT_EQ(device->hostname, "unknown");
}

TEST_F(DeviceManagerTest, FailedRegistrationKeepsNothingAndTheNextCallTriesAgain) {
  auto devices = manager();
  {
    // Holding every pooled connection makes the save wait until the pool times out.
    auto held = exhaust_pool();
    EXPECT_EQ(outcome(devices->local_device()), kPoolTimeout);
  }
  {
    // An exclusive lock from another connection lets the call get a connection but makes the write
    // itself fail. Each scope releases its hold before the next step.
    auto other = lock_exclusively();
    EXPECT_EQ(outcome(devices->local_device()),
              "Database error: Save device failed: database is locked");
  }
  // Neither failure saved a row or left an error behind, so the following call registers afresh.
  EXPECT_EQ(stored_count(), "0\n");
  auto device = devices->local_device();
  ASSERT_TRUE(device.ok());
  EXPECT_EQ(stored_count(), "1\n");
}

TEST_F(DeviceManagerTest, RenamingStoresTheNameAsGiven) {
  auto devices = manager();
  DeviceService service(devices);
  ASSERT_TRUE(service.get_local_device().ok());
  // An empty name and kHostileText are both stored unchanged. The single row at the end shows that
  // renaming updates the existing row.
  for (const std::string& name : {std::string(), kHostileText}) {
    ASSERT_TRUE(service.set_device_name(name).ok());
    const auto device = service.get_local_device().value();
    EXPECT_EQ(device.name, name);
    EXPECT_EQ(corvane_db::devices::find_by_address(pool(), device.address).value(), device);
  }
  EXPECT_EQ(stored_count(), "1\n");
}

TEST_F(DeviceManagerTest, RenamingWithTheDatabaseLockedFailsAndKeepsTheSavedName) {
  auto devices = manager();
  DeviceService service(devices);
  const auto before = service.get_local_device().value();
  {
    auto other = lock_exclusively();
    EXPECT_EQ(outcome(service.set_device_name("renamed")),
              "Database error: Save device failed: database is locked");
  }
  // The failed save leaves both the manager's copy and the stored row with the old name, so the
  // name changes only when the write succeeds.
  EXPECT_EQ(service.get_local_device().value().name, "desk-1");
  EXPECT_EQ(corvane_db::devices::find_by_address(pool(), before.address).value()->name, "desk-1");
}

TEST_F(DeviceManagerTest, RenamingWithoutALocalDeviceDoesNothing) {
  auto devices = manager();
  // With nothing registered yet, renaming reports success and writes nothing.
  EXPECT_TRUE(devices->rename_local_device("x").ok());
  EXPECT_EQ(stored_count(), "0\n");
}

// Runs in a separate process started by run_logged, with its own pool on the scenario database.
// The returned address or error text becomes the run's output.
CORVANE_TEST_LOGGED_SCENARIO(device_registration) {
  auto pool = corvane_db::DbPool::open(corvane_db_test::scenario_db(),
                                       corvane_db_test::RecordTableTest::short_waits());
  if (!pool) return pool.error().to_string();
  auto device = DeviceManager(*pool, [] {
    return corvane_core::Result<std::string>(std::string("desk-1"));
  }).local_device();
  return device ? device->address : device.error().to_string();
}

TEST_F(DeviceManagerTest, RegistrationIsLoggedWithAddressAndName) {
  const corvane_test::LoggedRun run = corvane_test::run_logged(
      "device_registration", {.environment = {{corvane_db_test::kDbVariable, db_.string()}}});
  // One registration gives exactly one record. Its address field must equal the child's output,
  // and the name is logged with its quotes.
  ASSERT_EQ(run.records.size(), 1u);
  const auto& record = run.records[0];
  EXPECT_EQ(record.target, "corvane_services::managers::device");
  EXPECT_EQ(record.level, "INFO");
  EXPECT_EQ(record.message, "Local device registered");
  EXPECT_EQ(record.fields.at("address").as_string(), run.outcome.output);
  EXPECT_EQ(record.fields.at("name").as_string(), "\"desk-1\"");
}

TEST_F(DeviceManagerTest, TheDeviceKeyKeepsAddressAndNameFromOneStartToTheNext) {
  const auto key = corvane_crypto::DeviceKey::generate();
  ASSERT_TRUE(key.ok());
  // The id depends only on the public key, so the same key gives the same id.
  const auto id = local_device_id_for(key->public_key());
  EXPECT_EQ(local_device_id_for(key->public_key()), id);

  auto first_run = manager();
  auto first = first_run->adopt_local_device(id);
  ASSERT_TRUE(first.ok()) << first.error();
  EXPECT_EQ(first->name, "desk-1");
  ASSERT_TRUE(first_run->rename_local_device("Front desk").ok());
  ASSERT_TRUE(first_run->set_local_status(DeviceStatus::Online).ok());

  // The next start: a new manager over the same database and the same key.
  auto second_run = manager([] { return corvane_core::Result<std::string>(std::string("desk-2")); });
  // Adopting a stored id returns that row. The saved name Front desk wins over the new host name
  // desk-2, and id, address and registered_at stay. The status resets to Offline, and no row is
  // added.
  auto second = second_run->adopt_local_device(id);
  ASSERT_TRUE(second.ok()) << second.error();
  EXPECT_EQ(second->id, first->id);
  EXPECT_EQ(second->address, first->address);
  EXPECT_EQ(second->name, "Front desk");
  EXPECT_EQ(second->registered_at, first->registered_at);
  EXPECT_EQ(second->status, DeviceStatus::Offline);
  // After adopting, local_device returns that device instead of registering another.
  const auto kept = second_run->local_device();
  ASSERT_TRUE(kept.ok());
  EXPECT_EQ(kept->address, second->address);
  EXPECT_EQ(stored_count(), "1\n");

  // Another installation's key is another device.
  const auto other_key = corvane_crypto::DeviceKey::generate();
  ASSERT_TRUE(other_key.ok());
  auto other = manager()->adopt_local_device(local_device_id_for(other_key->public_key()));
  ASSERT_TRUE(other.ok()) << other.error();
  EXPECT_NE(other->address, first->address);
  EXPECT_EQ(stored_count(), "2\n");
}

}  // namespace
}  // namespace corvane_services::managers::device
