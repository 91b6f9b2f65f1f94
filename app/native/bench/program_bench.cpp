// The real program's start-up, from process start to the page's first paint on a warm data
// folder, with where the time goes and what a bare WebKit window takes on the same machine;
// and the bridge round trip of a trivial command from the page (median and 95th percentile).
// Runs in a network namespace of its own under its own X server, with the test signalling
// server configured.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <map>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <boost/json/serialize.hpp>

#include "corvane_test/real_program.hpp"
#include "corvane_test/subprocess.hpp"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::system_clock;

// The start-up's milestones, as the program logs them.
const std::vector<std::pair<std::string, std::string>> kMilestones = {
    {"Initializing Corvane", "services begin (process entry, logging, window)"},
    {"Corvane desktop application started on the GTK shell", "services built, title set"},
    {"Page loaded", "page loaded"},
    {"Page painted", "first paint"},
};

std::string read_text(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// When each milestone's first line was logged (the log's UTC time stamps).
std::map<std::string, Clock::time_point> milestones(const std::string& log) {
  static const std::regex colour("\x1b\\[[0-9;]*m");
  static const std::regex stamp(R"(^(\d{4})-(\d{2})-(\d{2})T(\d{2}):(\d{2}):(\d{2})\.(\d{6})Z)");
  std::map<std::string, Clock::time_point> seen;
  std::istringstream lines(std::regex_replace(log, colour, ""));
  for (std::string line; std::getline(lines, line);) {
    std::smatch at;
    if (!std::regex_search(line, at, stamp)) continue;
    for (const auto& [text, label] : kMilestones) {
      if (seen.count(text) || line.find(text) == std::string::npos) continue;
      std::tm utc{};
      utc.tm_year = std::stoi(at[1]) - 1900;
      utc.tm_mon = std::stoi(at[2]) - 1;
      utc.tm_mday = std::stoi(at[3]);
      utc.tm_hour = std::stoi(at[4]);
      utc.tm_min = std::stoi(at[5]);
      utc.tm_sec = std::stoi(at[6]);
      seen[text] = Clock::from_time_t(timegm(&utc)) + std::chrono::microseconds(std::stoi(at[7]));
    }
  }
  return seen;
}

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// One start without a driver, as a user's: milliseconds from the spawn to each milestone
// (-1 for one `program_path` does not log).
std::optional<std::vector<double>> measure_start(corvane_test::RealProgram& program, const std::string& program_path,
                                                 const std::string& log) {
  std::remove(log.c_str());
  const auto spawned = Clock::now();
  corvane_test::BackgroundProgram run(
      {"ip", "netns", "exec", program.network_namespace(), "env", "DISPLAY=" + program.display(),
       "XDG_DATA_HOME=" + program.data_dir().parent_path().string(),
       "DBUS_SESSION_BUS_ADDRESS=unix:path=/nonexistent/corvane-bench-bus", "NO_AT_BRIDGE=1", program_path},
      log);
  std::map<std::string, Clock::time_point> seen;
  for (const auto end = std::chrono::steady_clock::now() + 60s; std::chrono::steady_clock::now() < end;
       std::this_thread::sleep_for(10ms)) {
    seen = milestones(read_text(log));
    if (seen.count("Page painted")) break;
  }
  run.stop();
  if (!seen.count("Page painted")) {
    std::fprintf(stderr, "no first paint:\n%s\n", read_text(log).c_str());
    return std::nullopt;
  }
  std::vector<double> times;
  for (const auto& [text, label] : kMilestones) times.push_back(seen.count(text) ? ms(seen[text] - spawned) : -1);
  return times;
}

}  // namespace

int main() {
  if (!corvane_test::RealProgram::available()) {
    std::fprintf(stderr, "needs root, ip and WebKitWebDriver\n");
    return 1;
  }
  corvane_test::RealProgram program({.program = CORVANE_PROGRAM, .signaling_server = CORVANE_TEST_SIGNALING_SERVER});
  const std::string log = (program.data_dir().parent_path().parent_path() / "bench-start.log").string();

  // The first start makes the keys, the database and the browser profile: it warms them.
  // The starts of the program and of the bare-WebKit baseline take turns, so both meet the
  // same machine.
  if (!measure_start(program, CORVANE_PROGRAM, log) || !measure_start(program, CORVANE_WEBKIT_FLOOR, log)) return 1;
  constexpr int kStarts = 7;
  std::vector<std::vector<double>> starts;
  std::vector<std::vector<double>> floors;
  for (int i = 0; i < kStarts; ++i) {
    auto times = measure_start(program, CORVANE_PROGRAM, log);
    auto floor = measure_start(program, CORVANE_WEBKIT_FLOOR, log);
    if (!times || !floor) return 1;
    starts.push_back(*times);
    floors.push_back(*floor);
  }
  const auto print_medians = [&](const std::vector<std::vector<double>>& runs) {
    for (std::size_t m = 0; m < kMilestones.size(); ++m) {
      std::vector<double> column;
      for (const auto& times : runs) column.push_back(times[m]);
      std::sort(column.begin(), column.end());
      if (column.back() < 0) continue;
      std::printf("  %-50s %8.1f  (min %.1f, max %.1f)\n", kMilestones[m].second.c_str(), column[kStarts / 2],
                  column.front(), column.back());
    }
  };
  std::printf("start-up on a warm data folder, %d starts, median ms from spawn:\n", kStarts);
  print_medians(starts);
  std::printf("the same for a bare GTK window with a WebKit view and a one-line page:\n");
  print_medians(floors);

  // The bridge: a trivial command, called from the page one after another.
  program.start();
  program.driver().set_request_deadline(120s);
  const boost::json::value quantiles = program.evaluate(
      "const times = [];"
      "for (let i = 0; i < 1000; ++i) {"
      "  const t = performance.now();"
      "  const r = await fetch('/__ipc/get_app_info', {method: 'POST',"
      "      headers: {'Content-Type': 'application/json'}, body: '{}'});"
      "  await r.json();"
      "  times.push(performance.now() - t);"
      "}"
      "times.sort((a, b) => a - b);"
      "return [times[500], times[950], times.reduce((a, b) => a + b) / times.length];");
  const auto& q = quantiles.as_array();
  std::printf("bridge round trip, get_app_info from the page, 1000 calls: median %.3f ms, p95 %.3f ms, mean %.3f ms\n",
              q[0].to_number<double>(), q[1].to_number<double>(), q[2].to_number<double>());
  program.stop();
  return 0;
}
