// A desktop-like picture on an X display (wallpaper, task bar, windows with title bars,
// lines of text and a photo), kept alive by a thread of its own: the screen time stamp is
// redrawn about every quarter millisecond and a small "video" area moves about every
// 16 ms, so that every frame the host captures differs from the one before.
//
// Threads: the painter thread alone talks to the display once the constructor returns.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <mutex>
#include <thread>
#include <vector>

namespace corvane_services::bench {

// Periods between the starts of two redraws: how long a stamp can stay on the screen.
struct StampTiming {
  std::uint64_t redraws = 0;
  std::uint64_t mean_period_us = 0;
  std::uint64_t p99_period_us = 0;
  std::uint64_t longest_period_us = 0;
};

class DesktopPainter {
public:
  // Paints the desktop on `display` and starts the thread; throws std::runtime_error when
  // the display cannot be opened.
  explicit DesktopPainter(const std::string& display);
  // Stops and joins the thread.
  ~DesktopPainter();
  DesktopPainter(const DesktopPainter&) = delete;
  DesktopPainter& operator=(const DesktopPainter&) = delete;

  // Of the redraws that began within [from_us, to_us] of the monotonic clock.
  StampTiming timing(std::uint64_t from_us, std::uint64_t to_us) const;

private:
  struct Screen;

  void run();

  std::unique_ptr<Screen> screen_;
  std::atomic<bool> stop_{false};
  mutable std::mutex periods_mutex_;
  struct Redraw {
    std::uint64_t at_us;
    std::uint32_t period_us;  // since the one before
  };
  std::vector<Redraw> redraws_;
  std::thread thread_;
};

}  // namespace corvane_services::bench
