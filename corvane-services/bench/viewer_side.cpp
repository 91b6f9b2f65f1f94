// The bench's viewer: a real LanViewer that takes each new frame as soon as it lands.
#include <chrono>
#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include "bench_sides.hpp"
#include "corvane_network/lan_session/viewer.hpp"
#include "corvane_runtime/runtime.hpp"
#include "corvane_runtime/task.hpp"
#include "corvane_runtime/time.hpp"
#include "screen_stamp.hpp"
#include "tools/viewer_session.hpp"

namespace corvane_services::bench {
namespace {

namespace asio = boost::asio;
namespace ls = corvane_network::lan_session;
using namespace std::chrono_literals;

// The frame reaches remote_frame in the read loop; this poll adds at most its own period
// to the measured latency.
constexpr auto kPollPeriod = 100us;

struct Arrival {
  std::uint64_t received_us = 0;
  // A copy, so that the session's own buffer is freed and reused as a real viewer's would
  // be; kept, it would make the session read every frame into freshly faulted memory.
  std::vector<std::uint8_t> frame;
};

asio::awaitable<int> view(std::string address, int seconds) {
  ls::LanSessionSettings settings;
  auto host = ls::LanHost::create(settings);
  ls::LanViewer viewer(host);
  auto opening = corvane_services::tools::open_viewer_session(viewer, address, ls::kSessionPort, "Bench viewer", settings);
  const auto session = co_await std::move(opening);
  if (!session) {
    std::printf("refused: %s\n", session.error().to_string().c_str());
    co_return 3;
  }
  std::printf("approved %llu\n", static_cast<unsigned long long>(monotonic_micros()));
  std::fflush(stdout);

  std::vector<Arrival> arrivals;
  arrivals.reserve(static_cast<std::size_t>(seconds) * 40);
  for (const auto end = corvane_runtime::Clock::now() + std::chrono::seconds(seconds);
       corvane_runtime::Clock::now() < end;) {
    co_await corvane_runtime::sleep(kPollPeriod);
    auto frame = host->take_remote_frame();
    if (!frame.empty()) {
      const std::uint64_t received = monotonic_micros();
      arrivals.push_back({received, std::vector<std::uint8_t>(frame.begin(), frame.end())});
    }
  }
  co_await viewer.shutdown();
  co_await host->shutdown();

  // Read only now, so that decoding takes nothing from the session while it runs.
  for (const auto& arrival : arrivals) {
    const auto stamp = read_stamp(arrival.frame);
    std::printf("frame %llu %s %zu\n", static_cast<unsigned long long>(arrival.received_us),
                stamp ? std::to_string(*stamp).c_str() : "-", arrival.frame.size());
  }
  std::printf("end\n");
  co_return 0;
}

}  // namespace

int run_viewer_side(const std::string& address, int seconds) {
  corvane_runtime::Runtime runtime("bench-viewer", 2);
  runtime.start();
  return corvane_runtime::block_on(runtime, view(address, seconds));
}

}  // namespace corvane_services::bench
