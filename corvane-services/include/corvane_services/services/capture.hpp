// The screen-capture service that the commands and the LAN host hold: start and stop the
// capture of the configured monitor, take one encoded frame, list the displays.
//
// Threads: shared by the UI command tasks and the network runtime's tasks. The coroutines
// do their waiting and display-server work on the blocking pool of the runtime they run
// on; region_origin blocks briefly (it waits for a capture in progress).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "corvane_capture/platform/capture.hpp"
#include "corvane_common/config.hpp"
#include "corvane_core/result.hpp"

namespace corvane_services::services::capture {

using corvane_capture::platform::CaptureStateCell;
using corvane_capture::platform::EncoderSettingsCell;
using corvane_capture::platform::MonitorInfo;
using corvane_capture::platform::ScreenPoint;

// The frame format of a configured compression text: exactly "jpeg" or "webp", any other
// text (other case included) the raw pixels.
std::uint8_t format_for_compression(std::string_view compression);

class CaptureService {
public:
  // New cells: not started; JPEG at quality 85.
  CaptureService();
  CaptureService(std::shared_ptr<CaptureStateCell> state, std::shared_ptr<EncoderSettingsCell> encoder);

  // Records the format and quality (clamped to 1..100), then looks the monitor up and
  // begins a fresh capture of it. A monitor that does not exist fails with Capture "Monitor
  // {} was not found"; the new format and quality stay, and so does any earlier capture.
  boost::asio::awaitable<corvane_core::Result<void>> start(corvane_common::config::CaptureSettings settings);

  // Ends the capture; frames asked for afterwards fail with "Capture is not running" until
  // the next start. Never fails.
  boost::asio::awaitable<void> stop();

  // One frame of the captured monitor, encoded with the current format and quality.
  boost::asio::awaitable<corvane_core::Result<std::vector<std::uint8_t>>> capture_frame();

  // The same frame only when the screen may have changed since `watch` was last given one
  // (see platform::capture_changed_frame); nothing when it did not.
  boost::asio::awaitable<corvane_core::Result<std::optional<std::vector<std::uint8_t>>>> capture_changed_frame(
      std::shared_ptr<corvane_capture::platform::ChangeWatch> watch, bool anyway);

  // The displays; never empty.
  boost::asio::awaitable<std::vector<MonitorInfo>> list_monitors();

  // Waits until every job that this service (or a copy of it) handed to the blocking pool
  // has ended. A job runs to its end even when whoever awaited it is gone (an aborted
  // frame, say), still using the display server; an owner that must outlast that waits here.
  boost::asio::awaitable<void> wait_idle();

  // The captured monitor's top-left corner in desktop coordinates, or 0, 0 while capture
  // is not running.
  ScreenPoint region_origin() const;

  const std::shared_ptr<CaptureStateCell>& state() const { return state_; }
  const std::shared_ptr<EncoderSettingsCell>& encoder_settings() const { return encoder_; }

  struct PoolJobs;

private:
  std::shared_ptr<CaptureStateCell> state_;
  std::shared_ptr<EncoderSettingsCell> encoder_;
  std::shared_ptr<PoolJobs> jobs_;
};

}  // namespace corvane_services::services::capture
