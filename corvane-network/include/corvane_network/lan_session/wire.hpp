// The byte format of a direct session: the frame header, the kinds and their limits, the
// hello, and the payloads of the records. Pure functions over bytes, with no I/O, so the
// stream code, the tests and the fuzz target share exactly the same decoders.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "corvane_core/result.hpp"
#include "corvane_network/lan_session/outcomes.hpp"

namespace corvane_network::lan_session {

using Bytes = std::vector<std::uint8_t>;
using ByteView = std::span<const std::uint8_t>;
// An encoded frame that the writer and the stream keeping it for a resend share, uncopied.
using SharedBytes = std::shared_ptr<const Bytes>;

// The kind byte in front of every frame.
enum class LanRecordKind : std::uint8_t {
  Frame = 1,              // host to viewer: one encoded screen image
  MouseMove = 2,          // viewer to host
  MouseButton = 3,        // viewer to host
  Key = 4,                // viewer to host
  Scroll = 5,             // viewer to host
  Hello = 16,             // both, handshake, in clear
  ConnectionRequest = 17, // viewer to host
  ApprovalDecision = 18,  // host to viewer
  KeyConfirm = 19,        // both, handshake, in clear
};

constexpr std::uint8_t kind_byte(LanRecordKind kind) { return static_cast<std::uint8_t>(kind); }

inline constexpr std::uint16_t kSessionPort = 47900;

inline constexpr std::size_t kFrameHeaderSize = 5;
inline constexpr std::size_t kSealTagSize = 16;
inline constexpr std::uint32_t kHelloMinLength = 36;
inline constexpr std::uint32_t kHelloMaxLength = 292;
inline constexpr std::uint32_t kKeyConfirmLength = 32;
inline constexpr std::uint32_t kMaxRecordPayload = 16 * 1024 * 1024;
// The largest body a reader accepts: the largest payload and its tag.
inline constexpr std::uint32_t kMaxRecordLength = kMaxRecordPayload + kSealTagSize;

// Texts that travel on the wire are cut to these many bytes by whoever writes or keeps them.
inline constexpr std::size_t kMaxHelloText = kHelloMaxLength - kHelloMinLength;
inline constexpr std::size_t kMaxRequestText = 512;
// A refusal's reason, whole (kMaxRefusalReason).
inline constexpr std::size_t kMaxDecisionReason = kMaxRefusalReason;

using FrameHeaderBytes = std::array<std::uint8_t, kFrameHeaderSize>;

struct FrameHeader {
  std::uint8_t kind = 0;
  std::uint32_t length = 0;  // of the body that follows
};

FrameHeaderBytes encode_frame_header(std::uint8_t kind, std::uint32_t length);
FrameHeader decode_frame_header(std::span<const std::uint8_t, kFrameHeaderSize> bytes);

// A handshake frame is taken only with the expected kind and a length within [min, max];
// anything else means the peer speaks another version of the protocol.
bool handshake_header_acceptable(const FrameHeader& header, std::uint8_t expected_kind,
                                 std::uint32_t min_length, std::uint32_t max_length);
// A record body is read only when its length is within the reader's limit.
constexpr bool record_length_acceptable(std::uint32_t length) { return length <= kMaxRecordLength; }
// A payload is sealed only when its record stays within that limit, so that its length
// also fits the header's 32 bits.
constexpr bool record_payload_acceptable(std::size_t size) { return size <= kMaxRecordPayload; }

// Bit values of the hello's flags byte. Each side reads only the bit of the other role.
namespace hello_flags {
inline constexpr std::uint8_t kSessionKey = 1;        // set by a viewer holding a session key
inline constexpr std::uint8_t kPasswordRequired = 2;  // set by a host enforcing its password
}  // namespace hello_flags

inline constexpr std::uint8_t kHelloVersion = 2;
inline constexpr std::size_t kHelloKeySize = 32;

struct HandshakeHello {
  std::uint8_t flags = 0;
  std::array<std::uint8_t, kHelloKeySize> public_key{};
  std::string text;  // the host's password parameters, or empty

  // 36 + text bytes: version 2, flags, key, text length (16-bit), text. Callers keep the
  // text at most kMaxHelloText bytes.
  static Bytes encode(std::uint8_t flags, std::span<const std::uint8_t, kHelloKeySize> public_key,
                      std::string_view text);
  // The Network error "Peer uses an incompatible Corvane version (update both PCs)" unless
  // the body is a version 2 hello whose length matches its text length and whose text is
  // UTF-8.
  static corvane_core::Result<HandshakeHello> decode(ByteView body);
};

// A 16-bit big-endian length and that many bytes at `position`, as text with every invalid
// UTF-8 sequence replaced by U+FFFD; advances `position`. Nothing when the length or the
// text runs past the end.
std::optional<std::string> read_text(ByteView payload, std::size_t& position);

// The payload of a connection request: the name and the address, each cut to
// kMaxRequestText bytes, then an empty third text.
Bytes encode_connection_request(std::string_view name, std::string_view address);

// Payloads of the viewer's input records (all integers big-endian).
Bytes encode_mouse_move(std::int32_t x, std::int32_t y);
Bytes encode_mouse_button(std::uint8_t button, bool pressed);
Bytes encode_key(std::uint32_t key_code, bool pressed, std::uint16_t scan_code, bool extended);
Bytes encode_scroll(std::int32_t dx, std::int32_t dy);

struct ApprovalDecision {
  bool accepted = false;
  std::string reason;  // cleaned and trimmed; at most kMaxDecisionReason bytes
};

// Byte 1 (accepted) or 0 (rejected), then the reason's UTF-8 bytes.
Bytes encode_approval_decision(bool accepted, std::string_view reason);
// Accepted only when the payload is not empty and its first byte is 1. The reason is the
// rest, cleaned as a peer text (corvane_core::peer_text), trimmed of white space and cut to
// kMaxDecisionReason bytes; empty when nothing visible is left of it.
ApprovalDecision decode_approval_decision(ByteView payload);

// UTF-8 helpers shared by the decoders.
bool is_valid_utf8(std::string_view text);
// Every maximal invalid subsequence becomes one U+FFFD.
std::string decode_utf8_lossy(ByteView bytes);
// At most `max_bytes` of a valid UTF-8 text, never splitting a character.
std::string_view truncate_utf8(std::string_view text, std::size_t max_bytes);

}  // namespace corvane_network::lan_session
