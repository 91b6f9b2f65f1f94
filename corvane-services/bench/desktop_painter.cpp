// The desktop picture and the painter thread, with Xlib.
#include "desktop_painter.hpp"

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <time.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <stdexcept>
#include <vector>

#include "screen_stamp.hpp"

namespace corvane_services::bench {
namespace {

constexpr int kWidth = 1920;
constexpr int kHeight = 1080;
// The task bar covers rows 992 to 1079, 88 pixels high.
constexpr int kTaskBarTop = 992;
// 250,000 ns is 250 µs per redraw, 4,000 redraws a second.
constexpr long kRedrawPeriodNs = 250'000;
// The video moves once every 64 redraws, that is every 16 ms.
constexpr int kRedrawsPerVideoStep = 64;

struct Rect {
  int x, y, w, h;
};

// The "video" inside the large window: a moving ball on a colour that drifts.
constexpr Rect kVideo{700, 560, 480, 272};

// Packs the channels as 0xRRGGBB; rgb(255, 0, 0) gives 0xFF0000.
unsigned long rgb(int r, int g, int b) {
  return (static_cast<unsigned long>(r) << 16) | (static_cast<unsigned long>(g) << 8) | static_cast<unsigned long>(b);
}

struct DisplayCloser {
  void operator()(Display* display) const { XCloseDisplay(display); }
};

// An XImage over pixels that it does not own: they are detached before XDestroyImage,
// which would free them otherwise.
struct BorrowedImage {
  XImage* image = nullptr;
  // Clearing data first keeps XDestroyImage from freeing the caller's vector buffer; a null image,
  // left by a failed XCreateImage, is skipped.
  ~BorrowedImage() {
    if (image == nullptr) return;
    image->data = nullptr;
    XDestroyImage(image);
  }
};

// Text-like strokes: each pseudo-glyph is two or three bars of a seven-segment cell.
void text_lines(std::mt19937& random, const Rect& area, std::vector<XRectangle>& out) {
  // Bars inside a 6 by 10 cell: four half-height verticals and three horizontals.
  static constexpr XRectangle kSegments[] = {{0, 0, 2, 5}, {4, 0, 2, 5},  {0, 5, 2, 5}, {4, 5, 2, 5},
                                             {0, 0, 6, 2}, {0, 4, 6, 2},  {0, 8, 6, 2}};
  // Lines are 18 pixels apart from 8 below the top; a line is drawn only if 12 rows of it fit.
  for (int line = area.y + 8; line + 12 < area.y + area.h; line += 18) {
    // The line ends at a random point between 12 and w - 12 from the left; area.w must exceed 24
    // for the modulus to be positive.
    const int end = area.x + 12 + static_cast<int>(random() % static_cast<unsigned>(area.w - 24));
    for (int x = area.x + 12; x + 8 < end; x += 8) {
      // About one cell in seven is left empty.
      if (random() % 7 == 0) continue;  // a space between words
      const int strokes = 2 + static_cast<int>(random() % 2);
      for (int s = 0; s < strokes; ++s) {
        // Segments are drawn at random and may repeat within a cell.
        XRectangle bar = kSegments[random() % std::size(kSegments)];
        bar.x = static_cast<short>(bar.x + x);
        bar.y = static_cast<short>(bar.y + line);
        out.push_back(bar);
      }
    }
  }
}

}  // namespace

struct DesktopPainter::Screen {
  std::unique_ptr<Display, DisplayCloser> display;
  Window root = 0;
  GC gc = nullptr;

  ~Screen() {
    // Runs before the display member is destroyed, so the GC is freed while the connection is
    // still open.
    if (gc != nullptr) XFreeGC(display.get(), gc);
  }

  void fill(const Rect& r, unsigned long colour) {
    XSetForeground(display.get(), gc, colour);
    XFillRectangle(display.get(), root, gc, r.x, r.y, static_cast<unsigned>(r.w), static_cast<unsigned>(r.h));
  }

