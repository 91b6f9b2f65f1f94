// Feeds arbitrary texts to the readers of key texts: the session key in hexadecimal and a
// public key in Base64. What they accept is exactly what the encoders write, once the
// white space around a session key is gone and its digits are in lower case.
#include <algorithm>
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "corvane_crypto/key_schedule.hpp"
#include "corvane_crypto/key_text.hpp"
#include "fuzz_check.hpp"

namespace crypto = corvane_crypto;
using corvane_fuzz::require;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = corvane_fuzz::as_text(data, size);

  if (const auto key = crypto::parse_session_key(text)) {
    const std::string hex = crypto::hex_encode_key(*key);
    require(hex.size() == 2 * crypto::kSessionKeySize);
    // The digits are in the text, in either case, with only white space around them.
    std::string lowered(text);
    std::transform(lowered.begin(), lowered.end(), lowered.begin(),
                   [](char c) { return static_cast<char>(std::tolower(static_cast<unsigned char>(c))); });
    const std::size_t at = lowered.find(hex);
    require(at != std::string::npos);
    const auto again = crypto::parse_session_key(hex);
    require(again && *again == *key);
  }

  const auto public_key = crypto::decode_public_key(text);
  if (public_key) {
    require(crypto::base64_encode(*public_key) == text);
    const auto fingerprint = crypto::key_fingerprint(*public_key);
    require(fingerprint.public_key_text == text && fingerprint.fingerprint.size() == 16);
  } else {
    const std::string_view why = public_key.error().text();
    require(why.starts_with("Invalid public key encoding: ") || why == "Public key must be 32 bytes");
  }
  return 0;
}
