// The host's per-frame work without the network: the same capture service, settings and
// pacing as the LAN host's frame stream, and the seal its writer puts on every frame.
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <vector>

#include <benchmark/benchmark.h>

#include "bench_sides.hpp"
#include "corvane_capture/encoder.hpp"
#include "corvane_capture/platform/screen_source.hpp"
#include "corvane_crypto/key_schedule.hpp"
#include "corvane_crypto/p2p_cipher.hpp"
#include "corvane_network/lan_session/wire.hpp"
#include "corvane_runtime/runtime.hpp"
#include "corvane_runtime/task.hpp"
#include "corvane_runtime/time.hpp"
#include "corvane_services/managers/lan_session.hpp"
#include "screen_stamp.hpp"

namespace corvane_services::bench {
namespace {

namespace asio = boost::asio;
namespace ls = corvane_network::lan_session;
using corvane_runtime::Clock;
using managers::lan_session::CaptureService;
using managers::lan_session::LanSessionManager;

// Totals for the whole process: with RUSAGE_SELF, CPU time and minor faults include every thread,
// the runtime's two workers among them.
struct Usage {
  std::uint64_t cpu_us = 0;
  std::uint64_t minor_faults = 0;
};

Usage usage_now() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  // For example, 1 s and 250,000 µs give 1,250,000 µs.
  const auto micros = [](const timeval& t) {
    return static_cast<std::uint64_t>(t.tv_sec) * 1'000'000 + static_cast<std::uint64_t>(t.tv_usec);
  };
  return {micros(usage.ru_utime) + micros(usage.ru_stime), static_cast<std::uint64_t>(usage.ru_minflt)};
}

// Truncates toward zero, so the sub-microsecond part of each span is dropped.
std::uint64_t micros_between(Clock::time_point from, Clock::time_point to) {
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(to - from).count());
}

// A cipher under fresh keys, as a handshake would leave it.
std::shared_ptr<corvane_crypto::P2pCipher> session_cipher() {
  // Any key failure throws; the exception reaches main's mode branch, which exits with 2.
  auto own = corvane_crypto::x25519_keypair();
  auto peer = corvane_crypto::x25519_keypair();
  if (!own || !peer) throw std::runtime_error("key pair generation failed");
  auto shared = corvane_crypto::x25519_shared_secret(*own, peer->public_key());
  if (!shared) throw std::runtime_error(shared.error().to_string());
  // The seal's cost depends on the keys' form, not their values, so the transcript is fixed bytes
  // of the required length.
  const std::vector<std::uint8_t> transcript(2 * ls::kHelloMinLength, 0x5a);
  return corvane_crypto::P2pCipher::from_keys(
      corvane_crypto::SessionKeys::derive(corvane_crypto::Role::Host, *shared, std::nullopt, transcript));
}

// Where one frame's wall time goes, each step timed on its own after the paced run, and
// how old the screen's stamp is when a copy starts (what the latency's upper bound adds).
struct Breakdown {
  std::uint64_t copy_us = 0;
  std::uint64_t encode_us = 0;
  std::uint64_t one_piece_encode_us = 0;  // the same JPEG in one strip
  std::uint64_t stamp_age_median_us = 0;
  std::uint64_t stamp_age_max_us = 0;
};

// Thirty samples of each step; the averages use integer division, so they are whole microseconds.
Breakdown break_down(std::uint32_t width, std::uint32_t height) {
  constexpr int kSamples = 30;
  auto opened = corvane_capture::platform::open_screen_source();
  if (!opened) throw std::runtime_error(opened.error().to_string());
  auto source = std::move(opened).value();
  const corvane_capture::platform::ScreenRect screen{0, 0, width, height};
  std::vector<std::uint8_t> pixels;
  // The first copy also sets up the shared segment.
  if (const auto copied = source->copy(screen, pixels); !copied) throw std::runtime_error(copied.error().to_string());
  Breakdown result;
  std::vector<std::uint64_t> ages;
  // Timed as the JPEG capture copies: the screen's rows where they lie.
  std::vector<std::uint8_t> scratch;
  for (int i = 0; i < kSamples; ++i) {
    const std::uint64_t start = monotonic_micros();
    const auto rows = source->copy_rows(screen, scratch);
    if (!rows) throw std::runtime_error(rows.error().to_string());
    result.copy_us += monotonic_micros() - start;
    // When rows are not packed, no age is recorded, and if every sample is skipped both age fields
    // stay 0.
    if (rows->stride != std::size_t{width} * 4) continue;  // the stamp reader takes packed rows
    const auto stamp = read_stamp_bgra({rows->data, rows->stride * height}, static_cast<int>(width));
    // A stamp drawn after the copy started counts as age 0, which avoids an unsigned wrap.
    if (stamp) ages.push_back(*stamp < start ? start - *stamp : 0);
  }
  const auto jpeg = corvane_capture::format_code(corvane_capture::FrameFormat::Jpeg);
  for (int i = 0; i < kSamples; ++i) {
    const std::uint64_t start = monotonic_micros();
    // JPEG at quality 85, over the whole frame copied above.
    auto encoded = corvane_capture::encoder::encode_frame(jpeg, 85, pixels, width, height);
    if (!encoded) throw std::runtime_error(encoded.error().to_string());
    result.encode_us += monotonic_micros() - start;
  }
  for (int i = 0; i < kSamples; ++i) {
    const std::uint64_t start = monotonic_micros();
    // The final argument 1 asks for a single strip; the stride is width × 4, matching the packed
    // pixels.
    auto encoded = corvane_capture::encoder::encode_jpeg_strips(85, corvane_capture::encoder::jpeg_subsampling(85),
                                                                pixels.data(), std::size_t{width} * 4, width, height, 1);
    if (!encoded) throw std::runtime_error(encoded.error().to_string());
    result.one_piece_encode_us += monotonic_micros() - start;
  }
  result.copy_us /= kSamples;
  result.encode_us /= kSamples;
  result.one_piece_encode_us /= kSamples;
  if (!ages.empty()) {
    std::sort(ages.begin(), ages.end());
    // The upper middle: with 30 ages this is index 15.
    result.stamp_age_median_us = ages[ages.size() / 2];
    result.stamp_age_max_us = ages.back();
  }
  return result;
}

