// ConnectionInfo: the current connection as the user sees it, with its quality figures.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "corvane_core/uuid.hpp"

namespace corvane_core::models {

// The texts of ConnectionInfo::transport.
inline constexpr std::string_view kTransportLan = "lan";
inline constexpr std::string_view kTransportP2p = "p2p";
inline constexpr std::string_view kTransportRelay = "relay";

struct ConnectionQuality {
  std::uint32_t latency_ms = 0;
  float fps = 0;
  std::uint32_t bitrate_kbps = 0;
  float packet_loss_pct = 0;
  // 0 to 100.
  std::uint8_t score = 0;
  std::uint32_t resolution_width = 0;
  std::uint32_t resolution_height = 0;

  bool operator==(const ConnectionQuality&) const = default;
};

struct ConnectionInfo {
  // Names this connection record; every builder draws a new one.
  Uuid id;
  Uuid session_id;
  Uuid peer_device_id;
  std::string peer_name;
  // True when this computer's screen is shown, false when it views.
  bool is_host = false;
  ConnectionQuality quality;
  bool encrypted = false;
  std::optional<std::string> local_address;
  std::optional<std::string> remote_address;
  // "lan", "p2p" or "relay".
  std::string transport;
  std::uint32_t reconnect_attempts = 0;

  bool operator==(const ConnectionInfo&) const = default;
};

}  // namespace corvane_core::models
