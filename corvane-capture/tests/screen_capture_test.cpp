// Screen capture and the monitor list against a real X server (Xvfb): pixel-exact copies
// through shared memory and through the connection, XRandR monitors, the capture state's
// failures, and a server that goes away mid-run.
#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <optional>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "capture_test_support.hpp"
#include "corvane_capture/encoder.hpp"
#include "corvane_capture/platform/capture.hpp"
#include "corvane_capture/platform/screen_source.hpp"
#include "corvane_test/logged_records.hpp"
#include "corvane_test/subprocess.hpp"
#include "corvane_test/xvfb.hpp"

// Last: Xlib's macros (None, Bool) collide with names in the headers above.
#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace corvane_capture::platform {
namespace {

using corvane_capture::testing::Bytes;
using corvane_capture::testing::test_pattern;

// A second X client that draws on the root window.
class Painter {
public:
  // Opens its own connection to the display, separate from the code under test, and throws if that
  // fails.
  explicit Painter(const std::string& display) : display_(XOpenDisplay(display.c_str())) {
    if (display_ == nullptr) throw std::runtime_error("cannot open " + display);
  }
  ~Painter() { XCloseDisplay(display_); }
  Painter(const Painter&) = delete;
  Painter& operator=(const Painter&) = delete;

  // `bgra` as 32-bit pixels 0x00RRGGBB of a depth-24 screen.
  void put(int x, int y, std::uint32_t width, std::uint32_t height, Bytes bgra) {
    // Wraps the caller's buffer in an XImage without copying. Depth is 24 at 32 bits per pixel,
    // and bytes_per_line 0 lets Xlib compute it from the width.
    XImage* image = XCreateImage(display_, DefaultVisual(display_, 0), 24, ZPixmap, 0,
                                 reinterpret_cast<char*>(bgra.data()), width, height, 32, 0);
    ASSERT_NE(image, nullptr);
    XPutImage(display_, DefaultRootWindow(display_), DefaultGC(display_, 0), image, 0, 0, x, y,
              width, height);
    image->data = nullptr;  // owned by `bgra`
    XDestroyImage(image);
    // XSync waits until the server has processed the request, so a capture made afterwards sees
    // the new pixels.
    XSync(display_, False);
  }

  // Fills with the visual's encoding of an 8-bit-per-channel colour.
  void fill(int x, int y, unsigned width, unsigned height, std::uint8_t r, std::uint8_t g, std::uint8_t b) {
    const Visual* visual = DefaultVisual(display_, 0);
    // Rounds an 8-bit value to the channel's bit width and moves it to the mask's position. For a
    // 5-bit red mask 0xF800: shift 11, max 31, and 255 gives (255 * 31 + 127) / 255 = 31, which is
    // 0xF800.
    auto scale = [](std::uint8_t value, unsigned long mask) {
      const int shift = __builtin_ctzl(mask);
      const unsigned long max = mask >> shift;
      return ((value * max + 127) / 255) << shift;
    };
    XSetForeground(display_, DefaultGC(display_, 0),
                   scale(r, visual->red_mask) | scale(g, visual->green_mask) | scale(b, visual->blue_mask));
    XFillRectangle(display_, DefaultRootWindow(display_), DefaultGC(display_, 0), x, y, width, height);
    XSync(display_, False);
  }

private:
  Display* display_;
};

// Copies the rows of rect out of a tightly packed BGRA image image_width pixels wide. The rect
// must lie inside the image.
Bytes crop(const Bytes& image, std::uint32_t image_width, const ScreenRect& rect) {
  Bytes out;
  for (std::uint32_t row = 0; row < rect.height; ++row) {
    const auto begin = image.begin() + ((rect.y + row) * image_width + rect.x) * 4;
    out.insert(out.end(), begin, begin + rect.width * 4);
  }
  return out;
}

void run_xrandr(const std::string& display, std::vector<std::string> arguments) {
  arguments.insert(arguments.begin(), "xrandr");
  // xrandr gets the test server's DISPLAY in its own environment. run.finished is checked first,
  // so a program that did not end is reported before its exit code.
  const auto run = corvane_test::run_program(arguments, {.environment = {{"DISPLAY", display}}});
  ASSERT_TRUE(run.finished);
  ASSERT_EQ(run.exit_code, 0) << run.error_output;
}

class ScreenCapture : public ::testing::Test {
protected:
  // Emplacing replaces any running server. DISPLAY is set process-wide because the capture code
  // and list_monitors open the default display.
  void start_server(corvane_test::Xvfb::Options options = {640, 480, 24}) {
    server_.emplace(options);
    ::setenv("DISPLAY", server_->display().c_str(), 1);
  }
  const std::string& display() const { return server_->display(); }
  // Destroying the Xvfb object ends the server while the capture still holds its connection.
  void stop_server() { server_.reset(); }

