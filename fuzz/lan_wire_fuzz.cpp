// Feeds arbitrary bytes to the session's decoders as a peer's stream of frames would reach
// them: each frame header is judged by the handshake and record limits, and each body is
// decoded as a hello, as a viewer's record payload, as an approval decision and as texts.
// Whatever a decoder accepts must come out well-formed and survive its own encoder.
#include <cstddef>
#include <cstdint>
#include <span>

#include "corvane_network/lan_session/host_event.hpp"
#include "corvane_network/lan_session/wire.hpp"
#include "fuzz_check.hpp"

namespace ls = corvane_network::lan_session;

namespace {

using corvane_fuzz::require;

void check_hello(ls::ByteView body) {
  auto hello = ls::HandshakeHello::decode(body);
  if (!hello) return;
  require(hello->text.size() <= ls::kMaxHelloText);
  require(ls::is_valid_utf8(hello->text));
  require(ls::HandshakeHello::encode(hello->flags, hello->public_key, hello->text) ==
          ls::Bytes(body.begin(), body.end()));
}

void check_event(std::uint8_t kind, ls::ByteView payload) {
  const auto event = ls::HostEvent::decode(kind, payload);
  if (!event) return;
  ls::Bytes again;
  if (const auto* move = std::get_if<ls::HostEvent::MouseMove>(&event->value)) {
    again = ls::encode_mouse_move(move->x, move->y);
  } else if (const auto* button = std::get_if<ls::HostEvent::MouseButton>(&event->value)) {
    again = ls::encode_mouse_button(button->button, button->pressed);
  } else if (const auto* key = std::get_if<ls::HostEvent::Key>(&event->value)) {
    again = ls::encode_key(key->key_code, key->pressed, key->scan_code, key->extended);
  } else if (const auto* scroll = std::get_if<ls::HostEvent::Scroll>(&event->value)) {
    again = ls::encode_scroll(scroll->dx, scroll->dy);
  } else if (const auto* request = std::get_if<ls::HostEvent::ConnectionRequest>(&event->value)) {
    require(event->conn_id == 0);
    for (const auto& text : request->texts) {
      require(text.size() <= ls::kMaxRequestText);
      require(ls::is_valid_utf8(text));
    }
    // The encoder writes the third text empty, as every viewer does.
    const auto again_request = ls::HostEvent::decode(kind, ls::encode_connection_request(request->texts[0], request->texts[1]));
    require(again_request.has_value());
    const auto& texts = std::get<ls::HostEvent::ConnectionRequest>(again_request->value).texts;
    require(texts[0] == request->texts[0] && texts[1] == request->texts[1] && texts[2].empty());
    return;
  } else {
    require(false);  // PeerDisconnected is never decoded
  }
  const auto decoded_again = ls::HostEvent::decode(kind, again);
  require(decoded_again.has_value() && decoded_again->value == event->value);
}

void check_texts(ls::ByteView payload) {
  std::size_t position = 0;
  while (auto text = ls::read_text(payload, position)) {
    require(ls::is_valid_utf8(*text));
    require(position <= payload.size());
  }
  const auto decision = ls::decode_approval_decision(payload);
  require(decision.reason.size() <= ls::kMaxDecisionReason);
  require(ls::is_valid_utf8(decision.reason));
  require(ls::is_valid_utf8(ls::decode_utf8_lossy(payload)));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  ls::ByteView stream(data, size);
  while (stream.size() >= ls::kFrameHeaderSize) {
    const auto header = ls::decode_frame_header(stream.first<ls::kFrameHeaderSize>());
    stream = stream.subspan(ls::kFrameHeaderSize);
    const bool hello_frame = ls::handshake_header_acceptable(header, 16, ls::kHelloMinLength, ls::kHelloMaxLength);
    const bool tag_frame = ls::handshake_header_acceptable(header, 19, ls::kKeyConfirmLength, ls::kKeyConfirmLength);
    if (!ls::record_length_acceptable(header.length)) {
      require(!hello_frame && !tag_frame);
      break;  // a reader stops here without touching the body
    }
    if (header.length > stream.size()) break;  // the stream ends inside the body
    const auto body = stream.first(header.length);
    stream = stream.subspan(header.length);
    if (hello_frame) check_hello(body);
    check_event(header.kind, body);
    check_texts(body);
  }
  return 0;
}
