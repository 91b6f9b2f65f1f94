// The capture service on a real X server (Xvfb), driven through a runtime as the commands
// and the LAN host drive it.
#include "corvane_services/services/capture.hpp"

#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include <boost/json/serialize.hpp>
#include <gtest/gtest.h>

#include "corvane_runtime/runtime.hpp"
#include "corvane_runtime/task.hpp"
#include "corvane_test/logged_records.hpp"
#include "corvane_test/subprocess.hpp"
#include "corvane_test/xvfb.hpp"

namespace corvane_services::services::capture {
namespace {

using Bytes = std::vector<std::uint8_t>;
using corvane_common::config::CaptureSettings;

// Only compression, monitor index and quality are set; everything else keeps CaptureSettings'
// defaults. Tests that leave the monitor at -1 and the quality at 85 still start and capture on
// the 320×240 screen.
CaptureSettings settings(std::string compression, std::int32_t monitor = -1, std::uint8_t quality = 85) {
  CaptureSettings s;
  s.compression = std::move(compression);
  s.monitor_index = monitor;
  s.image_quality = quality;
  return s;
}

// Runs an X client against the test display. Each ASSERT here only returns from this helper, so
// the calling test keeps going after a recorded failure.
void run_x_client(const std::string& display, std::vector<std::string> argv) {
  const auto run = corvane_test::run_program(argv, {.environment = {{"DISPLAY", display}}});
  ASSERT_TRUE(run.finished);
  ASSERT_EQ(run.exit_code, 0) << run.error_output;
}

class CaptureServiceTest : public ::testing::Test {
protected:
  // Members are built in declaration order, so the Xvfb server exists before DISPLAY points at it,
  // and the service is built after the runtime. The root colour is set before the runtime starts,
  // so every frame a test takes sees the solid colour.
  CaptureServiceTest() : server_(corvane_test::Xvfb::Options{320, 240, 24}), runtime_("capture-test", 2) {
    ::setenv("DISPLAY", server_.display().c_str(), 1);
    // A plain root window of one colour: every raw pixel is B 0x99, G 0x66, R 0x33.
    run_x_client(server_.display(), {"xsetroot", "-solid", "#336699"});
    runtime_.start();
  }

  // Blocks the test thread until the awaitable has finished on the runtime's threads.
  template <class T>
  T run(boost::asio::awaitable<T> operation) {
    return corvane_runtime::block_on(runtime_, std::move(operation));
  }

  // Returns "ok" or the error's text, so a test can compare one string and a failure prints the
  // service's message.
  std::string start(CaptureSettings s) {
    auto started = run(service_.start(std::move(s)));
    return started.ok() ? "ok" : started.error().to_string();
  }

  corvane_core::Result<Bytes> frame() { return run(service_.capture_frame()); }

  std::string frame_text() {
    auto f = frame();
    return f.ok() ? "ok" : f.error().to_string();
  }

  // Holds the state mutex so `active` cannot be replaced mid-read. Reports 0 while no capture is
  // active.
  std::uint64_t frames_captured() {
    std::lock_guard lock(service_.state()->mutex);
    return service_.state()->active ? service_.state()->active->frames_captured.load() : 0;
  }

