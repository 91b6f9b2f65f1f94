// Feeds arbitrary texts to the PHC password-hash reader. An accepted string keeps its
// fields within their limits and is exactly what its fields write back; a refused one
// says why with one of the reader's own texts, in UTF-8 when the input was.
#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base64.hpp"
#include "corvane_core/utf8.hpp"
#include "corvane_crypto/phc_string.hpp"
#include "fuzz_check.hpp"

namespace crypto = corvane_crypto;
using corvane_fuzz::require;

namespace {

// The texts a refusal may start with.
constexpr std::array<std::string_view, 13> kRefusals = {
    "password hash string missing field",
    "unsupported algorithm",
    "invalid parameter name",
    "invalid parameter value: ",
    "invalid version",
    "duplicate parameter",
    "maximum number of parameters reached",
    "salt invalid: ",
    "invalid Base64 encoding",
    "invalid Base64 length",
    "output size too short, expected at least 10 bytes",
    "output size too long, expected at most 64 bytes",
    "password hash string contains trailing characters",
};

// Rebuilds the text from the parsed fields alone: "$" and the algorithm, "$v=" and the version if
// any, the parameters after one "$" joined by commas, then the salt as stored and the hash
// re-encoded. For example, algorithm "x", version 19 and parameters m=8 and t=2 give
// "$x$v=19$m=8,t=2".
std::string write_back(const crypto::PhcString& phc) {
  std::string out = "$" + phc.algorithm();
  if (phc.version()) out += "$v=" + std::to_string(*phc.version());
  for (std::size_t i = 0; i < phc.params().size(); ++i) {
    out += i == 0 ? "$" : ",";
    out += phc.params()[i].name + "=" + phc.params()[i].value;
  }
  if (phc.salt()) out += "$" + *phc.salt();
  // The hash is kept as bytes and written back without padding, so the comparison at the end
  // requires every accepted input to carry its hash unpadded.
  if (phc.hash()) out += "$" + crypto::detail::base64_encode(*phc.hash(), crypto::detail::Base64Padding::None);
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = corvane_fuzz::as_text(data, size);
  const auto phc = crypto::PhcString::parse(text);
  if (!phc) {
    const std::string_view why = phc.error().text();
    require(std::any_of(kRefusals.begin(), kRefusals.end(), [&](std::string_view refusal) {
      // A refusal ending in a space is a prefix that detail follows; any other must match the
      // whole message.
      return refusal.ends_with(' ') ? why.starts_with(refusal) : why == refusal;
    }));
    // The message is held to UTF-8 only when the input itself was valid UTF-8.
    if (corvane_core::is_valid_utf8(text)) require(corvane_core::is_valid_utf8(why));
    return 0;
  }
  require(!phc->algorithm().empty() && phc->algorithm().size() <= crypto::PhcString::kMaxIdentifierLength);
  require(phc->params().size() <= crypto::PhcString::kMaxParams);
  for (std::size_t i = 0; i < phc->params().size(); ++i) {
    // Each name is compared with every earlier one, so no two accepted parameters share a name.
    for (std::size_t j = 0; j < i; ++j) require(phc->params()[i].name != phc->params()[j].name);
  }
  if (phc->salt()) {
    require(phc->salt()->size() >= crypto::PhcString::kMinSaltLength &&
            phc->salt()->size() <= crypto::PhcString::kMaxSaltLength);
  }
  if (phc->hash()) {
    // A hash is only ever accepted after a salt, matching the order write_back writes them in.
    require(phc->salt().has_value());
    require(phc->hash()->size() >= crypto::PhcString::kMinHashSize &&
            phc->hash()->size() <= crypto::PhcString::kMaxHashSize);
  }
  // Accepted input must be exactly what its fields write back.
  require(write_back(*phc) == text);
  return 0;
}
