// Capture of the selected monitor: start and stop, one frame per call, the monitor list.
#include "corvane_capture/platform/capture.hpp"

#include <atomic>
#include <cstring>

#include <fmt/format.h>

#include "corvane_capture/encoder.hpp"
#include "corvane_common/logging.hpp"
#include "../format_encoders.hpp"

CORVANE_LOG_TARGET("corvane_capture::platform");

namespace corvane_capture::platform {
namespace {

// Returned by list_monitors when enumeration finds nothing, so the list is never empty; the size
// is fixed, not measured.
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
  // The source opens lazily, and an opening error ends the call before any copy.
  if (!capture.source) {
    CORVANE_TRY_ASSIGN(capture.source, open_screen_source());
  }
  // The copy uses the geometry cached by find_monitor.
  auto copied = copy(*capture.source, ScreenRect{capture.x, capture.y, capture.width, capture.height});
  // Dropping the source makes the next call reopen it.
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
  // A negative index is clamped, so −1 selects the monitor whose index is 0.
  const auto wanted = static_cast<std::uint32_t>(std::max(capture.monitor_index, 0));
  // The list is re-enumerated on every call, and the capture's geometry changes only on a match.
  for (const MonitorInfo& monitor : list_monitors()) {
    if (monitor.index != wanted) continue;
    capture.x = monitor.x;
    capture.y = monitor.y;
    capture.width = monitor.width;
    capture.height = monitor.height;
    return ScreenRect{monitor.x, monitor.y, monitor.width, monitor.height};
  }
  // The message shows the index as requested, before clamping.
  return corvane_core::CoreError::capture(fmt::format("Monitor {} was not found", capture.monitor_index));
}

corvane_core::Result<std::unique_ptr<ActiveCapture>> start_capture(std::int32_t monitor_index) {
  // Process-wide and atomic, so concurrent starts get distinct ids starting at 1;
  // capture_changed_frame compares them to notice a new capture.
  static std::atomic<std::uint64_t> starts{0};
  auto capture = std::make_unique<ActiveCapture>();
  capture->id = ++starts;
  capture->monitor_index = monitor_index;
  // If the monitor is missing, the capture is discarded before it is marked running.
  CORVANE_TRY(find_monitor(*capture));
  capture->running.store(true);
  CORVANE_INFO("Screen capture started", field("monitor", monitor_index));
  return capture;
}

void stop_capture(CaptureStateCell& state) {
  std::lock_guard lock(state.mutex);
  // The exchange makes stopping idempotent: only the call that flips `running` from true to false
  // releases anything.
  if (!state.active || !state.active->running.exchange(false)) return;
  // The screen source and pixel buffer are freed, but the capture object stays in `state.active`.
  state.active->source.reset();
  state.active->pixels = {};
  CORVANE_INFO("Screen capture stopped");
}

namespace {

// The capture, checked to be running with a known rectangle, under the held lock.
corvane_core::Result<ActiveCapture*> running_capture(CaptureStateCell& state) {
  // The caller must already hold `state.mutex`.
  if (!state.active) return corvane_core::CoreError::capture("Capture not started");
  ActiveCapture& capture = *state.active;
  if (!capture.running.load()) return corvane_core::CoreError::capture("Capture is not running");
  // A zero size means the geometry is unknown, so the monitor is looked up again; if it is gone,
  // the error is returned.
  if (capture.width == 0 || capture.height == 0) {
    CORVANE_TRY(find_monitor(capture));
  }
  return &capture;
}

EncoderSettings current_settings(EncoderSettingsCell& encoder) {
  // This lock is always taken while the state lock is held, never the other way round here.
  std::lock_guard encoder_lock(encoder.mutex);
  return encoder.settings;
}

// Copies the monitor as the format needs it: JPEG reads no alpha, so it takes the screen's
// rows as they are; the others take packed BGRA in the capture's pixels.
corvane_core::Result<ScreenSource::Rows> copy_for(ActiveCapture& capture, const EncoderSettings& settings) {
  if (settings.format == format_code(FrameFormat::Jpeg)) {
    return copy_screen(capture, [&](ScreenSource& source, const ScreenRect& rect) {
      return source.copy_rows(rect, capture.pixels);
    });
  }
  // `copy` fills `capture.pixels` as packed BGRA, so the rows are described with a stride of width
  // × 4.
  CORVANE_TRY(copy_screen(capture, [&](ScreenSource& source, const ScreenRect& rect) {
    return source.copy(rect, capture.pixels);
  }));
  return ScreenSource::Rows{capture.pixels.data(), std::size_t{capture.width} * 4};
}

corvane_core::Result<std::vector<std::uint8_t>> encode_copy(const ActiveCapture& capture, const EncoderSettings& settings,
                                                            const ScreenSource::Rows& rows) {
  if (settings.format == format_code(FrameFormat::Jpeg)) {
    // The encoder's own bytes, not a copy of a shared frame: a frame-sized copy less per frame.
    return encoder::detail::encode_jpeg_rows(settings.quality, rows.data, rows.stride, capture.width, capture.height);
  }
  // The other formats encode the packed pixels, and the result is copied out into a plain vector.
  CORVANE_TRY_ASSIGN(const EncodedFrame frame, encoder::encode_frame(settings.format, settings.quality, capture.pixels,
                                                                     capture.width, capture.height));
  return std::vector<std::uint8_t>(frame.data->begin(), frame.data->end());
}

// The comparison goes row by row because the source's stride can exceed width × 4. A size
// mismatch, such as on the first call or after a resize, counts as changed.
bool same_rows(const std::vector<std::uint8_t>& packed, const ScreenSource::Rows& rows, std::uint32_t width,
               std::uint32_t height) {
  const std::size_t row_bytes = std::size_t{width} * 4;
  if (packed.size() != row_bytes * height) return false;
  for (std::uint32_t y = 0; y < height; ++y) {
    if (std::memcmp(packed.data() + y * row_bytes, rows.data + y * rows.stride, row_bytes) != 0) return false;
  }
  return true;
}

// Rows are stored packed, the layout same_rows compares against.
void keep_rows(std::vector<std::uint8_t>& packed, const ScreenSource::Rows& rows, std::uint32_t width,
               std::uint32_t height) {
  const std::size_t row_bytes = std::size_t{width} * 4;
  packed.resize(row_bytes * height);
  for (std::uint32_t y = 0; y < height; ++y) {
    std::memcpy(packed.data() + y * row_bytes, rows.data + y * rows.stride, row_bytes);
  }
}

}  // namespace

corvane_core::Result<std::vector<std::uint8_t>> capture_frame(CaptureStateCell& state,
                                                              EncoderSettingsCell& encoder) {
  // The lock is held across copy and encode, so stop_capture cannot drop the source mid-frame.
  std::lock_guard state_lock(state.mutex);
  CORVANE_TRY_ASSIGN(ActiveCapture* const capture, running_capture(state));
  const EncoderSettings settings = current_settings(encoder);
  CORVANE_TRY_ASSIGN(const auto rows, copy_for(*capture, settings));
  // The frame is counted once the copy succeeds, even if encoding then fails.
  capture->frames_captured.fetch_add(1);
  return encode_copy(*capture, settings, rows);
}

// Returns nullopt when the screen is judged unchanged since the last frame this watch saw.
corvane_core::Result<std::optional<std::vector<std::uint8_t>>> capture_changed_frame(CaptureStateCell& state,
                                                                                     EncoderSettingsCell& encoder,
                                                                                     ChangeWatch& watch, bool anyway) {
  std::lock_guard state_lock(state.mutex);
  CORVANE_TRY_ASSIGN(ActiveCapture* const capture, running_capture(state));
  const EncoderSettings settings = current_settings(encoder);

  // Taken before the copy, so that the copy holds every change counted here.
  if (!capture->source) {
    // The source is opened here rather than through copy_screen, because take_changes must run
    // before the copy.
    auto opened = open_screen_source();
    if (!opened) return std::move(opened).error();
    capture->source = std::move(opened).value();
  }
  const auto reported = capture->source->take_changes(
      ScreenRect{capture->x, capture->y, capture->width, capture->height});
  // The counter rises once per reported change; the watch remembers the value it last encoded at.
  if (reported == ScreenSource::Changes::Changed) ++capture->changes;
  // Unknown means the source cannot tell, so the byte comparison against kept rows is used
  // instead.
  const bool reports = reported != ScreenSource::Changes::Unknown;

  // A frame is forced when asked for, when the watch is unprimed, when the capture was restarted,
  // or when the settings changed.
  const bool fresh = anyway || !watch.primed_ || watch.capture_id_ != capture->id || watch.settings_ != settings;
  // With change reports, an unchanged counter skips the frame before any copy is made.
  if (!fresh && reports && watch.changes_ == capture->changes) return std::nullopt;

  CORVANE_TRY_ASSIGN(const auto rows, copy_for(*capture, settings));
  capture->frames_captured.fetch_add(1);
  // Without reports the copy is needed for the comparison, so it has already been counted.
  if (!fresh && !reports && same_rows(watch.pixels_, rows, capture->width, capture->height)) return std::nullopt;

  CORVANE_TRY_ASSIGN(auto bytes, encode_copy(*capture, settings, rows));
  // The watch is updated only after a successful encode, so a failure leaves it as it was.
  watch.primed_ = true;
  watch.capture_id_ = capture->id;
  watch.changes_ = capture->changes;
  watch.settings_ = settings;
  if (reports) {
    // Kept rows are needed only without change reports, so they are freed here.
    watch.pixels_ = {};
  } else {
    keep_rows(watch.pixels_, rows, capture->width, capture->height);
  }
  return std::optional<std::vector<std::uint8_t>>(std::move(bytes));
}

ScreenPoint capture_origin(CaptureStateCell& state) {
  std::lock_guard lock(state.mutex);
  // Returns a default point when no capture is running.
  if (!state.active || !state.active->running.load()) return {};
  return {state.active->x, state.active->y};
}

}  // namespace corvane_capture::platform
