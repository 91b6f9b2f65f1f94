// Capture of the selected monitor: start and stop, one frame per call, the monitor list.
#include "corvane_capture/platform/capture.hpp"

#include <fmt/format.h>

#include "corvane_capture/encoder.hpp"
#include "corvane_common/logging.hpp"

CORVANE_LOG_TARGET("corvane_capture::platform");

namespace corvane_capture::platform {
namespace {

MonitorInfo fallback_monitor() {
  MonitorInfo info;
  info.name = "Primary Display";
  info.width = 1920;
  info.height = 1080;
  info.is_primary = true;
  return info;
}

// Copies the monitor (`copy` is ScreenSource::copy or copy_rows), reconnecting first when
// needed; a failed copy drops the connection so that the next one starts afresh.
template <class Copy>
auto copy_screen(ActiveCapture& capture, Copy copy) -> decltype(copy(std::declval<ScreenSource&>(), ScreenRect{})) {
  if (!capture.source) {
    CORVANE_TRY_ASSIGN(capture.source, open_screen_source());
  }
  auto copied = copy(*capture.source, ScreenRect{capture.x, capture.y, capture.width, capture.height});
  if (!copied) capture.source.reset();
  return copied;
}

}  // namespace

std::vector<MonitorInfo> list_monitors() {
  auto list = enumerate_monitors();
  if (list.empty()) list.push_back(fallback_monitor());
  return list;
}

corvane_core::Result<ScreenRect> find_monitor(ActiveCapture& capture) {
  const auto wanted = static_cast<std::uint32_t>(std::max(capture.monitor_index, 0));
  for (const MonitorInfo& monitor : list_monitors()) {
    if (monitor.index != wanted) continue;
    capture.x = monitor.x;
    capture.y = monitor.y;
    capture.width = monitor.width;
    capture.height = monitor.height;
    return ScreenRect{monitor.x, monitor.y, monitor.width, monitor.height};
  }
  return corvane_core::CoreError::capture(fmt::format("Monitor {} was not found", capture.monitor_index));
}

corvane_core::Result<std::unique_ptr<ActiveCapture>> start_capture(std::int32_t monitor_index) {
  auto capture = std::make_unique<ActiveCapture>();
  capture->monitor_index = monitor_index;
  CORVANE_TRY(find_monitor(*capture));
  capture->running.store(true);
  CORVANE_INFO("Screen capture started", field("monitor", monitor_index));
  return capture;
}

void stop_capture(CaptureStateCell& state) {
  std::lock_guard lock(state.mutex);
  if (!state.active || !state.active->running.exchange(false)) return;
  state.active->source.reset();
  state.active->pixels = {};
  CORVANE_INFO("Screen capture stopped");
}

corvane_core::Result<std::vector<std::uint8_t>> capture_frame(CaptureStateCell& state,
                                                              EncoderSettingsCell& encoder) {
  std::lock_guard state_lock(state.mutex);
  if (!state.active) return corvane_core::CoreError::capture("Capture not started");
  ActiveCapture& capture = *state.active;
  if (!capture.running.load()) return corvane_core::CoreError::capture("Capture is not running");
  if (capture.width == 0 || capture.height == 0) {
    CORVANE_TRY(find_monitor(capture));
  }

  EncoderSettings settings;
  {
    std::lock_guard encoder_lock(encoder.mutex);
    settings = encoder.settings;
  }
  EncodedFrame frame;
  if (settings.format == format_code(FrameFormat::Jpeg)) {
    // JPEG reads no alpha, so it takes the screen's rows as they are.
    CORVANE_TRY_ASSIGN(const auto rows, copy_screen(capture, [&](ScreenSource& source, const ScreenRect& rect) {
                         return source.copy_rows(rect, capture.pixels);
                       }));
    capture.frames_captured.fetch_add(1);
    CORVANE_TRY_ASSIGN(frame, encoder::encode_jpeg_rows(settings.quality, rows.data, rows.stride, capture.width,
                                                        capture.height));
  } else {
    CORVANE_TRY(copy_screen(capture, [&](ScreenSource& source, const ScreenRect& rect) {
      return source.copy(rect, capture.pixels);
    }));
    capture.frames_captured.fetch_add(1);
    CORVANE_TRY_ASSIGN(frame, encoder::encode_frame(settings.format, settings.quality, capture.pixels,
                                                    capture.width, capture.height));
  }
  return std::vector<std::uint8_t>(frame.data->begin(), frame.data->end());
}

ScreenPoint capture_origin(CaptureStateCell& state) {
  std::lock_guard lock(state.mutex);
  if (!state.active || !state.active->running.load()) return {};
  return {state.active->x, state.active->y};
}

}  // namespace corvane_capture::platform
