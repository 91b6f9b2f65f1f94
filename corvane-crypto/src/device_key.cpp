// Ed25519 device identity: generation, loading from PKCS#8, signing and verification.
#include "corvane_crypto/device_key.hpp"

#include <new>
#include <optional>
#include <stdexcept>
#include <string>

#include "corvane_crypto/secret_bytes.hpp"
#include "corvane_platform/secure_random.hpp"
#include "ed25519_pkcs8.hpp"
#include "openssl_handles.hpp"

namespace corvane_crypto {
namespace {

// Each path reports one fixed text and passes on none of OpenSSL's detail.
constexpr const char* kGenerationFailed = "Device key generation failed";
constexpr const char* kInvalidKey = "Invalid device key";

// Yields an empty pointer when OpenSSL refuses the seed; callers test it before use.
detail::EvpPkeyPtr key_from_seed(std::span<const std::uint8_t, detail::kEd25519SeedSize> seed) {
  return detail::EvpPkeyPtr(
      EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, seed.data(), seed.size()));
}

std::optional<Ed25519PublicKey> public_key_of(EVP_PKEY* key) {
  Ed25519PublicKey public_key{};
  // In: the buffer's size; out: the bytes written. Any other length counts as failure.
  std::size_t length = public_key.size();
  if (EVP_PKEY_get_raw_public_key(key, public_key.data(), &length) != 1 ||
      length != public_key.size()) {
    return std::nullopt;
  }
  return public_key;
}

// EVP treats an empty message given as a null pointer inconsistently across versions.
const std::uint8_t* message_data(std::span<const std::uint8_t> message) {
  // Static, so the pointer stays valid after return: a non-null pointer with length 0.
  static constexpr std::uint8_t kEmpty = 0;
  return message.empty() ? &kEmpty : message.data();
}

}  // namespace

// Built once per loaded key in from_pkcs8 and handed over as a shared_ptr; the document sits in a
// SecretBuffer, so it is wiped when the state is freed.
struct DeviceKey::State {
  SecretBuffer document;
  Ed25519PublicKey public_key{};
  detail::EvpPkeyPtr key;
};

// The new seed is written as PKCS#8 and then read back through from_pkcs8, so a generated key
// passes the same checks and gets the same State as a loaded one. The seed is wiped on return.
corvane_core::Result<DeviceKey> DeviceKey::generate() {
  SecretBytes<detail::kEd25519SeedSize> seed;
  if (!corvane_platform::fill_random(seed.span())) {
    return corvane_core::CoreError::crypto(kGenerationFailed);
  }
  const auto key = key_from_seed(seed);
  const auto public_key = key ? public_key_of(key.get()) : std::nullopt;
  if (!public_key) {
    // Empties OpenSSL's error queue so this failure's entries cannot show up in a later
    // take_openssl_error.
    ERR_clear_error();
    return corvane_core::CoreError::crypto(kGenerationFailed);
  }
  const auto document = detail::write_ed25519_pkcs8(seed, *public_key);
  return from_pkcs8(document);
}

corvane_core::Result<DeviceKey> DeviceKey::from_pkcs8(std::span<const std::uint8_t> document) {
  const auto fields = detail::read_ed25519_pkcs8(document);
  if (!fields) return corvane_core::CoreError::crypto(kInvalidKey);

  auto key = key_from_seed(fields->seed);
  const auto derived = key ? public_key_of(key.get()) : std::nullopt;
  // The stored public key is only a copy; one that does not belong to the seed means the
  // file was damaged or tampered with.
  if (!derived || !constant_time_equal(*derived, fields->public_key)) {
    ERR_clear_error();
    return corvane_core::CoreError::crypto(kInvalidKey);
  }

  auto state = std::make_shared<State>();
  state->document = SecretBuffer(document);
  state->public_key = *derived;
  state->key = std::move(key);
  return DeviceKey(std::move(state));
}

const Ed25519PublicKey& DeviceKey::public_key() const { return state_->public_key; }

std::span<const std::uint8_t> DeviceKey::document() const { return state_->document; }

// Makes a fresh context on each call, so calls share only the loaded key. Ed25519 signs in one
// shot with no separate digest, hence the null digest.
Ed25519Signature DeviceKey::sign(std::span<const std::uint8_t> message) const {
  // With a loaded Ed25519 key these calls fail only when memory runs out.
  const detail::EvpMdCtxPtr context(EVP_MD_CTX_new());
  if (!context) throw std::bad_alloc();
  Ed25519Signature signature{};
  std::size_t length = signature.size();
  if (EVP_DigestSignInit(context.get(), nullptr, nullptr, nullptr, state_->key.get()) != 1 ||
      EVP_DigestSign(context.get(), signature.data(), &length, message_data(message),
                     message.size()) != 1 ||
      length != signature.size()) {
    throw std::runtime_error("Ed25519 signing failed: " + detail::take_openssl_error());
  }
  return signature;
}

// Every failure yields false: a wrong signature length, public-key bytes OpenSSL rejects, a
// context it cannot allocate or a bad signature. It never throws.
bool verify_ed25519(const Ed25519PublicKey& public_key, std::span<const std::uint8_t> message,
                    std::span<const std::uint8_t> signature) {
  if (signature.size() != kEd25519SignatureSize) return false;
  const detail::EvpPkeyPtr key(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, public_key.data(), public_key.size()));
  const detail::EvpMdCtxPtr context(EVP_MD_CTX_new());
  const bool valid =
      key && context &&
      EVP_DigestVerifyInit(context.get(), nullptr, nullptr, nullptr, key.get()) == 1 &&
      EVP_DigestVerify(context.get(), signature.data(), signature.size(), message_data(message),
                       message.size()) == 1;
  // Clears the queue whatever the outcome, so a refused signature leaves no error behind for later
  // OpenSSL calls to report.
  ERR_clear_error();
  return valid;
}

}  // namespace corvane_crypto
