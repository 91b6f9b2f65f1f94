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
};

struct CaptureStateCell {
  std::mutex mutex;
  std::unique_ptr<ActiveCapture> active;  // null: not started
};

struct EncoderSettingsCell {
  std::mutex mutex;
  EncoderSettings settings;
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

// The captured monitor's top-left corner, or 0, 0 while capture is not running.
ScreenPoint capture_origin(CaptureStateCell& state);

// The displays; never empty and never failing: with none to read, one "Primary Display".
std::vector<MonitorInfo> list_monitors();

}  // namespace corvane_capture::platform
