// Loading and first-time creation of the install secrets.
#include "corvane_crypto/install_secrets.hpp"

#include <cerrno>
#include <optional>

#include "corvane_platform/private_files.hpp"
#include "corvane_platform/secure_random.hpp"
#include "key_file.hpp"

namespace corvane_crypto {
namespace {

// Both files are far smaller; reading stops a little past the larger one.
constexpr std::size_t kKeyFileReadLimit = 4096;

// The file's bytes; when it is missing, `make` supplies the content, which is stored
// unless another process stored its own first, whose bytes then win.
template <class Make>
corvane_core::Result<SecretBuffer> read_or_create(const std::filesystem::path& path, Make make) {
  CORVANE_TRY_ASSIGN(auto existing, detail::read_key_file(path, kKeyFileReadLimit));
  if (existing) return std::move(*existing);

  CORVANE_TRY_ASSIGN(SecretBuffer created, make());
  CORVANE_TRY_ASSIGN(const bool stored, detail::create_key_file(path, created));
  if (stored) return created;

  CORVANE_TRY_ASSIGN(auto raced, detail::read_key_file(path, kKeyFileReadLimit));
  if (raced) return std::move(*raced);
  // Created and removed again between our two looks: nothing sensible left to read.
  return corvane_core::CoreError::from_errno(ENOENT);
}

InstallSecrets from_parts(std::span<const std::uint8_t, kSecretsFileSize> secrets,
                          DeviceKey device_key) {
  return {SecretBytes<32>(secrets.first<32>()), SecretBytes<32>(secrets.last<32>()),
          std::move(device_key)};
}

}  // namespace

corvane_core::Result<InstallSecrets> InstallSecrets::load(const std::filesystem::path& config_dir) {
  CORVANE_TRY(corvane_platform::create_private_dir(config_dir));

  CORVANE_TRY_ASSIGN(
      const SecretBuffer secrets,
      read_or_create(config_dir / kSecretsFileName, []() -> corvane_core::Result<SecretBuffer> {
        SecretBuffer fresh(kSecretsFileSize);
        CORVANE_TRY(corvane_platform::fill_random(fresh.span()));
        return fresh;
      }));
  if (secrets.size() != kSecretsFileSize) {
    return corvane_core::CoreError::crypto("Install secrets file is corrupt");
  }

  CORVANE_TRY_ASSIGN(const SecretBuffer document,
                     read_or_create(config_dir / kDeviceIdentityFileName,
                                    []() -> corvane_core::Result<SecretBuffer> {
                                      CORVANE_TRY_ASSIGN(const auto key, DeviceKey::generate());
                                      return SecretBuffer(key.document());
                                    }));
  CORVANE_TRY_ASSIGN(auto device_key, DeviceKey::from_pkcs8(document));

  return from_parts(secrets.span().first<kSecretsFileSize>(), std::move(device_key));
}

corvane_core::Result<InstallSecrets> InstallSecrets::ephemeral() {
  CORVANE_TRY_ASSIGN(auto device_key, DeviceKey::generate());
  // Without a working random source the device key above has already failed.
  SecretBytes<kSecretsFileSize> secrets;
  CORVANE_TRY(corvane_platform::fill_random(secrets.span()));
  return from_parts(secrets, std::move(device_key));
}

}  // namespace corvane_crypto
