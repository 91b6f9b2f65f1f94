// ChaCha20-Poly1305 straight through OpenSSL's one-shot EVP calls, with a fresh context
// per message: the yardstick our record cipher is checked and measured against.
#pragma once

#include <openssl/evp.h>

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <stdexcept>
#include <vector>

namespace corvane_crypto_test {

// Ciphertext followed by the 16-byte tag.
inline std::vector<std::uint8_t> reference_seal(std::span<const std::uint8_t> key,
                                                std::span<const std::uint8_t> nonce,
                                                std::span<const std::uint8_t> aad,
                                                std::span<const std::uint8_t> plaintext) {
  // Each call makes its own context, and unique_ptr frees it on every exit path, including the
  // throw.
  std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> context(EVP_CIPHER_CTX_new(),
                                                                         EVP_CIPHER_CTX_free);
  // The buffer holds the ciphertext, which is as long as the plaintext, and then the 16 tag bytes
  // placed right after it.
  std::vector<std::uint8_t> out(plaintext.size() + 16);
  int length = 0;
  // OpenSSL needs this order: the AAD goes in through an update with a null output pointer before
  // any plaintext, and the tag can be read only after Final. The || chain stops at the first step
  // that does not return 1. Length is overwritten by each call and never read.
  if (!context ||
      EVP_EncryptInit_ex(context.get(), EVP_chacha20_poly1305(), nullptr, key.data(), nonce.data()) != 1 ||
      EVP_EncryptUpdate(context.get(), nullptr, &length, aad.data(), static_cast<int>(aad.size())) != 1 ||
      EVP_EncryptUpdate(context.get(), out.data(), &length, plaintext.data(),
                        static_cast<int>(plaintext.size())) != 1 ||
      EVP_EncryptFinal_ex(context.get(), out.data() + plaintext.size(), &length) != 1 ||
      EVP_CIPHER_CTX_ctrl(context.get(), EVP_CTRL_AEAD_GET_TAG, 16, out.data() + plaintext.size()) != 1) {
    // Any failed step throws, including a failed context allocation.
    throw std::runtime_error("reference ChaCha20-Poly1305 failed");
  }
  return out;
}

// The plaintext of ciphertext-and-tag, or none when the tag does not verify.
inline std::optional<std::vector<std::uint8_t>> reference_open(std::span<const std::uint8_t> key,
                                                               std::span<const std::uint8_t> nonce,
                                                               std::span<const std::uint8_t> aad,
                                                               std::span<const std::uint8_t> sealed) {
  // Input shorter than one tag cannot hold a sealed message.
  if (sealed.size() < 16) return std::nullopt;
  // The last 16 bytes are the tag, so a 130-byte input yields a 114-byte plaintext.
  const std::size_t size = sealed.size() - 16;
  std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> context(EVP_CIPHER_CTX_new(),
                                                                         EVP_CIPHER_CTX_free);
  std::vector<std::uint8_t> out(size);
  int length = 0;
  // The expected tag must be set before Final, because Final is where OpenSSL checks it. A
  // mismatch therefore shows up as Final failing. The const_cast only satisfies the ctrl
  // signature.
  const bool ok =
      context &&
      EVP_DecryptInit_ex(context.get(), EVP_chacha20_poly1305(), nullptr, key.data(), nonce.data()) == 1 &&
      EVP_CIPHER_CTX_ctrl(context.get(), EVP_CTRL_AEAD_SET_TAG, 16,
                          const_cast<std::uint8_t*>(sealed.data() + size)) == 1 &&
      EVP_DecryptUpdate(context.get(), nullptr, &length, aad.data(), static_cast<int>(aad.size())) == 1 &&
      EVP_DecryptUpdate(context.get(), out.data(), &length, sealed.data(), static_cast<int>(size)) == 1 &&
      EVP_DecryptFinal_ex(context.get(), out.data() + size, &length) == 1;
  // Every failure, whether a bad tag or a setup error, is reported the same way, as no value.
  if (!ok) return std::nullopt;
  return out;
}

}  // namespace corvane_crypto_test
