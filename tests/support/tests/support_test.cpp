// Checks the shared fixtures themselves, since every other suite leans on them.
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <set>
#include <stdexcept>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "corvane_test/network_namespace.hpp"
#include "corvane_test/subprocess.hpp"
#include "corvane_test/veth_pair.hpp"
#include "corvane_test/xvfb.hpp"

namespace corvane_test {
namespace {

TEST(Subprocess, RunsProgramsWithInputEnvironmentAndDeadline) {
  auto echoed = run_program({"sh", "-c", "cat; echo \"$GREETING\" >&2; exit 3"},
                            {.stdin_text = "hello", .environment = {{"GREETING", "hi"}}});
  EXPECT_TRUE(echoed.finished);
  EXPECT_EQ(echoed.exit_code, 3);
  EXPECT_EQ(echoed.output, "hello");
  EXPECT_EQ(echoed.error_output, "hi\n");

  auto slow = run_program({"sleep", "30"}, {.deadline = std::chrono::milliseconds(200)});
  EXPECT_FALSE(slow.finished);
}

// Set by the test before it runs a scenario: a fresh process never sees it.
int marker = 0;

CORVANE_TEST_SCENARIO(threads_and_streams) {
  std::thread writer([] { std::printf("marker %d, probe %s", marker, std::getenv("CORVANE_SUPPORT_PROBE")); });
  writer.join();
  std::fprintf(stderr, "err");
  return 7;
}

CORVANE_TEST_SCENARIO(throws) { throw std::runtime_error("boom"); }

CORVANE_TEST_REPORTING_SCENARIO(reports) {
  std::printf("out:%s", scenario_variable("CORVANE_SUPPORT_PROBE").c_str());
  return "report";
}

CORVANE_TEST_REPORTING_SCENARIO(reports_a_throw) { throw std::runtime_error("boom"); }

CORVANE_TEST_REPORTING_SCENARIO(misses_its_variable) { return scenario_variable("CORVANE_SUPPORT_UNSET"); }

TEST(Subprocess, ScenarioRunsInAFreshProcessWithItsOwnStreams) {
  marker = 1;
  // A thread of the test's own is running meanwhile, as in a test that holds a runtime.
  std::jthread idle([](std::stop_token stop) {
    while (!stop.stop_requested()) std::this_thread::yield();
  });
  struct Case {
    const char* scenario;
    int exit_code;
    std::string out, err, report;
  };
  const Case cases[] = {
      {"threads_and_streams", 7, "marker 0, probe yes", "err", ""},
      {"throws", 1, "", "exception: boom\n", ""},
      {"no_such_scenario", 1, "", "no scenario named no_such_scenario\n", ""},
      {"reports", 0, "out:yes", "", "report"},
      {"reports_a_throw", 1, "", "", "exception: boom"},
      {"misses_its_variable", 1, "", "", "exception: the scenario's test did not set CORVANE_SUPPORT_UNSET"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.scenario);
    const auto run = run_scenario(c.scenario, {.environment = {{"CORVANE_SUPPORT_PROBE", "yes"}}});
    EXPECT_TRUE(run.finished);
    EXPECT_EQ(run.exit_code, c.exit_code) << run.error_output;
    EXPECT_EQ(run.stdout_text, c.out);
    EXPECT_EQ(run.stderr_text, c.err);
    EXPECT_EQ(run.output, c.report);
  }
}

TEST(Xvfb, StartsAServerThatAnswersClients) {
  Xvfb server({.width = 640, .height = 480});
  auto geometry = run_program({"xdotool", "getdisplaygeometry"},
                              {.environment = {{"DISPLAY", server.display()}}});
  EXPECT_EQ(geometry.exit_code, 0) << geometry.error_output;
  EXPECT_EQ(geometry.output, "640 480\n");
}

// A server started from a thread inside a network namespace still takes a display nobody
// holds: the socket file in /tmp is shared by every namespace, so a number reused there
// would hand the older server's clients to the newer one.
TEST(Xvfb, AServerStartedInsideANetworkNamespaceTakesADisplayNobodyHolds) {
  Xvfb outside({.width = 64, .height = 64});
  const int taken = std::stoi(outside.display().substr(1));
  bool entered = false;
  std::thread([&] {
    if (!(entered = enter_new_network_namespace())) return;
    // Inside a fresh namespace each server would count up from :0, so one of these would
    // meet the outside server's number.
    std::set<std::string> displays{outside.display()};
    std::vector<std::unique_ptr<Xvfb>> inside;
    for (int i = 0; i <= taken; ++i) {
      inside.push_back(std::make_unique<Xvfb>(Xvfb::Options{.width = 64, .height = 64}));
      EXPECT_TRUE(displays.insert(inside.back()->display()).second) << inside.back()->display() << " was held";
    }
  }).join();
  if (!entered) GTEST_SKIP() << "no permission for network namespaces";
  auto geometry = run_program({"xdotool", "getdisplaygeometry"}, {.environment = {{"DISPLAY", outside.display()}}});
  EXPECT_EQ(geometry.output, "64 64\n") << "the outside server's clients reach another server";
}

}  // namespace
TEST(VethPair, JoinsTwoNamespacesThatReachOnlyEachOtherAndVanishAfterwards) {
  if (!VethPair::available()) GTEST_SKIP() << "no permission for network namespaces";
  std::string name_a;
  {
    const VethPair pair;
    name_a = pair.name_a();
    const auto ping = run_program(pair.in_a({"ping", "-c", "1", "-W", "5", VethPair::kAddressB}));
    EXPECT_EQ(ping.exit_code, 0) << ping.output << ping.error_output;
    // No way out: an address beyond the link has no neighbour to answer.
    const auto outside = run_program(pair.in_b({"ping", "-c", "1", "-W", "1", "192.0.2.1"}));
    EXPECT_NE(outside.exit_code, 0);
  }
  const auto listed = run_program({"ip", "netns", "list"});
  EXPECT_EQ(listed.output.find(name_a), std::string::npos);
}

}  // namespace corvane_test