  void put(std::vector<std::uint8_t>& data, int format, int depth, int bytes_per_line, const Rect& at) {
    // The last two arguments are a scanline pad of 32 bits for ZPixmap and 8 for bitmaps, and the
    // caller's bytes per line.
    BorrowedImage image{XCreateImage(display.get(), DefaultVisual(display.get(), DefaultScreen(display.get())),
                                     static_cast<unsigned>(depth), format, 0, reinterpret_cast<char*>(data.data()),
                                     static_cast<unsigned>(at.w), static_cast<unsigned>(at.h), format == ZPixmap ? 32 : 8,
                                     bytes_per_line)};
    if (image.image == nullptr) throw std::runtime_error("XCreateImage failed");
    XPutImage(display.get(), root, gc, image.image, 0, 0, at.x, at.y, static_cast<unsigned>(at.w),
              static_cast<unsigned>(at.h));
  }

  // A soft photo-like picture with grain, as a 32-bit image.
  void photo(std::mt19937& random, const Rect& at) {
    std::vector<std::uint8_t> pixels(static_cast<std::size_t>(at.w) * at.h * 4);
    std::normal_distribution<double> grain(0.0, 5.0);
    for (int y = 0; y < at.h; ++y) {
      for (int x = 0; x < at.w; ++x) {
        // u and v run from 0 to just under 1 across the picture.
        const double u = double(x) / at.w, v = double(y) / at.h;
        const double hill = 40 * std::sin(u * 7.0 + v * 3.0);
        auto channel = [&](double value) { return static_cast<std::uint8_t>(std::clamp(value + grain(random), 0.0, 255.0)); };
        std::uint8_t* p = &pixels[(static_cast<std::size_t>(y) * at.w + x) * 4];
        p[0] = channel(170 - 90 * v + hill);  // blue
        p[1] = channel(90 + 110 * v - hill / 2);
        p[2] = channel(60 + 140 * u * v);
        // The fourth byte of each 32-bit pixel is padding.
        p[3] = 0;
      }
    }
    put(pixels, ZPixmap, 24, at.w * 4, at);
  }

  void window(std::mt19937& random, const Rect& r, unsigned long title_colour) {
    // A rectangle one pixel larger on each side, then overdrawn, leaves a one-pixel border.
    fill({r.x - 1, r.y - 1, r.w + 2, r.h + 2}, rgb(70, 72, 80));
    fill({r.x, r.y, r.w, 30}, title_colour);
    // Three title-bar buttons, 26 pixels apart, counted from the right edge.
    for (int b = 0; b < 3; ++b) fill({r.x + r.w - 28 - 26 * b, r.y + 8, 14, 14}, rgb(220, 220, 225));
    fill({r.x, r.y + 30, r.w, r.h - 30}, rgb(250, 250, 248));
    std::vector<XRectangle> strokes;
    text_lines(random, {r.x, r.y + 30, r.w, r.h - 30}, strokes);
    XSetForeground(display.get(), gc, rgb(25, 25, 35));
    XFillRectangles(display.get(), root, gc, strokes.data(), static_cast<int>(strokes.size()));
  }

  void desktop() {
    // A fixed seed makes the desktop identical on every run.
    std::mt19937 random(20240611);
    for (int y = 0; y < kTaskBarTop; y += 8) {  // wallpaper: a vertical gradient in bands
      // t runs from 0 to 254; at y = 496, t is 127 and the band is rgb(45, 112, 151).
      const int t = y * 255 / kTaskBarTop;
      fill({0, y, kWidth, 8}, rgb(20 + t / 5, 70 + t / 3, 120 + t / 4));
    }
    fill({0, kTaskBarTop, kWidth, kHeight - kTaskBarTop}, rgb(32, 33, 38));
    for (int i = 0; i < 4; ++i) fill({16 + 44 * i, kTaskBarTop + 26, 32, 32}, rgb(80 + 40 * i, 140, 200 - 30 * i));
    window(random, {60, 50, 880, 600}, rgb(45, 80, 140));
    window(random, {620, 170, 1200, 700}, rgb(60, 60, 70));
    photo(random, {1240, 220, 540, 320});
    window(random, {1360, 30, 520, 150}, rgb(120, 50, 60));
    // Waits until the server has drawn everything before the painter thread starts.
    XSync(display.get(), False);
  }

  void stamp(std::uint64_t micros) {
    auto bits = stamp_bitmap(micros);
    // One request, so the server never shows half of it to a capture.
    XSetForeground(display.get(), gc, rgb(255, 255, 255));
    XSetBackground(display.get(), gc, rgb(0, 0, 0));
    put(bits, XYBitmap, 1, kStampWidth / 8, {kStampX, kStampY, kStampWidth, kStampHeight});
  }

