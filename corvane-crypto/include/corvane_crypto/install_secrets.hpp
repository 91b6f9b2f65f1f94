// InstallSecrets: the installation's long-lived key material, `secrets.key` (one-time-code
// key and a reserved secret) and `device_identity.pk8` (the device key), loaded at
// start-up and created on first start.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string_view>

#include "corvane_core/result.hpp"
#include "corvane_crypto/device_key.hpp"
#include "corvane_crypto/secret_bytes.hpp"

namespace corvane_crypto {

inline constexpr std::string_view kSecretsFileName = "secrets.key";
inline constexpr std::string_view kDeviceIdentityFileName = "device_identity.pk8";
inline constexpr std::size_t kSecretsFileSize = 64;

struct InstallSecrets {
  SecretBytes<32> otp_key;          // bytes 0-31 of secrets.key
  SecretBytes<32> reserved_secret;  // bytes 32-63 of secrets.key
  DeviceKey device_key;

  // Reads both files from `config_dir`, creating the folder (owner-only) and whichever
  // file is missing. `secrets.key` is settled first, so it stays when the device key then
  // fails. A file that another process creates meanwhile is read, not replaced. Existing
  // files keep their content; one that others may use is narrowed to owner-only (0600),
  // the one thing logged (a warning per file). Errors: Io with the system's reason; Crypto
  // "Install secrets file is corrupt" (not exactly 64 bytes), "Device key generation
  // failed", "Invalid device key".
  static corvane_core::Result<InstallSecrets> load(const std::filesystem::path& config_dir);

  // Fresh secrets and a fresh device key for this run only; nothing is written. Fails only
  // when the system's random source does ("Device key generation failed"). The caller logs
  // why loading failed.
  static corvane_core::Result<InstallSecrets> ephemeral();
};

}  // namespace corvane_crypto
