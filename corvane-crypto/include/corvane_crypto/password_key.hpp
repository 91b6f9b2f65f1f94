// The connection password's key: both ends turn the password into the same 32 bytes,
// which the session handshake mixes into its pre-shared key. The viewer runs Argon2 with
// the parameters the host sends; the host applies password_key_from_hash to the output
// stored in its password hash, so it never runs Argon2 during a handshake.
//
// Argon2 is CPU- and memory-bound (up to 256 MiB here): run it on the blocking pool.
// Everything in this header is free of shared state and may run on any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "corvane_core/result.hpp"
#include "corvane_crypto/secret_bytes.hpp"

namespace corvane_crypto {

inline constexpr std::size_t kPasswordKeySize = 32;
using PasswordKey = SecretBytes<kPasswordKeySize>;

// Longest password-parameter text a host may send.
inline constexpr std::size_t kMaxPasswordParamsSize = 256;

// The most a remote host can make a viewer spend on one derivation.
inline constexpr std::uint32_t kMaxRemoteMemoryCost = 262144;  // KiB
inline constexpr std::uint32_t kMaxRemoteTimeCost = 10;
inline constexpr std::uint32_t kMaxRemoteParallelism = 8;
// The least a viewer accepts: this program's own stored costs. A host that asks for less
// would get a key confirmation it can test password guesses against cheaply.
inline constexpr std::uint32_t kMinRemoteMemoryCost = 19456;  // KiB
inline constexpr std::uint32_t kMinRemoteTimeCost = 2;

enum class Argon2Algorithm : std::uint8_t { Argon2d, Argon2i, Argon2id };

inline constexpr std::uint32_t kArgon2Version10 = 0x10;
inline constexpr std::uint32_t kArgon2Version13 = 0x13;

struct Argon2Params {
  Argon2Algorithm algorithm = Argon2Algorithm::Argon2id;
  std::uint32_t version = kArgon2Version13;
  std::uint32_t memory_cost = 19456;  // KiB
  std::uint32_t time_cost = 2;        // passes
  std::uint32_t parallelism = 1;      // lanes
  std::size_t output_length = 32;     // bytes, 10 to 64
};

struct Argon2Inputs {
  ByteSpan password;
  ByteSpan salt;  // 8 to 64 bytes
  ByteSpan secret = {};
  ByteSpan associated_data = {};
};

// Argon2 (RFC 9106) through the reference implementation. Fails with a Crypto error
// whose text is the bare detail ("salt invalid: value to short", "invalid version",
// "output size too short, expected at least 10 bytes", ...).
corvane_core::Result<SecretBuffer> argon2_hash(const Argon2Params& params, const Argon2Inputs& inputs);

// SHA-256 over the password-key label and an Argon2 output.
PasswordKey password_key_from_hash(ByteSpan argon2_output);

// The viewer's side: Argon2 over `password` with the host's PHC parameters (a PHC
// string, usually without its hash field), then password_key_from_hash. Parameters
// beyond kMaxRemote* or below kMinRemote* are refused before any hashing. Crypto errors:
// "Password parameters too long", "Invalid password parameters: " + detail, "Unsupported
// password algorithm: unsupported algorithm", "Unsupported Argon2 version: invalid
// version", "Invalid Argon2 parameters: " + detail, "Remote PC asked for unreasonable
// password parameters", "Remote PC asked for weak password parameters", "Password
// parameters have no salt", "Password key derivation failed: " + detail,
// "Password key derivation produced no output".
corvane_core::Result<PasswordKey> derive_password_key(std::string_view password,
                                                      std::string_view params);

// The stored form of a connection password: Argon2id, version 19, m=19456, t=2, p=1, a
// fresh 16-byte salt and a 32-byte output, as a 97-character PHC string. Fails with the
// Crypto error "Password hashing failed: " and the reason.
corvane_core::Result<std::string> hash_password(std::string_view password);

}  // namespace corvane_crypto
