// The rules of the nearby-device table, on a service that never opens a socket: what the
// listener records, what a probe's answer records, staleness, capacity and lookups.
#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/ip/address.hpp>
#include <gtest/gtest.h>

#include "corvane_network/discovery/service.hpp"
#include "corvane_runtime/runtime.hpp"
#include "corvane_test/logged_records.hpp"

namespace corvane_network::discovery::service {
namespace {

using boost::asio::ip::make_address;

// Builds a beacon keyed by `address`. The default ip matches none of the sources the tests use, so
// an ip_for_address check shows whether the table kept the named ip or the source.
LanBeacon beacon(std::string address, std::string name = "Desk", std::string ip = "192.0.2.99") {
  return {std::string(kBeaconMagic), std::move(name), std::move(address), std::move(ip), "online", 47899, 1700000000};
}

// A service whose monotonic clock the test moves.
class NearbyTableTest : public testing::Test {
protected:
  // service_ is built from settings(), which copies now_; this works only because now_ is declared
  // before service_ and so is initialized first.
  NearbyTableTest() : service_(settings()) {}

  DiscoverySettings settings() {
    DiscoverySettings settings;
    // The lambda holds its own copy of the shared pointer, so every service made from settings(),
    // including the per-case ones below, reads the one instant that advance moves.
    settings.now = [now = now_] { return *now; };
    return settings;
  }
  // A negative step moves the clock back, which the freshness test uses.
  void advance(Clock::duration by) { *now_ += by; }

  // The listener's path: record_heard_beacon judges the datagram's source, while record_beacon,
  // used for probe answers, judges the probed address.
  HeardBeacon hear(LanBeacon heard, const char* source) { return service_.record_heard_beacon(std::move(heard), make_address(source)); }