  // Two monitors side by side: "left" (primary, 400 × 480) and "right" (240 × 300 lower down).
  void split_screen() {
    // Geometry is width/mm x height/mm + x + y. The leading * marks the primary monitor; "none"
    // attaches no output.
    run_xrandr(display(), {"--setmonitor", "*left", "400/100x480/100+0+0", "screen"});
    run_xrandr(display(), {"--setmonitor", "right", "240/100x300/100+400+180", "none"});
  }

private:
  std::optional<corvane_test::Xvfb> server_;
};

class ScreenSourceCopy : public ScreenCapture, public ::testing::WithParamInterface<bool> {};

TEST_P(ScreenSourceCopy, ReturnsTheScreenPixelExactInBgra) {
  start_server();
  const Bytes pattern = test_pattern(640, 480);
  Painter(display()).put(0, 0, 640, 480, pattern);

  // The parameter selects MIT-SHM copies (true) or plain XGetImage copies (false).
  auto source = open_screen_source({.use_shared_memory = GetParam()});
  ASSERT_TRUE(source.ok()) << source.error().to_string();
  Bytes out;
  ASSERT_TRUE((*source)->copy({0, 0, 640, 480}, out).ok());
  EXPECT_EQ((*source)->uses_shared_memory(), GetParam());
  EXPECT_EQ(out.size(), 640u * 480 * 4);
  EXPECT_TRUE(out == pattern);

  // Another size and place, then the first again: the copy follows each rectangle.
  for (const ScreenRect rect : {ScreenRect{101, 57, 203, 99}, ScreenRect{639, 479, 1, 1}, ScreenRect{0, 0, 640, 480}}) {
    ASSERT_TRUE((*source)->copy(rect, out).ok());
    EXPECT_TRUE(out == crop(pattern, 640, rect)) << rect.x << "," << rect.y;
  }

  // A later change of the screen shows in the next copy.
  Painter(display()).fill(10, 10, 4, 4, 255, 0, 0);
  ASSERT_TRUE((*source)->copy({10, 10, 1, 1}, out).ok());
  // Red drawn by the painter reads back as B 0, G 0, R 255, with alpha 255.
  EXPECT_EQ(out, (Bytes{0, 0, 255, 255}));
}

// The copy for JPEG: the same pixels as the BGRA copy bar the fourth byte, read in place
// from the shared segment, and the same JPEG bytes as the BGRA copy gives.
TEST_P(ScreenSourceCopy, RowsForJpegHoldTheSamePixelsAndGiveTheSameJpeg) {
  start_server();
  const Bytes pattern = test_pattern(640, 480);
  Painter(display()).put(0, 0, 640, 480, pattern);
  auto source = open_screen_source({.use_shared_memory = GetParam()});
  ASSERT_TRUE(source.ok()) << source.error().to_string();

  for (const ScreenRect rect : {ScreenRect{101, 57, 203, 99}, ScreenRect{0, 0, 640, 480}}) {
    Bytes scratch, bgra;
    // copy_rows returns a pointer and a stride. With shared memory the pointer goes into the
    // segment rather than into scratch, and the stride is the segment's row length, not rect.width
    // * 4.
    const auto rows = (*source)->copy_rows(rect, scratch);
    ASSERT_TRUE(rows.ok()) << rows.error().to_string();
    // Only the plain copy, whose image does not outlive the call, needs the scratch buffer.
    EXPECT_EQ(rows->data == scratch.data(), !GetParam());
    ASSERT_TRUE((*source)->copy(rect, bgra).ok());
    for (std::uint32_t y = 0; y < rect.height; ++y) {
      for (std::uint32_t x = 0; x < rect.width; ++x) {
        const std::uint8_t* got = rows->data + y * rows->stride + x * 4;
        const std::uint8_t* want = bgra.data() + (y * rect.width + x) * 4;
        // Only the first three bytes of each pixel are compared, since the fourth may differ
        // between the two copies.
        ASSERT_TRUE(std::equal(got, got + 3, want)) << x << "," << y;
      }
    }
    // Encoding straight from the strided rows must produce byte-for-byte the JPEG that
    // encode_frame produces from the packed copy.
    const auto from_rows = corvane_capture::encoder::encode_jpeg_rows(85, rows->data, rows->stride, rect.width, rect.height);
    const auto from_bgra = corvane_capture::encoder::encode_frame(format_code(FrameFormat::Jpeg), 85, bgra, rect.width, rect.height);
    ASSERT_TRUE(from_rows.ok() && from_bgra.ok());
    EXPECT_TRUE(*from_rows->data == *from_bgra->data);
  }
}

INSTANTIATE_TEST_SUITE_P(SharedMemoryAndPlain, ScreenSourceCopy, ::testing::Values(true, false),
                         [](const auto& info) { return info.param ? "XShm" : "XGetImage"; });

// Two sources opened one after the other on the server of DISPLAY.
CORVANE_TEST_LOGGED_SCENARIO(screen_sources_without_xshm) {
  std::string outcome;
  for (int source_number = 0; source_number < 2; ++source_number) {
    auto source = open_screen_source();
    Bytes out;
    if (!source || !(*source)->copy({0, 0, 640, 480}, out)) return std::string("copy failed");
    outcome += (*source)->uses_shared_memory() ? "shm " : "plain ";
    outcome += out == test_pattern(640, 480) ? "exact;" : "differs;";
  }
  return outcome;
}

TEST_F(ScreenCapture, AServerWithoutXShmIsCopiedThroughTheConnectionAndSaysSoOnce) {
  // Xvfb starts with MIT-SHM disabled, so the default source must fall back to plain copies and
  // warn only once across both sources.
  start_server({640, 480, 24, {"-extension", "MIT-SHM"}});
  const Bytes pattern = test_pattern(640, 480);
  Painter(display()).put(0, 0, 640, 480, pattern);

  const auto run = corvane_test::run_logged("screen_sources_without_xshm");
  EXPECT_EQ(run.outcome.output, "plain exact;plain exact;");

  std::vector<corvane_test::LoggedRecord> warnings;
  for (const auto& record : run.records) {
    if (record.level == "WARN") warnings.push_back(record);
  }
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0].target, "corvane_capture::platform");
  EXPECT_EQ(warnings[0].message, "Shared-memory screen capture unavailable, copying through the X connection");
  EXPECT_NE(std::string(warnings[0].fields.at("reason").as_string()).find("MIT-SHM"), std::string::npos);
}

