// Text forms of keys: the session key as 64 hexadecimal digits (through signalling),
// public keys and signatures as padded standard Base64, and the short fingerprint of a
// public key. All functions are pure.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "corvane_crypto/key_schedule.hpp"
#include "corvane_crypto/secret_bytes.hpp"

namespace corvane_crypto {

// 64 lowercase hexadecimal digits, first byte first.
std::string hex_encode_key(std::span<const std::uint8_t, kSessionKeySize> key);

// The key of a session key text: white space (Unicode White_Space) is trimmed from both
// ends, the rest must be exactly 64 hexadecimal digits in either case. None otherwise.
std::optional<SessionKey> parse_session_key(std::string_view text);

// Standard Base64 with padding (RFC 4648, section 4): 44 characters for a public key,
// 88 for an Ed25519 signature.
std::string base64_encode(ByteSpan bytes);

struct KeyFingerprint {
  std::string public_key_text;  // the key in Base64, 44 characters
  std::string fingerprint;      // first 8 bytes of its SHA-256, 16 lowercase hex digits
};

KeyFingerprint key_fingerprint(std::span<const std::uint8_t, kX25519KeySize> public_key);

}  // namespace corvane_crypto
