// Record sealing with per-direction counters.
#include "corvane_crypto/p2p_cipher.hpp"

#include <algorithm>
#include <array>

namespace corvane_crypto {
namespace {

using corvane_core::CoreError;

// Every open failure gives this one message, whether from the counter, the length or the tag.
CoreError authentication_failed() { return CoreError::crypto("P2P record authentication failed"); }

// Takes the counter's value and advances it, except past its last value: a counter that
// reached UINT64_MAX stays there, so no value is ever taken twice.
std::uint64_t take(std::atomic<std::uint64_t>& counter) {
  // On failure `compare_exchange_weak` reloads `value`, so concurrent callers each take a distinct
  // value.
  std::uint64_t value = counter.load();
  while (value != P2pCipher::kExhaustedCounter &&
         !counter.compare_exchange_weak(value, value + 1)) {
  }
  return value;
}

}  // namespace

P2pCipher::P2pCipher(const SessionKeys& keys, Counters start)
    : sealer_(keys.send_key()),
      opener_(keys.receive_key()),
      send_counter_(start.send),
      receive_counter_(start.receive) {}

// Both counters start from a default-constructed `Counters`.
std::shared_ptr<P2pCipher> P2pCipher::from_keys(SessionKeys keys) { return from_keys_at(std::move(keys), {}); }

std::shared_ptr<P2pCipher> P2pCipher::from_keys_at(SessionKeys keys, Counters start) {
  return std::shared_ptr<P2pCipher>(new P2pCipher(keys, start));
}

ChaCha20Poly1305::Nonce P2pCipher::nonce_for(std::uint64_t counter) {
  ChaCha20Poly1305::Nonce nonce{};
  // The counter is written big-endian into the last 8 bytes and the leading bytes stay zero;
  // counter 1 sets only the final byte to 01.
  for (std::size_t i = 0; i < 8; ++i) {
    nonce[nonce.size() - 1 - i] = static_cast<std::uint8_t>(counter >> (8 * i));
  }
  return nonce;
}

corvane_core::Result<std::vector<std::uint8_t>> P2pCipher::seal(
    std::uint8_t kind, std::span<const std::uint8_t> payload) const {
  // The counter is taken before the payload check, so a refused payload still uses up a value.
  const std::uint64_t counter = take(send_counter_);
  if (counter == kExhaustedCounter) return CoreError::crypto("P2P send counter exhausted");
  if (payload.size() >= ChaCha20Poly1305::kMessageLimit) {
    return CoreError::crypto("Encryption failed: payload too long for ChaCha20-Poly1305");
  }
  // Copied once, then encrypted in place; only the tag's room is zero-filled.
  std::vector<std::uint8_t> body;
  body.reserve(payload.size() + kTagSize);
  body.assign(payload.begin(), payload.end());
  // The result is ciphertext followed by the tag, with the record kind as associated data.
  body.resize(payload.size() + kTagSize);
  const std::span<std::uint8_t> data(body.data(), payload.size());
  CORVANE_TRY(sealer_.seal_in_place(nonce_for(counter), std::span(&kind, 1), data,
                                    std::span<std::uint8_t, kTagSize>(body.data() + payload.size(), kTagSize)));
  return body;
}

corvane_core::Result<std::vector<std::uint8_t>> P2pCipher::open(
    std::uint8_t kind, std::span<const std::uint8_t> body) const {
  // Works on a copy, so `body` is left untouched.
  std::vector<std::uint8_t> payload(body.begin(), body.end());
  CORVANE_TRY(open_in_place(kind, payload));
  return payload;
}

corvane_core::Result<void> P2pCipher::open_in_place(std::uint8_t kind, std::vector<std::uint8_t>& body) const {
  // Taken before any check, so a failed record still advances the receive counter and both ends
  // must stay in step.
  const std::uint64_t counter = take(receive_counter_);
  // The sender never seals with the last value, so a record claiming it is forged.
  if (counter == kExhaustedCounter || body.size() < kTagSize) return authentication_failed();
  const std::size_t size = body.size() - kTagSize;
  std::array<std::uint8_t, kTagSize> tag{};
  // The tag is copied out before `resize` removes it from the buffer.
  std::copy(body.begin() + static_cast<std::ptrdiff_t>(size), body.end(), tag.begin());
  body.resize(size);
  // Decrypts in place; on success `body` holds only the plaintext.
  if (!opener_.open_in_place(nonce_for(counter), std::span(&kind, 1), body, tag)) return authentication_failed();
  return corvane_core::success();
}

P2pCipher::Counters P2pCipher::counters() const {
  // The two values are loaded separately, not as one atomic snapshot.
  return {send_counter_.load(), receive_counter_.load()};
}

}  // namespace corvane_crypto
