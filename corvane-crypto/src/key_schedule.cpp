// X25519 on EVP_PKEY, the pre-shared key, the HKDF key schedule and key confirmation.
#include "corvane_crypto/key_schedule.hpp"

#include <stdexcept>

#include "base64.hpp"
#include "corvane_crypto/primitives.hpp"
#include "corvane_platform/secure_random.hpp"
#include "handshake_labels.hpp"
#include "openssl_handles.hpp"

namespace corvane_crypto {
namespace {

using corvane_core::CoreError;

CoreError random_failure(std::string_view prefix, const CoreError& error) {
  // Prefers the error's recorded cause and falls back to its text.
  return CoreError::crypto(std::string(prefix) + error.cause().value_or(std::string(error.text())));
}

// One message for every failure, whether loading a key or deriving from it.
CoreError invalid_handshake_key() { return CoreError::crypto("Invalid P2P handshake key"); }

constexpr std::string_view kKeyPairFailed = "Key pair generation failed: ";

}  // namespace

corvane_core::Result<X25519KeyPair> X25519KeyPair::from_secret(
    std::span<const std::uint8_t, kX25519KeySize> secret) {
  // OpenSSL derives the public half from the raw 32-byte secret.
  detail::EvpPkeyPtr key(
      EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, secret.data(), secret.size()));
  X25519KeyPair pair;
  // `length` is in/out: the buffer size in, the bytes written out, and it must come back as 32.
  std::size_t length = pair.public_key_.size();
  if (!key || EVP_PKEY_get_raw_public_key(key.get(), pair.public_key_.data(), &length) != 1 ||
      length != pair.public_key_.size()) {
    return CoreError::crypto(std::string(kKeyPairFailed) + detail::take_openssl_error());
  }
  // The secret is stored only once the public key has been derived.
  pair.secret_ = SecretBytes<kX25519KeySize>(secret);
  return pair;
}

corvane_core::Result<X25519KeyPair> x25519_keypair() {
  SecretBytes<kX25519KeySize> secret;
  // A random-source failure is reported with the key-pair prefix and never reaches OpenSSL.
  if (auto random = corvane_platform::fill_random(secret.span()); !random) {
    return random_failure(kKeyPairFailed, random.error());
  }
  return X25519KeyPair::from_secret(secret);
}

corvane_core::Result<SharedSecret> x25519_shared_secret(
    const X25519KeyPair& own, std::span<const std::uint8_t, kX25519KeySize> peer_public_key) {
  // Both keys are rebuilt from raw bytes on each call; the pair holds no OpenSSL object.
  detail::EvpPkeyPtr own_key(EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr,
                                                          own.secret_.data(), own.secret_.size()));
  detail::EvpPkeyPtr peer_key(EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr,
                                                          peer_public_key.data(), peer_public_key.size()));
  // A peer value that OpenSSL will not load as an X25519 public key ends the handshake here.
  if (!own_key || !peer_key) return invalid_handshake_key();
  detail::EvpPkeyCtxPtr context(EVP_PKEY_CTX_new_from_pkey(nullptr, own_key.get(), nullptr));
  SharedSecret shared;
  std::size_t length = shared.size();
  // OpenSSL refuses an all-zero result itself; the check below does not rely on that.
  const bool derived = context && EVP_PKEY_derive_init(context.get()) == 1 &&
                       EVP_PKEY_derive_set_peer(context.get(), peer_key.get()) == 1 &&
                       EVP_PKEY_derive(context.get(), shared.data(), &length) == 1 &&
                       length == shared.size();
  if (!derived) {
    // Clears OpenSSL's error queue so this failure is not reported by a later, unrelated call.
    ERR_clear_error();
    return invalid_handshake_key();
  }
  const SecretBytes<kX25519KeySize> zeros;
  // Compared in constant time against `zeros`, so the result's content does not change the timing.
  if (constant_time_equal(shared, zeros)) return invalid_handshake_key();
  return shared;
}

corvane_core::Result<PublicKey> decode_public_key(std::string_view text) {
  using detail::Base64Padding;
  // The buffer is sized from the text before decoding, and the length check below uses that size.
  std::vector<std::uint8_t> bytes(detail::base64_decoded_size(text, Base64Padding::Required));
  if (const auto failure = detail::base64_decode(text, Base64Padding::Required, bytes)) {
    // The decoder returns an error only on failure; its text is appended to the message.
    return CoreError::crypto("Invalid public key encoding: " + failure->text());
  }
  // Anything but 32 bytes is refused, even when the Base64 itself is valid.
  if (bytes.size() != kX25519KeySize) return CoreError::crypto("Public key must be 32 bytes");
  PublicKey key{};
  std::copy(bytes.begin(), bytes.end(), key.begin());
  return key;
}

