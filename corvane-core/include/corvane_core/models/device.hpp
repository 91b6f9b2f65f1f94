// Device: the record of one computer as this system knows it, and its presence.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <boost/json/fwd.hpp>

#include "corvane_common/ids.hpp"
#include "corvane_core/time.hpp"

namespace corvane_core::models {

enum class DeviceStatus : std::uint8_t {
  Online = 0,
  Offline = 1,
  Busy = 2,
  Unknown = 3,
};

// The stored and JSON text: "online", "offline", "busy" or "unknown".
constexpr std::string_view text(DeviceStatus status) {
  switch (status) {
    case DeviceStatus::Online: return "online";
    case DeviceStatus::Offline: return "offline";
    case DeviceStatus::Busy: return "busy";
    case DeviceStatus::Unknown: return "unknown";
  }
  return "unknown";
}

// Exact, case-sensitive match of the four texts; anything else is Unknown.
constexpr DeviceStatus parse_device_status(std::string_view value) {
  if (value == "online") return DeviceStatus::Online;
  if (value == "offline") return DeviceStatus::Offline;
  if (value == "busy") return DeviceStatus::Busy;
  return DeviceStatus::Unknown;
}

struct Device {
  corvane_common::ids::DeviceId id;
  // The nine-digit device address.
  std::string address;
  std::string name;
  std::string platform;
  std::string hostname;
  std::optional<corvane_common::ids::UserId> owner_id;
  DeviceStatus status = DeviceStatus::Unknown;
  bool unattended_enabled = false;
  // When the device was last marked online or offline.
  std::optional<Timestamp> last_seen;
  Timestamp registered_at{};
  std::optional<std::string> mac_address;
  std::optional<std::string> public_key_fingerprint;

  bool operator==(const Device&) const = default;
};

// JSON form: the fields in order; identifiers bare, times RFC 3339 ending in "Z", absent
// values null.
void tag_invoke(const boost::json::value_from_tag&, boost::json::value& out, const Device& device);

}  // namespace corvane_core::models
