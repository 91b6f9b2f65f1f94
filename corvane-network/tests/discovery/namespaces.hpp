// Hosts for the discovery socket tests: each a network namespace of its own with a runtime
// whose threads live in it, created inside a scenario's process of its own so that nothing
// the tests send can reach a real network and everything disappears with that process.
// Host A and host B are joined by a veth pair (10.77.0.1/24 and 10.77.0.2/24, plus
// 198.18.77.1/24 and 198.18.77.2/24 as addresses outside the ranges whose probes are
// answered); each namespace's default route points into the pair and nowhere else.
#pragma once


#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include "corvane_runtime/runtime.hpp"
#include "corvane_runtime/task.hpp"
#include "corvane_runtime/time.hpp"
#include "corvane_test/network_namespace.hpp"
#include "corvane_test/run_bounded.hpp"
#include "corvane_test/subprocess.hpp"

namespace corvane_network::discovery::testing {

using namespace std::chrono_literals;
using boost::asio::awaitable;
using boost::asio::ip::udp;

inline constexpr const char* kAddressA = "10.77.0.1";
inline constexpr const char* kAddressB = "10.77.0.2";
inline constexpr const char* kOutsideA = "198.18.77.1";
inline constexpr const char* kOutsideB = "198.18.77.2";
// What a scenario answers when it may not create namespaces.
inline constexpr const char* kNoNamespaces = "no permission for network namespaces";

using corvane_test::kTestLimit;
using corvane_test::run_bounded;

// Polls `condition` until it holds or `limit` passes.
inline bool eventually(const std::function<bool()>& condition,
                       corvane_runtime::Clock::duration limit = kTestLimit) {
  const auto end = corvane_runtime::Clock::now() + limit;
  while (!condition()) {
    if (corvane_runtime::Clock::now() >= end) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

struct Hosts {
  corvane_runtime::Runtime& a;
  corvane_runtime::Runtime& b;
};

// Addresses and routes of one end of the pair.
inline void configure_end(const std::string& device, const char* lan, const char* outside) {
  corvane_test::ip({"link", "set", device, "addrgenmode", "none"});
  corvane_test::ip({"addr", "add", std::string(lan) + "/24", "dev", device});
  corvane_test::ip({"addr", "add", std::string(outside) + "/24", "dev", device});
  corvane_test::ip({"link", "set", device, "up"});
  corvane_test::ip({"route", "add", "default", "dev", device});
}

// The verdict a scenario reports: its gtest failures are printed on its own stdout, which
// the test shows.
inline std::string scenario_verdict() { return ::testing::Test::HasFailure() ? "failed" : "passed"; }

// Runs the scenario `name` (which returns on_one_host's or on_two_hosts' verdict) in a
// process of its own, so that its namespaces and threads go with it.
inline void expect_scenario_passed(const std::string& name) {
  const auto outcome = corvane_test::run_scenario(name, {.deadline = 60s});
  ASSERT_TRUE(outcome.finished) << "the scenario ran over its deadline\n" << outcome.stdout_text;
  if (outcome.output == kNoNamespaces) GTEST_SKIP() << kNoNamespaces;
  EXPECT_EQ(outcome.exit_code, 0);
  EXPECT_EQ(outcome.output, "passed") << outcome.stdout_text << outcome.stderr_text;
}

// In a scenario's process: runs `scenario` on one host alone (only loopback in its
// namespace) and returns the verdict.
inline std::string on_one_host(const std::function<void(corvane_runtime::Runtime&)>& scenario) {
  if (!corvane_test::enter_new_network_namespace()) return kNoNamespaces;
  corvane_runtime::Runtime runtime("disc-host", 1);
  runtime.start();
  scenario(runtime);
  return scenario_verdict();
}

// In a scenario's process: runs `scenario` on the two hosts joined by the veth pair and
// returns the verdict.
inline std::string on_two_hosts(const std::function<void(Hosts&)>& scenario) {
  if (!corvane_test::enter_new_network_namespace()) return kNoNamespaces;
  const corvane_test::NetworkNamespaceFd namespace_a;
  corvane_runtime::Runtime runtime_a("disc-host-a", 1);
  runtime_a.start();

  if (!corvane_test::enter_new_network_namespace()) return kNoNamespaces;
  corvane_runtime::Runtime runtime_b("disc-host-b", 1);
  runtime_b.start();
  corvane_test::ip({"link", "add", "vb", "type", "veth", "peer", "name", "va", "netns", namespace_a.path()});
  configure_end("vb", kAddressB, kOutsideB);

  namespace_a.enter();
  configure_end("va", kAddressA, kOutsideA);
  Hosts hosts{runtime_a, runtime_b};
  scenario(hosts);
  return scenario_verdict();
}

// A plain UDP socket of the host it is made on, bound to `address`:`port`.
inline awaitable<udp::socket> bound_socket(const char* address, std::uint16_t port) {
  udp::socket socket(co_await boost::asio::this_coro::executor);
  socket.open(udp::v4());
  socket.bind(udp::endpoint(boost::asio::ip::make_address_v4(address), port));
  co_return socket;
}

inline awaitable<void> send_datagram(udp::socket& socket, std::string datagram, const char* address,
                                     std::uint16_t port) {
  const udp::endpoint to(boost::asio::ip::make_address_v4(address), port);
  co_await socket.async_send_to(boost::asio::buffer(datagram), to, boost::asio::use_awaitable);
}

// The next datagram and its source, or nothing within `limit`.
struct Received {
  std::string text;
  udp::endpoint source;
};
inline awaitable<std::optional<Received>> receive_datagram(udp::socket& socket, corvane_runtime::Clock::duration limit) {
  auto buffer = std::make_shared<std::vector<char>>(4096);
  auto source = std::make_shared<udp::endpoint>();
  auto receiving = corvane_runtime::timeout(
      limit, socket.async_receive_from(boost::asio::buffer(*buffer), *source, boost::asio::use_awaitable));
  const auto size = co_await std::move(receiving);
  if (!size) co_return std::nullopt;
  co_return Received{std::string(buffer->data(), *size), *source};
}

}  // namespace corvane_network::discovery::testing