TEST_F(ScreenCapture, SixteenBitScreensWidenToFullRangeChannels) {
  // A 16-bit screen, 64x16, is filled with six 8-pixel-wide colour columns.
  start_server({64, 16, 16});
  Painter painter(display());
  struct Colour {
    std::uint8_t r, g, b;
  };
  const Colour colours[] = {{255, 0, 0}, {0, 255, 0}, {0, 0, 255}, {255, 255, 255}, {0, 0, 0}, {255, 255, 0}};
  for (int i = 0; i < 6; ++i) painter.fill(i * 8, 0, 8, 16, colours[i].r, colours[i].g, colours[i].b);

  for (bool shm : {true, false}) {
    auto source = open_screen_source({.use_shared_memory = shm});
    ASSERT_TRUE(source.ok());
    Bytes out;
    // One row of 48 pixels from the middle of the screen. Channels of 5 or 6 bits must widen so
    // that their maximum reads as 255 and zero as 0.
    ASSERT_TRUE((*source)->copy({0, 8, 48, 1}, out).ok());
    for (int i = 0; i < 48; ++i) {
      const Colour& c = colours[i / 8];
      EXPECT_EQ(Bytes(out.begin() + i * 4, out.begin() + i * 4 + 4), (Bytes{c.b, c.g, c.r, 255}))
          << "pixel " << i << (shm ? " XShm" : " XGetImage");
    }
  }
}

TEST_F(ScreenCapture, ARectangleBeyondTheScreenIsAFailureNotABlackImage) {
  start_server();
  for (bool shm : {true, false}) {
    auto source = open_screen_source({.use_shared_memory = shm});
    ASSERT_TRUE(source.ok());
    Bytes out = {1, 2, 3};
    // The rectangle reaches x 700 and y 500 on a 640x480 screen, so the server refuses it with
    // BadMatch.
    auto copied = (*source)->copy({600, 400, 100, 100}, out);
    ASSERT_FALSE(copied.ok());
    EXPECT_EQ(copied.error().kind(), corvane_core::CoreError::Kind::Capture);
    EXPECT_TRUE(copied.error().text().starts_with("BitBlt failed: BadMatch")) << copied.error().text();
    // The connection survives a refused request.
    EXPECT_TRUE((*source)->copy({0, 0, 8, 8}, out).ok());
  }
}

