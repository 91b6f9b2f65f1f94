// Argon2 through libargon2, the password key, and the viewer's derivation from a host's
// PHC parameters.
#include "corvane_crypto/password_key.hpp"

#include <argon2.h>

#include <array>
#include <optional>

#include <fmt/format.h>

#include "base64.hpp"
#include "corvane_crypto/phc_string.hpp"
#include "corvane_crypto/primitives.hpp"
#include "corvane_platform/secure_random.hpp"
#include "handshake_labels.hpp"
#include "phc_detail.hpp"

namespace corvane_crypto {
namespace {

using corvane_core::CoreError;

// At least 8 KiB of memory for each lane.
constexpr std::uint32_t kMinMemoryPerLane = 8;  // KiB
constexpr std::uint32_t kMaxParallelism = 0xffffff;
constexpr std::size_t kMinSaltSize = 8;
constexpr std::size_t kMaxSaltSize = 64;
constexpr std::size_t kMaxKeyIdSize = 8;
constexpr std::size_t kMaxAssociatedDataSize = 32;
// Salt length used when storing a new hash.
constexpr std::size_t kStoredSaltSize = 16;

CoreError prefixed(std::string_view prefix, const CoreError& detail) {
  // Uses the detail's text, not its cause.
  return CoreError::crypto(std::string(prefix) + std::string(detail.text()));
}

std::optional<Argon2Algorithm> algorithm_named(std::string_view identifier) {
  // Only these exact lowercase identifiers are recognized.
  if (identifier == "argon2d") return Argon2Algorithm::Argon2d;
  if (identifier == "argon2i") return Argon2Algorithm::Argon2i;
  if (identifier == "argon2id") return Argon2Algorithm::Argon2id;
  return std::nullopt;
}

argon2_type library_type(Argon2Algorithm algorithm) {
  switch (algorithm) {
    case Argon2Algorithm::Argon2d: return Argon2_d;
    case Argon2Algorithm::Argon2i: return Argon2_i;
    case Argon2Algorithm::Argon2id: return Argon2_id;
  }
  // Reached only for values outside the enum's named cases.
  return Argon2_id;
}

corvane_core::Result<void> check_costs(const Argon2Params& params) {
  const std::uint64_t memory = params.memory_cost;
  // Memory must cover 8 KiB per lane: with p=4, m must be at least 32. Zero time or parallelism is
  // refused too.
  if (memory < kMinMemoryPerLane || memory < std::uint64_t{kMinMemoryPerLane} * params.parallelism ||
      params.time_cost < 1 || params.parallelism < 1) {
    return detail::invalid_value(detail::kValueTooShort);
  }
  // Parallelism above 0xffffff is refused as too long.
  if (params.parallelism > kMaxParallelism) return detail::invalid_value(detail::kValueTooLong);
  return corvane_core::success();
}

struct AssociatedData {
  std::array<std::uint8_t, kMaxAssociatedDataSize> bytes{};
  // Number of decoded bytes held in `bytes`.
  std::size_t size = 0;

