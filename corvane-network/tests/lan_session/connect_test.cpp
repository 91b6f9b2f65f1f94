// Direct connect against live, refused and silent addresses, and the relay's join line.
// Silent addresses live in a network namespace that a scenario's process makes for itself: a
// route into the loopback device for a documentation range, where SYNs vanish and nothing
// leaves the machine.
#include "corvane_network/lan_session/connect.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <gtest/gtest.h>

#include "corvane_network/signaling/client.hpp"
#include "corvane_test/network_namespace.hpp"
#include "corvane_test/subprocess.hpp"
#include "lan_test_support.hpp"

namespace corvane_network::lan_session {
namespace {

using namespace testing;

class ConnectTest : public RuntimeTest {};

// Connects to 127.0.0.1 at a port where nothing listens.
awaitable<std::uint16_t> closed_port() {
  auto listener = co_await loopback_listener();
  co_return port_of(listener);  // closed again when the listener goes
}

TEST_F(ConnectTest, NoAddressAtAllIsAnErrorOfItsOwn) {
  const auto text = run([]() -> awaitable<std::string> {
    auto connecting = connect_any({"", "  ", "\t"}, kSessionPort, fast_settings());
    auto outcome = co_await std::move(connecting);
    co_return outcome_text(outcome);
  }());
  EXPECT_EQ(text, "Network error: No P2P addresses to connect");
}

TEST_F(ConnectTest, RefusedAndUnusableAddressesFailFast) {
  const auto [text, elapsed] = run([]() -> awaitable<std::pair<std::string, Clock::duration>> {
    const auto port = co_await closed_port();
    const auto started = Clock::now();
    auto connecting = connect_any({"127.0.0.1", "not-an-address", "127.0.0.1:80"}, port, fast_settings());
    auto outcome = co_await std::move(connecting);
    co_return std::pair{outcome_text(outcome), Clock::now() - started};
  }());
  EXPECT_EQ(text, "Network error: P2P connect failed to all peer addresses");
  // Refused at once: a failure that waited would have taken an attempt's whole limit.
  EXPECT_LT(elapsed, fast_settings().connect_attempt_timeout);
}

TEST_F(ConnectTest, RepeatedAddressesAreTriedOnce) {
  run([]() -> awaitable<void> {
    auto listener = co_await loopback_listener();
    auto connecting = connect_any({"127.0.0.1", " 127.0.0.1\n", "", "127.0.0.1"}, port_of(listener), fast_settings());
    auto stream = co_await std::move(connecting);
    EXPECT_TRUE(stream) << outcome_text(stream);
    auto first = co_await listener.async_accept(boost::asio::use_awaitable);
    auto another = corvane_runtime::timeout(200ms, listener.async_accept(boost::asio::use_awaitable));
    auto second = co_await std::move(another);
    EXPECT_FALSE(second.has_value()) << "a second connection arrived";
  }());
}

// Listeners on 127.0.0.1 and 127.0.0.2 at one port. The port was free only on the first
// address when it was picked: a socket of another test may hold it on the second.
awaitable<std::pair<tcp::acceptor, tcp::acceptor>> listeners_at_one_port() {
  for (int attempt = 1;; ++attempt) {
    auto one = co_await loopback_listener();
    tcp::acceptor two(co_await boost::asio::this_coro::executor, tcp::v4());
    two.set_option(tcp::acceptor::reuse_address(true));
    boost::system::error_code taken;
    two.bind(tcp::endpoint(boost::asio::ip::make_address("127.0.0.2"), port_of(one)), taken);
    if (!taken) {
      two.listen();
      co_return std::pair{std::move(one), std::move(two)};
    }
    if (attempt == 50) throw boost::system::system_error(taken, "no port free on both addresses");
  }
}

TEST_F(ConnectTest, OfTwoAnsweringAddressesOneStreamIsKeptAndTheOtherClosed) {
  run([]() -> awaitable<void> {
    auto [one, two] = co_await listeners_at_one_port();
    const auto port = port_of(one);
    auto connecting = connect_any({"127.0.0.1", "127.0.0.2"}, port, fast_settings());
    auto stream = co_await std::move(connecting);
    if (!stream) co_return ADD_FAILURE() << outcome_text(stream);

    auto at_one = co_await one.async_accept(boost::asio::use_awaitable);
    auto at_two = co_await two.async_accept(boost::asio::use_awaitable);
    // The losing connection is closed by its attempt; the winner stays open.
    const bool one_won = stream->remote_endpoint().address() == boost::asio::ip::make_address("127.0.0.1");
    auto& loser = one_won ? at_two : at_one;
    auto& winner = one_won ? at_one : at_two;
    auto [loser_bytes, loser_closed] = co_await read_to_end(loser);
    EXPECT_TRUE(loser_closed);
    std::uint8_t byte = 0;
    auto waiting = corvane_runtime::timeout(
        200ms, winner.async_read_some(boost::asio::buffer(&byte, 1), boost::asio::use_awaitable));
    auto winner_read = co_await std::move(waiting);
    EXPECT_FALSE(winner_read.has_value()) << "the kept stream was closed";
  }());
}

TEST_F(ConnectTest, TheRelayJoinLineIsOneJsonObjectAndALineFeed) {
  const auto line = run([]() -> awaitable<std::string> {
    auto pair = co_await loopback_pair();
    auto joining = relay_join(pair.client, "viewer", "0f8fad5b-d9cb-469f-a165-70867728950e", "t\"o\\k");
    auto joined = co_await std::move(joining);
    EXPECT_TRUE(joined) << outcome_text(joined);
    pair.client.shutdown(tcp::socket::shutdown_send);
    auto [bytes, clean] = co_await read_to_end(pair.server);
    co_return std::string(bytes.begin(), bytes.end());
  }());
  EXPECT_EQ(line,
            "{\"role\":\"viewer\",\"session_id\":\"0f8fad5b-d9cb-469f-a165-70867728950e\",\"token\":\"t\\\"o\\\\k\"}\n");

  const auto failure = run([]() -> awaitable<std::string> {
    auto pair = co_await loopback_pair();
    pair.client.close();
    auto joining = relay_join(pair.client, "host", "s", "t");
    auto joined = co_await std::move(joining);
    co_return outcome_text(joined);
  }());
  EXPECT_TRUE(failure.starts_with("Network error: Relay join failed: ")) << failure;
}

struct SilentCase {
  std::string name;
  std::vector<std::string> addresses;  // "live" stands for a listener that answers
  Clock::duration attempt_limit;
  Clock::duration total_limit;
  std::string expected;
  Clock::duration at_least;
  Clock::duration below;
};

// Each case's outcome, and whether it came within its time window.
awaitable<std::string> run_silent_cases(std::vector<SilentCase> cases) {
  auto listener = co_await loopback_listener();
  std::string report;
  for (auto& c : cases) {
    std::replace(c.addresses.begin(), c.addresses.end(), std::string("live"), std::string("127.0.0.1"));
    LanSessionSettings settings;
    settings.connect_attempt_timeout = c.attempt_limit;
    settings.connect_total_timeout = c.total_limit;
    const auto started = Clock::now();
    auto connecting = connect_any(c.addresses, port_of(listener), settings);
    auto outcome = co_await std::move(connecting);
    const auto elapsed = Clock::now() - started;
    report += c.name + ": " + (outcome ? "connected to " + outcome->remote_endpoint().address().to_string()
                                       : outcome_text(outcome));
    if (elapsed < c.at_least || elapsed >= c.below) {
      report += " after " + std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count()) + " ms";
    }
    report += "\n";
  }
  co_return report;
}

std::vector<SilentCase> silent_cases() {
  const LanSessionSettings defaults;
  return {
      {"silent", {"198.51.100.7"}, defaults.connect_attempt_timeout, defaults.connect_total_timeout,
       "Network error: P2P connect failed to all peer addresses", 1800ms, 3s},
      {"silent and live", {"198.51.100.7", "live"}, defaults.connect_attempt_timeout, defaults.connect_total_timeout,
       "connected to 127.0.0.1", 0ms, 1s},
      {"attempts outlast the whole", {"198.51.100.7", "198.51.100.8"}, 5s, 300ms,
       "Network error: P2P connect timed out", 300ms, 1s},
  };
}

CORVANE_TEST_REPORTING_SCENARIO(connects_to_silent_addresses) {
  if (!corvane_test::enter_new_network_namespace()) return std::string("no network namespace");
  // In the new namespace a documentation range routed into the loopback device
  // swallows SYNs; nothing can leave the machine from here.
  corvane_test::ip({"route", "add", "198.51.100.0/24", "dev", "lo"});
  corvane_runtime::Runtime runtime("netns-test", 1);
  return corvane_runtime::block_on(runtime, run_silent_cases(silent_cases()));
}

TEST(SilentAddressTest, EachAttemptAndTheWholeConnectHaveTheirLimits) {
  std::string expected;
  for (const auto& c : silent_cases()) expected += c.name + ": " + c.expected + "\n";

  const auto child = corvane_test::run_scenario("connects_to_silent_addresses");
  ASSERT_TRUE(child.finished);
  EXPECT_EQ(child.output, expected);
}

}  // namespace
}  // namespace corvane_network::lan_session

