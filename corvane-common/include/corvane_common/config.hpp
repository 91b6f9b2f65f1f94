// The user configuration: seven sections of fixed keys, each with its built-in default.
// Field order is the key order of every JSON form (config_json.hpp). A default-constructed
// section holds that section's defaults; a TurnServerConfig has none that a reader fills.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "corvane_common/config_endpoints.hpp"
#include "corvane_core/models/session.hpp"

namespace corvane_common::config {

struct GeneralConfig {
  std::string theme = "system";
  std::string language = "en";
  bool auto_launch = false;
  bool minimize_to_tray = true;
  bool show_notifications = true;
  bool crash_reporting = true;
  bool record_sessions = false;
  // The front end shows its setup wizard while this is false.
  bool setup_complete = true;

  bool operator==(const GeneralConfig&) const = default;
};

struct TurnServerConfig {
  std::string url;
  std::string username;
  std::string credential;

  bool operator==(const TurnServerConfig&) const = default;
};

struct NetworkConfig {
  std::string signaling_url{kDefaultSignalingUrl};
  std::vector<std::string> stun_servers{std::string(kDefaultStunUrl)};
  std::vector<TurnServerConfig> turn_servers;
  std::uint32_t bandwidth_limit_kbps = 0;
  bool auto_reconnect = true;
  std::uint32_t reconnect_interval_secs = 5;
  std::uint32_t max_reconnect_attempts = 10;
  std::uint32_t connection_timeout_secs = 30;
  bool wake_on_lan = true;
  // A configured pin of the signalling server's certificate (64 hex digits, colons and
  // white space allowed); an empty text is present, not absent.
  std::optional<std::string> signaling_cert_sha256;

  static NetworkConfig defaults() { return {}; }

  // The pin for the signalling connection: the configured one whatever it holds, else
  // the built-in pin when the URL is exactly the default one, else none.
  std::optional<std::string> signaling_cert_pin() const;

  bool operator==(const NetworkConfig&) const = default;
};

// Stands in for the connection password's hash when a stored configuration held one that
// could not be read back. It can never parse as a PHC string, so no password check can
// pass against it: sessions that need a password are refused until a new password is set.
inline constexpr std::string_view kUnusablePasswordHash = "unusable: the stored hash could not be read";

struct SecurityConfig {
  bool unattended_access = false;
  // PHC text of the connection password's hash, once one has been set.
  std::optional<std::string> unattended_password_hash;
  bool require_password = true;
  bool enable_otp = true;
  std::uint32_t otp_validity_secs = 300;
  std::uint32_t default_permissions = corvane_core::models::kAllPermissions;
  std::uint32_t approval_timeout_secs = 45;
  bool e2e_encryption = true;
  bool tls_enabled = true;

  bool operator==(const SecurityConfig&) const = default;
};

struct DisplayConfig {
  std::uint32_t target_fps = 30;
  std::string quality_preset = "high";
  bool adaptive_bitrate = true;
  std::string compression = "jpeg";
  std::uint8_t image_quality = 85;
  bool capture_cursor = true;
  std::int32_t monitor_index = -1;
  bool hardware_encoding = true;

  bool operator==(const DisplayConfig&) const = default;
};

struct AudioConfig {
  bool enabled = true;
  std::uint32_t sample_rate = 48000;
  std::uint32_t bitrate_kbps = 128;
  std::string codec = "opus";

  bool operator==(const AudioConfig&) const = default;
};

struct NotificationConfig {
  bool connection_requests = true;
  bool connections = true;
  bool disconnections = true;
  bool transfers = true;
  bool chat_messages = true;
  bool sound_enabled = true;

  bool operator==(const NotificationConfig&) const = default;
};

struct UpdateConfig {
  bool auto_check = true;
  std::uint32_t check_interval_hours = 24;
  std::string update_url{kDefaultUpdateUrl};
  bool auto_download = true;
  bool auto_install = false;
  std::string installed_version{kAppVersion};

  bool operator==(const UpdateConfig&) const = default;
};

struct AppConfig {
  GeneralConfig general;
  NetworkConfig network;
  SecurityConfig security;
  DisplayConfig display;
  AudioConfig audio;
  NotificationConfig notifications;
  UpdateConfig updates;

  static AppConfig defaults() { return {}; }

  // Repairs what earlier versions may have stored: a stale signalling URL becomes the
  // default one, STUN entries naming the retired host go, and an empty STUN list
  // becomes the default list. Touches nothing else; returns whether it changed anything.
  bool migrate();

  bool operator==(const AppConfig&) const = default;
};

// Whether a signalling URL names a retired, loopback or unencrypted default endpoint:
// it contains the retired host or address, "localhost" or "127.0.0.1", or starts with
// the plain ws:// form of the default server. Bytes are compared exactly (case matters).
bool is_stale_signaling_url(std::string_view url);

// What the screen-capture service starts from, made from the `display` section.
struct CaptureSettings {
  std::string compression = "jpeg";
  std::uint32_t target_fps = 30;
  // Bitrate target of the encoder; the display section sets none, so 0.
  std::uint32_t bitrate_kbps = 0;
  std::int32_t monitor_index = -1;
  bool adaptive_bitrate = true;
  bool capture_cursor = true;
  bool hardware_encoding = true;
  std::uint8_t image_quality = 85;

  // `quality_preset` is not carried over.
  static CaptureSettings from_display_config(DisplayConfig display);

  bool operator==(const CaptureSettings&) const = default;
};

}  // namespace corvane_common::config
