// DeviceManager: the local device, the one Device record this installation presents to
// peers and to the user, kept in memory for the run. At start-up it is the stored device
// of the installation's device key (adopt_local_device), so its nine-digit address, which
// peers keep in their address books, and its name stay from one start to the next.
//
// Thread-safe. Calls that save block on the database: async callers run them on the
// blocking pool.
#pragma once

#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "corvane_core/models/device.hpp"
#include "corvane_core/result.hpp"
#include "corvane_common/ids.hpp"
#include "corvane_core/uuid.hpp"
#include "corvane_crypto/device_key.hpp"
#include "corvane_db/db_pool.hpp"
#include "corvane_platform/host_name.hpp"
#include "corvane_services/system_sources.hpp"

namespace corvane_services::managers::device {

using corvane_core::models::Device;

// The local device's name when the host name cannot be read.
inline constexpr std::string_view kFallbackName = "My PC";
// Its `hostname` when the host name cannot be read.
inline constexpr std::string_view kFallbackHostName = "unknown";
// The operating system this build runs on, as the local device's `platform`.
inline constexpr std::string_view kLocalPlatform = "linux";

// Nine decimal digits: the id's first eight bytes (in text order) read as a little-endian
// 64-bit number, modulo 1,000,000,000, with leading zeros.
std::string address_from_id(const corvane_core::Uuid& id);

// The local device's id of the installation whose device key has `public_key`: the same
// key always gives the same id, and so the same address.
corvane_common::ids::DeviceId local_device_id_for(const corvane_crypto::Ed25519PublicKey& public_key);

class DeviceManager {
public:
  explicit DeviceManager(corvane_db::DbPool db,
                         HostNameSource host_name = corvane_platform::host_name,
                         WallClock now = system_now);
  DeviceManager(const DeviceManager&) = delete;
  DeviceManager& operator=(const DeviceManager&) = delete;

  // A copy of the local device; the first call registers it, named after the host
  // (kFallbackName when the host name cannot be read). Two first calls at once each
  // register a device; the one stored last stays. Fails with the save's error.
  corvane_core::Result<Device> local_device();

  // Builds a fresh device named `name` (new random id, address from it, platform, host
  // name, Offline, registered now), saves it and then keeps it as the local device. On a
  // failed save the kept device is unchanged and the error ("Save device failed: ...",
  // or the pool's) is returned.
  corvane_core::Result<Device> register_local_device(std::string name);

  // Makes the device `id` the local device: the stored row of that id when there is one
  // (name and registration time kept, status Offline until the network says otherwise),
  // else a fresh device under that id named after the host, saved. Fails with the
  // look-up's or the save's error, keeping no local device.
  corvane_core::Result<Device> adopt_local_device(const corvane_common::ids::DeviceId& id);

  // Under the write lock for the whole call: saves the whole row with the local device's
  // name replaced by `name` exactly, and takes the name once it is saved. A save that
  // fails, whose error is returned, leaves the name as it was: peers and the page read
  // only what a restart would read too. Without a local device nothing happens.
  corvane_core::Result<void> rename_local_device(std::string name);

  // Under the write lock for the whole call: the local device's status becomes `status`
  // and its last_seen now, and the whole row is saved. The new status stays even when the
  // save fails, whose error is returned. Without a local device nothing happens.
  corvane_core::Result<void> set_local_status(corvane_core::models::DeviceStatus status);

  // The stored device holding exactly `address`, if any; blocks on the database. Fails with
  // the store's error.
  corvane_core::Result<std::optional<Device>> find_by_address(std::string_view address) const;

private:
  corvane_core::Result<Device> register_with_id(const corvane_common::ids::DeviceId& id, std::string name);

  corvane_db::DbPool db_;
  HostNameSource host_name_;
  WallClock now_;
  mutable std::shared_mutex lock_;
  std::optional<Device> local_;
};

}  // namespace corvane_services::managers::device
