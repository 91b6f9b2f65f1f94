// DeviceManager: registration, the kept copy and renaming of the local device.
#include "corvane_services/managers/device.hpp"

#include <algorithm>
#include <cstdint>
#include <mutex>

#include <fmt/format.h>

#include "corvane_common/logging.hpp"
#include "corvane_common/random_ids.hpp"
#include "corvane_crypto/primitives.hpp"
#include "corvane_db/device_repository.hpp"

CORVANE_LOG_TARGET("corvane_services::managers::device");

namespace corvane_services::managers::device {

using corvane_common::ids::DeviceId;
using corvane_core::Result;
using corvane_core::models::DeviceStatus;

// Reads the UUID's first eight bytes as a little-endian number (byte 0 lowest) and keeps its last
// nine decimal digits, zero-padded, so a value of 42 gives "000000042". Different ids can share an
// address.
std::string address_from_id(const corvane_core::Uuid& id) {
  std::uint64_t number = 0;
  for (int i = 7; i >= 0; --i) number = (number << 8) | id.bytes()[static_cast<std::size_t>(i)];
  return fmt::format("{:09}", number % 1'000'000'000);
}

DeviceManager::DeviceManager(corvane_db::DbPool db, HostNameSource host_name, WallClock now)
    : db_(std::move(db)), host_name_(std::move(host_name)), now_(std::move(now)) {}

// Returns the kept copy if there is one. Otherwise it registers a new device under a fresh random
// id, named after the host or kFallbackName. The read lock is released before registering, so two
// callers that both find nothing can each register a device.
Result<Device> DeviceManager::local_device() {
  {
    std::shared_lock read(lock_);
    if (local_) return *local_;
  }
  auto host = host_name_();
  return register_local_device(host ? std::move(host).value() : std::string(kFallbackName));
}

// SHA-256 over the label followed by the public key, cut to the UUID's size, so the same key
// always yields the same DeviceId.
DeviceId local_device_id_for(const corvane_crypto::Ed25519PublicKey& public_key) {
  static constexpr std::string_view kLabel = "corvane-local-device-v1";
  const auto digest = corvane_crypto::sha256(
      {corvane_crypto::ByteSpan(reinterpret_cast<const std::uint8_t*>(kLabel.data()), kLabel.size()), public_key});
  corvane_core::Uuid::Bytes bytes{};
  std::copy_n(digest.begin(), bytes.size(), bytes.begin());
  return DeviceId(corvane_core::Uuid::from_random_bytes(bytes));
}

Result<Device> DeviceManager::register_local_device(std::string name) {
  CORVANE_TRY_ASSIGN(const DeviceId id, corvane_common::ids::new_random<DeviceId>());
  return register_with_id(id, std::move(name));
}

// Looks the device up by the address derived from the id. If none is found, or the record found
// has another id (addresses can collide), a new record is registered under this id. Otherwise the
// stored record is reused.
Result<Device> DeviceManager::adopt_local_device(const DeviceId& id) {
  CORVANE_TRY_ASSIGN(auto stored, corvane_db::devices::find_by_address(db_, address_from_id(id.uuid())));
  if (!stored || stored->id != id) {
    auto host = host_name_();
    return register_with_id(id, host ? std::move(host).value() : std::string(kFallbackName));
  }
  Device device = std::move(*stored);
  // A status left from a run that ended without saying goodbye is not true now.
  device.status = DeviceStatus::Offline;
  // Saved before being kept, so a failed save returns the error and leaves the kept copy as it
  // was.
  CORVANE_TRY(corvane_db::devices::save(db_, device));
  {
    std::unique_lock write(lock_);
    local_ = device;
  }
  CORVANE_INFO("Local device loaded", field("address", device.address), debug_field("name", device.name));
  return device;
}

Result<Device> DeviceManager::register_with_id(const DeviceId& id, std::string name) {
  // The host name is asked for again here for the hostname field; name stays the caller's, and a
  // failed lookup falls back to kFallbackHostName.
  auto host = host_name_();
  Device device{
      .id = id,
      .address = address_from_id(id.uuid()),
      .name = std::move(name),
      .platform = std::string(kLocalPlatform),
      .hostname = host ? std::move(host).value() : std::string(kFallbackHostName),
      .owner_id = std::nullopt,
      .status = DeviceStatus::Offline,
      .unattended_enabled = false,
      .last_seen = std::nullopt,
      .registered_at = now_(),
      .mac_address = std::nullopt,
      .public_key_fingerprint = std::nullopt,
  };
  // The save comes first; if it fails, the error is returned and the kept copy stays as it was.
  CORVANE_TRY(corvane_db::devices::save(db_, device));
  {
    std::unique_lock write(lock_);
    local_ = device;
  }
  CORVANE_INFO("Local device registered", field("address", device.address),
               debug_field("name", device.name));
  return device;
}

// Holds the write lock across the save, so renames and status changes do not interleave. With no
// kept device it succeeds without doing anything.
Result<void> DeviceManager::rename_local_device(std::string name) {
  std::unique_lock write(lock_);
  if (!local_) return {};
  Device renamed = *local_;
  renamed.name = std::move(name);
  auto saved = corvane_db::devices::save(db_, renamed);
  // The renamed copy replaces the kept one only after a successful save.
  if (saved) local_ = std::move(renamed);
  return saved;
}

// Unlike rename, this changes the kept copy before saving, so a failed save leaves the new status
// and last_seen in memory but not in the database.
Result<void> DeviceManager::set_local_status(DeviceStatus status) {
  std::unique_lock write(lock_);
  if (!local_) return {};
  local_->status = status;
  local_->last_seen = now_();
  return corvane_db::devices::save(db_, *local_);
}

// Reads the database directly rather than the kept copy of the local device.
Result<std::optional<Device>> DeviceManager::find_by_address(std::string_view address) const {
  return corvane_db::devices::find_by_address(db_, address);
}

}  // namespace corvane_services::managers::device
