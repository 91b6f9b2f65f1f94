// SHA-256, HMAC-SHA256, HKDF-SHA256 and ChaCha20-Poly1305 on OpenSSL's EVP interfaces.
#include "corvane_crypto/primitives.hpp"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/params.h>

#include <algorithm>
#include <climits>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "openssl_handles.hpp"

namespace corvane_crypto {
namespace {

using detail::take_openssl_error;

// Failures of OpenSSL itself (fetch, set-up, update) are thrown as runtime_error carrying the
// queued OpenSSL error text, while message-level failures are returned as results.
[[noreturn]] void openssl_fault(const char* what) {
  throw std::runtime_error(std::string(what) + ": " + take_openssl_error());
}

// OSSL_PARAM constructors take non-const pointers; these strings are only read, so const is cast
// away just to fit the signature.
char* param_text(const char* text) { return const_cast<char*>(text); }

void* param_bytes(ByteSpan bytes) {
  // OpenSSL only reads octet-string parameters; it wants a non-null pointer even when
  // the length is 0.
  static const std::uint8_t kEmpty = 0;
  return const_cast<std::uint8_t*>(bytes.empty() ? &kEmpty : bytes.data());
}

// OpenSSL's update calls take an int length.
constexpr std::size_t kMaxChunk = std::size_t{1} << 30;

}  // namespace

// Zero-length wipes skip the call, so a null pointer with size 0 is accepted.
void secure_wipe(void* data, std::size_t size) {
  if (size != 0) OPENSSL_cleanse(data, size);
}

// Only equal-length inputs are compared byte by byte, in time that does not depend on where they
// differ; a length mismatch returns at once. Two empty spans are equal without CRYPTO_memcmp being
// called.
bool constant_time_equal(ByteSpan a, ByteSpan b) {
  if (a.size() != b.size()) return false;
  if (a.empty()) return true;
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

// Pieces are hashed in order as one stream, so {"ab","c"} and {"abc"} give the same digest. The
// final length check ensures all 32 bytes of digest were written.
Sha256Digest sha256(BytePieces pieces) {
  detail::EvpMdPtr md(EVP_MD_fetch(nullptr, "SHA256", nullptr));
  detail::EvpMdCtxPtr context(EVP_MD_CTX_new());
  if (!md || !context || EVP_DigestInit_ex2(context.get(), md.get(), nullptr) != 1) {
    openssl_fault("SHA-256 set-up failed");
  }
  for (ByteSpan piece : pieces) {
    if (EVP_DigestUpdate(context.get(), piece.data(), piece.size()) != 1) {
      openssl_fault("SHA-256 failed");
    }
  }
  Sha256Digest digest{};
  unsigned int length = 0;
  if (EVP_DigestFinal_ex(context.get(), digest.data(), &length) != 1 || length != digest.size()) {
    openssl_fault("SHA-256 failed");
  }
  return digest;
}

// As in sha256, the pieces form one stream, so only their concatenation matters.
Sha256Digest hmac_sha256(ByteSpan key, BytePieces pieces) {
  detail::EvpMacPtr mac(EVP_MAC_fetch(nullptr, "HMAC", nullptr));
  if (!mac) openssl_fault("HMAC unavailable");
  detail::EvpMacCtxPtr context(EVP_MAC_CTX_new(mac.get()));
  const OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, param_text("SHA256"), 0),
      OSSL_PARAM_construct_end(),
  };
  // OpenSSL refuses a null key pointer even for an empty key.
  static const std::uint8_t kNoKey = 0;
  // The context is checked here, together with init, since EVP_MAC_CTX_new may have failed.
  if (!context ||
      EVP_MAC_init(context.get(), key.empty() ? &kNoKey : key.data(), key.size(), params) != 1) {
    openssl_fault("HMAC set-up failed");
  }
  for (ByteSpan piece : pieces) {
    if (EVP_MAC_update(context.get(), piece.data(), piece.size()) != 1) {
      openssl_fault("HMAC failed");
    }
  }
  Sha256Digest tag{};
  std::size_t length = 0;
  // tag.size() is passed as the output capacity; the length check ensures a full tag was produced.
  if (EVP_MAC_final(context.get(), tag.data(), &length, tag.size()) != 1 || length != tag.size()) {
    openssl_fault("HMAC failed");
  }
  return tag;
}