  // Starts an hour past the clock's epoch, so stepping back ten minutes stays after it.
  std::shared_ptr<Clock::time_point> now_ = std::make_shared<Clock::time_point>(Clock::time_point() + 1h);
  DiscoveryService service_;
};

TEST_F(NearbyTableTest, HeardBeaconIsKeptUnderAddressAndSourceWithTheSourceAsIp) {
  EXPECT_EQ(hear(beacon("100000001"), "10.0.0.1"), HeardBeacon::Recorded);
  LanBeacon expected = beacon("100000001");
  // The beacon's own ip is replaced by the source it came from.
  expected.ip = "10.0.0.1";
  for (const char* key : {"100000001", "10.0.0.1"}) {
    const auto entry = service_.entry(key);
    ASSERT_TRUE(entry.has_value()) << key;
    EXPECT_EQ(entry->beacon, expected);
    EXPECT_EQ(entry->last_seen, *now_);
  }
  // One device, two keys: entry_count counts keys, not devices.
  EXPECT_EQ(service_.entry_count(), 2u);
  // An IPv4 source seen through an IPv6 socket is the IPv4 address.
  EXPECT_EQ(hear(beacon("100000002"), "::ffff:10.0.0.2"), HeardBeacon::Recorded);
  EXPECT_EQ(service_.ip_for_address("100000002"), "10.0.0.2");
}

TEST_F(NearbyTableTest, HeardBeaconsThatAreNotRecorded) {
  service_.set_local_address("100000009");
  EXPECT_EQ(hear(beacon("100000009"), "10.0.0.9"), HeardBeacon::OwnBeacon);
  LanBeacon probe = beacon("100000001");
  probe.magic = kProbeMagic;
  // A datagram with the probe's magic is not a beacon, even with every beacon member filled in.
  EXPECT_EQ(hear(probe, "10.0.0.1"), HeardBeacon::NotABeacon);
  // We would connect to the source later: no address a peer may not send us to.
  for (const char* source : {"127.0.0.1", "169.254.3.4", "0.0.0.0", "255.255.255.255", "::1", "fe80::1", "::"}) {
    EXPECT_EQ(hear(beacon("100000001"), source), HeardBeacon::UnusableSource) << source;
  }
  // None of the refusals left an entry.
  EXPECT_EQ(service_.entry_count(), 0u);

  // An empty local address matches nothing, so the same beacon is now recorded.
  service_.set_local_address("");
  EXPECT_EQ(hear(beacon("100000009"), "10.0.0.9"), HeardBeacon::Recorded);
}

TEST_F(NearbyTableTest, AFreshDeviceKeepsItsIpAgainstAnotherSource) {
  ASSERT_EQ(hear(beacon("100000001"), "10.0.0.1"), HeardBeacon::Recorded);
  advance(3s);
  // At 3 s the entry is fresh: another source's beacon is a Conflict, the stored name stays, and
  // the other source gets no key.
  EXPECT_EQ(hear(beacon("100000001", "Impostor"), "10.0.0.2"), HeardBeacon::Conflict);
  EXPECT_EQ(service_.entry("100000001")->beacon.name, "Desk");
  EXPECT_FALSE(service_.entry("10.0.0.2").has_value());
  // The same source refreshes it.
  EXPECT_EQ(hear(beacon("100000001"), "10.0.0.1"), HeardBeacon::Recorded);

  // Refreshed at 3 s, the entry is 15 s old at 18 s, which counts as stale, so the new source
  // takes it over; a second later the old source is the one in conflict.
  advance(15s);
  EXPECT_EQ(hear(beacon("100000001", "Moved"), "10.0.0.2"), HeardBeacon::Recorded);
  EXPECT_EQ(service_.ip_for_address("100000001"), "10.0.0.2");
  advance(1s);
  EXPECT_EQ(hear(beacon("100000001"), "10.0.0.1"), HeardBeacon::Conflict);

  // An entry whose instant lies ahead of the clock counts as fresh.
  advance(-10min);
  // The step back leaves the clock about nine and a half minutes before the entry's last_seen.
  EXPECT_EQ(hear(beacon("100000001"), "10.0.0.1"), HeardBeacon::Conflict);
}

TEST_F(NearbyTableTest, OneSourceHoldsAFewDevicesAndCannotCrowdOutOthers) {
  int recorded = 0;
  // 511 distinct devices from one source: the first four are recorded and every later one is
  // SourceFull.
  for (int i = 0; i < 511; ++i) {
    const HeardBeacon heard = hear(beacon(std::to_string(500000000 + i)), "10.0.0.66");
    recorded += heard == HeardBeacon::Recorded;
    if (i >= 4) {
      ASSERT_EQ(heard, HeardBeacon::SourceFull) << i;
    }
  }
  EXPECT_EQ(recorded, 4);
  EXPECT_EQ(hear(beacon("100000001"), "10.0.0.1"), HeardBeacon::Recorded) << "a real device still finds room";
  // A device the source already holds is refreshed even though the source is at its limit.
  EXPECT_EQ(hear(beacon("500000003", "Renamed"), "10.0.0.66"), HeardBeacon::Recorded) << "its own refresh";
  EXPECT_EQ(service_.entry("500000003")->beacon.name, "Renamed");

  // A device that moved to the source counts against it, and one that moved away frees
  // its place.
  advance(15s);
  // All four earlier entries are stale now. 100000001 moving to .66, plus three of the old
  // devices, give the source its four, and the stale 500000003 counts as a new device, so it is
  // refused.
  for (const char* address : {"100000001", "500000000", "500000001", "500000002"}) {
    EXPECT_EQ(hear(beacon(address), "10.0.0.66"), HeardBeacon::Recorded) << address;
  }
  EXPECT_EQ(hear(beacon("500000003"), "10.0.0.66"), HeardBeacon::SourceFull);
  EXPECT_EQ(hear(beacon("100000001", "Desk", "10.0.0.1"), "10.0.0.1"), HeardBeacon::Recorded);
  EXPECT_EQ(hear(beacon("500000003"), "10.0.0.66"), HeardBeacon::Recorded);
}

TEST_F(NearbyTableTest, ADeviceNamingItsOwnSourceTakesItsEntryBackFromAClaimMadeElsewhere) {
  struct Case {
    const char* name;
    std::string claim_ip;   // the ip in the first beacon, heard from 10.0.0.66
    std::string device_ip;  // the ip in the device's beacon, heard from 10.0.0.1
    HeardBeacon outcome;
    std::string held_ip;
  };
  const Case cases[] = {
      {"a claim naming the device's address", "10.0.0.1", "10.0.0.1", HeardBeacon::Recorded, "10.0.0.1"},
      {"a claim naming no address", "", "10.0.0.1", HeardBeacon::Recorded, "10.0.0.1"},
      // Nothing tells two beacons that each name their own source apart: the first stays.
      {"a claim naming its own source", "10.0.0.66", "10.0.0.1", HeardBeacon::Conflict, "10.0.0.66"},
      {"a device naming no address", "10.0.0.1", "", HeardBeacon::Conflict, "10.0.0.66"},
      {"a device naming another address", "10.0.0.1", "10.0.0.7", HeardBeacon::Conflict, "10.0.0.66"},
  };
  for (const Case& c : cases) {
    // A fresh service per case on the shared clock: the clock keeps moving across cases, and each
    // case depends only on the 1 s gap.
    DiscoveryService service(settings());
    ASSERT_EQ(service.record_heard_beacon(beacon("100000001", "Claim", c.claim_ip), make_address("10.0.0.66")),
              HeardBeacon::Recorded)
        << c.name;
    advance(1s);
    EXPECT_EQ(service.record_heard_beacon(beacon("100000001", "Device", c.device_ip), make_address("10.0.0.1")),
              c.outcome)
        << c.name;
    EXPECT_EQ(service.ip_for_address("100000001"), c.held_ip) << c.name;
    if (c.outcome == HeardBeacon::Recorded) {
      // The claim's IP key is removed in the takeover, leaving one device.
      EXPECT_EQ(service.resolve_address("10.0.0.66"), std::nullopt) << c.name << ": the claim's IP leads nowhere";
      EXPECT_EQ(service.nearby_beacons().size(), 1u) << c.name;
      // Once taken back, the entry holds against the claim like any other.
      for (const char* ip : {"10.0.0.66", "10.0.0.1", ""}) {
        EXPECT_EQ(service.record_heard_beacon(beacon("100000001", "Claim", ip), make_address("10.0.0.66")),
                  HeardBeacon::Conflict)
            << c.name << ", then claiming " << ip;
      }
      EXPECT_EQ(service.ip_for_address("100000001"), "10.0.0.1") << c.name;
    }
  }
}

TEST_F(NearbyTableTest, AFullTableTakesNoNewDeviceUntilEntriesGoStale) {
  for (int i = 0; i < 256; ++i) {
    const std::string source = "10.0." + std::to_string(i / 200) + "." + std::to_string(i % 200 + 1);
    ASSERT_EQ(hear(beacon(std::to_string(200000000 + i)), source.c_str()), HeardBeacon::Recorded) << i;
  }
  // Two keys per device make 512 keys, a full table.
  ASSERT_EQ(service_.entry_count(), 512u);
  advance(10s);
  // Ten seconds on nothing is stale, so neither a heard beacon nor a probe answer gets in.
  EXPECT_EQ(hear(beacon("300000000"), "10.9.0.1"), HeardBeacon::TableFull);
  EXPECT_EQ(service_.record_beacon(beacon("300000001", "Probed", "10.9.0.2"), make_address("10.9.0.2")),
            HeardBeacon::TableFull);
  // A device already known is updated.
  EXPECT_EQ(hear(beacon("200000000", "Renamed"), "10.0.0.1"), HeardBeacon::Recorded);
  // The update kept the count, since 200000000 still holds the same keys.
  EXPECT_EQ(service_.entry_count(), 512u);

  // Once the others are stale, the full table makes room by dropping them.
  advance(5s);
  // At 15 s every device but 200000000, renamed at 10 s, is stale and dropped; it and the new
  // device hold two keys each, four in all.
  EXPECT_EQ(hear(beacon("300000000"), "10.9.0.1"), HeardBeacon::Recorded);
  EXPECT_EQ(service_.entry_count(), 4u);
}

TEST_F(NearbyTableTest, ProbeAnswersAreKeptUnderTheProbedAddress) {
  const auto answer = [&](LanBeacon answered, const char* probed) {
    return service_.record_beacon(std::move(answered), make_address(probed));
  };
  EXPECT_EQ(answer(beacon("100000001", "Desk", "192.168.1.20"), "192.168.1.20"), HeardBeacon::Recorded);
  EXPECT_EQ(service_.entry("192.168.1.20")->beacon, beacon("100000001", "Desk", "192.168.1.20"));
  // resolve_address maps the probed IP key back to the device address.
  EXPECT_EQ(service_.resolve_address("192.168.1.20"), "100000001");
  // It answered from there, whatever it names: a connect goes there.
  for (const char* named : {"192.168.1.99", "::ffff:192.168.1.21", "127.0.0.1", "0.0.0.0", "not an ip"}) {
    // Each answer for 100000003 comes from the same probed address, so each is a refresh. The ip
    // the answer names, even loopback, the unspecified address or a non-address, is ignored.
    EXPECT_EQ(answer(beacon("100000003", "Named", named), "192.168.1.21"), HeardBeacon::Recorded) << named;
    EXPECT_EQ(service_.ip_for_address("100000003"), "192.168.1.21") << named;
  }
  EXPECT_FALSE(service_.entry("192.168.1.99").has_value());
  // One that names no ip is kept so, under its address alone.
  EXPECT_EQ(answer(beacon("100000002", "No ip", ""), "192.168.1.22"), HeardBeacon::Recorded);
  // An answer naming no ip keeps an empty ip and only its address key, not the probed address.
  EXPECT_EQ(service_.ip_for_address("100000002"), "");
  // 100000001 and 100000003 hold two keys each and 100000002 holds one: five.
  EXPECT_EQ(service_.entry_count(), 5u);

  LanBeacon probe = beacon("100000004");
  probe.magic = kProbeMagic;
  // Probe magic and the local address are refused on this path as on the heard one.
  EXPECT_EQ(answer(probe, "192.168.1.23"), HeardBeacon::NotABeacon);
  service_.set_local_address("100000004");
  EXPECT_EQ(answer(beacon("100000004"), "192.168.1.23"), HeardBeacon::OwnBeacon);
  // An address a peer may not send us to is never where a connect goes.
  for (const char* probed : {"127.0.0.1", "169.254.1.1", "255.255.255.255", "::1", "fe80::2"}) {
    // An unusable probed address is refused whatever the answer names.
    EXPECT_EQ(answer(beacon("100000005", "Bad ip", probed), probed), HeardBeacon::UnusableSource) << probed;
  }
  // The refusals added nothing to the five keys.
  EXPECT_EQ(service_.entry_count(), 5u);
}

// An answer to a probe is no better a claim than a beacon: a device heard recently keeps
// its entry, and the IP key of one device is never handed to another.
TEST_F(NearbyTableTest, AProbeAnswerFollowsTheRulesOfAHeardBeacon) {
  struct Case {
    const char* name;
    LanBeacon answered;  // from a probe of 10.0.0.2
    HeardBeacon outcome;
    std::string ip_of_device;  // 100000001, afterwards
  };
  const Case cases[] = {
      {"the device's address, naming the probed one", beacon("100000001", "Answer", "10.0.0.2"), HeardBeacon::Conflict,
       "10.0.0.1"},
      {"the device's address, naming none", beacon("100000001", "Answer", ""), HeardBeacon::Conflict, "10.0.0.1"},
      {"the device's address, naming the device's ip", beacon("100000001", "Answer", "10.0.0.1"),
       HeardBeacon::Conflict, "10.0.0.1"},
      {"another address, naming the device's ip", beacon("100000002", "Answer", "10.0.0.1"), HeardBeacon::Recorded,
       "10.0.0.1"},
  };
  for (const Case& c : cases) {
    DiscoveryService service(settings());
    ASSERT_EQ(service.record_heard_beacon(beacon("100000001", "Device", "10.0.0.1"), make_address("10.0.0.1")),
              HeardBeacon::Recorded);
    advance(1s);
    EXPECT_EQ(service.record_beacon(c.answered, make_address("10.0.0.2")), c.outcome) << c.name;
    EXPECT_EQ(service.ip_for_address("100000001"), c.ip_of_device) << c.name;
    EXPECT_EQ(service.resolve_address("10.0.0.1"), "100000001") << c.name;
    EXPECT_EQ(service.entry("100000001")->beacon.name, "Device") << c.name;
  }

  // Once the device has gone stale, an answer from where it is now takes its entry.
  ASSERT_EQ(hear(beacon("100000001", "Device", "10.0.0.1"), "10.0.0.1"), HeardBeacon::Recorded);
  advance(15s);
  EXPECT_EQ(service_.record_beacon(beacon("100000001", "Moved", "10.0.0.2"), make_address("10.0.0.2")),
            HeardBeacon::Recorded);
  EXPECT_EQ(service_.ip_for_address("100000001"), "10.0.0.2");
  EXPECT_FALSE(service_.entry("10.0.0.1").has_value());
  // Naming its own address, it took the entry back from a claim made from elsewhere.
  advance(1s);
  // A second later the entry is fresh, so a claim from .66 naming no ip conflicts.
  EXPECT_EQ(hear(beacon("100000001", "Claim", ""), "10.0.0.66"), HeardBeacon::Conflict);
  // One source holds a few devices, answers as beacons.
  int recorded = 0;
  for (int i = 0; i < 8; ++i) {
    recorded += service_.record_beacon(beacon(std::to_string(500000000 + i), "Many", "10.0.0.66"),
                                       make_address("10.0.0.66")) == HeardBeacon::Recorded;
  }
  EXPECT_EQ(recorded, 4);
}

TEST_F(NearbyTableTest, EntriesGoStaleAfterTheLimit) {
  ASSERT_EQ(hear(beacon("100000001"), "10.0.0.1"), HeardBeacon::Recorded);
  advance(100ms);
  ASSERT_EQ(hear(beacon("100000002"), "10.0.0.2"), HeardBeacon::Recorded);
  advance(14900ms);  // 15.0 s after the first, 14.9 s after the second
  // At exactly 15.0 s an entry is stale: both keys of 100000001 go, and 100000002 keeps its two.
  service_.prune_stale();
  EXPECT_FALSE(service_.entry("100000001").has_value());
  EXPECT_FALSE(service_.entry("10.0.0.1").has_value());
  EXPECT_TRUE(service_.entry("100000002").has_value());
  EXPECT_EQ(service_.entry_count(), 2u);

  // Lookups prune first.
  advance(100ms);
  // entry_count does not prune: the second device, now 15.0 s old, is still counted until
  // resolve_address prunes and then misses.
  EXPECT_EQ(service_.entry_count(), 2u);
  EXPECT_EQ(service_.resolve_address("10.0.0.2"), std::nullopt);
  EXPECT_EQ(service_.entry_count(), 0u);
}

TEST_F(NearbyTableTest, LookupsByAddressOrIp) {
  ASSERT_EQ(hear(beacon("100000001"), "10.0.0.1"), HeardBeacon::Recorded);
  // resolve_address trims surrounding white space and matches either an IP key or a device
  // address; blank input resolves to nothing.
  EXPECT_EQ(service_.resolve_address(" \t10.0.0.1 \n"), "100000001");
  EXPECT_EQ(service_.resolve_address("100000001"), "100000001");
  EXPECT_EQ(service_.resolve_address(""), std::nullopt);
  EXPECT_EQ(service_.resolve_address("   "), std::nullopt);
  EXPECT_EQ(service_.resolve_address("10.0.0.7"), std::nullopt);
  EXPECT_EQ(service_.ip_for_address("100000001"), "10.0.0.1");
  // ip_for_address does not trim, so the padded address is unknown.
  EXPECT_EQ(service_.ip_for_address(" 100000001 "), std::nullopt);
}

TEST_F(NearbyTableTest, NearbyListHasOneEntryPerDeviceSortedByNameBytes) {
  ASSERT_EQ(hear(beacon("100000001", "alpha"), "10.0.0.1"), HeardBeacon::Recorded);
  ASSERT_EQ(hear(beacon("100000002", "\xC3\x89mile"), "10.0.0.2"), HeardBeacon::Recorded);
  ASSERT_EQ(hear(beacon("100000003", "Zeta"), "10.0.0.3"), HeardBeacon::Recorded);
  ASSERT_EQ(hear(beacon("100000004", "alph"), "10.0.0.4"), HeardBeacon::Recorded);
  std::vector<std::string> names;
  // Each device is listed once, though it has two keys.
  for (const auto& listed : service_.nearby_beacons()) names.push_back(listed.name);
  // Byte order puts capitals before lower case, a prefix before its extensions, and a lead byte
  // above 0x7F after all ASCII.
  EXPECT_EQ(names, (std::vector<std::string>{"Zeta", "alph", "alpha", "\xC3\x89mile"}));
  advance(15s);
  // After 15 s every device is stale and the list is empty.
  EXPECT_TRUE(service_.nearby_beacons().empty());
}

TEST(NearbyTableBound, HoldsWhenWritersRaceForTheLastSlots) {
  // Capacity 100 against 400 inserts of distinct keys from 8 threads: exactly 100 are accepted,
  // and size() and for_each agree with that count.
  NearbyTable table(100);
  std::vector<std::thread> writers;
  std::atomic<int> accepted{0};
  for (int w = 0; w < 8; ++w) {
    writers.emplace_back([&, w] {
      for (int i = 0; i < 50; ++i) {
        if (table.insert(std::to_string(w) + "-" + std::to_string(i), {beacon("1"), Clock::now()})) ++accepted;
      }
    });
  }
  for (auto& writer : writers) writer.join();
  std::size_t visited = 0;
  table.for_each([&](const std::string&, const NearbyEntry&) { ++visited; });
  EXPECT_EQ(accepted.load(), 100);
  EXPECT_EQ(table.size(), 100u);
  EXPECT_EQ(visited, 100u);
}

TEST(ProbeSources, AnsweredOnlyFromNearbyAddresses) {
  // Accepted: the private IPv4 blocks, IPv4 loopback and link-local, IPv6 loopback, unique-local
  // and link-local addresses, and a v4-mapped address judged by its IPv4 part.
  for (const char* source : {"192.168.1.7", "127.0.0.1", "172.31.255.1", "172.16.0.1", "169.254.3.4", "10.1.2.3",
                             "::1", "fd00::1", "fc00::1", "fe80::1", "febf::1", "::ffff:192.168.1.7"}) {
    EXPECT_TRUE(answers_probe_from(make_address(source))) << source;
  }
  for (const char* source : {"203.0.113.5", "172.32.0.1", "172.15.255.255", "100.64.0.1", "8.8.8.8", "192.169.0.1",
                             "2001:db8::1", "fec0::1", "::", "::ffff:203.0.113.5"}) {
    EXPECT_FALSE(answers_probe_from(make_address(source))) << source;
  }
}

TEST(DiscoveryStart, NeedsAnAsyncRuntime) {
  DiscoveryService service;
  const auto started = service.start(beacon("100000001"));
  ASSERT_FALSE(started.ok());
  // Started without an async runtime, start fails with this error and leaves the service stopped.
  EXPECT_EQ(started.error().to_string(), "Internal error: LAN discovery must start on an async runtime");
  EXPECT_FALSE(service.is_running());
}

CORVANE_TEST_LOGGED_SCENARIO(beacons_into_a_small_table) {
  DiscoverySettings settings;
  // Four keys hold two devices.
  settings.table_capacity = 4;
  DiscoveryService service(settings);
  const std::string odd = "1000\"0001\n";
  // The address holds a quote and a line feed, which the log has to clean and escape.
  service.record_heard_beacon(beacon(odd), make_address("10.0.0.1"));
  service.record_heard_beacon(beacon(odd), make_address("10.0.0.2"));         // conflict
  service.record_heard_beacon(beacon("100000002"), make_address("10.0.0.3"));  // fills the table
  service.record_heard_beacon(beacon("100000003"), make_address("10.0.0.4"));  // full: silent
  // A loopback source is refused without a log record.
  service.record_heard_beacon(beacon("100000004"), make_address("127.0.0.1"));
  return std::string("done");
}

TEST(DiscoveryLogging, OnlyAConflictIsLoggedEscaped) {
  const auto run = corvane_test::run_logged("beacons_into_a_small_table");
  // Of the five calls only the conflict logs; the full table and the unusable source stay silent.
  ASSERT_EQ(run.records.size(), 1u);
  const auto& record = run.records[0];
  EXPECT_EQ(record.level, "WARN");
  EXPECT_EQ(record.target, "corvane_network::discovery::service");
  EXPECT_EQ(record.message, "Ignoring beacon that conflicts with a live peer");
  // Cleaned like every peer text (the line feed shown as U+FFFD), then quoted and escaped.
  EXPECT_EQ(record.fields.at("address").as_string(), R"("1000\"0001)" "\xEF\xBF\xBD" R"(")");
  EXPECT_EQ(record.fields.at("source_ip").as_string(), "10.0.0.2");
}

CORVANE_TEST_LOGGED_SCENARIO(repeated_conflicts) {
  auto now = std::make_shared<Clock::time_point>(Clock::time_point() + 1h);
  DiscoverySettings settings;
  settings.now = [now] { return *now; };
  DiscoveryService service(settings);
  // Heard from their own sources every 5 s, both devices stay fresh for the whole run, so every
  // other source conflicts.
  const auto keep_fresh = [&] {
    service.record_heard_beacon(beacon("100000001"), make_address("10.0.0.1"));
    service.record_heard_beacon(beacon("100000002"), make_address("10.0.0.3"));
  };
  keep_fresh();
  // Fifty conflicts for 100000001 at one instant yield a single warning.
  for (int i = 0; i < 50; ++i) service.record_heard_beacon(beacon("100000001"), make_address("10.0.0.2"));
  // A different device gets its own warning at the same instant.
  service.record_heard_beacon(beacon("100000002"), make_address("10.0.0.4"));  // another device: warned
  for (int step = 0; step < 11; ++step) {  // 55 s, the devices heard all along
    *now += 5s;
    keep_fresh();
    service.record_heard_beacon(beacon("100000001"), make_address("10.0.0.2"));
  }
  *now += 5s;  // 60 s after the first warning
  keep_fresh();
  service.record_heard_beacon(beacon("100000001"), make_address("10.0.0.5"));
  service.record_heard_beacon(beacon("100000001"), make_address("10.0.0.2"));
  return std::string("done");
}

TEST(DiscoveryLogging, RepeatedConflictsAreWarnedOncePerDeviceAndInterval) {
  const auto run = corvane_test::run_logged("repeated_conflicts");
  std::vector<std::string> warned;
  for (const auto& record : run.records) {
    EXPECT_EQ(record.message, "Ignoring beacon that conflicts with a live peer");
    warned.push_back(std::string(record.fields.at("address").as_string()) + " from " +
                     std::string(record.fields.at("source_ip").as_string()));
  }
  // Three warnings in all: the first for each device, then one more once 60 s had passed.
  EXPECT_EQ(warned, (std::vector<std::string>{R"("100000001" from 10.0.0.2)", R"("100000002" from 10.0.0.4)",
                                              R"("100000001" from 10.0.0.5)"}));
}

}  // namespace
}  // namespace corvane_network::discovery::service
