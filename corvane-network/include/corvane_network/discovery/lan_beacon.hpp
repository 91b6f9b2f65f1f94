// The LAN discovery datagram: the beacon an instance broadcasts and answers probes with,
// its compact JSON form, and the strict reader for whatever arrives on the discovery port.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <boost/json/fwd.hpp>

#include "corvane_core/result.hpp"

namespace corvane_network::discovery::service {

inline constexpr std::string_view kBeaconMagic = "corvane-beacon-v1";
inline constexpr std::string_view kProbeMagic = "corvane-probe-v1";
inline constexpr std::uint16_t kDiscoveryPort = 47899;
// Every discovery datagram fits in this many bytes; receivers refuse a longer one.
inline constexpr std::size_t kMaxDatagramSize = 2048;
// Longest texts (bytes) a beacon may carry: a peer's texts are bounded before anything
// stores or logs them, and our own beacons keep to the same limits.
inline constexpr std::size_t kMaxNameLength = 256;
inline constexpr std::size_t kMaxFieldLength = 64;  // magic, address, ip, status

struct LanBeacon {
  std::string magic;
  std::string name;
  // The nine-digit device address.
  std::string address;
  std::string ip;
  std::string status;
  std::uint16_t port = 0;
  // Whole seconds since 1970 on the sender's clock.
  std::uint64_t timestamp = 0;

  friend bool operator==(const LanBeacon&, const LanBeacon&) = default;
};

// The one JSON object, keys in the order magic, name, address, ip, status, port,
// timestamp, without white space. Fails (Serialization) when a text is longer than its
// limit or not UTF-8, or the datagram would exceed kMaxDatagramSize.
corvane_core::Result<std::string> write_beacon(const LanBeacon& beacon);

// Reads a datagram as a beacon: a JSON object with the seven keys (timestamp optional,
// 0 when absent; other keys skipped; no key twice) or an array of six or seven values in
// key order, with JSON white space around it and nothing else. Texts must be strings
// within their limits, `port` an integer 0..65535, `timestamp` an integer 0..2^64-1.
// The magic is not checked. Why a datagram is refused is never reported.
std::optional<LanBeacon> read_beacon(std::string_view datagram);

// The probe: {"magic":"corvane-probe-v1"}.
std::string_view probe_datagram();

struct Probe {};
struct NotDiscovery {};
// What the listener makes of a datagram: a JSON object whose `magic` is the probe's
// string is a probe (whatever else it holds); otherwise it is a beacon if it reads as one.
using Datagram = std::variant<NotDiscovery, Probe, LanBeacon>;
Datagram read_datagram(std::string_view datagram);

// A nearby device as the user interface shows it.
struct NearbyLanDevice {
  std::string name;
  std::string address;
  std::string ip;
  std::string status;

  friend bool operator==(const NearbyLanDevice&, const NearbyLanDevice&) = default;
};

NearbyLanDevice nearby_device(const LanBeacon& beacon);

// The name a nearby device is shown under when its own shows nothing.
inline constexpr std::string_view kUnnamedDevice = "Remote PC";
// A peer's beacon as it may be kept, shown and logged: its name, address and status
// cleaned like every text a peer supplies, a name that shows nothing replaced by
// kUnnamedDevice. Magic and ip are left for their own checks.
void clean_peer_texts(LanBeacon& beacon);

// JSON form: {"name":…,"address":…,"ip":…,"status":…}.
void tag_invoke(const boost::json::value_from_tag&, boost::json::value& out, const NearbyLanDevice& device);

}  // namespace corvane_network::discovery::service
