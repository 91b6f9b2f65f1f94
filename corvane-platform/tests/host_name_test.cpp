/*
 * Checks host_name in two ways. On this machine it is compared with the output of the hostname
 * command. For each case in the table, a child process moves into its own UTS namespace, sets a
 * chosen name and reports what host_name returns. The cases expect the domain part to be cut at
 * the first dot, an error when nothing is left, and bytes that are not valid UTF-8 to come back as
 * replacement sequences.
 */
#include "corvane_platform/host_name.hpp"

#include <sched.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "corvane_test/subprocess.hpp"

namespace corvane_platform {
namespace {

using corvane_test::run_scenario;

// Returns the command's whole output without trailing newlines and carriage returns; a failed
// popen gives an empty string.
std::string command_output(const char* command) {
  std::string out;
  FILE* pipe = ::popen(command, "r");
  if (pipe == nullptr) return out;
  char buffer[256];
  while (std::fgets(buffer, sizeof buffer, pipe) != nullptr) out += buffer;
  ::pclose(pipe);
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  return out;
}

TEST(HostNameTest, MatchesTheHostnameCommandWithoutDomain) {
  const std::string expected = command_output("hostname");
  ASSERT_FALSE(expected.empty());
  const auto name = host_name();
  ASSERT_TRUE(name.ok()) << name.error();
  // Only the part before the first dot is expected; with no dot, find gives npos and substr keeps
  // the whole name.
  EXPECT_EQ(*name, expected.substr(0, expected.find('.')));
}

struct HostNameCase {
  const char* label;
  std::string system_name;
  std::string expected;  // "error" for a failure
};

CORVANE_TEST_REPORTING_SCENARIO(host_name_in_namespace) {
  const std::string system_name = corvane_test::scenario_variable("CORVANE_TEST_HOST_NAME");
  // Without permission for unshare the scenario reports skip, which the test turns into a skipped
  // test rather than a failure.
  if (::unshare(CLONE_NEWUTS) != 0) return "skip";
  if (::sethostname(system_name.data(), system_name.size()) != 0) return "sethostname failed";
  const auto name = host_name();
  // The "name:" prefix keeps a real name from being mistaken for the "error" or "skip" outcomes.
  return name.ok() ? "name:" + *name : "error";
}

class HostNameInNamespaceTest : public testing::TestWithParam<HostNameCase> {};

// Each case sets the name in a private UTS namespace, so the machine's stays untouched.
TEST_P(HostNameInNamespaceTest, ReportsTheNameAsValidUtf8) {
  const auto& c = GetParam();
  const auto outcome =
      run_scenario("host_name_in_namespace", {.environment = {{"CORVANE_TEST_HOST_NAME", c.system_name}}});
  ASSERT_TRUE(outcome.finished);
  if (outcome.output == "skip") GTEST_SKIP() << "no permission for a UTS namespace";
  // The expected output is built the way the scenario prints it.
  EXPECT_EQ(outcome.output, c.expected == "error" ? "error" : "name:" + c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, HostNameInNamespaceTest,
    testing::Values(
        HostNameCase{"plain", "workstation", "workstation"},
        HostNameCase{"domain_cut", "box.lan.example.org", "box"},
        HostNameCase{"trailing_dot", "box.", "box"},
        HostNameCase{"empty", "", "error"},
        HostNameCase{"only_domain", ".example.org", "error"},
        HostNameCase{"utf8_kept", "caf\xC3\xA9-\xF0\x9F\x96\xA5", "caf\xC3\xA9-\xF0\x9F\x96\xA5"},
        HostNameCase{"stray_byte", "a\xFF" "b", "a\xEF\xBF\xBD" "b"},
        HostNameCase{"overlong_slash", "a\xC0\xAF" "b", "a\xEF\xBF\xBD\xEF\xBF\xBD" "b"},
        HostNameCase{"surrogate", "a\xED\xA0\x80", "a\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
        HostNameCase{"cut_sequence", "ab\xE2\x82", "ab\xEF\xBF\xBD"},
        HostNameCase{"beyond_unicode", "\xF4\x90\x80\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"}),
    [](const auto& info) { return std::string(info.param.label); });

}  // namespace
}  // namespace corvane_platform