corvane_core::Result<SessionKey> random_key() {
  SessionKey key;
  if (auto random = corvane_platform::fill_random(key.span()); !random) {
    return random_failure("Random key generation failed: ", random.error());
  }
  return key;
}

std::optional<PreSharedKey> psk_from_secrets(const std::optional<SessionKey>& session_key,
                                             const std::optional<PasswordKey>& password_key) {
  // With neither secret there is no pre-shared key, and `derive` falls back to a zero salt.
  if (!session_key && !password_key) return std::nullopt;
  const SecretBytes<32> zeros;
  // The presence flags keep a missing secret apart from a secret that happens to equal `zeros`:
  // only a password key gives HMAC(zeros, label || 00 01 || password key).
  const std::uint8_t presence[] = {static_cast<std::uint8_t>(session_key ? 1 : 0),
                                   static_cast<std::uint8_t>(password_key ? 1 : 0)};
  Sha256Digest digest = hmac_sha256(session_key ? session_key->span() : zeros.span(),
                                    {as_bytes(detail::kPreSharedKeyLabel), presence,
                                     password_key ? password_key->span() : zeros.span()});
  PreSharedKey psk(digest);
  // The local digest copy is wiped once the key holds its own copy.
  secure_wipe(digest.data(), digest.size());
  return psk;
}

SessionKeys SessionKeys::derive(Role role, const SharedSecret& shared_secret,
                                const std::optional<PreSharedKey>& pre_shared_key,
                                std::span<const std::uint8_t> transcript) {
  // Oversized transcripts throw instead of returning an error.
  if (transcript.size() > kMaxTranscriptSize) throw std::length_error("handshake transcript too long");
  const SecretBytes<32> zeros;
  const SecretBytes<kSha256Size> prk =
      hkdf_sha256_extract(pre_shared_key ? pre_shared_key->span() : zeros.span(), shared_secret);

  SessionKeys keys(role);
  // Kept so the confirmation tags can be computed over the same transcript later.
  keys.transcript_.assign(transcript.begin(), transcript.end());
  // The one buffer the schedule builds: every info starts with it.
  std::vector<std::uint8_t> info_base(detail::kKeySchedulePrefix.begin(), detail::kKeySchedulePrefix.end());
  info_base.insert(info_base.end(), transcript.begin(), transcript.end());
  const auto expand = [&](std::string_view label, SymmetricKey& key) {
    // Each info is prefix || transcript || label, so the four keys differ only by label.
    hkdf_sha256_expand(prk, {info_base, as_bytes(label)}, key.span());
  };
  const bool host = role == Role::Host;
  // The host sends with the host-to-viewer key and the viewer receives with it, so each
  // direction's key matches across both ends.
  expand(detail::kHostToViewerLabel, host ? keys.send_key_ : keys.receive_key_);
  expand(detail::kViewerToHostLabel, host ? keys.receive_key_ : keys.send_key_);
  // The host's own confirmation key is the viewer's peer confirmation key, so each side can check
  // the other's tag.
  expand(detail::kHostConfirmationLabel, host ? keys.own_confirmation_key_ : keys.peer_confirmation_key_);
  expand(detail::kViewerConfirmationLabel, host ? keys.peer_confirmation_key_ : keys.own_confirmation_key_);
  return keys;
}

ConfirmationTag SessionKeys::confirmation_tag() const {
  // HMAC over "keyconf" || transcript, keyed with this side's confirmation key.
  return hmac_sha256(own_confirmation_key_, {as_bytes(detail::kConfirmationPrefix), transcript_});
}

corvane_core::Result<void> SessionKeys::verify_peer_confirmation(std::span<const std::uint8_t> tag) const {
  const auto failed = [] { return CoreError::crypto("P2P key confirmation failed (wrong session key)"); };
  // A tag of the wrong length fails before any HMAC is computed.
  if (tag.size() != kConfirmationTagSize) return failed();
  const ConfirmationTag expected =
      hmac_sha256(peer_confirmation_key_, {as_bytes(detail::kConfirmationPrefix), transcript_});
  // Constant-time comparison; a mismatch gives the same message as a wrong length.
  if (!constant_time_equal(expected, tag)) return failed();
  return corvane_core::success();
}

}  // namespace corvane_crypto
