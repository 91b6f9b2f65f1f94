// Encoders and decoders of the session's byte format.
#include "corvane_network/lan_session/wire.hpp"

#include <algorithm>

#include "byte_order.hpp"
#include "corvane_core/peer_text.hpp"
#include "lan_session/texts.hpp"

namespace corvane_network::lan_session {

// The header is one kind byte followed by the 32-bit length at bytes 1 to 4, in the byte order
// that put_u32 writes.
FrameHeaderBytes encode_frame_header(std::uint8_t kind, std::uint32_t length) {
  FrameHeaderBytes bytes{};
  bytes[0] = kind;
  put_u32(bytes.data() + 1, length);
  return bytes;
}

// The fixed span extent means the header size is checked at compile time; this reads back exactly
// what encode_frame_header wrote.
FrameHeader decode_frame_header(std::span<const std::uint8_t, kFrameHeaderSize> bytes) {
  return {bytes[0], get_u32(bytes.data() + 1)};
}

bool handshake_header_acceptable(const FrameHeader& header, std::uint8_t expected_kind,
                                 std::uint32_t min_length, std::uint32_t max_length) {
  // Both bounds are inclusive. With min 36 and max 100, lengths of 36 and 100 pass and 35 and 101
  // fail; any other kind byte fails at once.
  return header.kind == expected_kind && header.length >= min_length && header.length <= max_length;
}

// The hello body is the version byte, the flags byte, the key from offset 2, a 16-bit text length
// at offset 34, and then the text from kHelloMinLength onward.
Bytes HandshakeHello::encode(std::uint8_t flags, std::span<const std::uint8_t, kHelloKeySize> public_key,
                             std::string_view text) {
  Bytes out(kHelloMinLength + text.size());
  out[0] = kHelloVersion;
  out[1] = flags;
  std::copy(public_key.begin(), public_key.end(), out.begin() + 2);
  put_u16(out.data() + 34, static_cast<std::uint16_t>(text.size()));
  std::copy(text.begin(), text.end(), out.begin() + kHelloMinLength);
  return out;
}

corvane_core::Result<HandshakeHello> HandshakeHello::decode(ByteView body) {
  auto incompatible = [] { return corvane_core::CoreError::network(std::string(texts::kIncompatibleVersion)); };
  // Every failure here returns the same incompatible-version error, so a short body, a wrong
  // version, a bad length and bad text all look alike to the caller.
  if (body.size() < kHelloMinLength || body[0] != kHelloVersion) return incompatible();
  const std::size_t text_length = get_u16(body.data() + 34);
  // The declared text length must account for every remaining byte. For example, a text_length of
  // 5 accepts only a body of kHelloMinLength + 5 bytes, so both trailing bytes and a short text
  // are rejected.
  if (body.size() != kHelloMinLength + text_length) return incompatible();
  const std::string_view text(reinterpret_cast<const char*>(body.data()) + kHelloMinLength, text_length);
  // Unlike read_text and the approval reason, which are decoded lossily, invalid UTF-8 here
  // rejects the whole hello.
  if (!is_valid_utf8(text)) return incompatible();
  HandshakeHello hello;
  hello.flags = body[1];
  std::copy_n(body.begin() + 2, kHelloKeySize, hello.public_key.begin());
  hello.text = std::string(text);
  return hello;
}

// This reads a 16-bit length-prefixed text at `position` and advances `position` past it only on
// success; on nullopt, `position` is left as it was. The first test also keeps the subtraction
// below from underflowing when `position` lies past the end.
std::optional<std::string> read_text(ByteView payload, std::size_t& position) {
  if (position > payload.size() || payload.size() - position < 2) return std::nullopt;
  const std::size_t length = get_u16(payload.data() + position);
  // With 5 payload bytes and `position` 3, the room left is 5 - 3 - 2 = 0, so a declared length of
  // 4 fails.
  if (payload.size() - position - 2 < length) return std::nullopt;
  // Invalid bytes become U+FFFD instead of failing the read.
  std::string text = decode_utf8_lossy(payload.subspan(position + 2, length));
  position += 2 + length;
  return text;
}

namespace {

// The prefix records the length after the cut to kMaxRequestText, so a reader using read_text
// stays in step with the bytes that were actually written.
void append_text(Bytes& out, std::string_view text) {
  const std::size_t length = std::min(text.size(), kMaxRequestText);
  const std::size_t at = out.size();
  out.resize(at + 2 + length);
  put_u16(out.data() + at, static_cast<std::uint16_t>(length));
  std::copy_n(text.begin(), length, out.begin() + static_cast<std::ptrdiff_t>(at + 2));
}

// Each signed value is stored as its unsigned bit pattern, so -1 is written as 0xffffffff.
Bytes two_i32(std::int32_t a, std::int32_t b) {
  Bytes out(8);
  put_u32(out.data(), static_cast<std::uint32_t>(a));
  put_u32(out.data() + 4, static_cast<std::uint32_t>(b));
  return out;
}

// The range from '\t' to '\r' covers tab, line feed, vertical tab, form feed and carriage return.
bool is_space(unsigned char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// Trims ASCII white space and the Unicode spaces that a reason can plausibly carry.
std::string_view trim(std::string_view text) {
  static constexpr std::string_view kWideSpaces[] = {
      "\u00a0", "\u1680", "\u2000", "\u2001", "\u2002", "\u2003", "\u2004", "\u2005", "\u2006",
      "\u2007", "\u2008", "\u2009", "\u200a", "\u2028", "\u2029", "\u202f", "\u205f", "\u3000",
      "\u0085"};
  for (bool changed = true; changed && !text.empty();) {
    changed = false;
    while (!text.empty() && is_space(static_cast<unsigned char>(text.front()))) {
      text.remove_prefix(1);
      changed = true;
    }
    while (!text.empty() && is_space(static_cast<unsigned char>(text.back()))) {
      text.remove_suffix(1);
      changed = true;
    }
    // Each wide space is removed at most once per end in each pass; repeats of the same space are
    // caught by the next pass.
    for (std::string_view space : kWideSpaces) {
      if (text.starts_with(space)) {
        text.remove_prefix(space.size());
        changed = true;
      }
      if (text.ends_with(space)) {
        text.remove_suffix(space.size());
        changed = true;
      }
    }
  }
  return text;
}

}  // namespace

Bytes encode_connection_request(std::string_view name, std::string_view address) {
  Bytes out;
  // The 6 bytes reserved are the three 2-byte length prefixes.
  out.reserve(6 + std::min(name.size(), kMaxRequestText) + std::min(address.size(), kMaxRequestText));
  append_text(out, name);
  append_text(out, address);
  // The third text is always empty, which adds just a zero length prefix.
  append_text(out, {});
  return out;
}

Bytes encode_mouse_move(std::int32_t x, std::int32_t y) { return two_i32(x, y); }

Bytes encode_mouse_button(std::uint8_t button, bool pressed) {
  return {button, static_cast<std::uint8_t>(pressed ? 1 : 0)};
}

// The layout is the key code in bytes 0 to 3, pressed in byte 4, the scan code in bytes 5 and 6,
// and extended in byte 7.
Bytes encode_key(std::uint32_t key_code, bool pressed, std::uint16_t scan_code, bool extended) {
  Bytes out(8);
  put_u32(out.data(), key_code);
  out[4] = pressed ? 1 : 0;
  put_u16(out.data() + 5, scan_code);
  out[7] = extended ? 1 : 0;
  return out;
}

Bytes encode_scroll(std::int32_t dx, std::int32_t dy) { return two_i32(dx, dy); }

// The reason has no length prefix: it is every byte after the first, and nothing caps it on this
// side.
Bytes encode_approval_decision(bool accepted, std::string_view reason) {
  Bytes out;
  out.reserve(1 + reason.size());
  out.push_back(accepted ? 1 : 0);
  out.insert(out.end(), reason.begin(), reason.end());
  return out;
}

ApprovalDecision decode_approval_decision(ByteView payload) {
  ApprovalDecision decision;
  if (payload.empty()) return decision;
  // Any first byte other than 1 reads as refused.
  decision.accepted = payload[0] == 1;
  // The reason is shown to the user as the connection's error: cleaned like any peer text,
  // and none when nothing visible is left of it.
  const std::string reason = decode_utf8_lossy(payload.subspan(1));
  const std::string cleaned = corvane_core::peer_text(trim(reason), kMaxDecisionReason);
  // The reason is trimmed again after peer_text, so the stored reason never starts or ends with
  // space.
  if (!corvane_core::is_blank(cleaned)) decision.reason = std::string(trim(cleaned));
  return decision;
}

namespace {

// The length of the well-formed UTF-8 sequence at `at` (Unicode table 3-7), or 0 when
// none starts there; `maximal` receives the length of the maximal invalid subpart.
std::size_t utf8_sequence(ByteView bytes, std::size_t at, std::size_t& maximal) {
  // The ranges follow the Unicode well-formed table. After E0 the next byte must be A0 or above,
  // ruling out overlong forms; after ED it must be 9F or below, ruling out surrogates; F0 needs 90
  // or above and F4 allows at most 8F. Leads C0, C1 and F5 to FF, and bare continuation bytes,
  // return 0 with `maximal` 1.
  const std::uint8_t lead = bytes[at];
  maximal = 1;
  if (lead < 0x80) return 1;
  std::size_t need = 0;
  std::uint8_t low = 0x80;
  std::uint8_t high = 0xbf;
  if (lead >= 0xc2 && lead <= 0xdf) {
    need = 1;
  } else if (lead >= 0xe0 && lead <= 0xef) {
    need = 2;
    if (lead == 0xe0) low = 0xa0;
    if (lead == 0xed) high = 0x9f;
  } else if (lead >= 0xf0 && lead <= 0xf4) {
    need = 3;
    if (lead == 0xf0) low = 0x90;
    if (lead == 0xf4) high = 0x8f;
  } else {
    return 0;
  }
  for (std::size_t i = 1; i <= need; ++i) {
    // A sequence cut off by the end returns 0, with `maximal` covering the bytes that matched so
    // far. For E2 82 at the end, `maximal` is 2, so the lossy decoder emits a single replacement
    // for both bytes.
    if (at + i >= bytes.size()) return 0;
    const std::uint8_t next = bytes[at + i];
    const std::uint8_t lo = i == 1 ? low : 0x80;
    const std::uint8_t hi = i == 1 ? high : 0xbf;
    // For E2 28, the check fails at i == 1 with `maximal` still 1, so only E2 is replaced and 28
    // is decoded on its own next.
    if (next < lo || next > hi) return 0;
    maximal = i + 1;
  }
  return need + 1;
}

}  // namespace

// Empty text is valid.
bool is_valid_utf8(std::string_view text) {
  const ByteView bytes(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
  for (std::size_t at = 0; at < bytes.size();) {
    std::size_t maximal = 0;
    const std::size_t length = utf8_sequence(bytes, at, maximal);
    if (length == 0) return false;
    at += length;
  }
  return true;
}

// This emits one U+FFFD for each maximal invalid subpart. Because each replacement is 3 bytes, the
// reserve is only a starting size.
std::string decode_utf8_lossy(ByteView bytes) {
  static constexpr std::string_view kReplacement = "\xef\xbf\xbd";
  std::string out;
  out.reserve(bytes.size());
  for (std::size_t at = 0; at < bytes.size();) {
    std::size_t maximal = 0;
    const std::size_t length = utf8_sequence(bytes, at, maximal);
    if (length == 0) {
      out += kReplacement;
      at += maximal;
    } else {
      out.append(reinterpret_cast<const char*>(bytes.data() + at), length);
      at += length;
    }
  }
  return out;
}

std::string_view truncate_utf8(std::string_view text, std::size_t max_bytes) {
  if (text.size() <= max_bytes) return text;
  std::size_t cut = max_bytes;
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xc0) == 0x80) --cut;
  return text.substr(0, cut);
}

}  // namespace corvane_network::lan_session
