// The DER form of an Ed25519 private key as a PKCS#8 version 2 document (RFC 5958
// OneAsymmetricKey with the public key, RFC 8410). OpenSSL 3.0 writes only version 1,
// so both directions are our own.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "corvane_crypto/secret_bytes.hpp"

namespace corvane_crypto::detail {

inline constexpr std::size_t kEd25519SeedSize = 32;
inline constexpr std::size_t kEd25519PublicKeySize = 32;
inline constexpr std::size_t kEd25519Pkcs8Size = 83;

// Views into the document that was read.
struct Ed25519Pkcs8Fields {
  std::span<const std::uint8_t, kEd25519SeedSize> seed;
  std::span<const std::uint8_t, kEd25519PublicKeySize> public_key;
};

// Accepts only the strict DER shape: version 1, the Ed25519 algorithm without
// parameters, a 32-byte seed, optional attributes, the public key as [1] (primitive, or
// the older constructed form wrapping a BIT STRING), and nothing after it. Whether the
// public key belongs to the seed is the caller's check.
std::optional<Ed25519Pkcs8Fields> read_ed25519_pkcs8(std::span<const std::uint8_t> document);

SecretBytes<kEd25519Pkcs8Size> write_ed25519_pkcs8(
    std::span<const std::uint8_t, kEd25519SeedSize> seed,
    std::span<const std::uint8_t, kEd25519PublicKeySize> public_key);

}  // namespace corvane_crypto::detail
