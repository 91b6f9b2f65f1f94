// Base64 with the standard alphabet (RFC 4648, section 4), padded for key texts and
// unpadded for PHC strings. Decoding is strict: only canonical texts are accepted.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "corvane_crypto/secret_bytes.hpp"

namespace corvane_crypto::detail {

enum class Base64Padding : std::uint8_t { Required, None };

struct Base64Failure {
  enum class Kind : std::uint8_t { Length, Symbol, LastSymbol, Padding };
  Kind kind;
  std::size_t offset = 0;

  std::string text() const;
};

std::string base64_encode(ByteSpan bytes, Base64Padding padding);

// How many bytes `text` decodes to, assuming it is well formed.
std::size_t base64_decoded_size(std::string_view text, Base64Padding padding);

// Decodes `text` into `out`, which holds exactly base64_decoded_size(text) bytes.
std::optional<Base64Failure> base64_decode(std::string_view text, Base64Padding padding,
                                           std::span<std::uint8_t> out);

}  // namespace corvane_crypto::detail
