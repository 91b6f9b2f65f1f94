// The operating-system side of screen capture: copying a rectangle of the virtual screen
// and enumerating the displays. One backend per system sits behind these declarations.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "corvane_capture/platform/monitor_info.hpp"
#include "corvane_core/result.hpp"

namespace corvane_capture::platform {

struct ScreenRect {
  std::int32_t x = 0;
  std::int32_t y = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;

  bool operator==(const ScreenRect&) const = default;
};

struct ScreenSourceOptions {
  // Copy through a segment shared with the display server when it offers one; off forces
  // the plain copy through the connection.
  bool use_shared_memory = true;
};

// A connection to the screen that copies rectangles of it. Not thread-safe: one thread at a
// time (the capture serialises its callers under the capture-state lock).
class ScreenSource {
public:
  virtual ~ScreenSource() = default;

  // Replaces `out` with exactly width × height × 4 bytes of BGRA, top row first, alpha
  // 0xFF. Fails with a Capture error "BitBlt failed: " and the system's reason; a failed
  // copy never yields a black image. After a failure the source should be reopened.
  virtual corvane_core::Result<void> copy(const ScreenRect& rect, std::vector<std::uint8_t>& out) = 0;

  // Rows of 32-bit pixels in B, G, R, X byte order (the fourth byte undefined), `stride`
  // bytes apart.
  struct Rows {
    const std::uint8_t* data = nullptr;
    std::size_t stride = 0;
  };
  // The same copy for an encoder that ignores the fourth byte (JPEG): the rows where the
  // system put them when its layout already is B, G, R, X, which spares a pass over the
  // whole image; otherwise converted into `scratch`. Valid until the next call. Failures
  // as copy().
  virtual corvane_core::Result<Rows> copy_rows(const ScreenRect& rect, std::vector<std::uint8_t>& scratch) = 0;

  // True while copies go through shared memory (false once the source has fallen back).
  virtual bool uses_shared_memory() const = 0;

  // What the display server reported of a rectangle's changes since the previous call.
  enum class Changes { Unknown, Unchanged, Changed };
  // Whether `rect` changed since the previous call, from the server's damage reports: Changed
  // on the first call, Unknown for ever when the server keeps no such reports. Cheap when
  // nothing changed (it reads only what the server already sent). A copy made after the
  // call holds every change the call took in.
  virtual Changes take_changes(const ScreenRect& rect) = 0;
};

// Connects to the screen of this session. Failure: Capture "BitBlt failed: " and the reason.
corvane_core::Result<std::unique_ptr<ScreenSource>> open_screen_source(
    const ScreenSourceOptions& options = {});

// The displays in the system's order with `index` counting from 0; empty when the screen
// cannot be reached. Blocking.
std::vector<MonitorInfo> enumerate_monitors();

}  // namespace corvane_capture::platform