  corvane_test::Xvfb server_;
  corvane_runtime::Runtime runtime_;
  CaptureService service_;
};

bool starts_with(const Bytes& bytes, std::string_view prefix) {
  return bytes.size() >= prefix.size() &&
         std::equal(prefix.begin(), prefix.end(), bytes.begin(),
                    [](char a, std::uint8_t b) { return static_cast<std::uint8_t>(a) == b; });
}

// The expected raw frame is 320 × 240 pixels of 4 bytes, B 0x99, G 0x66, R 0x33, A 0xFF, which is
// 307200 bytes from the xsetroot colour.
TEST_F(CaptureServiceTest, CompressionTextChoosesTheFrameFormat) {
  Bytes solid;
  for (int i = 0; i < 320 * 240; ++i) solid.insert(solid.end(), {0x99, 0x66, 0x33, 0xFF});

  struct Case {
    const char* compression;
    std::uint8_t format;
  };
  // The compression text must match exactly. "JPEG", "h264", the empty text and "webp " with a
  // trailing space all fall back to format 0, whose frame is the raw pixels. Each case restarts
  // the same service.
  for (const Case& c : {Case{"jpeg", 2}, {"webp", 3}, {"JPEG", 0}, {"h264", 0}, {"", 0}, {"webp ", 0}}) {
    SCOPED_TRACE(c.compression);
    ASSERT_EQ(start(settings(c.compression)), "ok");
    EXPECT_EQ(service_.encoder_settings()->settings.format, c.format);
    auto bytes = frame();
    ASSERT_TRUE(bytes.ok()) << bytes.error().to_string();
    switch (c.format) {
      // FF D8 FF E0 is the JPEG start-of-image marker followed by an APP0 segment. WebP output
      // opens with a RIFF container header.
      case 2: EXPECT_TRUE(starts_with(*bytes, "\xFF\xD8\xFF\xE0")); break;
      case 3: EXPECT_TRUE(starts_with(*bytes, "RIFF")); break;
      default: EXPECT_TRUE(*bytes == solid); break;
    }
  }
}

TEST_F(CaptureServiceTest, QualityIsClampedToOneToHundred) {
  // 0 is raised to 1. 150 and 255, the largest uint8_t value, are lowered to 100.
  for (const auto& [configured, used] : {std::pair{0, 1}, {1, 1}, {85, 85}, {100, 100}, {150, 100}, {255, 100}}) {
    ASSERT_EQ(start(settings("jpeg", 0, static_cast<std::uint8_t>(configured))), "ok");
    EXPECT_EQ(service_.encoder_settings()->settings.quality, used) << configured;
  }
}

// The refusal texts differ: "not started" before any start, "is not running" after a stop. A stop
// with nothing running succeeds and changes neither.
TEST_F(CaptureServiceTest, StartStopAndFramesFollowTheCaptureState) {
  EXPECT_EQ(frame_text(), "Capture error: Capture not started");
  run(service_.stop());  // nothing to stop: still fine
  EXPECT_EQ(frame_text(), "Capture error: Capture not started");

  ASSERT_EQ(start(settings("jpeg")), "ok");
  EXPECT_EQ(frame_text(), "ok");
  EXPECT_EQ(frame_text(), "ok");
  EXPECT_EQ(frames_captured(), 2u);

  // A second start begins afresh.
  ASSERT_EQ(start(settings("jpeg")), "ok");
  // The counter belongs to the active capture, so a second start resets it to zero.
  EXPECT_EQ(frames_captured(), 0u);
  EXPECT_EQ(frame_text(), "ok");
  EXPECT_EQ(frames_captured(), 1u);

  run(service_.stop());
  EXPECT_EQ(frame_text(), "Capture error: Capture is not running");
  ASSERT_EQ(start(settings("jpeg")), "ok");
  EXPECT_EQ(frame_text(), "ok");
}

// A start on monitor 5 fails, yet the encoder already holds webp at quality 0 clamped to 1. The
// monitor 0 capture keeps running, so its count goes from 1 to 2 and its next frame is WebP.
TEST_F(CaptureServiceTest, AMissingMonitorKeepsTheEarlierCaptureWithTheNewFormat) {
  ASSERT_EQ(start(settings("jpeg", 0)), "ok");
  ASSERT_EQ(frame_text(), "ok");
  EXPECT_EQ(start(settings("webp", 5, 0)), "Capture error: Monitor 5 was not found");

  EXPECT_EQ(service_.encoder_settings()->settings.quality, 1);
  auto bytes = frame();
  ASSERT_TRUE(bytes.ok());
  EXPECT_TRUE(starts_with(*bytes, "RIFF"));
  EXPECT_EQ(frames_captured(), 2u);
}

TEST_F(CaptureServiceTest, RegionOriginIsTheCapturedMonitorsCorner) {
  // The xrandr geometry is width/mm x height/mm + x + y. "left" (starred, so primary) covers
  // 200×240 at 0,0; "right" covers 120×100 at 200,140.
  run_x_client(server_.display(), {"xrandr", "--setmonitor", "*left", "200/100x240/100+0+0", "screen"});
  run_x_client(server_.display(), {"xrandr", "--setmonitor", "right", "120/100x100/100+200+140", "none"});
  const auto monitors = run(service_.list_monitors());
  ASSERT_EQ(monitors.size(), 2u);
  const auto right = std::find_if(monitors.begin(), monitors.end(), [](auto& m) { return m.name == "right"; });
  ASSERT_NE(right, monitors.end());

  EXPECT_EQ(service_.region_origin(), (ScreenPoint{0, 0}));
  ASSERT_EQ(start(settings("raw", static_cast<std::int32_t>(right->index))), "ok");
  EXPECT_EQ(service_.region_origin(), (ScreenPoint{200, 140}));
  auto bytes = frame();
  ASSERT_TRUE(bytes.ok());
  // A raw frame of the right monitor is 120 × 100 × 4 = 48000 bytes, not the full screen's size.
  EXPECT_EQ(bytes->size(), 120u * 100 * 4);

  run(service_.stop());
  EXPECT_EQ(service_.region_origin(), (ScreenPoint{0, 0}));
}

// Eight frames are requested at once on the two-thread runtime. Every one must succeed and the
// counter must reach exactly 8, so no capture or increment is lost to overlap.
TEST_F(CaptureServiceTest, ConcurrentCallersAreSerialised) {
  ASSERT_EQ(start(settings("jpeg")), "ok");
  constexpr int kCallers = 8;
  auto all = [this]() -> boost::asio::awaitable<int> {
    std::vector<corvane_runtime::TaskHandle<corvane_core::Result<Bytes>>> tasks;
    for (int i = 0; i < kCallers; ++i) {
      tasks.push_back(corvane_runtime::spawn([this] { return service_.capture_frame(); }));
    }
    int good = 0;
    for (auto& task : tasks) {
      auto result = co_await task.join();
      if (result.ok() && result.value().ok()) ++good;
      // Origins are read while captures run.
      (void)service_.region_origin();
    }
    co_return good;
  };
  EXPECT_EQ(run(all()), kCallers);
  EXPECT_EQ(frames_captured(), static_cast<std::uint64_t>(kCallers));
}

// Runs in a child process so its log output can be collected. The start on monitor 7 must be
// refused, and stop is called twice.
CORVANE_TEST_LOGGED_SCENARIO(capture_start_and_stop) {
  corvane_runtime::Runtime runtime("capture-log", 1);
  CaptureService service;
  CaptureSettings s = settings("jpeg", 0);
  s.target_fps = 24;
  auto missing = settings("jpeg", 7);
  const bool started = corvane_runtime::block_on(runtime, service.start(s)).ok();
  const bool refused = !corvane_runtime::block_on(runtime, service.start(missing)).ok();
  corvane_runtime::block_on(runtime, service.stop());
  corvane_runtime::block_on(runtime, service.stop());
  return std::string(started && refused ? "ok" : "start failed");
}

// Field values are JSON-serialised, hence monitor=0. The refused start adds no line. The first
// stop is logged by both layers, the second stop only by the service.
TEST(CaptureServiceLog, StartAndStopAreLoggedByTheCaptureLayerAndTheService) {
  corvane_test::Xvfb server(corvane_test::Xvfb::Options{64, 48, 24});
  const auto run = corvane_test::run_logged("capture_start_and_stop",
                                            {.environment = {{"DISPLAY", server.display()}}});
  EXPECT_EQ(run.outcome.output, "ok");

  std::vector<std::string> lines;
  for (const auto& record : run.records) {
    std::string line = record.level + " " + record.target + " " + record.message;
    for (const auto& [name, value] : record.fields) line += " " + std::string(name) + "=" + boost::json::serialize(value);
    lines.push_back(line);
  }
  EXPECT_EQ(lines, (std::vector<std::string>{
                       "INFO corvane_capture::platform Screen capture started monitor=0",
                       "INFO corvane_services::services::capture Screen capture started fps=24",
                       "INFO corvane_capture::platform Screen capture stopped",
                       "INFO corvane_services::services::capture Screen capture stopped",
                       "INFO corvane_services::services::capture Screen capture stopped",
                   }));
}

}  // namespace
}  // namespace corvane_services::services::capture
