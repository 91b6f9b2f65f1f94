// Screen capture of one monitor: the capture state and encoder settings that the capture
// service shares, one blocking capture-and-encode per call, the monitor list and lookup.
//
// Threads: every function here blocks (display-server round trips, encoding) and runs on
// the blocking pool or another thread that may wait; the cells are shared between the UI
// command tasks and the LAN session's stream. Lock order: capture state, then encoder
// settings.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "corvane_capture/frame.hpp"
#include "corvane_capture/platform/monitor_info.hpp"
#include "corvane_capture/platform/screen_source.hpp"
#include "corvane_core/result.hpp"

namespace corvane_capture::platform {

struct EncoderSettings {
  // A FrameFormat code.
  std::uint8_t format = format_code(FrameFormat::Jpeg);
  std::uint8_t quality = 85;

  bool operator==(const EncoderSettings&) const = default;
};

// Present while capture is started.
struct ActiveCapture {
  std::atomic<std::uint64_t> frames_captured{0};
  // As configured: -1 (any negative value) asks for the first monitor.
  std::int32_t monitor_index = -1;
  // The monitor's rectangle, fixed when the capture begins.
  std::int32_t x = 0;
  std::int32_t y = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::atomic<bool> running{false};

  // Kept from frame to frame of this capture: the screen connection (opened on the first
  // frame, dropped after a failed copy so that the next frame reconnects) and the pixels.
  std::unique_ptr<ScreenSource> source;
  std::vector<std::uint8_t> pixels;

  // Tells this capture from any other, so that a watch made on another monitor or an
  // earlier start sees a change.
  std::uint64_t id = 0;
  // The changes of the monitor that the display server reported so far, counted for every
  // ChangeWatch at once; none count while it reports none.
  std::uint64_t changes = 0;
};

struct CaptureStateCell {
  std::mutex mutex;
  std::unique_ptr<ActiveCapture> active;  // null: not started
};

struct EncoderSettingsCell {
  std::mutex mutex;
  EncoderSettings settings;
};

// What one frame stream was last given, so that a screen that has not changed since is
// neither encoded nor sent again. Used under the capture-state lock only.
class ChangeWatch {
private:
  friend corvane_core::Result<std::optional<std::vector<std::uint8_t>>> capture_changed_frame(
      CaptureStateCell&, EncoderSettingsCell&, ChangeWatch&, bool);
  bool primed_ = false;
  std::uint64_t capture_id_ = 0;
  std::uint64_t changes_ = 0;
  EncoderSettings settings_;
  // The rows last given, packed, where the server reports no changes.
  std::vector<std::uint8_t> pixels_;
};

struct ScreenPoint {
  std::int32_t x = 0;
  std::int32_t y = 0;

  bool operator==(const ScreenPoint&) const = default;
};

// Looks the capture's monitor up (a negative index counts as 0), writes its rectangle into
// the capture and returns it. Failure: Capture "Monitor {index} was not found".
corvane_core::Result<ScreenRect> find_monitor(ActiveCapture& capture);

// A new running capture of the configured monitor, or the failure of find_monitor.
corvane_core::Result<std::unique_ptr<ActiveCapture>> start_capture(std::int32_t monitor_index);

// Marks the current capture stopped and releases its screen connection; later captures
// fail with "Capture is not running" until the next start. Nothing when not started.
void stop_capture(CaptureStateCell& state);

// Copies the capture's monitor and encodes it with the current settings, holding the
// capture-state lock throughout; returns the encoded bytes. Failures (Capture): "Capture
// not started", "Capture is not running", "Monitor {} was not found", "BitBlt failed: {}"
// and the encoder's texts.
corvane_core::Result<std::vector<std::uint8_t>> capture_frame(CaptureStateCell& state,
                                                              EncoderSettingsCell& encoder);

// The same frame, but only when it may differ from the one `watch` was last given: always
// with `anyway`, on the watch's first use, after a new capture (another monitor) or new
// encoder settings, and when the monitor changed since. Whether it changed comes from the
// display server's reports where it makes them (an unchanged screen is then not even
// copied), otherwise from comparing the copied pixels. Nothing when unchanged; failures as
// capture_frame's.
corvane_core::Result<std::optional<std::vector<std::uint8_t>>> capture_changed_frame(CaptureStateCell& state,
                                                                                     EncoderSettingsCell& encoder,
                                                                                     ChangeWatch& watch, bool anyway);

// The captured monitor's top-left corner, or 0, 0 while capture is not running.
ScreenPoint capture_origin(CaptureStateCell& state);

// The displays; never empty and never failing: with none to read, one "Primary Display".
std::vector<MonitorInfo> list_monitors();

}  // namespace corvane_capture::platform
