// What the host makes of a record that its viewer sent: pointer, button, key and wheel
// input, the connection request, and the departure of an approved peer.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "corvane_network/lan_session/wire.hpp"

namespace corvane_network::lan_session {

struct HostEvent {
  // Absolute pointer position within the image the viewer shows.
  struct MouseMove {
    std::int32_t x = 0;
    std::int32_t y = 0;
    friend bool operator==(const MouseMove&, const MouseMove&) = default;
  };
  struct MouseButton {
    std::uint8_t button = 0;  // passed on unchecked; the injector refuses unknown codes
    bool pressed = false;
    friend bool operator==(const MouseButton&, const MouseButton&) = default;
  };
  struct Key {
    std::uint32_t key_code = 0;
    bool pressed = false;
    std::uint16_t scan_code = 0;  // 0 when the viewer sent the short form
    bool extended = false;
    friend bool operator==(const Key&, const Key&) = default;
  };
  struct Scroll {
    std::int32_t dx = 0;
    std::int32_t dy = 0;
    friend bool operator==(const Scroll&, const Scroll&) = default;
  };
  // The three texts as the viewer sent them (each cut to kMaxRequestText bytes): its
  // device name, its device address and a text the host ignores.
  struct ConnectionRequest {
    std::array<std::string, 3> texts;
    friend bool operator==(const ConnectionRequest&, const ConnectionRequest&) = default;
  };
  // Made by the host when an approved peer's session ends; never decoded.
  struct PeerDisconnected {
    friend bool operator==(const PeerDisconnected&, const PeerDisconnected&) = default;
  };

  using Value = std::variant<MouseMove, MouseButton, Key, Scroll, ConnectionRequest, PeerDisconnected>;
  Value value;
  // The connection it came from, filled in by the host: input counts only while that
  // connection is the approved one, and a departure concerns only its own connection.
  std::uint64_t conn_id = 0;

  // The event of an opened record, or nothing for a kind the host does not take (1, 16,
  // 18, 19, unassigned values) and for a payload too short for its kind. Bytes beyond
  // what the kind uses are ignored.
  static std::optional<HostEvent> decode(std::uint8_t kind, ByteView payload);

  // Pointer, button, key or wheel input: passed on only from the approved peer.
  bool is_input() const;

  friend bool operator==(const HostEvent&, const HostEvent&) = default;
};

}  // namespace corvane_network::lan_session
