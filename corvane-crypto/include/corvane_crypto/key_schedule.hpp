// The cryptography of the session handshake: ephemeral X25519 keys, the pre-shared key
// made from the approved session key and the password key, the HKDF-SHA256 key
// schedule over the hello transcript, and the key-confirmation tags.
//
// Calling order in a handshake: x25519_keypair, exchange of hellos,
// x25519_shared_secret, psk_from_secrets, SessionKeys::derive, confirmation_tag (sent),
// verify_peer_confirmation (on the tag received), then P2pCipher::from_keys.
// Nothing here keeps shared state; each handshake owns its keys on its own thread.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "corvane_core/result.hpp"
#include "corvane_crypto/password_key.hpp"
#include "corvane_crypto/secret_bytes.hpp"

namespace corvane_crypto {

inline constexpr std::size_t kX25519KeySize = 32;
inline constexpr std::size_t kSessionKeySize = 32;
inline constexpr std::size_t kConfirmationTagSize = 32;

using PublicKey = std::array<std::uint8_t, kX25519KeySize>;
using SharedSecret = SecretBytes<kX25519KeySize>;
using SessionKey = SecretBytes<kSessionKeySize>;  // approved by the host through signalling
using PreSharedKey = SecretBytes<32>;
using SymmetricKey = SecretBytes<32>;
using ConfirmationTag = std::array<std::uint8_t, kConfirmationTagSize>;

// An ephemeral X25519 key pair: made for one handshake, its secret wiped when dropped.
class X25519KeyPair {
public:
  // A pair from a given secret (clamped as RFC 7748 prescribes). Fails only when
  // OpenSSL does, with the Crypto error "Key pair generation failed: " and its reason.
  static corvane_core::Result<X25519KeyPair> from_secret(std::span<const std::uint8_t, kX25519KeySize> secret);

  const PublicKey& public_key() const { return public_key_; }

private:
  friend corvane_core::Result<SharedSecret> x25519_shared_secret(
      const X25519KeyPair& own, std::span<const std::uint8_t, kX25519KeySize> peer_public_key);

  X25519KeyPair() = default;

  SecretBytes<kX25519KeySize> secret_;
  PublicKey public_key_{};
};

// A fresh pair whose secret comes from the system's random generator. Fails with the
// Crypto error "Key pair generation failed: " and the reason; the handshake cannot go on.
corvane_core::Result<X25519KeyPair> x25519_keypair();

// X25519 (RFC 7748) of the own secret and the peer's public key. A result of all zeros
// (the peer sent a low-order point) is refused with the Crypto error "Invalid P2P
// handshake key", as is any failure of the computation.
corvane_core::Result<SharedSecret> x25519_shared_secret(
    const X25519KeyPair& own, std::span<const std::uint8_t, kX25519KeySize> peer_public_key);

// A public key from its text: standard Base64 with padding. Crypto errors: "Invalid
// public key encoding: " and the decoder's reason, "Public key must be 32 bytes".
corvane_core::Result<PublicKey> decode_public_key(std::string_view text);

// 32 bytes from the system's random generator, for a session key the host approves.
// Fails with the Crypto error "Random key generation failed: " and the reason.
corvane_core::Result<SessionKey> random_key();

// None when neither secret is present; otherwise HMAC-SHA256 keyed with the session key
// (zeros when absent) over the pre-shared-key label, one presence byte per secret and
// the password key (zeros when absent). The presence bytes keep "session key only" and
// "password key only" apart even when the present secret is the same.
std::optional<PreSharedKey> psk_from_secrets(const std::optional<SessionKey>& session_key,
                                             const std::optional<PasswordKey>& password_key);

enum class Role : std::uint8_t { Host, Viewer };

// The result of the key schedule, owned by the handshake until it builds the record
// cipher. Keys are wiped when dropped.
class SessionKeys {
public:
  // The longest transcript the schedule takes: two hellos of at most 292 bytes each.
  static constexpr std::size_t kMaxTranscriptSize = 2 * 292;

  // PRK = HKDF-Extract(salt = pre-shared key or zeros, shared secret); each key is
  // HKDF-Expand(PRK, prefix | transcript | label, 32). The host sends with the
  // host-to-viewer key and owns the host confirmation key; the viewer mirrors it.
  // `transcript` must not exceed kMaxTranscriptSize (std::length_error otherwise).
  static SessionKeys derive(Role role, const SharedSecret& shared_secret,
                            const std::optional<PreSharedKey>& pre_shared_key,
                            std::span<const std::uint8_t> transcript);

  // HMAC-SHA256 with the own confirmation key over the confirmation prefix and the
  // transcript.
  ConfirmationTag confirmation_tag() const;

  // Succeeds when `tag` is exactly the peer's tag for this transcript, compared in
  // constant time; otherwise the Crypto error "P2P key confirmation failed (wrong
  // session key)".
  corvane_core::Result<void> verify_peer_confirmation(std::span<const std::uint8_t> tag) const;

  Role role() const { return role_; }
  std::span<const std::uint8_t> transcript() const { return transcript_; }
  const SymmetricKey& send_key() const { return send_key_; }
  const SymmetricKey& receive_key() const { return receive_key_; }
  const SymmetricKey& own_confirmation_key() const { return own_confirmation_key_; }
  const SymmetricKey& peer_confirmation_key() const { return peer_confirmation_key_; }

private:
  explicit SessionKeys(Role role) : role_(role) {}

  Role role_;
  std::vector<std::uint8_t> transcript_;
  SymmetricKey send_key_;
  SymmetricKey receive_key_;
  SymmetricKey own_confirmation_key_;
  SymmetricKey peer_confirmation_key_;
};

}  // namespace corvane_crypto