struct Totals {
  std::uint64_t frames = 0;
  std::uint64_t capture_us = 0;
  std::uint64_t seal_us = 0;
};

// Runs at the stream's pacing; only ticks after the warm-up are counted, and the loop ends at the
// first tick at or after the end, without capturing on that tick.
asio::awaitable<int> pipeline(int warmup_seconds, int seconds) {
  CaptureService capture;
  auto starting = capture.start(corvane_common::config::CaptureSettings{});
  if (const auto started = co_await std::move(starting); !started) {
    std::printf("capture failed: %s\n", started.error().to_string().c_str());
    co_return 1;
  }
  std::uint32_t capture_width = 0, capture_height = 0;
  {
    // The frame size is read under the capture state's mutex, since the capture service holds that
    // state.
    std::lock_guard lock(capture.state()->mutex);
    capture_width = capture.state()->active->width;
    capture_height = capture.state()->active->height;
  }
  const auto cipher = session_cipher();
  // The period for 30 fps taken from the LAN session manager, so the pacing matches the host's
  // stream.
  corvane_runtime::Interval interval(LanSessionManager::stream_period(30), corvane_runtime::MissedTick::Burst);

  const auto measure_from = Clock::now() + std::chrono::seconds(warmup_seconds);
  const auto end = measure_from + std::chrono::seconds(seconds);
  bool measuring = false;
  Totals totals;
  Usage usage_start;
  Clock::time_point wall_start;
  for (;;) {
    co_await interval.tick();
    const auto now = Clock::now();
    if (now >= end) break;
    // CPU, fault and wall baselines are taken at the first tick past the warm-up, so the warm-up's
    // cost is excluded.
    if (!measuring && now >= measure_from) {
      measuring = true;
      usage_start = usage_now();
      wall_start = now;
    }
    auto capturing = capture.capture_frame();
    auto image = co_await std::move(capturing);
    if (!image) {
      std::printf("capture failed: %s\n", image.error().to_string().c_str());
      co_return 1;
    }
    const auto captured = Clock::now();
    const auto kind = ls::kind_byte(ls::LanRecordKind::Frame);
    // Seals the captured image as a frame record; its time, from captured to after the seal, is
    // kept apart from capture's.
    auto sealed = cipher->seal(kind, *image);
    if (!sealed) {
      std::printf("seal failed: %s\n", sealed.error().to_string().c_str());
      co_return 1;
    }
    const auto header = ls::encode_frame_header(kind, static_cast<std::uint32_t>(sealed->size()));
    // Keeps the header and the sealed bytes from being removed as unused work.
    benchmark::DoNotOptimize(header);
    benchmark::DoNotOptimize(sealed->data());
    if (measuring) {
      ++totals.frames;
      totals.capture_us += micros_between(now, captured);
      totals.seal_us += micros_between(captured, Clock::now());
    }
  }
  // Taken before the capture stops, so the cost of stopping is not counted.
  const Usage usage_end = usage_now();
  const std::uint64_t wall = micros_between(wall_start, Clock::now());
  auto stopping = capture.stop();
  co_await std::move(stopping);

  // Runs after the paced loop and the stop, so its copies and encodes do not compete with the
  // paced run; it uses the size the capture reported.
  const auto parts = break_down(capture_width, capture_height);
  // Clamped only for the averages; the raw count printed can be 0, and run_alone rejects that.
  const std::uint64_t frames = std::max<std::uint64_t>(totals.frames, 1);
  const auto u = [](std::uint64_t value) { return static_cast<unsigned long long>(value); };
  // run_alone parses this line as "pipeline" followed by key-value pairs, so the keys must keep
  // these names.
  std::printf("pipeline frames %llu cpu_us %llu minor_faults %llu wall_us %llu capture_us %llu seal_us %llu copy_us %llu "
              "encode_us %llu one_piece_encode_us %llu stamp_age_median_us %llu "
              "stamp_age_max_us %llu\n",
              u(totals.frames), u(usage_end.cpu_us - usage_start.cpu_us),
              u(usage_end.minor_faults - usage_start.minor_faults), u(wall), u(totals.capture_us / frames), u(totals.seal_us / frames),
              u(parts.copy_us), u(parts.encode_us), u(parts.one_piece_encode_us),
              u(parts.stamp_age_median_us),
              u(parts.stamp_age_max_us));
  co_return 0;
}

}  // namespace

int run_pipeline_side(int warmup_seconds, int seconds) {
  // Two worker threads; block_on returns the coroutine's result, which becomes the process's exit
  // code.
  corvane_runtime::Runtime runtime("bench-pipeline", 2);
  runtime.start();
  return corvane_runtime::block_on(runtime, pipeline(warmup_seconds, seconds));
}

}  // namespace corvane_services::bench