TEST_F(ScreenCapture, ListsTheXRandRMonitors) {
  // A lone Xvfb screen is one primary 1280x800 monitor at 60 Hz and scale 1.0.
  start_server({1280, 800, 24});
  auto single = list_monitors();
  ASSERT_EQ(single.size(), 1u);
  EXPECT_EQ(single[0].index, 0u);
  EXPECT_EQ(single[0].width, 1280u);
  EXPECT_EQ(single[0].height, 800u);
  EXPECT_TRUE(single[0].is_primary);
  EXPECT_EQ(single[0].refresh_rate, 60u);
  EXPECT_EQ(single[0].scale_factor, 1.0);

  run_xrandr(display(), {"--setmonitor", "left", "640/100x800/100+0+0", "screen"});
  run_xrandr(display(), {"--setmonitor", "*right", "640/100x400/100+640+400", "none"});
  auto monitors = list_monitors();
  ASSERT_EQ(monitors.size(), 2u);
  // XRandR's enumeration order is not fixed here, so monitors are sorted by x, and the indexes are
  // checked only to be distinct and within 0..1.
  std::sort(monitors.begin(), monitors.end(), [](auto& a, auto& b) { return a.x < b.x; });
  EXPECT_EQ(monitors[0], (MonitorInfo{monitors[0].index, "left", 640, 800, 0, 0, false, 60, 1.0}));
  EXPECT_EQ(monitors[1], (MonitorInfo{monitors[1].index, "right", 640, 400, 640, 400, true, 60, 1.0}));
  EXPECT_NE(monitors[0].index, monitors[1].index);
  EXPECT_LT(std::max(monitors[0].index, monitors[1].index), 2u);
}

TEST_F(ScreenCapture, CapturesTheSelectedMonitorOnly) {
  start_server();
  split_screen();
  const Bytes pattern = test_pattern(640, 480);
  Painter(display()).put(0, 0, 640, 480, pattern);
  const auto monitors = list_monitors();
  ASSERT_EQ(monitors.size(), 2u);

  CaptureStateCell state;
  EncoderSettingsCell raw;
  raw.settings.format = format_code(FrameFormat::Raw);
  for (const MonitorInfo& monitor : monitors) {
    // start_capture takes a monitor index. A Raw capture then returns that monitor's BGRA
    // rectangle, and capture_origin returns its top-left corner.
    auto started = start_capture(static_cast<std::int32_t>(monitor.index));
    ASSERT_TRUE(started.ok());
    state.active = std::move(started).value();
    auto frame = capture_frame(state, raw);
    ASSERT_TRUE(frame.ok()) << frame.error().to_string();
    const ScreenRect rect{monitor.x, monitor.y, monitor.width, monitor.height};
    EXPECT_TRUE(*frame == crop(pattern, 640, rect)) << monitor.name;
    EXPECT_EQ(capture_origin(state), (ScreenPoint{monitor.x, monitor.y}));
  }

  // A negative index is the first monitor of the enumeration.
  auto first = start_capture(-1);
  ASSERT_TRUE(first.ok());
  EXPECT_EQ((ScreenPoint{(*first)->x, (*first)->y}), (ScreenPoint{monitors[0].x, monitors[0].y}));
  EXPECT_EQ((*first)->width, monitors[0].width);

  // Only two monitors exist, so index 2 is refused with its number in the text.
  auto missing = start_capture(2);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().to_string(), "Capture error: Monitor 2 was not found");
}

TEST_F(ScreenCapture, CaptureStateDecidesWhetherAFrameIsTaken) {
  start_server();
  CaptureStateCell state;
  EncoderSettingsCell jpeg;
  auto text = [&] {
    auto frame = capture_frame(state, jpeg);
    return frame.ok() ? std::string("ok") : frame.error().to_string();
  };

  // Without an active capture, frames fail and the origin reads as 0,0.
  EXPECT_EQ(text(), "Capture error: Capture not started");
  EXPECT_EQ(capture_origin(state), (ScreenPoint{0, 0}));

  state.active = std::move(start_capture(0)).value();
  EXPECT_EQ(text(), "ok");
  EXPECT_EQ(text(), "ok");
  EXPECT_EQ(state.active->frames_captured.load(), 2u);

  // After stop_capture the active state remains but refuses frames, and the failed call does not
  // change the count of 2.
  stop_capture(state);
  EXPECT_EQ(text(), "Capture error: Capture is not running");
  EXPECT_EQ(capture_origin(state), (ScreenPoint{0, 0}));
  EXPECT_EQ(state.active->frames_captured.load(), 2u);
}

