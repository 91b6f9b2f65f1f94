// Connection paths between two instances' network sides, each a process in a network
// namespace of its own, with the signalling server, its relay and a STUN server beside them
// (the two-namespace end-to-end tests' world). The host accepts unattended with a password,
// so no user's answer is timed. Reports, for the direct path and the relay:
//   - request to first frame: from the viewer's connect to its first frame (median of 10);
//   - the sustained frame rate at 1920 x 1080 of a desktop whose picture keeps changing;
//   - capture-to-arrival latency per frame (the screen's time stamp against the arrival),
//     whose median difference is what the relay adds per frame.
//
// Needs root (network namespaces); without it, says so and measures nothing.
// CORVANE_PATHS_BENCH_SECONDS sets each measured stream window (default 8 s).
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "corvane_test/veth_pair.hpp"
#include "corvane_test/xvfb.hpp"
#include "desktop_painter.hpp"
#include "network_sides_fixture.hpp"
#include "screen_stamp.hpp"

namespace {

namespace bench = corvane_services::bench;
namespace fixture = corvane_services_test;
using namespace std::chrono_literals;

constexpr int kConnects = 10;
constexpr const char* kPassword = "bench-password";

int measured_seconds() {
  const char* text = std::getenv("CORVANE_PATHS_BENCH_SECONDS");
  const int seconds = text != nullptr ? std::atoi(text) : 0;
  return seconds > 0 ? seconds : 8;
}

double median(std::vector<double> values) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

struct PathFigures {
  std::vector<double> first_frame_ms;
  double fps = 0;
  double latency_median_ms = 0;
  std::size_t stamped = 0;
};

// Request to first frame, kConnects times; the last session stays for the stream.
bool measure_connects(fixture::Side& viewer, const std::string& host_address, const std::string& transport,
                      PathFigures& figures) {
  for (int i = 0; i < kConnects; ++i) {
    const auto start = fixture::Clock::now();
    const auto connected = viewer.ask("connect " + host_address + " " + kPassword, 60s);
    if (connected.rfind("connected " + transport + " ", 0) != 0) {
      std::fprintf(stderr, "connect %d over %s: %s\n", i, transport.c_str(), connected.c_str());
      return false;
    }
    const auto frame = viewer.ask("frames 1 10");
    const auto elapsed = fixture::Clock::now() - start;
    if (frame != "frames 1") {
      std::fprintf(stderr, "no first frame over %s\n", transport.c_str());
      return false;
    }
    figures.first_frame_ms.push_back(std::chrono::duration<double, std::milli>(elapsed).count());
    if (i + 1 < kConnects && viewer.ask("disconnect") != "disconnected") return false;
  }
  return true;
}

// The frames of `seconds` of the open session: rate and capture-to-arrival latency.
bool measure_stream(fixture::Side& viewer, const std::filesystem::path& folder, int seconds, PathFigures& figures) {
  std::filesystem::create_directories(folder);
  (void)viewer.ask("frames 30 5");  // the stream settles
  const auto recorded = viewer.ask("record " + std::to_string(seconds) + " " + folder.string(), 60s);
  if (recorded.rfind("recorded ", 0) != 0) return false;
  std::vector<double> latencies;
  std::size_t frames = 0;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) {
    ++frames;
    const auto arrival = std::stoull(entry.path().stem().string());
    std::ifstream in(entry.path(), std::ios::binary);
    const std::vector<std::uint8_t> jpeg{std::istreambuf_iterator<char>(in), {}};
    const auto stamp = bench::read_stamp(jpeg);
    if (stamp && *stamp <= arrival) latencies.push_back(static_cast<double>(arrival - *stamp) / 1000.0);
  }
  figures.fps = static_cast<double>(frames) / seconds;
  figures.stamped = latencies.size();
  figures.latency_median_ms = median(latencies);
  return viewer.ask("disconnect") == "disconnected";
}

void report(const char* path, const PathFigures& figures) {
  std::printf("%-6s request-to-first-frame median %.1f ms (of %zu; min %.1f, max %.1f)\n", path,
              median(figures.first_frame_ms), figures.first_frame_ms.size(),
              *std::min_element(figures.first_frame_ms.begin(), figures.first_frame_ms.end()),
              *std::max_element(figures.first_frame_ms.begin(), figures.first_frame_ms.end()));
  std::printf("%-6s 1920x1080 stream %.1f fps; capture-to-arrival median %.2f ms (%zu stamped frames)\n", path,
              figures.fps, figures.latency_median_ms, figures.stamped);
}

}  // namespace

int main() {
  if (!corvane_test::VethPair::available()) {
    std::printf("network namespaces are not permitted here: nothing measured\n");
    return 0;
  }
  const int seconds = measured_seconds();
  corvane_test::Xvfb host_screen(corvane_test::Xvfb::Options{1920, 1080, 24});
  corvane_test::Xvfb viewer_screen(corvane_test::Xvfb::Options{320, 240, 24});
  bench::DesktopPainter painter(host_screen.display());
  PathFigures direct, relay;
  bool ok = false;
  const bool entered = fixture::ThreeNamespaces::on_server_side([&] {
    try {
      fixture::World world;
      auto host = fixture::start_side(world, world.spaces.host(), fixture::ThreeNamespaces::kHostIp,
                                      host_screen.display(), "", {.password = kPassword, .unattended = true});
      auto viewer = fixture::start_side(world, world.spaces.viewer(), fixture::ThreeNamespaces::kViewerIp,
                                        viewer_screen.display(), "");
      if (!measure_connects(viewer, host.address, "p2p", direct)) return;
      if (!measure_stream(viewer, world.dir / "direct", seconds, direct)) return;
      fixture::drop_session_port(world.spaces.host());
      if (!measure_connects(viewer, host.address, "relay", relay)) return;
      if (!measure_stream(viewer, world.dir / "relay", seconds, relay)) return;
      ok = true;
    } catch (const std::exception& error) {
      std::fprintf(stderr, "the bench failed: %s\n", error.what());
    }
  });
  if (!entered || !ok) {
    std::printf("the bench did not complete\n");
    return 1;
  }
  report("direct", direct);
  report("relay", relay);
  std::printf("relay adds %.2f ms per frame at the median (target under 2 ms); relay rate %.1f fps (target 30)\n",
              relay.latency_median_ms - direct.latency_median_ms, relay.fps);
  return 0;
}
