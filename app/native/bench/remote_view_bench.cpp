// Frames B's remote view shows per second while A streams its 1920x1080 screen, and the CPU
// time B's processes (the program and its web process) spend per shown frame. Two real
// programs on two network namespaces, connected through their windows; a window of the
// benchmark repaints A's screen all the time, so every captured frame differs. Frames are
// counted in B's page: the remote view image's loads that show a new frame.
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <sstream>
#include <thread>

#include <benchmark/benchmark.h>

#include "corvane_test/benchmark_main.hpp"
#include "corvane_test/subprocess.hpp"
#include "two_programs.hpp"

// Xlib's macros (Bool, Status) clash with names in Boost.JSON: after it.
#include "corvane_test/event_window.hpp"

namespace {

using namespace std::chrono_literals;
namespace json = boost::json;
using corvane_test::RealProgram;

constexpr int kWidth = 1920;
constexpr int kHeight = 1080;

// CPU seconds (user and system) used so far by every process in the namespace but the
// WebDriver, which only a test has.
double namespace_cpu_seconds(const std::string& name) {
  const auto listed = corvane_test::run_program({"ip", "netns", "pids", name});
  std::istringstream pids(listed.output);
  double ticks = 0;
  for (std::string pid; std::getline(pids, pid);) {
    std::ifstream in("/proc/" + pid + "/stat");
    std::string stat;
    std::getline(in, stat);
    const auto close = stat.rfind(')');
    if (close == std::string::npos) continue;
    if (stat.find("(WebKitWebDriver)") != std::string::npos) continue;
    std::istringstream fields(stat.substr(close + 2));
    std::string field;
    // After the name: state is field 3; utime and stime are fields 14 and 15.
    for (int i = 3; i < 14 && fields >> field; ++i) {
    }
    double utime = 0, stime = 0;
    fields >> utime >> stime;
    ticks += utime + stime;
  }
  return ticks / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// Repaints A's screen until stopped: a bar sweeping across a ground whose shade changes.
class Painter {
public:
  explicit Painter(std::string display) : thread_([this, display = std::move(display)] { run(display); }) {}
  ~Painter() {
    stop_ = true;
    thread_.join();
  }

private:
  void run(const std::string& display) {
    corvane_test::EventWindow screen(display);
    for (unsigned step = 0; !stop_; ++step) {
      const unsigned long shade = 0x101820 + (step % 64) * 0x010101;
      screen.fill(0, 0, kWidth, kHeight, shade);
      screen.fill(static_cast<int>(step * 24 % kWidth), 0, 160, kHeight, 0xe0e0e0);
      std::this_thread::sleep_for(15ms);
    }
  }

  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// Counts the frames B's remote view shows: the image's loads, less those that show the
// same frame again. The page asks for the newest frame once per display refresh and shows
// whatever it gets, the frame it already shows included, so its loads outnumber the host's
// frames. A load is a new frame when its bytes differ from the frame shown before it; the
// bytes are those the page made the image's URL from.
constexpr const char* kCountShownFrames = R"(
  const image = document.querySelector('.session-viewport img');
  const blobs = new Map();
  const createUrl = URL.createObjectURL.bind(URL);
  URL.createObjectURL = (blob) => { const url = createUrl(blob); blobs.set(url, blob); return url; };
  const same = async (a, b) => {
    if (a.size !== b.size) return false;
    const [x, y] = (await Promise.all([a.arrayBuffer(), b.arrayBuffer()])).map((bytes) => new Uint8Array(bytes));
    for (let k = 0; k < x.length; k++) if (x[k] !== y[k]) return false;
    return true;
  };
  let previous = null;
  let judged = Promise.resolve();
  window.__shown = 0;
  window.__loads = 0;
  image.addEventListener('load', () => {
    window.__loads++;
    const blob = blobs.get(image.src);
    // URLs made before this one were replaced before they loaded.
    for (const url of blobs.keys()) { blobs.delete(url); if (url === image.src) break; }
    if (!blob) return;
    judged = judged.then(async () => {
      if (!previous || !(await same(previous, blob))) window.__shown++;
      previous = blob;
    });
  });
  window.__since = performance.now();
  return null;
)";

void BM_RemoteView1080p(benchmark::State& state) {
  for (auto _ : state) {
    try {
      corvane_test::TwoPrograms programs({.program = CORVANE_PROGRAM,
                                          .signaling_server = CORVANE_TEST_SIGNALING_SERVER,
                                          .a_width = kWidth,
                                          .a_height = kHeight});
      corvane_test::finish_wizard(programs.a(), "Host A", "bench-pass-1");
      corvane_test::finish_wizard(programs.b(), "Viewer B", "bench-pass-2");
      corvane_test::request_session(programs.b(), corvane_test::address_of(programs.a()), "bench-pass-1");
      corvane_test::answer_request(programs.a(), true);
      if (!corvane_test::wait_for_remote_frame(programs.b())) throw std::runtime_error("no frame: " + programs.b().log());

      Painter painter(programs.a().display());
      std::this_thread::sleep_for(3s);
      RealProgram& b = programs.b();
      b.driver().execute(kCountShownFrames);
      const double cpu_before = namespace_cpu_seconds(b.network_namespace());
      std::this_thread::sleep_for(10s);
      const json::value counted =
          b.driver().execute("return [window.__shown, window.__loads, performance.now() - window.__since];");
      const double cpu = namespace_cpu_seconds(b.network_namespace()) - cpu_before;
      const double frames = counted.at(0).to_number<double>();
      const double loads = counted.at(1).to_number<double>();
      const double seconds = counted.at(2).to_number<double>() / 1000.0;
      const json::value frame_size = b.driver().execute(
          "const i = document.querySelector('.session-viewport img'); return [i.naturalWidth, i.naturalHeight];");
      state.SetIterationTime(seconds);
      state.counters["shown_fps"] = frames / seconds;
      state.counters["image_loads_per_s"] = loads / seconds;
      state.counters["b_cpu_ms_per_frame"] = frames > 0 ? cpu * 1000.0 / frames : 0;
      state.counters["b_cpu_share"] = cpu / seconds;
      state.counters["frame_width"] = frame_size.at(0).to_number<double>();
      state.counters["frame_height"] = frame_size.at(1).to_number<double>();
    } catch (const std::exception& error) {
      state.SkipWithError(error.what());
      return;
    }
  }
}

}  // namespace

BENCHMARK(BM_RemoteView1080p)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

int main(int argc, char** argv) {
  if (!corvane_test::TwoPrograms::available()) {
    std::fprintf(stderr, "remote view benchmark skipped: needs root, ip, nft and WebKitWebDriver\n");
    return 0;
  }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  return corvane_test::run_benchmarks() ? 0 : 1;
}
