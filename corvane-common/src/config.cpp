// The configuration's behaviour beyond its defaults: the certificate pin lookup and the
// capture settings derived from the display section.
#include "corvane_common/config.hpp"

#include <utility>

namespace corvane_common::config {

std::optional<std::string> NetworkConfig::signaling_cert_pin() const {
  if (signaling_cert_sha256) return signaling_cert_sha256;
  // Exact bytes: a trailing "/" or another letter case is another server.
  if (signaling_url == kDefaultSignalingUrl) return std::string(kBuiltinSignalingCertPin);
  return std::nullopt;
}

CaptureSettings CaptureSettings::from_display_config(DisplayConfig display) {
  return CaptureSettings{
      .compression = std::move(display.compression),
      .target_fps = display.target_fps,
      .bitrate_kbps = 0,
      .monitor_index = display.monitor_index,
      .adaptive_bitrate = display.adaptive_bitrate,
      .capture_cursor = display.capture_cursor,
      .hardware_encoding = display.hardware_encoding,
      .image_quality = display.image_quality,
  };
}

}  // namespace corvane_common::config
