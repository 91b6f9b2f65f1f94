// The configuration model: defaults, the certificate pin lookup and capture settings.
#include "corvane_common/config.hpp"

#include <gtest/gtest.h>

namespace corvane_common::config {
namespace {

// Every built-in default is pinned value by value, so changing a default means changing this test.
TEST(AppConfigDefaults, HoldTheBuiltInValues) {
  const AppConfig config = AppConfig::defaults();

  EXPECT_EQ(config.general.theme, "system");
  EXPECT_EQ(config.general.language, "en");
  EXPECT_FALSE(config.general.auto_launch);
  EXPECT_FALSE(config.general.record_sessions);
  EXPECT_TRUE(config.general.setup_complete);

  // The network section equals NetworkConfig::defaults(), so both routes to default values agree.
  EXPECT_EQ(config.network, NetworkConfig::defaults());
  EXPECT_EQ(config.network.signaling_url, "wss://203.0.113.10:8443/ws");
  EXPECT_EQ(config.network.stun_servers, std::vector<std::string>{"stun:stun.corvane.example:19302"});
  EXPECT_TRUE(config.network.turn_servers.empty());
  EXPECT_EQ(config.network.bandwidth_limit_kbps, 0u);
  EXPECT_EQ(config.network.reconnect_interval_secs, 5u);
  EXPECT_EQ(config.network.max_reconnect_attempts, 10u);
  EXPECT_EQ(config.network.connection_timeout_secs, 30u);
  EXPECT_FALSE(config.network.signaling_cert_sha256.has_value());

  EXPECT_FALSE(config.security.unattended_access);
  EXPECT_FALSE(config.security.unattended_password_hash.has_value());
  EXPECT_EQ(config.security.otp_validity_secs, 300u);
  EXPECT_EQ(config.security.default_permissions, 127u);
  EXPECT_EQ(config.security.approval_timeout_secs, 45u);

  EXPECT_EQ(config.display.target_fps, 30u);
  EXPECT_EQ(config.display.quality_preset, "high");
  EXPECT_EQ(config.display.compression, "jpeg");
  EXPECT_EQ(config.display.image_quality, 85);
  EXPECT_EQ(config.display.monitor_index, -1);

  EXPECT_EQ(config.audio.sample_rate, 48000u);
  EXPECT_EQ(config.audio.bitrate_kbps, 128u);
  EXPECT_EQ(config.audio.codec, "opus");

  // Notification defaults equal a value-initialised NotificationConfig, with sound on.
  EXPECT_EQ(config.notifications, NotificationConfig{});
  EXPECT_TRUE(config.notifications.sound_enabled);

  EXPECT_EQ(config.updates.check_interval_hours, 24u);
  EXPECT_EQ(config.updates.update_url, "https://updates.corvane.example/latest.json");
  EXPECT_FALSE(config.updates.auto_install);
  EXPECT_EQ(config.updates.installed_version, "0.2.0");
}

// Growing the copy's vectors and changing its strings leaves the original equal to fresh defaults,
// so a copy shares no storage with its source.
TEST(AppConfigDefaults, CopiesAreDeep) {
  const AppConfig original = AppConfig::defaults();
  AppConfig copy = original;
  copy.network.stun_servers.push_back("stun:other.example:3478");
  copy.network.turn_servers.push_back({"turn:t.example", "u", "p"});
  copy.general.theme = "dark";
  EXPECT_EQ(original, AppConfig::defaults());
  EXPECT_NE(copy, original);
}

TEST(SignalingCertPin, FollowsTheLookupRules) {
  struct Case {
    const char* name;
    std::string url;
    std::optional<std::string> configured;
    std::optional<std::string> expected;
  };
  const std::string builtin(kBuiltinSignalingCertPin);
  // Sixty-four 'a' characters differ from the built-in pin, so the case with a configured pin on
  // the default URL shows the configured value wins.
  const std::string pin(64, 'a');
  const Case cases[] = {
      {"default url, no pin", std::string(kDefaultSignalingUrl), std::nullopt, builtin},
      {"default url, configured pin", std::string(kDefaultSignalingUrl), pin, pin},
      {"configured pin kept whatever it holds", "wss://other.example/ws", " AB:cd ", " AB:cd "},
      {"empty configured pin is present", std::string(kDefaultSignalingUrl), "", ""},
      {"other url, no pin", "wss://signal.example:8443/ws", std::nullopt, std::nullopt},
      {"trailing slash differs", std::string(kDefaultSignalingUrl) + "/", std::nullopt, std::nullopt},
      {"letter case differs", "WSS://203.0.113.10:8443/ws", std::nullopt, std::nullopt},
      {"plain form differs", "ws://203.0.113.10:8443/ws", std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    NetworkConfig network;
    network.signaling_url = c.url;
    network.signaling_cert_sha256 = c.configured;
    EXPECT_EQ(network.signaling_cert_pin(), c.expected);
  }
}

// The built-in pin must be sixty-four characters; find_first_not_of returns npos only when every
// character is a lowercase hex digit.
TEST(SignalingCertPin, BuiltInPinIsSixtyFourLowercaseHexDigits) {
  EXPECT_EQ(kBuiltinSignalingCertPin.size(), 64u);
  EXPECT_EQ(kBuiltinSignalingCertPin.find_first_not_of("0123456789abcdef"), std::string_view::npos);
}

// from_display_config copies every display field except quality_preset, and bitrate_kbps is always
// 0.
TEST(CaptureSettings, CopiesTheDisplaySectionWithoutPresetAndNoBitrate) {
  DisplayConfig display;
  display.target_fps = 60;
  display.quality_preset = "low";
  display.adaptive_bitrate = false;
  display.compression = "webp";
  display.image_quality = 40;
  display.capture_cursor = false;
  display.monitor_index = 2;
  display.hardware_encoding = false;

  // Each field holds a non-default value, so any field that is not copied shows up as a mismatch.
  const CaptureSettings settings = CaptureSettings::from_display_config(display);
  EXPECT_EQ(settings, (CaptureSettings{.compression = "webp",
                                       .target_fps = 60,
                                       .bitrate_kbps = 0,
                                       .monitor_index = 2,
                                       .adaptive_bitrate = false,
                                       .capture_cursor = false,
                                       .hardware_encoding = false,
                                       .image_quality = 40}));
  // The defaults of both agree, as the stream starts from either.
  EXPECT_EQ(CaptureSettings::from_display_config(DisplayConfig{}), CaptureSettings{});
}

}  // namespace
}  // namespace corvane_common::config