namespace corvane_network::lan_session {
namespace {

TEST_F(ConnectTest, OpenRelayJoinsAndHandsTheStreamOverOrSaysWhyNot) {
  const auto joined = run([]() -> awaitable<std::string> {
    auto listener = co_await loopback_listener();
    auto opening = open_relay({"127.0.0.1", port_of(listener), "SES-0f8fad5b-d9cb-469f-a165-70867728950e", "tok", true},
                              "host", 2s, fast_settings());
    auto opened = co_await std::move(opening);
    if (!opened) co_return outcome_text(opened);
    auto relay_side = co_await listener.async_accept(boost::asio::use_awaitable);
    opened->shutdown(tcp::socket::shutdown_send);
    auto [bytes, clean] = co_await read_to_end(relay_side);
    co_return std::string(bytes.begin(), bytes.end());
  }());
  EXPECT_EQ(joined, "{\"role\":\"host\",\"session_id\":\"SES-0f8fad5b-d9cb-469f-a165-70867728950e\",\"token\":\"tok\"}\n");

  const auto refused = run([]() -> awaitable<std::string> {
    std::uint16_t closed = 0;
    {
      auto listener = co_await loopback_listener();
      closed = port_of(listener);
    }
    auto opening = open_relay({"127.0.0.1", closed, "SES-x", "t", true}, "host", 2s, fast_settings());
    co_return outcome_text(co_await std::move(opening));
  }());
  EXPECT_TRUE(refused.starts_with("Network error: Relay session connect failed: ")) << refused;
}

constexpr const char* kOwnAddress = "10.9.9.9";

struct RelayHostCase {
  std::string host;
  bool loopback_allowed;
  bool dialled;
};

std::vector<RelayHostCase> relay_host_cases() {
  return {
      {"127.0.0.1", false, false},      {"127.0.0.1", true, true},        {"127.9.8.7", false, false},
      {"localhost", false, false},      {"::1", false, false},            {"::ffff:127.0.0.1", false, false},
      {"::ffff:127.0.0.1", true, true}, {"0.0.0.0", false, false},        {"0.0.0.0", true, false},
      {"::", true, false},              {"169.254.10.1", true, false},    {"fe80::1", true, false},
      {"224.0.0.1", true, false},       {"ff02::1", true, false},         {"255.255.255.255", true, false},
      // An address of this machine's own (on its loopback interface here), like loopback.
      {kOwnAddress, false, false},      {kOwnAddress, true, true},
  };
}

std::string relay_host_line(const RelayHostCase& c, const std::string& outcome) {
  return c.host + (c.loopback_allowed ? " (loopback allowed): " : ": ") + outcome + "\n";
}

// Each case's outcome, and whether the dial reached the listener behind every loopback
// address of its port.
awaitable<std::string> run_relay_host_cases() {
  const auto executor = co_await boost::asio::this_coro::executor;
  tcp::acceptor listener(executor, tcp::endpoint(boost::asio::ip::address_v6::any(), 0));
  listener.non_blocking(true);
  std::string report;
  for (const auto& c : relay_host_cases()) {
    auto opening = open_relay({c.host, port_of(listener), "SES-x", "t", c.loopback_allowed}, "host", 2s,
                              fast_settings());
    auto opened = co_await std::move(opening);
    // A dial that got through is waiting to be accepted by now: its join line was written.
    boost::system::error_code error;
    auto caller = listener.accept(error);
    report += relay_host_line(c, outcome_text(opened) + (error ? "" : ", dialled"));
  }
  co_return report;
}

CORVANE_TEST_REPORTING_SCENARIO(dials_relay_hosts) {
  // Before the filter a dial could leave for any of these: here only loopback is up.
  if (!corvane_test::enter_new_network_namespace()) return std::string("no network namespace");
  corvane_test::ip({"addr", "add", std::string(kOwnAddress) + "/32", "dev", "lo"});
  corvane_runtime::Runtime runtime("netns-test", 1);
  return corvane_runtime::block_on(runtime, run_relay_host_cases());
}

// The server names the relay, so a hostile one could send either side to this machine's
// own services with a join line and a handshake: a relay host is judged like any address
// a peer supplies, after its name is looked up; loopback and this machine's own addresses
// pass only when the caller says the signalling server is on this machine itself.
TEST(RelayHostTest, HostsAPeerMayNotSendUsToAreNeverDialled) {
  std::string expected;
  for (const auto& c : relay_host_cases()) {
    expected += relay_host_line(c, c.dialled ? "ok, dialled" : "Network error: " + std::string(kRelayAddressRefused));
  }
  const auto child = corvane_test::run_scenario("dials_relay_hosts");
  ASSERT_TRUE(child.finished);
  EXPECT_EQ(child.output, expected);
}

// Who may name a relay on this machine: a signalling server that is on it itself, on
// loopback or at one of its own addresses.
CORVANE_TEST_REPORTING_SCENARIO(local_signaling_urls) {
  if (!corvane_test::enter_new_network_namespace()) return std::string("no network namespace");
  corvane_test::ip({"addr", "add", std::string(kOwnAddress) + "/32", "dev", "lo"});
  std::string report;
  for (const char* url : {"wss://127.0.0.2:8443/ws", "ws://localhost:1", "wss://[::1]:1", "wss://10.9.9.9:443",
                          "wss://10.9.9.8:443", "wss://signal.example:443", "not a url"}) {
    report += std::string(url) + (corvane_network::signaling::is_local_url(url) ? " here\n" : " elsewhere\n");
  }
  return report;
}

TEST(RelayHostTest, OnlyAServerOnThisMachineMayNameARelayOnIt) {
  const auto child = corvane_test::run_scenario("local_signaling_urls");
  ASSERT_TRUE(child.finished);
  EXPECT_EQ(child.output,
            "wss://127.0.0.2:8443/ws here\nws://localhost:1 here\nwss://[::1]:1 here\nwss://10.9.9.9:443 here\n"
            "wss://10.9.9.8:443 elsewhere\nwss://signal.example:443 elsewhere\nnot a url elsewhere\n");
}

TEST(P2pEndpointTest, EndpointTextRoundTripsAndAPeersTextIsChecked) {
  const P2pEndpoint full{"192.168.1.20", "203.0.113.9", 47900};
  EXPECT_EQ(endpoint_json(full), R"({"lan_ip":"192.168.1.20","public_ip":"203.0.113.9","port":47900})");
  EXPECT_EQ(endpoint_json({"", std::nullopt, 47900}), R"({"lan_ip":"","public_ip":null,"port":47900})");
  ASSERT_TRUE(parse_endpoint(endpoint_json(full)).ok());
  EXPECT_EQ(parse_endpoint(endpoint_json(full)).value(), full);

  struct Case {
    const char* text;
    const char* outcome;  // the endpoint read back, or the error's text
  };
  const Case cases[] = {
      {R"({"lan_ip":"10.0.0.2","port":1,"extra":[1]})", "10.0.0.2|-|1"},
      {R"( {"lan_ip":"10.0.0.2","public_ip":null,"port":65535} )", "10.0.0.2|-|65535"},
      {R"({"port":47900})", "Invalid peer P2P endpoint: missing field `lan_ip`"},
      {R"({"lan_ip":"10.0.0.2"})", "Invalid peer P2P endpoint: missing field `port`"},
      {R"({"lan_ip":"10.0.0.2","port":65536})", "Invalid peer P2P endpoint: `port` is not a 16-bit number"},
      {R"({"lan_ip":"10.0.0.2","port":-1})", "Invalid peer P2P endpoint: `port` is not a 16-bit number"},
      {R"({"lan_ip":7,"port":1})", "Invalid peer P2P endpoint: `lan_ip` is not a string"},
      {R"({"lan_ip":"a","public_ip":{},"port":1})", "Invalid peer P2P endpoint: `public_ip` is not a string"},
      {R"(["10.0.0.2",null,1])", "Invalid peer P2P endpoint: expected an object"},
      {R"([[[[[[[[[[1]]]]]]]]]])", "deep"},
  };
  for (const Case& c : cases) {
    const auto read = parse_endpoint(c.text);
    const std::string seen = read ? read->lan_ip + "|" + read->public_ip.value_or("-") + "|" + std::to_string(read->port)
                                  : std::string(read.error().text());
    if (std::string_view(c.outcome) == "deep") {
      EXPECT_TRUE(!read && seen.starts_with("Invalid peer P2P endpoint: ")) << c.text << " -> " << seen;
    } else {
      EXPECT_EQ(seen, c.outcome) << c.text;
    }
  }
}

}  // namespace
}  // namespace corvane_network::lan_session
