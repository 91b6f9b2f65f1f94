// Plays a viewer's records against the host's record reader: a stream of framed operations,
// each either a body the peer made up or a payload the viewer seals honestly (and may then
// alter in one byte), opened by the host's cipher under fixed session keys. Whatever the
// peer sends, a record opens only when it is exactly what the viewer sealed in step, each
// open takes one receive counter, and an exhausted send counter never seals again.
#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "corvane_crypto/key_schedule.hpp"
#include "corvane_crypto/p2p_cipher.hpp"
#include "corvane_network/lan_session/wire.hpp"
#include "fuzz_check.hpp"

namespace crypto = corvane_crypto;
namespace ls = corvane_network::lan_session;
using corvane_fuzz::require;

namespace {

// The host's ephemeral key, fixed so that a crash replays.
const crypto::X25519KeyPair& host_pair() {
  static const crypto::X25519KeyPair pair = [] {
    std::array<std::uint8_t, crypto::kX25519KeySize> secret{};
    secret.fill(0x11);
    auto made = crypto::X25519KeyPair::from_secret(secret);
    require(made.ok());
    return std::move(made).value();
  }();
  return pair;
}

// A counter advances by one and stays at its last value once there.
std::uint64_t next(std::uint64_t counter) {
  return counter == crypto::P2pCipher::kExhaustedCounter ? counter : counter + 1;
}

bool is_authentication_failure(const corvane_core::CoreError& error) {
  return error.text() == "P2P record authentication failed";
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  constexpr std::size_t kPrelude = 1 + crypto::kX25519KeySize + crypto::kConfirmationTagSize;
  if (size < kPrelude) return 0;
  const std::span<const std::uint8_t, crypto::kX25519KeySize> peer_key(data + 1, crypto::kX25519KeySize);
  const std::span<const std::uint8_t> peer_tag(data + 1 + crypto::kX25519KeySize, crypto::kConfirmationTagSize);

  const auto shared = crypto::x25519_shared_secret(host_pair(), peer_key);
  if (!shared) {
    require(shared.error().text() == "Invalid P2P handshake key");
    return 0;
  }
  require(std::any_of(shared->data(), shared->data() + shared->size(), [](std::uint8_t b) { return b != 0; }));
  // Both ends come to the same secret and the same transcript; each derives its own side.
  const std::vector<std::uint8_t> transcript(2 * ls::kHelloMinLength, 0x5a);
  auto host_keys = crypto::SessionKeys::derive(crypto::Role::Host, *shared, std::nullopt, transcript);
  auto viewer_keys = crypto::SessionKeys::derive(crypto::Role::Viewer, *shared, std::nullopt, transcript);
  const auto true_tag = viewer_keys.confirmation_tag();
  require(host_keys.verify_peer_confirmation(peer_tag).ok() == std::ranges::equal(peer_tag, true_tag));
  require(host_keys.verify_peer_confirmation(true_tag).ok());
  require(!viewer_keys.verify_peer_confirmation(true_tag).ok());

  // Both ends start their counters at 0, or close enough to the end of the counter space
  // to reach it.
  const std::uint8_t start_byte = data[0];
  const std::uint64_t start =
      start_byte < 0x80 ? 0 : crypto::P2pCipher::kExhaustedCounter - (start_byte - 0x7f);
  const auto host = crypto::P2pCipher::from_keys_at(std::move(host_keys), {start, start});
  const auto viewer = crypto::P2pCipher::from_keys_at(std::move(viewer_keys), {start, start});

  ls::ByteView stream(data + kPrelude, size - kPrelude);
  // One operation: a byte saying what to do, then a frame of the record stream.
  while (stream.size() >= 1 + ls::kFrameHeaderSize) {
    const std::uint8_t operation = stream[0];
    const auto header = ls::decode_frame_header(stream.subspan(1).first<ls::kFrameHeaderSize>());
    stream = stream.subspan(1 + ls::kFrameHeaderSize);
    if (!ls::record_length_acceptable(header.length) || header.length > stream.size()) break;
    const auto body = stream.first(header.length);
    stream = stream.subspan(header.length);

    const auto before = host->counters();
    if ((operation & 1) == 0) {
      // A body the peer made up: no key, so it never opens.
      const auto opened = host->open(header.kind, body);
      require(!opened.ok() && is_authentication_failure(opened.error()));
    } else {
      const auto sender_before = viewer->counters();
      auto sealed = viewer->seal(header.kind, body);
      require(viewer->counters().send == next(sender_before.send));
      if (!sealed) {
        require(sender_before.send == crypto::P2pCipher::kExhaustedCounter);
        require(sealed.error().text() == "P2P send counter exhausted");
        continue;
      }
      require(sealed->size() == body.size() + crypto::P2pCipher::kTagSize);
      const bool altered = (operation & 2) != 0;
      if (altered) (*sealed)[(operation >> 2) % sealed->size()] ^= 0x01;
      // An altered, or a wrongly labelled record, or one the host is out of step with, fails.
      const bool relabelled = (operation & 4) != 0 && altered;
      const std::uint8_t kind = relabelled ? static_cast<std::uint8_t>(header.kind ^ 0x80) : header.kind;
      const auto opened = host->open(kind, *sealed);
      // The last counter value is never sealed with, so it never opens either.
      const bool in_step = before.receive == sender_before.send;
      if (in_step && !altered) {
        require(opened.ok() && std::equal(opened->begin(), opened->end(), body.begin(), body.end()));
      } else {
        require(!opened.ok() && is_authentication_failure(opened.error()));
      }
    }
    // Every open takes one receive counter, whatever its outcome.
    require(host->counters().receive == next(before.receive));
  }
  return 0;
}
