// P2pCipher: the record cipher of one session. Every record's payload is sealed with
// ChaCha20-Poly1305 under its direction's key, with the record's kind byte as the only
// additional data. Nonces never travel: each end counts the records of each direction,
// so a record that is lost, repeated, reordered or altered fails to open.
//
// Shared by the session's writer task (seal) and read loop (open) on any threads; each
// direction has its own key and atomic counter. The writer must put sealed bodies on the
// wire in the order it sealed them.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "corvane_core/result.hpp"
#include "corvane_crypto/key_schedule.hpp"
#include "corvane_crypto/primitives.hpp"

namespace corvane_crypto {

class P2pCipher {
public:
  static constexpr std::size_t kTagSize = ChaCha20Poly1305::kTagSize;
  // Never used for a record: a send counter that reaches it is exhausted for good.
  static constexpr std::uint64_t kExhaustedCounter = UINT64_MAX;

  struct Counters {
    std::uint64_t send = 0;
    std::uint64_t receive = 0;
  };

  // Takes the send and receive keys; the transcript and confirmation keys go with `keys`.
  static std::shared_ptr<P2pCipher> from_keys(SessionKeys keys);
  // The same with counters that start elsewhere than 0: lets a test reach the end of
  // the counter space without sealing 2^64 records.
  static std::shared_ptr<P2pCipher> from_keys_at(SessionKeys keys, Counters start);

  P2pCipher(const P2pCipher&) = delete;
  P2pCipher& operator=(const P2pCipher&) = delete;

  // Ciphertext followed by the 16-byte tag, in one allocation. Takes the next send
  // counter first, whatever the outcome. Crypto errors: "P2P send counter exhausted"
  // (from then on every seal fails), "Encryption failed: " and the cipher's reason (a
  // payload at or above ChaCha20Poly1305::kMessageLimit).
  corvane_core::Result<std::vector<std::uint8_t>> seal(std::uint8_t kind,
                                                       std::span<const std::uint8_t> payload) const;

  // The payload of a sealed body. Takes the next receive counter first, whatever the
  // outcome, so after one failure the session cannot recover. Crypto error: "P2P record
  // authentication failed" (short body, wrong key, kind or tag, or a record out of order).
  corvane_core::Result<std::vector<std::uint8_t>> open(std::uint8_t kind,
                                                       std::span<const std::uint8_t> body) const;
  // The same, where the body lies: on success `body` holds the payload, on failure no
  // plaintext of it. Spares the receiver a frame-sized allocation and copy per record.
  corvane_core::Result<void> open_in_place(std::uint8_t kind, std::vector<std::uint8_t>& body) const;

  // The counter values the next seal and open will take.
  Counters counters() const;

  // The 12-byte nonce of a counter value: four zero bytes, then the value big-endian.
  static ChaCha20Poly1305::Nonce nonce_for(std::uint64_t counter);

private:
  P2pCipher(const SessionKeys& keys, Counters start);

  ChaCha20Poly1305 sealer_;
  ChaCha20Poly1305 opener_;
  mutable std::atomic<std::uint64_t> send_counter_;
  mutable std::atomic<std::uint64_t> receive_counter_;
};

}  // namespace corvane_crypto