namespace {

// One HKDF call in the given mode: `key` is the input keying material for extract and the PRK for
// expand. `mode` is passed by address, which stays valid until derive returns because it is this
// function's own parameter.
void run_hkdf(int mode, ByteSpan key, ByteSpan salt, BytePieces info, std::span<std::uint8_t> out) {
  detail::EvpKdfPtr kdf(EVP_KDF_fetch(nullptr, "HKDF", nullptr));
  if (!kdf) openssl_fault("HKDF unavailable");
  detail::EvpKdfCtxPtr context(EVP_KDF_CTX_new(kdf.get()));
  if (!context) openssl_fault("HKDF set-up failed");

  // Repeated info parameters are concatenated by OpenSSL, so the pieces stay apart here.
  std::vector<OSSL_PARAM> params;
  // Room for at most five fixed entries (digest, mode, key, optional salt, end) plus one per info
  // piece.
  params.reserve(info.size() + 5);
  params.push_back(OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, param_text("SHA256"), 0));
  params.push_back(OSSL_PARAM_construct_int(OSSL_KDF_PARAM_MODE, &mode));
  params.push_back(OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, param_bytes(key), key.size()));
  // An empty salt is left out entirely, so HKDF uses its default for a missing salt rather than
  // being handed a zero-length one.
  if (!salt.empty()) {
    params.push_back(
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT, param_bytes(salt), salt.size()));
  }
  for (ByteSpan piece : info) {
    params.push_back(
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, param_bytes(piece), piece.size()));
  }
  params.push_back(OSSL_PARAM_construct_end());
  if (EVP_KDF_derive(context.get(), out.data(), out.size(), params.data()) != 1) {
    openssl_fault("HKDF failed");
  }
}

}  // namespace

// The output is always kSha256Size bytes, the size of the PRK.
SecretBytes<kSha256Size> hkdf_sha256_extract(ByteSpan salt, ByteSpan input_key) {
  SecretBytes<kSha256Size> prk;
  run_hkdf(EVP_KDF_HKDF_MODE_EXTRACT_ONLY, input_key, salt, {}, prk.span());
  return prk;
}

void hkdf_sha256_expand(ByteSpan prk, BytePieces info, std::span<std::uint8_t> out) {
  // Both limits are checked before any OpenSSL call and reported as length_error. The info limit
  // applies to the sum of all pieces: pieces of 100 and 200 bytes count as 300.
  if (out.size() > kHkdfSha256MaxOutput) throw std::length_error("HKDF output too long");
  std::size_t info_size = 0;
  for (ByteSpan piece : info) info_size += piece.size();
  if (info_size > kHkdfMaxInfo) throw std::length_error("HKDF info too long");
  run_hkdf(EVP_KDF_HKDF_MODE_EXPAND_ONLY, prk, {}, info, out);
}

// One cipher context per key is reused for every message. The mutex serialises seal and open,
// which are const yet re-initialise this shared context each time.
struct ChaCha20Poly1305::State {
  std::mutex mutex;
  detail::EvpCipherPtr cipher;
  detail::EvpCipherCtxPtr context;
};

// Direction 1 here is only the initial setting; run_message sets the direction again for each
// message.
ChaCha20Poly1305::ChaCha20Poly1305(std::span<const std::uint8_t, kKeySize> key)
    : state_(std::make_unique<State>()) {
  state_->cipher.reset(EVP_CIPHER_fetch(nullptr, "ChaCha20-Poly1305", nullptr));
  state_->context.reset(EVP_CIPHER_CTX_new());
  // The key schedule runs here once; each message then only sets its nonce.
  if (!state_->cipher || !state_->context ||
      EVP_CipherInit_ex2(state_->context.get(), state_->cipher.get(), key.data(), nullptr, 1,
                         nullptr) != 1) {
    openssl_fault("ChaCha20-Poly1305 set-up failed");
  }
}

