// The symmetric building blocks of the session protocol: SHA-256, HMAC-SHA256,
// HKDF-SHA256 and ChaCha20-Poly1305, each over pieces or in place so that callers never
// glue inputs into one buffer.
//
// Operations documented as unable to fail throw std::runtime_error only when OpenSSL
// itself breaks down (memory exhaustion, a damaged installation); that is a fault, not
// an outcome a caller handles.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <span>

#include "corvane_core/result.hpp"
#include "corvane_crypto/secret_bytes.hpp"

namespace corvane_crypto {

inline constexpr std::size_t kSha256Size = 32;
using Sha256Digest = std::array<std::uint8_t, kSha256Size>;
using BytePieces = std::initializer_list<ByteSpan>;

// SHA-256 of the pieces' concatenation.
Sha256Digest sha256(BytePieces pieces);

// HMAC-SHA256 (RFC 2104) of the pieces' concatenation. Keys shorter than the 64-byte
// block are zero-filled, longer ones hashed first.
Sha256Digest hmac_sha256(ByteSpan key, BytePieces pieces);

// HKDF-Extract (RFC 5869) with SHA-256; an empty salt means 32 zero bytes.
SecretBytes<kSha256Size> hkdf_sha256_extract(ByteSpan salt, ByteSpan input_key);

inline constexpr std::size_t kHkdfSha256MaxOutput = 255 * kSha256Size;
// The largest info OpenSSL's HKDF accepts; longer info throws std::length_error.
inline constexpr std::size_t kHkdfMaxInfo = 1024;

// HKDF-Expand (RFC 5869) with SHA-256, filling `out` (at most kHkdfSha256MaxOutput
// bytes); the info is the pieces' concatenation.
void hkdf_sha256_expand(ByteSpan prk, BytePieces info, std::span<std::uint8_t> out);

// ChaCha20-Poly1305 (RFC 8439, section 2.8) under one key. The key schedule runs once;
// each call sets only the nonce, so sealing a record allocates nothing. Calls may come
// from any thread; they are serialised per object.
class ChaCha20Poly1305 {
public:
  static constexpr std::size_t kKeySize = 32;
  static constexpr std::size_t kNonceSize = 12;
  static constexpr std::size_t kTagSize = 16;
  // Messages at or above this length are refused (RFC 8439's limit is 2^38 - 64).
  static constexpr std::uint64_t kMessageLimit = (std::uint64_t{1} << 38) - 64;

  using Nonce = std::array<std::uint8_t, kNonceSize>;

  explicit ChaCha20Poly1305(std::span<const std::uint8_t, kKeySize> key);
  ~ChaCha20Poly1305();
  ChaCha20Poly1305(const ChaCha20Poly1305&) = delete;
  ChaCha20Poly1305& operator=(const ChaCha20Poly1305&) = delete;

  // Encrypts `data` in place and writes its tag. Fails with the Crypto error
  // "Encryption failed: " and the cipher's reason.
  corvane_core::Result<void> seal_in_place(const Nonce& nonce, ByteSpan aad,
                                           std::span<std::uint8_t> data,
                                           std::span<std::uint8_t, kTagSize> tag) const;

  // Verifies the tag (in constant time) and decrypts `data` in place. On false, `data`
  // has been wiped: no unauthenticated plaintext is left behind.
  bool open_in_place(const Nonce& nonce, ByteSpan aad, std::span<std::uint8_t> data,
                     std::span<const std::uint8_t, kTagSize> tag) const;

private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace corvane_crypto
