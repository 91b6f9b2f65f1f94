/*
 * Tests local address discovery at three levels. select_lan_ip is given hand-built address and
 * route lists. The live functions are compared with what the ip command prints for this machine.
 * Child processes in fresh network namespaces build veth interfaces, addresses and default routes
 * with ip commands, then report every lookup as one text block that is compared whole. The
 * namespace cases fix the order: default routes sorted by metric with reject routes dropped, and
 * IPv4 addresses of route interfaces first, by route metric, followed by the rest.
 */
#include "corvane_platform/local_addresses.hpp"

#include <arpa/inet.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "corvane_test/network_namespace.hpp"
#include "corvane_test/subprocess.hpp"

namespace corvane_platform {
namespace {

using corvane_test::run_scenario;

// Tries the text as IPv4 first and as IPv6 only if that fails; text that is neither fails the
// test. inet_pton fills four bytes for IPv4 and sixteen for IPv6.
InterfaceAddress address(const char* interface_name, const char* text) {
  InterfaceAddress a;
  a.interface_name = interface_name;
  a.text = text;
  if (::inet_pton(AF_INET, text, a.bytes.data()) == 1) {
    a.family = IpFamily::V4;
  } else {
    EXPECT_EQ(::inet_pton(AF_INET6, text, a.bytes.data()), 1) << text;
    a.family = IpFamily::V6;
  }
  return a;
}

// --- choosing the LAN address from given lists -------------------------------------------

struct SelectCase {
  const char* label;
  std::vector<InterfaceAddress> addresses;
  std::vector<DefaultRoute> routes;
  std::optional<std::string> expected;
};

class SelectLanIpTest : public testing::TestWithParam<SelectCase> {};

TEST_P(SelectLanIpTest, PicksTheAddress) {
  const auto& c = GetParam();
  // Per the table, the lowest-metric route whose interface has an IPv4 address decides, taking
  // that interface's first IPv4 in list order. If that address is unusable, the first usable
  // address of the whole list wins, IPv6 included.
  EXPECT_EQ(select_lan_ip(c.addresses, c.routes), c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SelectLanIpTest,
    testing::Values(
        SelectCase{"default_route_interface_wins",
                   {address("docker0", "172.17.0.1"), address("eth0", "192.168.1.20")},
                   {{"eth0", 100}},
                   "192.168.1.20"},
        SelectCase{"lowest_metric_wins",
                   {address("eth0", "192.168.1.20"), address("wlan0", "192.168.7.3")},
                   {{"eth0", 600}, {"wlan0", 100}},
                   "192.168.7.3"},
        SelectCase{"first_ipv4_of_the_interface",
                   {address("eth0", "fd00::20"), address("eth0", "192.168.1.20"),
                    address("eth0", "192.168.1.21")},
                   {{"eth0", 0}},
                   "192.168.1.20"},
        SelectCase{"route_interface_without_ipv4_tries_next_route",
                   {address("eth0", "192.168.1.20"), address("wg0", "fd00::1")},
                   {{"wg0", 0}, {"eth0", 100}},
                   "192.168.1.20"},
        SelectCase{"unusable_route_address_falls_back_to_scan",
                   {address("eth0", "169.254.3.4"), address("eth1", "fe80::9"),
                    address("eth1", "10.1.2.3")},
                   {{"eth0", 0}, {"eth1", 10}},
                   "fe80::9"},
        SelectCase{"no_route_link_local_ipv4_and_ipv6",
                   {address("eth0", "169.254.10.1"), address("eth0", "fe80::1")},
                   {},
                   "fe80::1"},
        SelectCase{"route_to_unknown_interface",
                   {address("eth0", "10.0.0.5")},
                   {{"ppp0", 0}},
                   "10.0.0.5"},
        SelectCase{"nothing_usable",
                   {address("eth0", "0.0.0.0"), address("eth0", "127.0.0.2"),
                    address("eth0", "224.0.0.251"), address("eth0", "239.255.255.250"),
                    address("eth0", "169.254.0.1"), address("eth0", "::"),
                    address("eth0", "::1")},
                   {{"eth0", 0}},
                   std::nullopt},
        SelectCase{"edges_of_the_excluded_ranges",
                   {address("eth0", "223.255.255.255"), address("eth0", "240.0.0.1")},
                   {},
                   "223.255.255.255"},
        SelectCase{"ipv4_mapped_loopback_is_ipv6_and_usable",
                   {address("eth0", "::ffff:127.0.0.1")},
                   {},
                   "::ffff:127.0.0.1"},
        SelectCase{"empty", {}, {}, std::nullopt}),
    [](const auto& info) { return std::string(info.param.label); });

// --- this machine, checked against the ip command ------------------------------------

std::vector<std::string> command_lines(const char* command) {
  // Each line keeps its newline; a line longer than the buffer arrives split over several entries.
  std::vector<std::string> lines;
  FILE* pipe = ::popen(command, "r");
  if (pipe == nullptr) return lines;
  char buffer[1024];
  while (std::fgets(buffer, sizeof buffer, pipe) != nullptr) lines.emplace_back(buffer);
  ::pclose(pipe);
  return lines;
}

// ip -V only prints a version, so exit status 0 means the command is there and runs.
bool have_ip_command() { return std::system("ip -V >/dev/null 2>&1") == 0; }

TEST(LocalAddressesTest, AgreesWithTheIpCommandOnThisMachine) {
  if (!have_ip_command()) GTEST_SKIP() << "the ip command is not installed";

  // "4: eth0    inet 192.0.2.2/24 brd ... scope global eth0\ ..."
  std::set<std::string> expected;
  for (const auto& line : command_lines("ip -o -4 addr show up")) {
    std::istringstream fields(line);
    std::string index, name, family, cidr;
    fields >> index >> name >> family >> cidr;
    if (name == "lo") continue;
    expected.insert(cidr.substr(0, cidr.find('/')) + "@" + name);
  }
  // "default via 192.0.2.1 dev eth0 proto dhcp metric 100"
  std::string best_interface;
  // -1 means no route seen yet; a route without a metric word counts as 0, and on equal metrics
  // the earlier line stays best.
  long best_metric = -1;
  for (const auto& line : command_lines("ip -4 route show default")) {
    std::istringstream fields(line);
    std::string word, dev;
    long metric = 0;
    bool reject = false;
    while (fields >> word) {
      if (word == "dev") fields >> dev;
      if (word == "metric") fields >> metric;
      // Routes of these types lead nowhere, so they never count as the best interface.
      if (word == "unreachable" || word == "prohibit" || word == "blackhole") reject = true;
    }
    if (!reject && !dev.empty() && (best_metric < 0 || metric < best_metric)) {
      best_interface = dev;
      best_metric = metric;
    }
  }

  const auto addresses = local_ipv4_addresses();
  // With no non-loopback IPv4 address up, the call must fail with exactly this message rather than
  // return an empty list.
  if (expected.empty()) {
    ASSERT_FALSE(addresses.ok());
    EXPECT_EQ(addresses.error().to_string(), "Network error: No local IPv4 address");
    return;
  }
  ASSERT_TRUE(addresses.ok()) << addresses.error();
  std::set<std::string> got;
  // Compared as sets, so here only membership counts; for order, only the first entry is checked
  // below, against the best default-route interface.
  for (const auto& a : *addresses) got.insert(a.text + "@" + a.interface_name);
  EXPECT_EQ(got, expected);
  if (!best_interface.empty()) {
    EXPECT_EQ(addresses->front().interface_name, best_interface);
  }

  // local_lan_ip may fail on a machine with no usable address; when it succeeds, it must not be
  // the loopback address.
  const auto lan = local_lan_ip();
  if (lan.ok()) {
    EXPECT_NE(*lan, "127.0.0.1");
  } else {
    EXPECT_EQ(lan.error().to_string(), "Network error: No usable local network address");
  }
}

// --- real interfaces and routes in a private network namespace -------------------------

std::string describe(const corvane_core::Result<std::vector<InterfaceAddress>>& list) {
  // Shows a list as address@interface words separated by spaces, or as the error text, so a whole
  // report compares as one string.
  if (!list.ok()) return "error " + list.error().to_string();
  std::string out;
  for (const auto& a : *list) out += (out.empty() ? "" : " ") + a.text + "@" + a.interface_name;
  return out;
}

// What the functions report inside a namespace (loopback up) set up by `commands`.
std::string report_in_namespace(const std::vector<std::string>& commands) {
  // Entering a network namespace needs privileges; without them the report is just skip.
  if (!corvane_test::enter_new_network_namespace()) return "skip";
  for (const auto& command : commands) {
    // stderr goes into the captured output, and the first failing command stops the setup and is
    // named in the report.
    if (std::system((command + " 2>&1").c_str()) != 0) return "setup failed: " + command;
  }
  std::string out = "all: " + describe(interface_addresses()) + "\n";
  out += "ipv4: " + describe(local_ipv4_addresses()) + "\n";
  const auto routes = ipv4_default_routes();
  out += "routes:";
  if (routes.ok()) {
    for (const auto& r : *routes) out += " " + r.interface_name + "/" + std::to_string(r.metric);
  } else {
    out += " error " + routes.error().to_string();
  }
  const auto lan = local_lan_ip();
  out += "\nlan: " + (lan.ok() ? *lan : "error " + lan.error().to_string()) + "\n";
  return out;
}

// A veth pair with no automatic IPv6 addresses and no duplicate address probing, so
// that the namespace holds exactly the addresses a case asks for and sends nothing.
std::vector<std::string> veth_pair(const std::string& a, const std::string& b) {
  return {"ip link add " + a + " type veth peer name " + b,
          "ip link set " + a + " addrgenmode none", "ip link set " + b + " addrgenmode none"};
}

struct NamespaceCase {
  const char* label;
  std::vector<std::string> commands;
  std::string expected;
};

// The case's commands come one a line.
CORVANE_TEST_REPORTING_SCENARIO(local_addresses_in_namespace) {
  // The commands come joined by newlines in one environment variable, because the scenario runs in
  // a separate process.
  std::istringstream lines(corvane_test::scenario_variable("CORVANE_TEST_COMMANDS"));
  std::vector<std::string> commands;
  for (std::string command; std::getline(lines, command);) commands.push_back(command);
  return report_in_namespace(commands);
}

class LocalAddressesInNamespaceTest : public testing::TestWithParam<NamespaceCase> {};

TEST_P(LocalAddressesInNamespaceTest, Reports) {
  if (!have_ip_command()) GTEST_SKIP() << "the ip command is not installed";
  const auto& c = GetParam();
  std::string commands;
  for (const auto& command : c.commands) commands += command + "\n";
  const auto outcome =
      run_scenario("local_addresses_in_namespace", {.environment = {{"CORVANE_TEST_COMMANDS", commands}}});
  ASSERT_TRUE(outcome.finished);
  if (outcome.output == "skip") GTEST_SKIP() << "no permission for a network namespace";
  EXPECT_EQ(outcome.output, c.expected);
}

std::vector<std::string> concat(std::vector<std::vector<std::string>> parts) {
  std::vector<std::string> all;
  for (auto& part : parts) all.insert(all.end(), part.begin(), part.end());
  return all;
}

// In default_route_with_lowest_metric_first the ipv4 line lists b0 (metric 100), then a0 (200),
// then a1, which has no route. c0's address is missing because its link stays down. The
// unreachable and blackhole routes have lower metrics but are absent from the routes line. In
// link_local_route_interface_falls_back, a0 leads the ipv4 list as the route interface, but its
// link-local address is passed over for 198.51.100.20.
INSTANTIATE_TEST_SUITE_P(
    Cases, LocalAddressesInNamespaceTest,
    testing::Values(
        NamespaceCase{"only_loopback",
                      {},
                      "all: \n"
                      "ipv4: error Network error: No local IPv4 address\n"
                      "routes:\n"
                      "lan: error Network error: No usable local network address\n"},
        NamespaceCase{
            "default_route_with_lowest_metric_first",
            concat({veth_pair("a0", "a1"), veth_pair("b0", "b1"),
                    veth_pair("c0", "c1"),
                    {"ip addr add 198.51.100.10/24 dev a0", "ip addr add 203.0.113.7/24 dev a1",
                     "ip -6 addr add 2001:db8::7/64 dev a1 nodad",
                     "ip addr add 192.0.2.10/24 dev b0",
                     // c0 stays down: its address does not count.
                     "ip addr add 198.18.0.5/15 dev c0",
                     "ip link set a0 up", "ip link set a1 up", "ip link set b0 up",
                     "ip link set b1 up",
                     "ip route add default via 198.51.100.1 dev a0 metric 200",
                     "ip route add default via 192.0.2.1 dev b0 metric 100",
                     // Routes without an interface are no way out.
                     "ip route add unreachable default metric 10",
                     "ip route add blackhole default metric 20"}}),
            "all: 203.0.113.7@a1 2001:db8::7@a1 198.51.100.10@a0 192.0.2.10@b0\n"
            "ipv4: 192.0.2.10@b0 198.51.100.10@a0 203.0.113.7@a1\n"
            "routes: b0/100 a0/200\n"
            "lan: 192.0.2.10\n"},
        NamespaceCase{"no_route_only_link_local",
                      concat({veth_pair("a0", "a1"),
                              {"ip addr add 169.254.10.1/16 dev a0",
                               "ip -6 addr add fe80::1/64 dev a0 nodad", "ip link set a0 up",
                               "ip link set a1 up"}}),
                      "all: 169.254.10.1@a0 fe80::1@a0\n"
                      "ipv4: 169.254.10.1@a0\n"
                      "routes:\n"
                      "lan: fe80::1\n"},
        NamespaceCase{"link_local_route_interface_falls_back",
                      concat({veth_pair("a0", "a1"),
                              {"ip addr add 169.254.10.1/16 dev a0",
                               "ip addr add 198.51.100.20/24 dev a1", "ip link set a0 up",
                               "ip link set a1 up",
                               "ip route add default via 169.254.0.1 dev a0"}}),
                      "all: 198.51.100.20@a1 169.254.10.1@a0\n"
                      "ipv4: 169.254.10.1@a0 198.51.100.20@a1\n"
                      "routes: a0/0\n"
                      "lan: 198.51.100.20\n"}),
    [](const auto& info) { return std::string(info.param.label); });

}  // namespace
}  // namespace corvane_platform