  void video(std::uint64_t step) {
    // The colour cycles every 200 video steps.
    const int shade = static_cast<int>(step % 200);
    fill(kVideo, rgb(30 + shade / 2, 40, 90 + shade / 3));
    // The 60-pixel ball moves 7 right and 5 down per step, wrapped so it stays inside the video
    // area.
    const int x = kVideo.x + static_cast<int>((step * 7) % static_cast<std::uint64_t>(kVideo.w - 60));
    const int y = kVideo.y + static_cast<int>((step * 5) % static_cast<std::uint64_t>(kVideo.h - 60));
    XSetForeground(display.get(), gc, rgb(240, 200, 60));
    // Angles are in 64ths of a degree, so 360 * 64 is a full circle.
    XFillArc(display.get(), root, gc, x, y, 60, 60, 0, 360 * 64);
  }
};

DesktopPainter::DesktopPainter(const std::string& display) : screen_(std::make_unique<Screen>()) {
  screen_->display.reset(XOpenDisplay(display.c_str()));
  if (!screen_->display) throw std::runtime_error("cannot open display " + display);
  Display* d = screen_->display.get();
  screen_->root = DefaultRootWindow(d);
  screen_->gc = XCreateGC(d, screen_->root, 0, nullptr);
  screen_->desktop();
  // Started last, so run() only sees a connection, GC and desktop that are fully set up.
  thread_ = std::thread([this] { run(); });
}

DesktopPainter::~DesktopPainter() {
  stop_.store(true);
  // The loop checks the flag once per turn, so the join waits for at most one redraw and one
  // period.
  thread_.join();
}

StampTiming DesktopPainter::timing(std::uint64_t from_us, std::uint64_t to_us) const {
  std::vector<std::uint32_t> periods;
  {
    // The lock is held only while copying; the sorting happens after, so the painter is not held
    // up.
    std::lock_guard lock(periods_mutex_);
    for (const auto& redraw : redraws_) {
      if (redraw.at_us >= from_us && redraw.at_us <= to_us) periods.push_back(redraw.period_us);
    }
  }
  StampTiming timing;
  timing.redraws = periods.size();
  // With no redraws in range the other fields keep their defaults.
  if (periods.empty()) return timing;
  std::sort(periods.begin(), periods.end());
  std::uint64_t sum = 0;
  for (const auto period : periods) sum += period;
  timing.mean_period_us = sum / periods.size();
  // For 1,000 periods the index is 990; for 50 it is 49, the longest.
  timing.p99_period_us = periods[periods.size() * 99 / 100];
  timing.longest_period_us = periods.back();
  return timing;
}

void DesktopPainter::run() {
  timespec next{};
  ::clock_gettime(CLOCK_MONOTONIC, &next);
  // Zero means no earlier redraw, so the first turn records no period.
  std::uint64_t previous = 0;
  for (std::uint64_t turn = 0; !stop_.load(); ++turn) {
    const std::uint64_t now = monotonic_micros();
    screen_->stamp(now);
    if (turn % kRedrawsPerVideoStep == 0) screen_->video(turn / kRedrawsPerVideoStep);
    // Waits for the server to draw the stamp before the turn's period is recorded.
    XSync(screen_->display.get(), False);

    if (previous != 0) {
      std::lock_guard lock(periods_mutex_);
      // Each entry is the redraw time with the gap since the previous stamp.
      redraws_.push_back({now, static_cast<std::uint32_t>(now - previous)});
    }
    previous = now;

    // Absolute deadlines, resynchronised when late, so the period neither drifts nor bursts.
    next.tv_nsec += kRedrawPeriodNs;
    // Keeps tv_nsec below one second by carrying into tv_sec.
    if (next.tv_nsec >= 1'000'000'000) {
      next.tv_nsec -= 1'000'000'000;
      ++next.tv_sec;
    }
    timespec current{};
    ::clock_gettime(CLOCK_MONOTONIC, &current);
    // A deadline already past is moved to now, so missed redraws are dropped rather than run back
    // to back.
    if (current.tv_sec > next.tv_sec || (current.tv_sec == next.tv_sec && current.tv_nsec > next.tv_nsec)) {
      next = current;
    }
    ::clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &next, nullptr);
  }
}

}  // namespace corvane_services::bench