// The server reports changes (DAMAGE), or the capture compares the pixels it copied.
class ChangedFrames : public ScreenCapture, public ::testing::WithParamInterface<bool> {};

TEST_P(ChangedFrames, AreTakenOnlyWhenTheMonitorOrTheSettingsChanged) {
  corvane_test::Xvfb::Options options{640, 480, 24};
  // Without the DAMAGE extension, change detection falls back to comparing the copied pixels.
  if (!GetParam()) options.extra_arguments = {"-extension", "DAMAGE"};
  start_server(options);
  split_screen();
  CaptureStateCell state;
  EncoderSettingsCell jpeg;
  ChangeWatch watch;
  state.active = std::move(start_capture(0)).value();  // "left"
  // With anyway set, a frame is taken even when nothing changed. A result of ok but empty means
  // the frame was skipped.
  auto taken = [&](bool anyway) {
    auto frame = capture_changed_frame(state, jpeg, watch, anyway);
    EXPECT_TRUE(frame.ok()) << frame.error().to_string();
    return frame.ok() && frame->has_value();
  };
  // The server's report may reach the capture a moment after the drawing client's sync.
  auto eventually_taken = [&] {
    // Polls for up to about two seconds at 1 ms steps.
    for (int i = 0; i < 2000; ++i) {
      if (taken(false)) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return false;
  };

  EXPECT_TRUE(taken(false)) << "the first frame";
  EXPECT_FALSE(taken(false)) << "a still screen";
  EXPECT_TRUE(taken(true)) << "asked for anyway";
  EXPECT_FALSE(taken(false));

  Painter painter(display());
  painter.fill(10, 10, 1, 1, 255, 0, 0);
  EXPECT_TRUE(eventually_taken()) << "one changed pixel";
  EXPECT_FALSE(taken(false));
  // The point 500,300 lies inside "right" (x 400 to 640, y 180 to 480), so the captured "left"
  // monitor is unchanged.
  painter.fill(500, 300, 8, 8, 0, 255, 0);  // on "right" only
  EXPECT_FALSE(taken(false)) << "a change on another monitor";

  // Changing the quality alone counts as new settings and forces a frame.
  jpeg.settings.quality = 95;
  EXPECT_TRUE(taken(false)) << "new settings";
  EXPECT_FALSE(taken(false));
  state.active = std::move(start_capture(1)).value();
  EXPECT_TRUE(taken(false)) << "another monitor";
  EXPECT_FALSE(taken(false));
}

INSTANTIATE_TEST_SUITE_P(DamageAndPixels, ChangedFrames, ::testing::Values(true, false),
                         [](const auto& info) { return info.param ? "DamageReports" : "PixelComparison"; });

TEST_F(ScreenCapture, AServerThatGoesAwayGivesCaptureErrors) {
  start_server();
  CaptureStateCell state;
  EncoderSettingsCell jpeg;
  state.active = std::move(start_capture(0)).value();
  ASSERT_TRUE(capture_frame(state, jpeg).ok());

  stop_server();
  // The first frame after the server ends fails with a lost-connection text.
  auto lost = capture_frame(state, jpeg);
  ASSERT_FALSE(lost.ok());
  EXPECT_EQ(lost.error().to_string(), "Capture error: BitBlt failed: X server connection lost");

  // The next frame reconnects; with no server to reach (and none that took the freed
  // display number meanwhile) that fails too.
  ::unsetenv("DISPLAY");
  // With DISPLAY unset, the reconnect opens the empty display name, which appears as "" in the
  // error. Failed frames leave frames_captured at 1.
  auto unreachable = capture_frame(state, jpeg);
  ASSERT_FALSE(unreachable.ok());
  EXPECT_EQ(unreachable.error().to_string(), "Capture error: BitBlt failed: cannot open X display \"\"");
  EXPECT_EQ(state.active->frames_captured.load(), 1u);
}

TEST_F(ScreenCapture, WithoutADisplayTheListStillNamesOneAndCopiesFail) {
  ::unsetenv("DISPLAY");
  // Without any display, list_monitors still returns a fixed 1920x1080 primary monitor, while
  // opening a screen source fails.
  const auto monitors = list_monitors();
  ASSERT_EQ(monitors.size(), 1u);
  EXPECT_EQ(monitors[0], (MonitorInfo{0, "Primary Display", 1920, 1080, 0, 0, true, 60, 1.0}));

  auto source = open_screen_source();
  ASSERT_FALSE(source.ok());
  EXPECT_EQ(source.error().to_string(), "Capture error: BitBlt failed: cannot open X display \"\"");
}

}  // namespace
}  // namespace corvane_capture::platform
