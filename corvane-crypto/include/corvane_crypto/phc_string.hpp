// A password hash in the PHC string format:
//   $<id>[$v=<version>][$<name>=<value>(,<name>=<value>)*][$<salt>[$<hash>]]
// Salt and hash use the standard Base64 alphabet without padding.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "corvane_core/result.hpp"
#include "corvane_crypto/secret_bytes.hpp"

namespace corvane_crypto {

struct PhcParam {
  std::string name;
  std::string value;
};

class PhcString {
public:
  static constexpr std::size_t kMaxParams = 8;
  static constexpr std::size_t kMaxIdentifierLength = 32;
  static constexpr std::size_t kMinSaltLength = 4;   // characters
  static constexpr std::size_t kMaxSaltLength = 64;  // characters
  static constexpr std::size_t kMinHashSize = 10;    // bytes
  static constexpr std::size_t kMaxHashSize = 64;    // bytes

  // Reads the string's structure; what the fields mean is the algorithm's business.
  // Fails with a Crypto error whose text is the bare detail, for the caller to put its
  // own prefix before: "password hash string missing field", "unsupported algorithm",
  // "invalid parameter name", "invalid parameter value: ...", "duplicate parameter",
  // "maximum number of parameters reached", "salt invalid: ...", "invalid Base64
  // encoding", "output size too short, expected at least 10 bytes", "output size too
  // long, expected at most 64 bytes", "password hash string contains trailing characters".
  static corvane_core::Result<PhcString> parse(std::string_view text);

  const std::string& algorithm() const { return algorithm_; }
  std::optional<std::uint32_t> version() const { return version_; }
  // In their order of appearance; names are unique.
  const std::vector<PhcParam>& params() const { return params_; }
  // As written; decoding it is the algorithm's step.
  const std::optional<std::string>& salt() const { return salt_; }
  // The decoded hash output, 10 to 64 bytes.
  const std::optional<SecretBuffer>& hash() const { return hash_; }

private:
  PhcString() = default;

  std::string algorithm_;
  std::optional<std::uint32_t> version_;
  std::vector<PhcParam> params_;
  std::optional<std::string> salt_;
  std::optional<SecretBuffer> hash_;
};

}  // namespace corvane_crypto