  ByteSpan span() const { return {bytes.data(), size}; }
};

// The parameters in their order of appearance, over the defaults already in `params`.
corvane_core::Result<void> read_params(const PhcString& phc, Argon2Params& params,
                                       AssociatedData& associated_data) {
  // Processed in order, so a repeated name overrides the earlier value; any unknown name fails.
  for (const PhcParam& param : phc.params()) {
    if (param.name == "m") {
      CORVANE_TRY_ASSIGN(params.memory_cost, detail::parse_phc_decimal(param.value));
    } else if (param.name == "t") {
      CORVANE_TRY_ASSIGN(params.time_cost, detail::parse_phc_decimal(param.value));
    } else if (param.name == "p") {
      CORVANE_TRY_ASSIGN(params.parallelism, detail::parse_phc_decimal(param.value));
    } else if (param.name == "keyid") {
      // Read for validity only; no computation uses it.
      std::array<std::uint8_t, kMaxKeyIdSize> key_id{};
      // Decoding into an 8-byte array also refuses a longer key id.
      CORVANE_TRY(detail::decode_phc_base64(param.value, key_id));
    } else if (param.name == "data") {
      CORVANE_TRY_ASSIGN(associated_data.size,
                         detail::decode_phc_base64(param.value, associated_data.bytes));
    } else {
      return CoreError::crypto(std::string(detail::kInvalidParamName));
    }
  }
  // The output length follows the hash in the PHC string when it has one.
  if (phc.hash()) params.output_length = phc.hash()->size();
  // Costs are checked after every parameter has been read.
  return check_costs(params);
}

}  // namespace

corvane_core::Result<SecretBuffer> argon2_hash(const Argon2Params& params, const Argon2Inputs& inputs) {
  // Every length is checked before the output buffer is allocated.
  if (inputs.password.size() > ARGON2_MAX_PWD_LENGTH) {
    return CoreError::crypto(std::string(detail::kInvalidPassword));
  }
  if (params.version != kArgon2Version10 && params.version != kArgon2Version13) {
    return CoreError::crypto(std::string(detail::kInvalidVersion));
  }
  if (inputs.salt.size() < kMinSaltSize) return detail::invalid_salt(detail::kValueTooShort);
  if (inputs.salt.size() > kMaxSaltSize) return detail::invalid_salt(detail::kValueTooLong);
  // The output length is checked before it sizes the buffer below.
  CORVANE_TRY(detail::check_output_size(params.output_length));
  CORVANE_TRY(check_costs(params));
  if (inputs.secret.size() > ARGON2_MAX_SECRET || inputs.associated_data.size() > ARGON2_MAX_AD_LENGTH) {
    return detail::invalid_value(detail::kValueTooLong);
  }

  SecretBuffer output(params.output_length);
  // libargon2 takes non-const pointers but, without ARGON2_FLAG_CLEAR_*, only reads them.
  argon2_context context{};
  context.out = output.data();
  context.outlen = static_cast<std::uint32_t>(output.size());
  // The checks above keep each length within the 32-bit fields here.
  context.pwd = const_cast<std::uint8_t*>(inputs.password.data());
  context.pwdlen = static_cast<std::uint32_t>(inputs.password.size());
  context.salt = const_cast<std::uint8_t*>(inputs.salt.data());
  context.saltlen = static_cast<std::uint32_t>(inputs.salt.size());
  context.secret = const_cast<std::uint8_t*>(inputs.secret.data());
  context.secretlen = static_cast<std::uint32_t>(inputs.secret.size());
  context.ad = const_cast<std::uint8_t*>(inputs.associated_data.data());
  context.adlen = static_cast<std::uint32_t>(inputs.associated_data.size());
  context.t_cost = params.time_cost;
  context.m_cost = params.memory_cost;
  context.lanes = params.parallelism;
  // One thread per lane.
  context.threads = params.parallelism;
  context.version = params.version;
  // Default flags, so libargon2 clears none of the inputs, as the const_casts above require.
  context.flags = ARGON2_DEFAULT_FLAGS;
  const int status = argon2_ctx(&context, library_type(params.algorithm));
  // The library's own message for its status code.
  if (status != ARGON2_OK) return CoreError::crypto(argon2_error_message(status));
  return output;
}

PasswordKey password_key_from_hash(ByteSpan argon2_output) {
  // SHA-256 of the label followed by the raw Argon2 output.
  Sha256Digest digest = sha256({as_bytes(detail::kPasswordKeyLabel), argon2_output});
  PasswordKey key(digest);
  // The digest copy is wiped once the key holds its own copy.
  secure_wipe(digest.data(), digest.size());
  return key;
}

corvane_core::Result<PasswordKey> derive_password_key(std::string_view password,
                                                      std::string_view params_text) {
  // The size is capped before the text is parsed.
  if (params_text.size() > kMaxPasswordParamsSize) {
    return CoreError::crypto("Password parameters too long");
  }
  auto parsed = PhcString::parse(params_text);
  if (!parsed) return prefixed("Invalid password parameters: ", parsed.error());
  const PhcString& phc = parsed.value();

  Argon2Params params;
  if (const auto algorithm = algorithm_named(phc.algorithm())) {
    params.algorithm = *algorithm;
  } else {
    return CoreError::crypto("Unsupported password algorithm: " + std::string(detail::kUnsupportedAlgorithm));
  }
  // With no version in the text, version 1.3 is assumed.
  params.version = phc.version().value_or(kArgon2Version13);
  if (params.version != kArgon2Version10 && params.version != kArgon2Version13) {
    return CoreError::crypto("Unsupported Argon2 version: " + std::string(detail::kInvalidVersion));
  }

  AssociatedData associated_data;
  // Starts from the defaults in `Argon2Params`, which the text's own values replace.
  if (auto read = read_params(phc, params, associated_data); !read) {
    return prefixed("Invalid Argon2 parameters: ", read.error());
  }
  // A host's parameters are bounded both above and below before any work is done.
  if (params.memory_cost > kMaxRemoteMemoryCost || params.time_cost > kMaxRemoteTimeCost ||
      params.parallelism > kMaxRemoteParallelism) {
    return CoreError::crypto("Remote PC asked for unreasonable password parameters");
  }
  if (params.memory_cost < kMinRemoteMemoryCost || params.time_cost < kMinRemoteTimeCost) {
    return CoreError::crypto("Remote PC asked for weak password parameters");
  }
  // A salt is required; the decoder below refuses one longer than 64 bytes, and `argon2_hash`
  // refuses one shorter than 8.
  if (!phc.salt()) return CoreError::crypto("Password parameters have no salt");

  std::array<std::uint8_t, kMaxSaltSize> salt{};
  auto salt_size = detail::decode_phc_base64(*phc.salt(), salt);
  if (!salt_size) return prefixed("Password key derivation failed: ", salt_size.error());
  auto output = argon2_hash(params, {.password = as_bytes(password),
                                     .salt = ByteSpan(salt.data(), salt_size.value()),
                                     .associated_data = associated_data.span()});
  if (!output) return prefixed("Password key derivation failed: ", output.error());
  // A zero output length is refused here rather than hashed into a key.
  if (output->empty()) return CoreError::crypto("Password key derivation produced no output");
  return password_key_from_hash(*output);
}

corvane_core::Result<std::string> hash_password(std::string_view password) {
  std::array<std::uint8_t, kStoredSaltSize> salt{};
  // A fresh 16-byte random salt for each stored hash.
  if (auto random = corvane_platform::fill_random(salt); !random) {
    return CoreError::crypto("Password hashing failed: " +
                             random.error().cause().value_or(std::string(random.error().text())));
  }
  const Argon2Params params;  // the stored defaults
  auto output = argon2_hash(params, {.password = as_bytes(password), .salt = salt});
  if (!output) return CoreError::crypto("Password hashing failed: " + std::string(output.error().text()));
  // Salt and hash are written as unpadded Base64, after the version and the costs as decimal
  // numbers.
  return fmt::format("$argon2id$v={}$m={},t={},p={}${}${}", params.version, params.memory_cost,
                     params.time_cost, params.parallelism,
                     detail::base64_encode(salt, detail::Base64Padding::None),
                     detail::base64_encode(*output, detail::Base64Padding::None));
}

}  // namespace corvane_crypto
