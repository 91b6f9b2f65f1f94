// Feeds arbitrary documents to the reader of the device key file (PKCS#8 Ed25519). An
// accepted document gives back what the writer writes for its seed and public key, and a
// loaded key is one that signs and verifies.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>

#include "corvane_crypto/device_key.hpp"
#include "ed25519_pkcs8.hpp"
#include "fuzz_check.hpp"

namespace crypto = corvane_crypto;
using corvane_fuzz::require;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> document(data, size);
  const auto fields = crypto::detail::read_ed25519_pkcs8(document);
  const auto key = crypto::DeviceKey::from_pkcs8(document);
  if (!fields) {
    require(!key.ok());
    return 0;
  }
  // The views lie inside the document.
  require(fields->seed.data() >= data && fields->seed.data() + fields->seed.size() <= data + size);
  require(fields->public_key.data() >= data && fields->public_key.data() + fields->public_key.size() <= data + size);

  const auto written = crypto::detail::write_ed25519_pkcs8(fields->seed, fields->public_key);
  const std::span<const std::uint8_t> written_view(written.data(), written.size());
  // The shortest form, without attributes, is the one the writer makes.
  if (size == crypto::detail::kEd25519Pkcs8Size) require(std::ranges::equal(written_view, document));
  const auto again = crypto::detail::read_ed25519_pkcs8(written_view);
  require(again && std::ranges::equal(again->seed, fields->seed) &&
          std::ranges::equal(again->public_key, fields->public_key));

  if (!key) {
    require(key.error().text() == "Invalid device key");
    return 0;
  }
  require(std::ranges::equal(key->document(), document));
  require(std::ranges::equal(key->public_key(), fields->public_key));
  const auto signature = key->sign(document);
  require(crypto::verify_ed25519(key->public_key(), document, signature));
  return 0;
}
