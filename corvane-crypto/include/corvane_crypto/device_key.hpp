// DeviceKey: the installation's long-lived Ed25519 identity, kept on disk as a PKCS#8
// version 2 document, and used to sign the signalling registration.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <utility>

#include "corvane_core/result.hpp"

namespace corvane_crypto {

inline constexpr std::size_t kEd25519PublicKeySize = 32;
inline constexpr std::size_t kEd25519SignatureSize = 64;

using Ed25519PublicKey = std::array<std::uint8_t, kEd25519PublicKeySize>;
using Ed25519Signature = std::array<std::uint8_t, kEd25519SignatureSize>;

// Immutable once made; copies share the key, and every member may be called from any
// thread at the same time.
class DeviceKey {
 public:
  // A new key from a fresh random seed, written as the 83-byte document and loaded back.
  // Fails with the Crypto error "Device key generation failed".
  static corvane_core::Result<DeviceKey> generate();

  // Loads an Ed25519 PKCS#8 version 2 document (strict DER) whose public key belongs to
  // its seed. Fails with the Crypto error "Invalid device key".
  static corvane_core::Result<DeviceKey> from_pkcs8(std::span<const std::uint8_t> document);

  const Ed25519PublicKey& public_key() const;

  // Pure Ed25519 (RFC 8032): the same message always gives the same signature.
  Ed25519Signature sign(std::span<const std::uint8_t> message) const;

  // The document the key was loaded from, for storing it. It holds the private seed.
  std::span<const std::uint8_t> document() const;

 private:
  struct State;
  explicit DeviceKey(std::shared_ptr<const State> state) : state_(std::move(state)) {}

  std::shared_ptr<const State> state_;
};

// Whether `signature` is a valid pure Ed25519 signature of `message` under `public_key`.
// A signature of the wrong length is invalid.
bool verify_ed25519(const Ed25519PublicKey& public_key, std::span<const std::uint8_t> message,
                    std::span<const std::uint8_t> signature);

}  // namespace corvane_crypto
