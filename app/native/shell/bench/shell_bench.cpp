// The window's start-up time (process start to the page's load, on a warm profile) and the
// bridge round trip of a trivial command from the page (median and 95th percentile), under
// Xvfb in a network namespace of its own. The first start warms the profile; the second is
// measured.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>

#include <boost/json/parse.hpp>

#include "corvane_shell/compiled_front_end.hpp"
#include "corvane_shell/shell.hpp"
#include "corvane_test/network_namespace.hpp"
#include "corvane_test/subprocess.hpp"
#include "corvane_test/temp_dir.hpp"
#include "corvane_test/xvfb.hpp"

namespace {

using namespace std::chrono_literals;
const auto kProcessStart = std::chrono::steady_clock::now();

int measure(const char* profile, bool report) {
  if (!corvane_test::enter_new_network_namespace()) {
    std::fprintf(stderr, "needs root for a network namespace\n");
    return 1;
  }
  corvane_test::Xvfb xvfb;
  setenv("DISPLAY", xvfb.display().c_str(), 1);
  setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/corvane-bench-bus", 1);
  setenv("NO_AT_BRIDGE", "1", 1);
  const auto start = std::chrono::steady_clock::now();
  auto shell = corvane_shell::Shell::create({.assets = corvane_shell::compiled_front_end(), .website_data_dir = profile},
                                            [](corvane_app::Invocation call) {
                                              if (call.name != "ping") return false;
                                              call.respond(boost::json::value(nullptr));
                                              return true;
                                            });
  if (!shell || !(*shell)->run_until([&] { return (*shell)->page_loaded(); }, 60s)) return 1;
  const auto loaded = std::chrono::steady_clock::now();
  std::optional<std::pair<bool, std::string>> result;
  (*shell)->call_page_function(
      "const times = []; const begin = performance.now();"
      "for (let i = 0; i < 1000; ++i) {"
      "  const t = performance.now();"
      "  await fetch('/__ipc/ping', {method: 'POST', headers: {'Content-Type': 'application/json'}, body: '{}'});"
      "  times.push(performance.now() - t);"
      "}"
      "times.sort((a, b) => a - b);"
      "return [times[500], times[950], (performance.now() - begin) / times.length];",
      [&](bool ok, std::string text) { result.emplace(ok, std::move(text)); });
  if (!(*shell)->run_until([&] { return result.has_value(); }, 120s) || !result->first) return 1;
  auto quantiles = boost::json::parse(result->second).as_array();
  if (report) {
    auto ms = [](auto d) { return std::chrono::duration<double, std::milli>(d).count(); };
    std::printf("shell start-up, process start to page loaded (warm profile): %.1f ms (window creation to load %.1f ms)\n",
                ms(loaded - kProcessStart), ms(loaded - start));
    // The page's clock ticks in whole milliseconds, so the mean says more than the median.
    std::printf("bridge round trip, trivial command, 1000 calls: median %.3f ms, p95 %.3f ms, mean %.3f ms\n",
                quantiles[0].to_number<double>(), quantiles[1].to_number<double>(),
                quantiles[2].to_number<double>());
  }
  return 0;
}

}  // namespace

// Each measurement is a fresh process, as a user's start is.
int main(int argc, char** argv) {
  if (argc == 4 && std::string(argv[1]) == "--measure") return measure(argv[2], std::string(argv[3]) == "1");
  corvane_test::TempDir profile;
  for (const char* report : {"0", "1"}) {
    auto outcome = corvane_test::run_program({"/proc/self/exe", "--measure", profile.path().string(), report},
                                             {.deadline = 300s});
    std::fputs(outcome.output.c_str(), stdout);
    if (outcome.exit_code != 0) {
      std::fputs(outcome.error_output.c_str(), stderr);
      return 1;
    }
  }
  return 0;
}
