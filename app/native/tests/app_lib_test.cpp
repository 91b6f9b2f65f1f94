// The set-up hook against the real window: what it does when the services cannot be built,
// and when the local device cannot be read. Each case is a fresh process (GTK starts once).
#include <cstdlib>
#include <string>

#include <boost/json/object.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <gtest/gtest.h>

#include "corvane_app/app_lib.hpp"
#include "corvane_shell/compiled_front_end.hpp"
#include "corvane_test/logged_records.hpp"
#include "corvane_test/network_namespace.hpp"
#include "corvane_test/subprocess.hpp"
#include "corvane_test/temp_dir.hpp"
#include "corvane_test/xvfb.hpp"

namespace {

using namespace std::chrono_literals;
namespace json = boost::json;

// Runs the hook with `initialize` on a real window and reports what it left behind.
std::string run_setup(std::function<corvane_core::Result<corvane_app_lib::AppServicesPtr>()> initialize) {
  // Each run gets its own network namespace and its own X server. `DISPLAY` must point at that
  // server before the shell is created.
  if (!corvane_test::enter_new_network_namespace()) throw std::runtime_error("no network namespace");
  corvane_test::Xvfb xvfb;
  setenv("DISPLAY", xvfb.display().c_str(), 1);
  corvane_test::TempDir profile;
  // A fresh website data folder is used, and there is no call handler because no page command is
  // exercised.
  auto shell = corvane_shell::Shell::create(
      {.assets = corvane_shell::compiled_front_end(), .website_data_dir = profile.path()}, nullptr);
  if (!shell) throw std::runtime_error(shell.error().to_string());
  json::object seen;
  json::array starts;
  // There is no `dispatch`, and `start_network` only records each address and name pair it is
  // given, so `starts` shows how many times the hook asked for a start and with what values.
  corvane_app_lib::AppParts parts{
      .initialize = std::move(initialize),
      .start_network = [&](corvane_app_lib::AppServicesPtr, corvane_runtime::Executor, std::string address,
                           std::string name) { starts.push_back(json::array{json::value(address), json::value(name)}); },
  };
  corvane_runtime::Runtime ui("test-ui", 1);
  auto services = corvane_app_lib::setup(parts, **shell, ui.executor());
  seen["ok"] = static_cast<bool>(services);
  seen["title"] = (*shell)->title();
  seen["starts"] = starts;
  return json::serialize(seen);
}

// Initialization fails with a database error. Because this scenario is logged, its log records can
// be checked.
CORVANE_TEST_LOGGED_SCENARIO(setup_with_failing_initialize) {
  return run_setup([]() -> corvane_core::Result<corvane_app_lib::AppServicesPtr> {
    return corvane_core::CoreError::database("disk I/O error");
  });
}

CORVANE_TEST_REPORTING_SCENARIO(setup_without_a_local_device) {
  // Initialization succeeds but yields a null services pointer. Reading the local device then
  // fails, so the fallbacks apply, and the stored theme is not shown.
  return run_setup([] { return corvane_core::Result<corvane_app_lib::AppServicesPtr>(nullptr); });
}

// The session bus address points nowhere and accessibility bridging is off; each child process is
// given 60 seconds.
const corvane_test::ChildOptions kOptions{
    .environment = {{"DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/corvane-test-bus"}, {"NO_AT_BRIDGE", "1"}},
    .deadline = 60s};

TEST(AppSetup, AFailedInitializeLogsOneErrorAndLeavesTheWindowAsConfigured) {
  auto run = corvane_test::run_logged("setup_with_failing_initialize", kOptions);
  ASSERT_EQ(run.outcome.exit_code, 0) << run.outcome.output << run.outcome.stderr_text;
  auto seen = json::parse(run.outcome.output).as_object();
  EXPECT_EQ(seen["ok"], false);
  // `setup` returns before it sets a title, so the window keeps the product name alone.
  EXPECT_EQ(seen["title"], "Corvane");
  EXPECT_TRUE(seen["starts"].as_array().empty()) << "no network start without services";
  std::vector<std::string> lines;
  for (const auto& record : run.records) {
    if (record.target == "corvane_app_lib") lines.push_back(record.level + " " + record.message);
  }
  // Only records from the "corvane_app_lib" target are compared, and exactly one error line is
  // expected.
  EXPECT_EQ(lines, std::vector<std::string>{"ERROR Failed to initialize Corvane: Database error: disk I/O error"});
}

TEST(AppSetup, AnUnreadableLocalDeviceStartsWithFallbacksAndATitleEndingInTheDash) {
  auto run = corvane_test::run_scenario("setup_without_a_local_device", kOptions);
  ASSERT_EQ(run.exit_code, 0) << run.output << run.stderr_text;
  auto seen = json::parse(run.output).as_object();
  EXPECT_EQ(seen["ok"], true);
  // With an empty address the title still gets its dash, and the network start gets an empty
  // address and the fallback name.
  EXPECT_EQ(seen["title"], "Corvane \u2014 ");
  EXPECT_EQ(seen["starts"], json::parse(R"([["", "Corvane"]])"));
}

}  // namespace
