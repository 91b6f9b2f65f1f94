// Decoding of the viewer's records on the host.
#include "corvane_network/lan_session/host_event.hpp"

#include "byte_order.hpp"

namespace corvane_network::lan_session {

// An unknown kind, or a payload shorter than its kind's fixed layout, yields no event; bytes past
// the layout are ignored.
std::optional<HostEvent> HostEvent::decode(std::uint8_t kind, ByteView payload) {
  const std::uint8_t* p = payload.data();
  switch (static_cast<LanRecordKind>(kind)) {
    case LanRecordKind::MouseMove:
      if (payload.size() < 8) return std::nullopt;
      // Both 32-bit fields are reinterpreted as signed, so positions can be negative.
      return HostEvent{MouseMove{static_cast<std::int32_t>(get_u32(p)), static_cast<std::int32_t>(get_u32(p + 4))}};
    case LanRecordKind::MouseButton:
      if (payload.size() < 2) return std::nullopt;
      return HostEvent{MouseButton{p[0], p[1] != 0}};
    case LanRecordKind::Key: {
      if (payload.size() < 5) return std::nullopt;
      // Five bytes hold a 32-bit key value and a pressed flag; scan code and extended flag default
      // to 0 and false.
      Key key{get_u32(p), p[4] != 0, 0, false};
      // Eight bytes or more add a 16-bit scan code at offset 5 and a flag at offset 7; six or
      // seven bytes keep the defaults.
      if (payload.size() >= 8) {
        key.scan_code = get_u16(p + 5);
        key.extended = p[7] != 0;
      }
      return HostEvent{key};
    }
    case LanRecordKind::Scroll:
      if (payload.size() < 8) return std::nullopt;
      return HostEvent{Scroll{static_cast<std::int32_t>(get_u32(p)), static_cast<std::int32_t>(get_u32(p + 4))}};
    case LanRecordKind::ConnectionRequest: {
      ConnectionRequest request;
      std::size_t position = 0;
      // Texts are read in order from one shared position; a single failed read drops the whole
      // request.
      for (std::string& text : request.texts) {
        auto read = read_text(payload, position);
        if (!read) return std::nullopt;
        // A peer may announce up to 64 KiB per text; keep no more than a viewer sends.
        read->resize(truncate_utf8(*read, kMaxRequestText).size());
        text = std::move(*read);
      }
      return HostEvent{std::move(request)};
    }
    default:
      return std::nullopt;
  }
}

bool HostEvent::is_input() const {
  // A connection request is the only decoded kind that does not count as input.
  return std::holds_alternative<MouseMove>(value) || std::holds_alternative<MouseButton>(value) ||
         std::holds_alternative<Key>(value) || std::holds_alternative<Scroll>(value);
}

}  // namespace corvane_network::lan_session
