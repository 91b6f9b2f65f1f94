// The LAN stream at 1920 × 1080 (and 3840 × 2160) and 30 fps between two machines: network namespaces joined
// by a veth pair, the LAN session driver hosting an Xvfb screen that shows a desktop with
// a running time stamp on machine A, and this program's own viewer on machine B. Reports
// the frame rate the viewer receives, the host's CPU per frame next to the CPU per frame
// of the same capture + encode + seal run alone, and capture-to-receive latency; then, at
// 1080p, the host's CPU while a viewer watches a screen where nothing changes.
//
// Needs root (network namespaces); without it, says so and measures nothing.
// CORVANE_LAN_BENCH_SECONDS sets the measured window (default 10 s).
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "bench_sides.hpp"
#include "corvane_network/lan_session/wire.hpp"
#include "corvane_test/benchmark_main.hpp"
#include "corvane_test/subprocess.hpp"
#include "corvane_test/temp_dir.hpp"
#include "corvane_test/veth_pair.hpp"
#include "corvane_test/xvfb.hpp"
#include "desktop_painter.hpp"
#include "screen_stamp.hpp"

namespace {

namespace bench = corvane_services::bench;
using namespace std::chrono_literals;
using corvane_test::VethPair;

// Used three times: as the pipeline side's warm-up argument, as the gap between the viewer's
// approval and the start of its measured window, and in the child deadlines.
constexpr int kWarmupSeconds = 2;
constexpr double kTargetFps = 30.0;
constexpr double kTargetCpuRatio = 1.15;
constexpr double kTargetMedianLatencyMs = 8.0;

// std::atoi gives 0 for text that is not a number, so an unset, zero, negative or unreadable value
// all fall back to 10 seconds; "abc" gives 0 and then 10.
int measured_seconds() {
  const char* text = std::getenv("CORVANE_LAN_BENCH_SECONDS");
  const int seconds = text != nullptr ? std::atoi(text) : 0;
  return seconds > 0 ? seconds : 10;
}

// Child runs start this same binary, and main sends them to the --pipeline-side or --viewer-side
// branch.
std::string self_path() { return std::filesystem::read_symlink("/proc/self/exe").string(); }

// A file that cannot be opened yields an empty string rather than an exception; process_cpu_ticks
// relies on this once a process is gone.
std::string read_text(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

std::vector<std::string> words_of(const std::string& line) {
  std::istringstream in(line);
  std::vector<std::string> words;
  for (std::string word; in >> word;) words.push_back(word);
  return words;
}

// utime + stime of a whole process, in clock ticks; nothing once it is gone.
std::optional<std::uint64_t> process_cpu_ticks(int pid) {
  // When the process has ended, the text is empty, no ')' is found and the result is nullopt.
  const std::string stat = read_text("/proc/" + std::to_string(pid) + "/stat");
  // The name in parentheses may hold spaces; the fields after it are fixed.
  const auto name_end = stat.rfind(')');
  if (name_end == std::string::npos) return std::nullopt;
  // The first field after the name is the process state (field 3 of /proc/pid/stat), so utime
  // (field 14) is index 11 and stime (field 15) is index 12.
  const auto fields = words_of(stat.substr(name_end + 1));
  if (fields.size() < 13) return std::nullopt;
  return std::stoull(fields[11]) + std::stoull(fields[12]);
}

// Ticks are converted through the system's tick rate; at 100 ticks per second, 37 ticks give 370
// ms, and one tick is 10 ms, so short spans are coarse.
double ticks_to_ms(std::uint64_t ticks) { return 1000.0 * static_cast<double>(ticks) / static_cast<double>(::sysconf(_SC_CLK_TCK)); }

// One reading of the host: a time from bench::monotonic_micros and the host's cumulative CPU ticks
// at that time.
struct CpuSample {
  std::uint64_t at_us = 0;
  std::uint64_t ticks = 0;
};

// Filled by run_alone from the single line that the pipeline side prints.
struct Alone {
  std::uint64_t frames = 0;
  double cpu_ms_per_frame = 0;
  double fps = 0;
  double capture_ms = 0;  // capture + encode, wall time per frame
  double seal_ms = 0;
  double faults_per_frame = 0;  // minor page faults
  // Each step on its own.
  double copy_ms = 0;
  double encode_ms = 0;
  double one_piece_encode_ms = 0;
  double stamp_age_median_ms = 0;
  double stamp_age_max_ms = 0;
};

// from_us and to_us are the CPU sample times that bound the window, not the nominal window edges.
struct Received {
  std::uint64_t from_us = 0;
  std::uint64_t to_us = 0;
  std::uint64_t frames = 0;
  double window_s = 0;
  double fps = 0;
  double longest_gap_ms = 0;
  double mean_kib = 0;
  std::uint64_t stamps_read = 0;
  double latency_median_ms = 0;
  double latency_p95_ms = 0;
  double latency_max_ms = 0;
};

struct Measurement {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  // Before and after the session, so that a drift of the machine's speed shows.
  Alone alone;
  Alone alone_after;
  Received received;
  double host_cpu_ms_per_frame = 0;
  double host_idle_cpu_ms_per_s = 0;  // listening with no viewer
  // A viewer watching a still screen: the host's CPU per 10 s and the frames it got.
  std::optional<double> still_cpu_ms_per_10s;
  std::uint64_t still_frames = 0;
  double still_window_s = 0;
  bench::StampTiming stamp;

  // The mean of the runs before and after the session, so that a change in the machine's speed
  // during the bench is averaged out.
  double alone_cpu_ms_per_frame() const { return (alone.cpu_ms_per_frame + alone_after.cpu_ms_per_frame) / 2; }
  // With the host at 4.6 ms per frame and the alone runs at 4.0 ms, this gives 1.15.
  double cpu_ratio() const { return host_cpu_ms_per_frame / alone_cpu_ms_per_frame(); }
};

// The value of the sorted `values` at quantile q (nearest rank).
double quantile(const std::vector<double>& sorted, double q) {
  // An empty input gives 0, so a run with no readable stamps reports zero latencies.
  if (sorted.empty()) return 0;
  // Nearest rank on ten values: q 0.5 gives ceil(5) = 5, which is index 4; q 0.95 gives ceil(9.5)
  // = 10, which is index 9, the largest. The clamp maps q 0 to the first value.
  const auto rank = static_cast<std::size_t>(std::ceil(q * static_cast<double>(sorted.size())));
  return sorted[std::clamp<std::size_t>(rank, 1, sorted.size()) - 1];
}

// Runs this binary's pipeline side on the same display and parses its report; the deadline adds 30
// s to the warm-up and measured time for start-up and the step breakdown that follows the paced
// run.
Alone run_alone(const std::string& display, int seconds) {
  corvane_test::ProgramOptions options;
  options.environment = {{"DISPLAY", display}};
  options.deadline = std::chrono::seconds(kWarmupSeconds + seconds + 30);
  const auto outcome = corvane_test::run_program(
      {self_path(), "--pipeline-side", std::to_string(kWarmupSeconds), std::to_string(seconds)}, options);
  // The output reads "pipeline key value key value ...": word 0 is the tag, and pairs start at
  // index 1.
  const auto words = words_of(outcome.output);
  std::map<std::string, double> values;
  // The bound i + 1 < size drops a trailing key that has no value; std::stod throws on a value
  // that is not a number, and lan_stream turns that into a skipped benchmark.
  for (std::size_t i = 1; i + 1 < words.size(); i += 2) values[words[i]] = std::stod(words[i + 1]);
  // operator[] inserts 0 for an absent key, so a missing frames count fails like a zero count;
  // rejecting zero frames also keeps the divisions below away from zero.
  if (!outcome.finished || outcome.exit_code != 0 || words.empty() || words[0] != "pipeline" || values["frames"] == 0) {
    throw std::runtime_error("the pipeline alone failed: " + outcome.output + outcome.error_output);
  }
  Alone alone;
  alone.frames = static_cast<std::uint64_t>(values["frames"]);
  // For example, 1,200,000 µs of CPU over 300 frames gives 1200 ms / 300 = 4 ms per frame.
  alone.cpu_ms_per_frame = values["cpu_us"] / 1000.0 / values["frames"];
  // For example, 300 frames in a wall time of 10,000,000 µs give 30 fps.
  alone.fps = values["frames"] / (values["wall_us"] / 1e6);
  // The pipeline side already prints capture_us and seal_us per frame; any key it did not print
  // reads as 0 here.
  alone.capture_ms = values["capture_us"] / 1000.0;
  alone.seal_ms = values["seal_us"] / 1000.0;
  alone.faults_per_frame = values["minor_faults"] / values["frames"];
  alone.copy_ms = values["copy_us"] / 1000.0;
  alone.encode_ms = values["encode_us"] / 1000.0;
  alone.one_piece_encode_ms = values["one_piece_encode_us"] / 1000.0;
  alone.stamp_age_median_ms = values["stamp_age_median_us"] / 1000.0;
  alone.stamp_age_max_ms = values["stamp_age_max_us"] / 1000.0;
  return alone;
}

// Rereads the whole file every 20 ms until the text appears or the limit passes.
bool eventually_contains(const std::filesystem::path& path, const std::string& wanted, std::chrono::milliseconds limit) {
  for (const auto end = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < end;) {
    if (read_text(path).find(wanted) != std::string::npos) return true;
    std::this_thread::sleep_for(20ms);
  }
  return false;
}

struct ViewerRun {
  corvane_test::ChildOutcome outcome;
  std::vector<CpuSample> host_cpu;
};

// Runs the viewer on machine B to its end, sampling the host's CPU meanwhile.
ViewerRun run_viewer(const VethPair& pair, int host_pid, int seconds) {
  corvane_test::ProgramOptions options;
  options.deadline = std::chrono::seconds(seconds + 40);
  // The viewer runs inside namespace B and is told the host's address in namespace A.
  const auto argv = pair.in_b({self_path(), "--viewer-side", VethPair::kAddressA, std::to_string(seconds)});
  ViewerRun run;
  std::atomic<bool> done{false};
  std::exception_ptr failure;
  // The viewer blocks on its own thread so that this thread can sample the host meanwhile. An
  // exception is caught and rethrown after the join, because an exception escaping a std::thread
  // would end the program.
  std::thread viewer([&] {
    try {
      run.outcome = corvane_test::run_program(argv, options);
    } catch (...) {
      failure = std::current_exception();
    }
    // Set after run.outcome is written; the join below makes that result visible before it is
    // read.
    done.store(true);
  });
  while (!done.load()) {
    // A sample is taken every 50 ms; none is recorded for an interval when the host's stat file
    // cannot be read.
    if (const auto ticks = process_cpu_ticks(host_pid)) run.host_cpu.push_back({bench::monotonic_micros(), *ticks});
    std::this_thread::sleep_for(50ms);
  }
  viewer.join();
  if (failure) std::rethrow_exception(failure);
  return run;
}

struct Arrival {
  std::uint64_t received_us = 0;
  // Empty when the viewer printed "-", meaning no stamp could be read from that frame.
  std::optional<std::uint64_t> stamp_us;
  std::uint64_t bytes = 0;
};

// The arrivals of the viewer's report and its approval time.
std::vector<Arrival> parse_viewer(const std::string& output, std::uint64_t& approved_us) {
  // The lines read are "approved <us>", "frame <received_us> <stamp_us or -> <bytes>" and "end";
  // any other line is ignored, and a later "approved" line overrides an earlier one.
  std::vector<Arrival> arrivals;
  bool ended = false;
  approved_us = 0;
  std::istringstream lines(output);
  for (std::string line; std::getline(lines, line);) {
    const auto words = words_of(line);
    if (words.size() == 2 && words[0] == "approved") approved_us = std::stoull(words[1]);
    if (words.size() == 4 && words[0] == "frame") {
      Arrival arrival{std::stoull(words[1]), std::nullopt, std::stoull(words[3])};
      if (words[2] != "-") arrival.stamp_us = std::stoull(words[2]);
      arrivals.push_back(arrival);
    }
    if (words.size() == 1 && words[0] == "end") ended = true;
  }
  // The run counts as finished only with a nonzero approval time and an "end" line; otherwise the
  // whole output goes into the error.
  if (approved_us == 0 || !ended) throw std::runtime_error("the viewer did not finish: " + output);
  return arrivals;
}

// Frames and latency over the window [from, to] of the monotonic clock.
Received summarise(const std::vector<Arrival>& arrivals, std::uint64_t from, std::uint64_t to) {
  Received received;
  received.from_us = from;
  received.to_us = to;
  received.window_s = static_cast<double>(to - from) / 1e6;
  std::vector<double> latencies;
  std::uint64_t previous = 0, bytes = 0;
  for (const auto& arrival : arrivals) {
    // Both window ends are inclusive.
    if (arrival.received_us < from || arrival.received_us > to) continue;
    ++received.frames;
    bytes += arrival.bytes;
    // Gaps are measured between consecutive counted arrivals in the order printed; the first
    // counted arrival only sets previous.
    if (previous != 0) {
      received.longest_gap_ms = std::max(received.longest_gap_ms, static_cast<double>(arrival.received_us - previous) / 1000.0);
    }
    previous = arrival.received_us;
    // A stamp later than its arrival is dropped, because the unsigned difference would otherwise
    // wrap to a huge latency.
    if (arrival.stamp_us && *arrival.stamp_us <= arrival.received_us) {
      latencies.push_back(static_cast<double>(arrival.received_us - *arrival.stamp_us) / 1000.0);
    }
  }
  // Also keeps the fps and mean_kib divisions below away from zero.
  if (received.frames == 0) throw std::runtime_error("no frame arrived in the measured window");
  // For example, 299 frames in a window of 9.96 s give 30.02 fps.
  received.fps = static_cast<double>(received.frames) / received.window_s;
  received.mean_kib = static_cast<double>(bytes) / static_cast<double>(received.frames) / 1024.0;
  received.stamps_read = latencies.size();
  std::sort(latencies.begin(), latencies.end());
  received.latency_median_ms = quantile(latencies, 0.5);
  received.latency_p95_ms = quantile(latencies, 0.95);
  received.latency_max_ms = latencies.empty() ? 0 : latencies.back();
  return received;
}

// The host's CPU over the measured window of a viewer run, and the frames in it.
struct Window {
  double cpu_ms = 0;
  Received received;
};

Window viewer_window(const VethPair& pair, corvane_test::BackgroundProgram& host, const std::filesystem::path& log,
                     int seconds) {
  // The viewer is given one second beyond the warm-up and measured time, so that it outlives the
  // window's end.
  const auto viewer = run_viewer(pair, host.pid(), kWarmupSeconds + seconds + 1);
  if (!viewer.outcome.finished || viewer.outcome.exit_code != 0) {
    throw std::runtime_error("the viewer failed: " + viewer.outcome.output + viewer.outcome.error_output +
                             "\nhost: " + read_text(log));
  }
  std::uint64_t approved_us = 0;
  const auto arrivals = parse_viewer(viewer.outcome.output, approved_us);

  // The window runs between two CPU samples, so frames and CPU cover the same time.
  const std::uint64_t window_from = approved_us + kWarmupSeconds * 1'000'000ULL;
  const std::uint64_t window_to = window_from + static_cast<std::uint64_t>(seconds) * 1'000'000ULL;
  const auto& samples = viewer.host_cpu;
  // Takes the first sample at or after the start and the last at or before the end, so the window
  // actually used lies inside the nominal one.
  const auto first = std::find_if(samples.begin(), samples.end(), [&](const CpuSample& s) { return s.at_us >= window_from; });
  const auto last = std::find_if(samples.rbegin(), samples.rend(), [&](const CpuSample& s) { return s.at_us <= window_to; });
  // Fails when no sample falls inside the window, or when only one does.
  if (first == samples.end() || last == samples.rend() || last->at_us <= first->at_us) {
    throw std::runtime_error("the host's CPU was not sampled over the window");
  }
  Window window;
  // The window's length is therefore the span between samples, such as 9.95 s, and frames are
  // counted over that same span.
  window.received = summarise(arrivals, first->at_us, last->at_us);
  window.cpu_ms = ticks_to_ms(last->ticks - first->ticks);
  return window;
}

// Steps in order: the pipeline alone; the host started in namespace A; its idle CPU; a viewer on
// the changing desktop; the stamp's redraw timing; at 1080p, a viewer on a still screen; the host
// stopped; the pipeline alone again.
Measurement measure(std::uint32_t width, std::uint32_t height, bool still_screen) {
  const int seconds = measured_seconds();
  corvane_test::TempDir dir;
  VethPair pair;
  corvane_test::Xvfb xvfb(corvane_test::Xvfb::Options{static_cast<int>(width), static_cast<int>(height), 24, {}});
  // Kept in an optional so that the still-screen step can stop the painter and start it again.
  std::optional<bench::DesktopPainter> painter(std::in_place, xvfb.display());
  Measurement result;
  result.width = width;
  result.height = height;

  // While nothing else of the bench runs.
  result.alone = run_alone(xvfb.display(), seconds);

  const auto log = dir / "host.log";
  // The last argument is 2 × (warm-up + seconds) + 120, for example 2 × (2 + 10) + 120 = 144,
  // which leaves room for both viewer runs.
  corvane_test::BackgroundProgram host(
      pair.in_a({"env", "DISPLAY=" + xvfb.display(), CORVANE_LAN_DRIVER, "host", VethPair::kAddressA,
                 std::to_string(corvane_network::lan_session::kSessionPort),
                 std::to_string(2 * (kWarmupSeconds + seconds) + 120)}),
      log.string());
  // The host has up to 15 s to write "listening" to its log.
  if (!eventually_contains(log, "listening", 15s)) throw std::runtime_error("the host did not start: " + read_text(log));
  // `ip netns exec` and `env` exec in place: the pid is the driver's own.
  const auto host_exe = std::filesystem::read_symlink("/proc/" + std::to_string(host.pid()) + "/exe");
  // Checks that the pid whose ticks are read runs the driver itself and not a wrapper, so that the
  // CPU figures are the driver's.
  if (host_exe != std::filesystem::canonical(CORVANE_LAN_DRIVER)) {
    throw std::runtime_error("pid " + std::to_string(host.pid()) + " runs " + host_exe.string() + ", not the driver");
  }

  // What the host spends while it listens with nobody watching, once settled.
  std::this_thread::sleep_for(500ms);
  // The samples are one second apart, so the tick difference converted to milliseconds is directly
  // the CPU used per second.
  const auto idle_from = process_cpu_ticks(host.pid());
  std::this_thread::sleep_for(1s);
  const auto idle_to = process_cpu_ticks(host.pid());
  // A missing sample means the host's stat file could no longer be read, which is taken to mean it
  // has exited.
  if (!idle_from || !idle_to) throw std::runtime_error("the host ended: " + read_text(log));
  result.host_idle_cpu_ms_per_s = ticks_to_ms(*idle_to - *idle_from);

  // The moving window's bounds are kept for the painter's timing query below.
  std::uint64_t window_from = 0, window_to = 0;
  {
    const auto moving = viewer_window(pair, host, log, seconds);
    result.received = moving.received;
    // For example, 1380 ms of host CPU over 300 received frames gives 4.6 ms per frame.
    result.host_cpu_ms_per_frame = moving.cpu_ms / static_cast<double>(result.received.frames);
    window_from = moving.received.from_us;
    window_to = moving.received.to_us;
  }
  // Reports the redraw periods over the same span as the frames, for the latency note in the
  // table.
  result.stamp = painter->timing(window_from, window_to);
  if (still_screen) {
    // The painter stops and its last picture stays: nothing on the screen changes.
    painter.reset();
    const auto still = viewer_window(pair, host, log, seconds);
    // Scaled to 10 s, so that 120 ms over a window of 9.9 s gives about 121.2 ms.
    result.still_cpu_ms_per_10s = still.cpu_ms * 10.0 / still.received.window_s;
    result.still_frames = still.received.frames;
    result.still_window_s = still.received.window_s;
    // Restarted so that the second alone run copies a changing desktop, like the first one.
    painter.emplace(xvfb.display());
  }
  // Stopped before the second alone run, so that the host does not compete with it for CPU.
  host.stop();
  result.alone_after = run_alone(xvfb.display(), seconds);
  return result;
}

// Filled by the benchmark runs and printed by main once they have all finished.
std::vector<Measurement> measured;

// Each benchmark runs one iteration; a failed measurement skips that benchmark with its error and
// records no counters.
void lan_stream(benchmark::State& state, std::uint32_t width, std::uint32_t height, bool still_screen) {
  for (auto _ : state) {
    try {
      measured.push_back(measure(width, height, still_screen));
    } catch (const std::exception& error) {
      state.SkipWithError(error.what());
      break;
    }
    const auto& m = measured.back();
    // Manual time: the iteration counts as the length of the measured window.
    state.SetIterationTime(m.received.window_s);
    state.counters["viewer_fps"] = m.received.fps;
    state.counters["host_cpu_ms_per_frame"] = m.host_cpu_ms_per_frame;
    state.counters["alone_cpu_ms_per_frame"] = m.alone_cpu_ms_per_frame();
    state.counters["host_over_alone"] = m.cpu_ratio();
    state.counters["latency_median_ms"] = m.received.latency_median_ms;
    state.counters["latency_p95_ms"] = m.received.latency_p95_ms;
    // Only present when the still-screen step ran.
    if (m.still_cpu_ms_per_10s) state.counters["still_cpu_ms_per_10s"] = *m.still_cpu_ms_per_10s;
  }
}

void BM_LanStream1080p30(benchmark::State& state) { lan_stream(state, 1920, 1080, true); }
// The still-screen step runs at 1080p only.
void BM_LanStream4K30(benchmark::State& state) { lan_stream(state, 3840, 2160, false); }
BENCHMARK(BM_LanStream1080p30)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);
BENCHMARK(BM_LanStream4K30)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

const char* verdict(bool met) { return met ? "met" : "MISSED"; }

void print_table(const Measurement& m) {
  const auto& r = m.received;
  const double ratio = m.cpu_ratio();
  std::printf("\nLAN stream, %ux%u at 30 fps over veth, %.1f s measured after %d s of warm-up\n", m.width, m.height,
              r.window_s, kWarmupSeconds);
  std::printf("  %-44s %12s %14s\n", "", "measured", "target");
  // Steady: the rate held, and no frame later than two periods.
  const bool steady = r.fps >= kTargetFps * 0.98 && r.longest_gap_ms <= 2000.0 / kTargetFps;
  // Steady means at least 30 × 0.98 = 29.4 fps and no gap longer than 2000 / 30 ≈ 66.7 ms, which
  // is two frame periods.
  std::printf("  %-44s %12.2f %14s  %s\n", "frames per second at the viewer", r.fps, "steady 30", verdict(steady));
  std::printf("  %-44s %12.2f %14s\n", "  longest gap between frames (ms)", r.longest_gap_ms, "");
  std::printf("  %-44s %12.2f %14s\n", "host CPU per frame (ms)", m.host_cpu_ms_per_frame, "");
  std::printf("  %-44s %12.2f %14s\n", "capture + encode + seal alone, CPU per frame", m.alone_cpu_ms_per_frame(), "");
  // snprintf truncates rather than overflowing if the two numbers ever exceed the 32 bytes.
  char before_after[32];
  std::snprintf(before_after, sizeof before_after, "%.2f, %.2f", m.alone.cpu_ms_per_frame, m.alone_after.cpu_ms_per_frame);
  std::printf("  %-44s %12s %14s\n", "  before the session, after it", before_after, "");
  std::printf("  %-44s %12.2f %14s  %s\n", "host / alone", ratio, "<= 1.15", verdict(ratio <= kTargetCpuRatio));
  std::printf("  %-44s %12.2f %14s  %s\n", "latency capture -> receive, median (ms)", r.latency_median_ms, "< 8",
              verdict(r.latency_median_ms < kTargetMedianLatencyMs));
  std::printf("  %-44s %12.2f %14s\n", "  one-piece encode of the frame alone (ms)", m.alone.one_piece_encode_ms, "");
  std::printf("  %-44s %12.2f %14s\n", "latency, 95th percentile (ms)", r.latency_p95_ms, "");
  std::printf("  %-44s %12.2f %14s\n", "latency, largest (ms)", r.latency_max_ms, "");
  std::printf("\nDetails: %llu frames received (%.0f KiB each on average), %llu of them with a readable stamp.\n",
              static_cast<unsigned long long>(r.frames), r.mean_kib, static_cast<unsigned long long>(r.stamps_read));
  std::printf("Alone: %llu frames at %.2f fps; wall time per frame: capture + encode %.2f ms, seal %.2f ms;\n"
              "  %.0f minor page faults per frame.\n"
              "  Steps apart: screen copy %.2f ms, JPEG encode %.2f ms.\n",
              static_cast<unsigned long long>(m.alone.frames), m.alone.fps, m.alone.capture_ms, m.alone.seal_ms,
              m.alone.faults_per_frame, m.alone.copy_ms, m.alone.encode_ms);
  std::printf("Host listening with no viewer: %.0f ms CPU per second.\n", m.host_idle_cpu_ms_per_s);
  // The viewer's rate divided by the rate the pipeline alone reached.
  std::printf("Viewer rate / capture + encode alone: %.2f (%.2f / %.2f fps).\n", r.fps / m.alone.fps, r.fps, m.alone.fps);
  if (m.still_cpu_ms_per_10s) {
    std::printf("Still screen with a viewer: host CPU %.0f ms per 10 s (target <= 300), %llu frames in %.1f s.\n",
                *m.still_cpu_ms_per_10s, static_cast<unsigned long long>(m.still_frames), m.still_window_s);
  }
  std::printf("Latency is an upper bound: it counts from the stamp's drawing, and a stamp stays on the screen until\n"
              "its redraw (in the window every %.2f ms on average, 99%% within %.2f ms, at most %.2f ms; when a copy\n"
              "started alone the stamp was %.2f ms old in the median, %.2f ms at most), and the viewer polls every\n"
              "0.1 ms.\n",
              static_cast<double>(m.stamp.mean_period_us) / 1000.0, static_cast<double>(m.stamp.p99_period_us) / 1000.0,
              static_cast<double>(m.stamp.longest_period_us) / 1000.0, m.alone.stamp_age_median_ms,
              m.alone.stamp_age_max_ms);
}

}  // namespace

// Child runs of this binary come first: exactly three arguments with a known mode select a side,
// and an exception there exits with 2. Any other command line falls through to the benchmark run.
int main(int argc, char** argv) {
  const std::string mode = argc >= 2 ? argv[1] : "";
  try {
    if (mode == "--viewer-side" && argc == 4) return bench::run_viewer_side(argv[2], std::stoi(argv[3]));
    if (mode == "--pipeline-side" && argc == 4) return bench::run_pipeline_side(std::stoi(argv[2]), std::stoi(argv[3]));
  } catch (const std::exception& error) {
    std::fprintf(stderr, "%s: %s\n", mode.c_str(), error.what());
    return 2;
  }

  // Removes the benchmark library's own flags, so that any argument left over is reported as
  // unrecognised.
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  // Without namespaces, the program exits with 0 and measures nothing.
  if (!VethPair::available()) {
    std::printf("corvane-services-lan-bench: skipped, network namespaces need root and `ip`\n");
    return 0;
  }
  // The exit code follows the benchmarks' outcome, and the tables are printed after the library's
  // own output.
  const bool passed = corvane_test::run_benchmarks();
  for (const auto& m : measured) print_table(m);
  return passed ? 0 : 1;
}