ChaCha20Poly1305::~ChaCha20Poly1305() = default;

namespace {

// One message through a keyed context: the nonce, the additional data, then `data` in
// place. Decryption checks `tag` at the final step, in constant time.
bool run_message(EVP_CIPHER_CTX* context, const ChaCha20Poly1305::Nonce& nonce, int encrypt, ByteSpan aad,
                 std::span<std::uint8_t> data, const std::uint8_t* tag) {
  // For decryption the expected tag is set before any data, so that the final call can check it.
  // Additional data goes in with a null output pointer and is skipped when empty.
  constexpr int kTagSize = static_cast<int>(ChaCha20Poly1305::kTagSize);
  int written = 0;
  bool ok = EVP_CipherInit_ex2(context, nullptr, nullptr, nonce.data(), encrypt, nullptr) == 1 &&
            (encrypt == 1 || EVP_CIPHER_CTX_ctrl(context, EVP_CTRL_AEAD_SET_TAG, kTagSize,
                                                 const_cast<std::uint8_t*>(tag)) == 1) &&
            (aad.empty() ||
             EVP_CipherUpdate(context, nullptr, &written, aad.data(), static_cast<int>(aad.size())) == 1);
  // Data goes in chunks of at most kMaxChunk (2^30) bytes so each length fits in an int; a 3 GiB
  // buffer takes three calls. Each call must write exactly its input length, as the cipher works
  // in place on a stream.
  for (std::size_t offset = 0; ok && offset < data.size(); offset += kMaxChunk) {
    const auto chunk = static_cast<int>(std::min(kMaxChunk, data.size() - offset));
    ok = EVP_CipherUpdate(context, data.data() + offset, &written, data.data() + offset, chunk) == 1 &&
         written == chunk;
  }
  // Scratch output for the final call; for decryption this call fails when the computed tag
  // differs from the one set earlier.
  std::uint8_t final_block[ChaCha20Poly1305::kTagSize];
  return ok && EVP_CipherFinal_ex(context, final_block, &written) == 1;
}

}  // namespace

corvane_core::Result<void> ChaCha20Poly1305::seal_in_place(
    const Nonce& nonce, ByteSpan aad, std::span<std::uint8_t> data,
    std::span<std::uint8_t, kTagSize> tag) const {
  // The length limit is checked before the lock, so an over-long message never touches the shared
  // context.
  if (data.size() >= kMessageLimit) {
    return corvane_core::CoreError::crypto("Encryption failed: message too long for ChaCha20-Poly1305");
  }
  std::lock_guard lock(state_->mutex);
  EVP_CIPHER_CTX* context = state_->context.get();
  // The tag can only be read once the final step inside run_message has completed.
  if (!run_message(context, nonce, 1, aad, data, nullptr) ||
      EVP_CIPHER_CTX_ctrl(context, EVP_CTRL_AEAD_GET_TAG, static_cast<int>(kTagSize), tag.data()) != 1) {
    return corvane_core::CoreError::crypto("Encryption failed: " + take_openssl_error());
  }
  return corvane_core::success();
}

bool ChaCha20Poly1305::open_in_place(const Nonce& nonce, ByteSpan aad, std::span<std::uint8_t> data,
                                     std::span<const std::uint8_t, kTagSize> tag) const {
  // Oversize input counts as a failed open.
  bool ok = data.size() < kMessageLimit;
  if (ok) {
    std::lock_guard lock(state_->mutex);
    ok = run_message(state_->context.get(), nonce, 0, aad, data, tag.data());
    // A failed authentication leaves OpenSSL errors queued; clearing them keeps a later
    // take_openssl_error from reporting this failure.
    if (!ok) ERR_clear_error();
  }
  // On any failure data is wiped, so the caller is never left holding unauthenticated plaintext;
  // on success it holds the plaintext.
  if (!ok) secure_wipe(data.data(), data.size());
  return ok;
}

}  // namespace corvane_crypto
