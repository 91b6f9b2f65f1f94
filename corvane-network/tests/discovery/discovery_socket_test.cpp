// Discovery on real sockets, inside network namespaces that each test creates: beacons
// between two hosts, probes and who gets answers, datagrams that must be dropped, a port
// already taken, and stop and restart.
#include <algorithm>
#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/this_coro.hpp>
#include <gtest/gtest.h>

#include "corvane_network/discovery/service.hpp"
#include "corvane_runtime/task.hpp"
#include "corvane_test/logged_records.hpp"
#include "namespaces.hpp"

namespace corvane_network::discovery::service {
namespace {

using namespace corvane_network::discovery::testing;
using corvane_core::CoreError;
using corvane_core::Result;

DiscoverySettings fast_settings() {
  DiscoverySettings settings;
  settings.beacon_period = 100ms;
  settings.probe_timeout = 500ms;
  settings.receive_error_pause = 10ms;
  return settings;
}

// Loopback only: the listener on 127.0.0.1, beacons to a receiver on 127.0.0.2.
DiscoverySettings loopback_settings() {
  DiscoverySettings settings = fast_settings();
  settings.listen_address = boost::asio::ip::make_address_v4("127.0.0.1");
  settings.beacon_destination = boost::asio::ip::make_address_v4("127.0.0.2");
  return settings;
}

LanBeacon local_beacon(std::string address, std::string name, std::string ip = "") {
  return {std::string(kBeaconMagic), std::move(name), std::move(address), std::move(ip), "online", kDiscoveryPort, 0};
}

std::uint64_t seconds_now() {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count());
}

std::string describe(const Result<std::optional<LanBeacon>>& probed) {
  if (!probed) return probed.error().to_string();
  if (!probed->has_value()) return "no beacon";
  return "beacon " + (*probed)->address + " " + (*probed)->name;
}

std::string text_of(const LanBeacon& beacon) { return write_beacon(beacon).value(); }

// The name in the next beacon that arrives at `receiver`.
std::string next_beacon_name(corvane_runtime::Runtime& host, udp::socket& receiver) {
  const auto got = run_bounded(host, receive_datagram(receiver, kTestLimit));
  const auto beacon = got ? read_beacon(got->text) : std::nullopt;
  return beacon ? beacon->name : "<none>";
}

// A valid beacon datagram, padded with trailing white space to `size` bytes.
std::string padded(const LanBeacon& beacon, std::size_t size) {
  std::string text = text_of(beacon);
  text.resize(size, ' ');
  return text;
}

// Host A's discovery under `settings`, started, once its listener answers a probe from
// host B: it binds in a task of its own, and datagrams sent earlier would meet a closed
// port and prove nothing.
std::shared_ptr<DiscoveryService> listening_on_a(Hosts& hosts, const DiscoverySettings& settings) {
  auto a = std::make_shared<DiscoveryService>(settings);
  EXPECT_TRUE(a->start(hosts.a.executor(), local_beacon("100000001", "Host A")).ok());
  EXPECT_TRUE(eventually([&] {
    const auto answer = run_bounded(hosts.b, probe_ip(std::make_shared<DiscoveryService>(fast_settings()), kAddressA));
    return answer.ok() && answer->has_value();
  }));
  return a;
}

CORVANE_TEST_REPORTING_SCENARIO(DiscoveryOnTwoHosts_InstancesListEachOtherUnderAddressAndSourceIp) {
  return on_two_hosts([](Hosts& hosts) {
    auto a = std::make_shared<DiscoveryService>(fast_settings());
    auto b = std::make_shared<DiscoveryService>(fast_settings());
    // A claims an IP it does not have; B's table holds where the beacon came from.
    ASSERT_TRUE(a->start(hosts.a.executor(), local_beacon("100000001", "Host A", "192.0.2.99")).ok());
    ASSERT_TRUE(b->start(hosts.b.executor(), local_beacon("100000002", "Host B")).ok());

    EXPECT_TRUE(eventually([&] { return b->entry("100000001") && b->entry(kAddressA); }));
    EXPECT_TRUE(eventually([&] { return a->entry("100000002") && a->entry(kAddressB); }));
    const auto a_at_b = b->entry(kAddressA);
    ASSERT_TRUE(a_at_b.has_value());
    EXPECT_EQ(a_at_b->beacon.address, "100000001");
    EXPECT_EQ(a_at_b->beacon.name, "Host A");
    EXPECT_EQ(a_at_b->beacon.ip, kAddressA);
    EXPECT_EQ(b->ip_for_address("100000001"), kAddressA);
    EXPECT_EQ(a->ip_for_address("100000002"), kAddressB);
    EXPECT_EQ(a->resolve_address(kAddressB), "100000002");
    // Each hears its own broadcasts too, and records none of them.
    EXPECT_FALSE(a->entry("100000001").has_value());
    EXPECT_FALSE(b->entry("100000002").has_value());
    EXPECT_EQ(a->entry_count(), 2u);
    EXPECT_EQ(b->entry_count(), 2u);

    a->stop();
    b->stop();
    run_bounded(hosts.a, a->wait_stopped());
    run_bounded(hosts.b, b->wait_stopped());
  });
}

TEST(DiscoveryOnTwoHosts, InstancesListEachOtherUnderAddressAndSourceIp) {
  expect_scenario_passed("DiscoveryOnTwoHosts_InstancesListEachOtherUnderAddressAndSourceIp");
}

CORVANE_TEST_REPORTING_SCENARIO(DiscoveryOnTwoHosts_ProbesAreAnsweredOnlyFromNearbySources) {
  return on_two_hosts([](Hosts& hosts) {
    auto a = std::make_shared<DiscoveryService>(fast_settings());
    ASSERT_TRUE(a->start(hosts.a.executor(), local_beacon("100000001", "Host A")).ok());
    auto prober = std::make_shared<DiscoveryService>(fast_settings());

    const std::uint64_t before = seconds_now();
    Result<std::optional<LanBeacon>> answer = CoreError::internal("not run");
    ASSERT_TRUE(eventually([&] {
      answer = run_bounded(hosts.b, probe_ip(prober, kAddressA));
      return answer.ok() && answer->has_value();
    })) << describe(answer);
    const LanBeacon& got = **answer;
    EXPECT_EQ(got.name, "Host A");
    EXPECT_EQ(got.status, "online");
    // An empty ip in the started beacon is filled with the default route's address.
    EXPECT_EQ(got.ip, kAddressA);
    EXPECT_GE(got.timestamp, before);
    EXPECT_LE(got.timestamp, seconds_now());
    EXPECT_EQ(prober->resolve_address(kAddressA), "100000001");
    EXPECT_EQ(prober->entry("100000001")->beacon, got);

    // The same host asked from an address outside the answered ranges stays silent.
    EXPECT_EQ(describe(run_bounded(hosts.b, probe_ip(prober, kOutsideA))), "Network error: Probe timed out");

    a->stop();
    run_bounded(hosts.a, a->wait_stopped());
  });
}

TEST(DiscoveryOnTwoHosts, ProbesAreAnsweredOnlyFromNearbySources) {
  expect_scenario_passed("DiscoveryOnTwoHosts_ProbesAreAnsweredOnlyFromNearbySources");
}

// Adds `address` to host B's end of the pair (run on B's runtime, whose threads live there).
awaitable<void> add_address_on_b(std::string address) {
  corvane_test::ip({"addr", "add", address + "/24", "dev", "vb"});
  co_return;
}

// Sends `count` probes from `socket` to host A.
awaitable<void> send_probes(udp::socket& socket, int count) {
  for (int i = 0; i < count; ++i) {
    auto sending = send_datagram(socket, std::string(probe_datagram()), kAddressA, kDiscoveryPort);
    co_await std::move(sending);
  }
}

// The beacons that reach `socket`, until it stays silent for a while.
awaitable<int> answers_received(udp::socket& socket) {
  int answers = 0;
  for (;;) {
    auto receiving = receive_datagram(socket, answers == 0 ? 2s : 300ms);
    const auto got = co_await std::move(receiving);
    if (!got) co_return answers;
    if (read_beacon(got->text)) ++answers;
  }
}

// A probe's source can be forged, and each answer is larger than the probe: a stranger
// would aim a flood of answers at a victim of its choosing. Answers are limited per source
// and overall; an honest prober, asking once, is still answered.
CORVANE_TEST_REPORTING_SCENARIO(DiscoveryOnTwoHosts_ProbeAnswersAreLimitedPerSourceAndOverall) {
  return on_two_hosts([](Hosts& hosts) {
    // The allowance's clock stands still until the test moves it.
    auto now = std::make_shared<std::atomic<corvane_runtime::Clock::rep>>(0);
    DiscoverySettings settings = fast_settings();
    settings.probe_answers_per_source = {3, 1s};
    settings.probe_answers_overall = {7, 1s};
    settings.now = [now] { return corvane_runtime::Clock::time_point(corvane_runtime::Clock::duration(now->load())); };
    const auto refill = [&] { *now += std::chrono::duration_cast<corvane_runtime::Clock::duration>(10s).count(); };
    auto a = listening_on_a(hosts, settings);
    // Under load the wait for A's listener may take more than one answer: start full.
    refill();
    // A prober of its own each time: one that knew the device would answer from its table.
    const auto honest_probe = [&] {
      return describe(run_bounded(hosts.b, probe_ip(std::make_shared<DiscoveryService>(fast_settings()), kAddressA)));
    };

    std::vector<udp::socket> flooders;
    for (const char* source : {"10.77.0.11", "10.77.0.12", "10.77.0.13"}) {
      run_bounded(hosts.b, add_address_on_b(source));
      flooders.push_back(run_bounded(hosts.b, bound_socket(source, 0)));
    }
    std::string report;
    const auto flood = [&](std::size_t flooder) {
      run_bounded(hosts.b, send_probes(flooders[flooder], 20));
    };
    const auto answers = [&](std::size_t flooder) {
      return std::to_string(run_bounded(hosts.b, answers_received(flooders[flooder])));
    };

    flood(0);
    report += "first source " + answers(0) + "; honest " + honest_probe();
    flood(1);
    flood(2);
    report += "; second " + answers(1) + ", third " + answers(2) + "; honest " + honest_probe();
    // The allowance comes back with time.
    refill();
    report += "; later honest " + honest_probe();
    flood(0);
    report += ", first source " + answers(0);
    EXPECT_EQ(report,
              "first source 3; honest beacon 100000001 Host A; second 3, third 0; honest Network error: Probe timed out; "
              "later honest beacon 100000001 Host A, first source 3");

    a->stop();
    run_bounded(hosts.a, a->wait_stopped());
  });
}

TEST(DiscoveryOnTwoHosts, ProbeAnswersAreLimitedPerSourceAndOverall) {
  expect_scenario_passed("DiscoveryOnTwoHosts_ProbeAnswersAreLimitedPerSourceAndOverall");
}

// Beacon texts reach the nearby list (and the log) only cleaned: controls shown as U+FFFD,
// direction and invisible characters gone, a name of nothing visible shown as absent.
CORVANE_TEST_REPORTING_SCENARIO(DiscoveryOnTwoHosts_BeaconTextsAreKeptCleaned) {
  return on_two_hosts([](Hosts& hosts) {
    auto a = listening_on_a(hosts, fast_settings());
    auto socket = run_bounded(hosts.b, bound_socket(kAddressB, 0));
    LanBeacon marked = local_beacon("1000\xE2\x80\x8B" "00007",
                                    "\xE2\x80\xAE" "Desk\x07\x1b[2J\r\n\xE2\x80\x8B\xE2\x81\xA6\xE2\x80\xA8", kAddressB);
    marked.status = "online\xC2\x85";
    // Hangul fillers, a halfwidth one and a zero-width space: a name that shows nothing.
    const LanBeacon blank = local_beacon("100000008", "\xE3\x85\xA4\xE1\x85\x9F\xEF\xBE\xA0\xE2\x80\x8B", kAddressB);
    // A control's U+FFFD does not fit in the longest name: what is shown is only the spaces.
    const LanBeacon blank_once_cut = local_beacon("100000009", std::string(kMaxNameLength - 2, ' ') + "\x01", kAddressB);
    for (const auto& beacon : {marked, blank, blank_once_cut}) {
      run_bounded(hosts.b, send_datagram(socket, text_of(beacon), kAddressA, kDiscoveryPort));
    }
    ASSERT_TRUE(eventually([&] { return a->nearby_beacons().size() == 3; }));
    // Listed by name; two of the same name in either order.
    std::vector<std::string> lines;
    for (const auto& beacon : a->nearby_beacons()) {
      const auto device = nearby_device(beacon);
      lines.push_back(device.name + "|" + device.address + "|" + device.status + "\n");
    }
    std::sort(lines.begin(), lines.end());
    std::string shown;
    for (const auto& line : lines) shown += line;
    const std::string replacement = "\xEF\xBF\xBD";
    EXPECT_EQ(shown, "Desk" + replacement + replacement + "[2J" + replacement + replacement + replacement +
                         "|100000007|online" + replacement + "\n" + "Remote PC|100000008|online\n" +
                         "Remote PC|100000009|online\n");
    a->stop();
    run_bounded(hosts.a, a->wait_stopped());
  });
}

TEST(DiscoveryOnTwoHosts, BeaconTextsAreKeptCleaned) {
  expect_scenario_passed("DiscoveryOnTwoHosts_BeaconTextsAreKeptCleaned");
}

CORVANE_TEST_REPORTING_SCENARIO(DiscoveryOnTwoHosts_DatagramsThatAreNoBeaconAreDroppedAndTheListenerGoesOn) {
  return on_two_hosts([](Hosts& hosts) {
    auto a = listening_on_a(hosts, fast_settings());
    auto socket = run_bounded(hosts.b, bound_socket(kAddressB, 0));

    LanBeacon probe_magic = local_beacon("400000000", "Probe magic", kAddressB);
    probe_magic.magic = kProbeMagic;
    std::string port_out_of_range = text_of(local_beacon("800000000", "Port"));
    port_out_of_range.replace(port_out_of_range.find("47899"), 5, "70000");
    const std::vector<std::string> dropped = {
        "not json at all",
        std::string(3000, '{'),
        padded(local_beacon("600000000", "One byte too long"), kMaxDatagramSize + 1),
        padded(local_beacon("600000001", "Far too long"), 3 * kMaxDatagramSize),
        port_out_of_range,
        R"({"magic":"corvane-beacon-v1","name":"Twice","address":"700000000","address":"700000001",)"
        R"("ip":"","status":"online","port":47899})",
        text_of(probe_magic),
    };
    for (const auto& datagram : dropped) {
      run_bounded(hosts.b, send_datagram(socket, datagram, kAddressA, kDiscoveryPort));
    }
    // Sent last over the same path: once it is in the table, everything before was read.
    run_bounded(hosts.b, send_datagram(socket, padded(local_beacon("500000000", "Full size"), kMaxDatagramSize),
                                  kAddressA, kDiscoveryPort));
    ASSERT_TRUE(eventually([&] { return a->entry("500000000").has_value(); }));
    for (const char* address : {"400000000", "600000000", "600000001", "700000000", "700000001", "800000000"}) {
      EXPECT_FALSE(a->entry(address).has_value()) << address;
    }
    // The full beacon with the probe's magic was answered as a probe.
    const auto reply = run_bounded(hosts.b, receive_datagram(socket, kTestLimit));
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(read_beacon(reply->text)->address, "100000001");

    auto prober = std::make_shared<DiscoveryService>(fast_settings());
    EXPECT_EQ(describe(run_bounded(hosts.b, probe_ip(prober, kAddressA))), "beacon 100000001 Host A");
    a->stop();
    run_bounded(hosts.a, a->wait_stopped());
  });
}

TEST(DiscoveryOnTwoHosts, DatagramsThatAreNoBeaconAreDroppedAndTheListenerGoesOn) {
  expect_scenario_passed("DiscoveryOnTwoHosts_DatagramsThatAreNoBeaconAreDroppedAndTheListenerGoesOn");
}

// Answers the first probe that reaches `socket` with `replies`, in order, after another
// address (127.0.0.2) has sent the prober `strangers`.
awaitable<void> answer_probe(udp::socket socket, std::vector<std::string> strangers, std::vector<std::string> replies) {
  auto binding = bound_socket("127.0.0.2", 0);
  auto stranger = co_await std::move(binding);
  for (;;) {
    auto receiving = receive_datagram(socket, kTestLimit);
    const auto request = co_await std::move(receiving);
    if (!request) co_return;
    if (request->text != probe_datagram()) continue;
    const udp::endpoint to = request->source;
    for (auto& datagram : strangers) {
      co_await stranger.async_send_to(boost::asio::buffer(datagram), to, boost::asio::use_awaitable);
    }
    for (auto& reply : replies) {
      co_await socket.async_send_to(boost::asio::buffer(reply), to, boost::asio::use_awaitable);
    }
    co_return;
  }
}

// The address the probe scenarios ask, put on the loopback device of their host.
constexpr const char* kProbed = "10.1.2.3";
void add_probed_address() { corvane_test::ip({"addr", "add", std::string(kProbed) + "/32", "dev", "lo"}); }

// Probes kProbed while `stand_in`, on the discovery port, answers.
awaitable<std::string> probe_answered_by(udp::socket stand_in, std::shared_ptr<DiscoveryService> prober,
                                         std::vector<std::string> strangers, std::vector<std::string> replies) {
  auto answering = corvane_runtime::spawn(co_await boost::asio::this_coro::executor,
                                          answer_probe(std::move(stand_in), std::move(strangers), std::move(replies)));
  auto probing = probe_ip(prober, kProbed);
  const auto probed = co_await std::move(probing);
  auto joining = answering.join();
  co_await std::move(joining);
  // The ip is what the connect dialog shows, and where a connect would go.
  co_return describe(probed) + (probed.ok() && probed->has_value() ? " at " + (*probed)->ip : "");
}

awaitable<std::string> probe_stand_in(std::shared_ptr<DiscoveryService> prober, std::vector<std::string> strangers,
                                      std::vector<std::string> replies) {
  auto binding = bound_socket(kProbed, kDiscoveryPort);
  auto stand_in = co_await std::move(binding);
  auto probing = probe_answered_by(std::move(stand_in), std::move(prober), std::move(strangers), std::move(replies));
  co_return co_await std::move(probing);
}

CORVANE_TEST_REPORTING_SCENARIO(DiscoveryProbe_TakesTheFirstDatagramFromTheProbedAddressThatReadsAsABeacon) {
  return on_one_host([](corvane_runtime::Runtime& host) {
    add_probed_address();
    const LanBeacon other = local_beacon("100000002", "Other", kProbed);
    const LanBeacon impostor = local_beacon("100000002", "Impostor", "10.1.2.9");
    const LanBeacon hostile =
        local_beacon("1000\xE2\x80\x8B" "00002", "\xE2\x80\xAE" "Desk\x07\x1b[2J\r\n\xE2\x81\xA6", kProbed);
    LanBeacon probe_magic = other;
    probe_magic.magic = kProbeMagic;
    const LanBeacon loopback_ip = local_beacon("100000002", "Loopback", "127.0.0.1");
    const LanBeacon hostile_ip = local_beacon("100000002", "Other", "10.1.2.3\xE2\x80\xAE\x1b[2J<b>x</b>");
    const LanBeacon mapped_ip = local_beacon("100000002", "Other", "::ffff:10.1.2.3");
    const LanBeacon another_ip = local_beacon("100000002", "Other", "10.1.2.9");
    const LanBeacon no_ip = local_beacon("100000002", "Other", "");
    // Devices the prober heard, each from the ip its beacon names, just before the probe.
    const LanBeacon live_same = local_beacon("100000002", "Live", "10.1.2.9");
    const LanBeacon live_other = local_beacon("100000005", "Live", "10.1.2.9");
    struct Case {
      const char* label;
      std::vector<std::string> strangers;  // sent first, from another address
      std::vector<std::string> replies;
      std::string expected;
      std::size_t recorded;
      std::optional<LanBeacon> known = std::nullopt;
    };
    const std::vector<Case> cases = {
        {"no answer", {}, {}, "Network error: Probe timed out", 0},
        {"only strays", {}, {"stray", "[1,2]"}, "no beacon", 0},
        {"stray then beacon", {}, {"stray", text_of(other)}, "beacon 100000002 Other at 10.1.2.3", 2},
        // An answer that is refused passes none of its texts on.
        {"beacon with the probe magic", {}, {text_of(probe_magic)}, "no beacon", 0},
        {"a refused answer, then a sound one", {}, {text_of(probe_magic), text_of(other)},
         "beacon 100000002 Other at 10.1.2.3", 2},
        // The answer came from the probed address: that is where a connect goes, whatever
        // ip it names, as with a beacon heard from a source; one that names none says so.
        {"an ip written in another form", {}, {text_of(mapped_ip)}, "beacon 100000002 Other at 10.1.2.3", 2},
        {"an ip of another device", {}, {text_of(another_ip)}, "beacon 100000002 Other at 10.1.2.3", 2},
        {"an ip a peer may not send us to", {}, {text_of(loopback_ip)}, "beacon 100000002 Loopback at 10.1.2.3", 2},
        {"an ip that is no address", {}, {text_of(hostile_ip)}, "beacon 100000002 Other at 10.1.2.3", 2},
        {"no ip", {}, {text_of(no_ip)}, "beacon 100000002 Other at ", 1},
        {"too long", {}, {padded(other, kMaxDatagramSize + 1)},
         "Network error: Probe recv failed: Message too long (os error 90)", 0},
        {"another address races the answer", {text_of(impostor)}, {text_of(other)},
         "beacon 100000002 Other at 10.1.2.3", 2},
        {"only another address answers", {text_of(impostor), padded(impostor, kMaxDatagramSize + 1)}, {},
         "Network error: Probe timed out", 0},
        // What reaches the screen is cleaned: controls shown as U+FFFD, invisible ones gone.
        {"texts to be cleaned", {}, {text_of(hostile)},
         "beacon 100000002 Desk\xEF\xBF\xBD\xEF\xBF\xBD[2J\xEF\xBF\xBD\xEF\xBF\xBD at 10.1.2.3", 2},
        // A device heard live elsewhere keeps its entry, as against a beacon from elsewhere.
        {"a live device's address", {}, {text_of(other)}, "no beacon", 2, live_same},
        {"a live device's address, naming no ip", {}, {text_of(no_ip)}, "no beacon", 2, live_same},
        // Another device's ip in the answer leaves that device's entry alone.
        {"a live device's ip", {}, {text_of(another_ip)}, "beacon 100000002 Other at 10.1.2.3", 4, live_other},
    };
    for (const auto& c : cases) {
      auto prober = std::make_shared<DiscoveryService>(fast_settings());
      if (c.known) {
        ASSERT_EQ(prober->record_heard_beacon(*c.known, boost::asio::ip::make_address(c.known->ip)),
                  HeardBeacon::Recorded);
      }
      EXPECT_EQ(run_bounded(host, probe_stand_in(prober, c.strangers, c.replies)), c.expected) << c.label;
      EXPECT_EQ(prober->entry_count(), c.recorded) << c.label;
      if (c.known) {
        EXPECT_EQ(prober->resolve_address(c.known->ip), c.known->address) << c.label;
        EXPECT_EQ(prober->ip_for_address(c.known->address), c.known->ip) << c.label;
      }
    }
  });
}

TEST(DiscoveryProbe, TakesTheFirstDatagramFromTheProbedAddressThatReadsAsABeacon) {
  expect_scenario_passed("DiscoveryProbe_TakesTheFirstDatagramFromTheProbedAddressThatReadsAsABeacon");
}

CORVANE_TEST_REPORTING_SCENARIO(DiscoveryProbe_AddressesAndTheTable) {
  return on_one_host([](corvane_runtime::Runtime& host) {
    auto prober = std::make_shared<DiscoveryService>(fast_settings());
    for (const char* text : {"", "   ", "10.0.0", "host.example", "10.0.0.1:47899", "[::1]", "fe80::1%lo",
                             "10.0.0.1 x"}) {
      EXPECT_EQ(describe(run_bounded(host, probe_ip(prober, text))), "Network error: Invalid IP address") << text;
    }
    // Known within the stale limit: answered from the table. Nothing here could answer,
    // and this namespace has no route to 10.1.2.3.
    LanBeacon known = local_beacon("100000002", "Known", "10.1.2.3");
    known.timestamp = 1234;
    ASSERT_EQ(prober->record_beacon(known, boost::asio::ip::make_address("10.1.2.3")), HeardBeacon::Recorded);
    for (const char* text : {"10.1.2.3", " 10.1.2.3\t"}) {
      const auto probed = run_bounded(host, probe_ip(prober, text));
      ASSERT_TRUE(probed.ok() && probed->has_value()) << describe(probed);
      EXPECT_EQ(**probed, known);
    }
    EXPECT_TRUE(describe(run_bounded(host, probe_ip(prober, "10.1.2.4")))
                    .starts_with("Network error: Probe send failed: "));
    // The probe's socket is IPv4.
    EXPECT_TRUE(describe(run_bounded(host, probe_ip(prober, "::1"))).starts_with("Network error: Probe send failed: "));
  });
}

TEST(DiscoveryProbe, AddressesAndTheTable) {
  expect_scenario_passed("DiscoveryProbe_AddressesAndTheTable");
}

CORVANE_TEST_REPORTING_SCENARIO(DiscoveryService_StopEndsSendingAndFreesThePortForARestart) {
  return on_one_host([](corvane_runtime::Runtime& host) {
    auto service = std::make_shared<DiscoveryService>(loopback_settings());
    auto receiver = run_bounded(host, bound_socket("127.0.0.2", kDiscoveryPort));
    const auto next_beacon = [&] { return next_beacon_name(host, receiver); };

    ASSERT_TRUE(service->start(host.executor(), local_beacon("100000001", "First")).ok());
    EXPECT_TRUE(service->is_running());
    EXPECT_EQ(service->local_address(), "100000001");
    EXPECT_EQ(next_beacon(), "First");
    EXPECT_EQ(next_beacon(), "First");
    // Another prober gets the beacon. Ours, carrying our own address, is no answer from a
    // peer: probing ourselves gets none and records nothing.
    const auto probed_from_elsewhere = [&] {
      return describe(run_bounded(host, probe_ip(std::make_shared<DiscoveryService>(fast_settings()), "127.0.0.1")));
    };
    EXPECT_EQ(probed_from_elsewhere(), "beacon 100000001 First");
    EXPECT_EQ(describe(run_bounded(host, probe_ip(service, "127.0.0.1"))), "no beacon");
    EXPECT_EQ(service->entry_count(), 0u);

    service->stop();
    EXPECT_FALSE(service->is_running());
    run_bounded(host, service->wait_stopped());
    while (run_bounded(host, receive_datagram(receiver, 50ms))) {
    }
    EXPECT_FALSE(run_bounded(host, receive_datagram(receiver, 500ms)).has_value()) << "a beacon after stop";
    EXPECT_EQ(probed_from_elsewhere(), "Network error: Probe timed out");
    { auto port_free = run_bounded(host, bound_socket("127.0.0.1", kDiscoveryPort)); }

    ASSERT_TRUE(service->start(host.executor(), local_beacon("100000001", "Second")).ok());
    // While running, another start changes nothing.
    ASSERT_TRUE(service->start(host.executor(), local_beacon("100000003", "Third")).ok());
    EXPECT_EQ(service->local_address(), "100000001");
    EXPECT_EQ(next_beacon(), "Second");
    EXPECT_EQ(next_beacon(), "Second");
    EXPECT_EQ(probed_from_elsewhere(), "beacon 100000001 Second");
    service->stop();
    run_bounded(host, service->wait_stopped());
  });
}

TEST(DiscoveryService, StopEndsSendingAndFreesThePortForARestart) {
  expect_scenario_passed("DiscoveryService_StopEndsSendingAndFreesThePortForARestart");
}

// A rename reaches the running beacon and the probe answers at once, and a later start
// announces its own beacon's name.
CORVANE_TEST_REPORTING_SCENARIO(DiscoveryService_ARenameIsAnnouncedWhileRunning) {
  return on_one_host([](corvane_runtime::Runtime& host) {
    auto service = std::make_shared<DiscoveryService>(loopback_settings());
    auto receiver = run_bounded(host, bound_socket("127.0.0.2", kDiscoveryPort));
    const auto next_beacon = [&] { return next_beacon_name(host, receiver); };
    // Beacons sent before the rename may still be queued at the receiver.
    const auto beacons_until = [&](const std::string& name) {
      for (int beacon = 0; beacon < 10; ++beacon) {
        if (next_beacon() == name) return true;
      }
      return false;
    };
    // Probing ourselves gets no answer: our own beacon is none from a peer.
    const auto probed_from_elsewhere = [&] {
      return describe(run_bounded(host, probe_ip(std::make_shared<DiscoveryService>(fast_settings()), "127.0.0.1")));
    };

    ASSERT_TRUE(service->start(host.executor(), local_beacon("100000001", "host-4711")).ok());
    EXPECT_EQ(next_beacon(), "host-4711");
    service->set_local_name("Front desk \xc3\xb6");
    EXPECT_EQ(probed_from_elsewhere(), "beacon 100000001 Front desk \xc3\xb6");
    EXPECT_TRUE(beacons_until("Front desk \xc3\xb6"));
    EXPECT_EQ(next_beacon(), "Front desk \xc3\xb6");

    service->stop();
    run_bounded(host, service->wait_stopped());
    ASSERT_TRUE(service->start(host.executor(), local_beacon("100000001", "Stored name")).ok());
    EXPECT_TRUE(beacons_until("Stored name"));
    EXPECT_EQ(probed_from_elsewhere(), "beacon 100000001 Stored name");
    service->stop();
    run_bounded(host, service->wait_stopped());
  });
}

TEST(DiscoveryService, ARenameIsAnnouncedWhileRunning) {
  expect_scenario_passed("DiscoveryService_ARenameIsAnnouncedWhileRunning");
}

// A stop that comes before the start's task has even run: wait_stopped still waits for
// that task, so the port is free when it returns, round after round.
CORVANE_TEST_REPORTING_SCENARIO(DiscoveryService_AStopRightAfterTheStartLeavesThePortFree) {
  return on_one_host([](corvane_runtime::Runtime& host) {
    auto service = std::make_shared<DiscoveryService>(loopback_settings());
    for (int round = 0; round < 50; ++round) {
      ASSERT_TRUE(service->start(host.executor(), local_beacon("100000001", "Host")).ok());
      service->stop();
      run_bounded(host, service->wait_stopped());
      EXPECT_NO_THROW(run_bounded(host, bound_socket("127.0.0.1", kDiscoveryPort))) << "round " << round;
    }
  });
}

TEST(DiscoveryService, AStopRightAfterTheStartLeavesThePortFree) {
  expect_scenario_passed("DiscoveryService_AStopRightAfterTheStartLeavesThePortFree");
}

CORVANE_TEST_LOGGED_SCENARIO(discovery_port_taken) {
  if (!corvane_test::enter_new_network_namespace()) return kNoNamespaces;
  std::string report;
  {
    corvane_runtime::Runtime host("disc-host", 1);
    host.start();
    add_probed_address();
    auto taken = run_bounded(host, bound_socket("0.0.0.0", kDiscoveryPort));
    DiscoverySettings settings = fast_settings();
    settings.beacon_destination = boost::asio::ip::make_address_v4("127.0.0.1");
    auto service = std::make_shared<DiscoveryService>(settings);
    if (!service->start(host.executor(), local_beacon("100000001", "Host")).ok()) return "start failed";

    // The program holding the port gets our beacons, and answers our probe.
    const auto beacon = run_bounded(host, receive_datagram(taken, kTestLimit));
    report += beacon ? "beacon " + read_beacon(beacon->text)->address : std::string("no beacon");
    const std::string answer = text_of(local_beacon("100000002", "Other", kProbed));
    report += "; " + run_bounded(host, probe_answered_by(std::move(taken), service, {}, {answer}));
    report += "; recorded " + std::to_string(service->entry_count());
    service->stop();
    run_bounded(host, service->wait_stopped());
  }
  return report;
}

TEST(DiscoveryService, PortTakenLeavesBeaconsAndOwnProbesWorking) {
  const auto run = corvane_test::run_logged("discovery_port_taken");
  if (run.outcome.output == kNoNamespaces) GTEST_SKIP() << kNoNamespaces;
  EXPECT_EQ(run.outcome.output, "beacon 100000001; beacon 100000002 Other at 10.1.2.3; recorded 2");
  ASSERT_EQ(run.records.size(), 1u);
  EXPECT_EQ(run.records[0].level, "WARN");
  EXPECT_EQ(run.records[0].message, "LAN discovery listener stopped");
  EXPECT_EQ(run.records[0].fields.at("error").as_string(),
            "Network error: LAN listen bind failed: Address already in use (os error 98)");
}

}  // namespace
}  // namespace corvane_network::discovery::service
