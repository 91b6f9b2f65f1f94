// The failed-handshake throttle on a clock the test moves by hand.
#include "corvane_network/lan_session/handshake_throttle.hpp"

#include <algorithm>
#include <string>

#include <gtest/gtest.h>

namespace corvane_network::lan_session {
namespace {

using namespace std::chrono_literals;
using boost::asio::ip::make_address;

const Clock::time_point t0 = Clock::time_point() + 1000h;

TEST(HandshakeThrottleTest, BlocksFromTheFourthFailureForADoublingTime) {
  HandshakeThrottle throttle;
  const auto address = make_address("192.0.2.7");
  const std::vector<std::pair<std::uint32_t, Clock::duration>> expected = {
      {1, 0s},   {2, 0s},    {3, 0s},    {4, 2s},    {5, 4s},    {6, 8s},     {7, 16s},
      {8, 32s},  {9, 64s},   {10, 128s}, {11, 256s}, {12, 512s}, {13, 900s},  {14, 900s},
  };
  for (const auto& [failures, block] : expected) {
    throttle.record_failure(address, t0);
    const auto entry = throttle.entry(address);
    ASSERT_TRUE(entry);
    EXPECT_EQ(entry->failures, failures);
    EXPECT_EQ(entry->blocked_until - t0, block) << failures;
    EXPECT_EQ(throttle.is_blocked(address, t0), block > 0s) << failures;
    EXPECT_FALSE(throttle.is_blocked(address, t0 + block)) << failures;
  }
  throttle.record_admission(address, t0);
  EXPECT_EQ(throttle.entry(address)->failures, 0u);
  throttle.record_failure(address, t0);
  EXPECT_EQ(throttle.entry(address)->failures, 1u) << "a success starts the count again";
}

TEST(HandshakeThrottleTest, AddressesAreThrottledApartWhateverTheirPort) {
  HandshakeThrottle throttle;
  const auto first = make_address("192.0.2.7");
  const auto second = make_address("2001:db8::7");
  for (int i = 0; i < 4; ++i) throttle.record_failure(first, t0);
  throttle.record_failure(second, t0);
  EXPECT_TRUE(throttle.is_blocked(first, t0 + 1s));
  EXPECT_FALSE(throttle.is_blocked(second, t0 + 1s));
  EXPECT_FALSE(throttle.is_blocked(make_address("192.0.2.8"), t0));
}

// The review's fill: 4,095 addresses fail eight times each, then, while they are blocked,
// one more address guesses whenever it is let in. A full table keeps every count; newcomers share one count whose
// block stops at the short overflow cap; a flood of addresses drops no relayed count.
TEST(HandshakeThrottleTest, AFullTableKeepsEveryCountAndNewcomersShareOne) {
  const LanSessionSettings settings;
  HandshakeThrottle throttle(settings);
  const auto nth = [](std::uint32_t n) { return boost::asio::ip::make_address_v4(0x0a000000u + n); };
  throttle.record_failure(AllRelayed{}, t0);
  for (int i = 0; i < 13; ++i) throttle.record_failure(RelayRequester{"guesser"}, t0);
  for (std::uint32_t n = 0; n + 1 < settings.throttle_sources; ++n) {
    for (int i = 0; i < 8; ++i) throttle.record_failure(nth(n), t0);
  }

  // Tries 100 ms apart from `address`, from `from` on: the number of the first try the
  // host refused unheard, 0 when it judged all forty.
  const auto first_refused = [&](const boost::asio::ip::address& address, Clock::time_point from) {
    for (int attempt = 1; attempt <= 40; ++attempt) {
      const auto now = from + (attempt - 1) * 100ms;
      if (throttle.is_blocked(address, now)) return attempt;
      throttle.record_failure(address, now);
    }
    return 0;
  };
  const auto failures_of = [&](const ThrottleKey& key) {
    const auto entry = throttle.entry(key);
    return entry ? entry->failures : 0u;
  };
  const auto after_fill = t0 + 10s;
  EXPECT_EQ(first_refused(make_address("192.0.2.7"), after_fill), 5) << "one more address, with a place of its own";
  // The table is full now: newcomers count together, and are slowed together.
  EXPECT_EQ(first_refused(make_address("192.0.2.8"), after_fill + 10s), 5) << "a newcomer to the full table";
  EXPECT_TRUE(throttle.is_blocked(make_address("192.0.2.9"), after_fill + 11s)) << "another newcomer shares its block";
  auto late = after_fill + 20s;
  for (int i = 0; i < 20; ++i) throttle.record_failure(make_address("192.0.2.10"), late);
  EXPECT_TRUE(throttle.is_blocked(make_address("192.0.2.11"), late + settings.overflow_cap - 1s));
  EXPECT_FALSE(throttle.is_blocked(make_address("192.0.2.11"), late + settings.overflow_cap))
      << "newcomers wait for each other's failures for a short time at most";
  EXPECT_EQ(settings.overflow_cap, 60s);

  // Nothing was forgotten to make room, and the LAN's flood took no relayed count with it.
  EXPECT_EQ(failures_of(nth(0)), 8u);
  EXPECT_EQ(failures_of(AllRelayed{}), 1u);
  EXPECT_TRUE(throttle.is_blocked(RelayRequester{"guesser"}, after_fill + 60s));
  EXPECT_EQ(failures_of(RelayRequester{"guesser"}), 13u);
  for (std::uint32_t n = 0; n < 10'000; ++n) throttle.record_failure(nth(1'000'000 + n), after_fill + 61s);
  EXPECT_EQ(failures_of(AllRelayed{}), 1u);
  EXPECT_EQ(failures_of(RelayRequester{"guesser"}), 13u);

  // Every count blocked: a newcomer's failure lifts none of the blocks.
  HandshakeThrottle crowded(settings);
  for (std::uint32_t n = 0; n < settings.throttle_sources; ++n) {
    for (int i = 0; i < 4; ++i) crowded.record_failure(nth(n), t0);
  }
  crowded.record_failure(make_address("192.0.2.7"), t0 + 1s);
  for (std::uint32_t n = 0; n < settings.throttle_sources; ++n) {
    ASSERT_TRUE(crowded.is_blocked(nth(n), t0 + 1s)) << n;
  }
}

// Strangers fill the table from one IPv4 and one IPv6 network and keep failing past it.
// Viewers admitted before, even from those networks, are judged by their own counts, and
// newcomers from other networks by their network's: nobody who never failed is refused
// for the strangers' failures, while the strangers' networks stay blocked.
TEST(HandshakeThrottleTest, StrangersPastAFullTableKeepNeitherAdmittedViewersNorOtherNetworksOut) {
  LanSessionSettings settings;
  settings.throttle_sources = 16;
  HandshakeThrottle throttle(settings);
  const auto v4 = [](std::uint32_t n) { return boost::asio::ip::make_address_v4(0xc0000200u + n); };  // 192.0.2.n
  const auto v6 = [](std::uint32_t n) {
    return make_address("2001:db8:1:1::" + std::to_string(n));
  };
  const auto admitted_v4 = make_address("192.0.2.7");
  const auto admitted_v6 = make_address("2001:db8:1:1::7");
  throttle.record_failure(admitted_v4, t0);  // a typo before it got in
  throttle.record_admission(admitted_v4, t0);
  throttle.record_admission(admitted_v6, t0);

  for (std::uint32_t n = 0; n < settings.throttle_sources; ++n) throttle.record_failure(v4(100 + n), t0 + 1s);
  auto now = t0 + 2s;
  for (std::uint32_t n = 0; n < 40; ++n, now += 100ms) {
    throttle.record_failure(v4(200 + n), now);
    throttle.record_failure(v6(1000 + n), now);
  }
  EXPECT_TRUE(throttle.is_blocked(v4(250), now)) << "a newcomer from the strangers' IPv4 network";
  EXPECT_TRUE(throttle.is_blocked(v6(9999), now)) << "a newcomer from the strangers' IPv6 network";
  struct Honest {
    boost::asio::ip::address address;
    const char* who;
  };
  const std::vector<Honest> honest{
      {admitted_v4, "admitted before, same IPv4 network"},
      {admitted_v6, "admitted before, same IPv6 network"},
      {make_address("198.51.100.7"), "never seen, another IPv4 network"},
      {make_address("2001:db8:1:2::7"), "never seen, another IPv6 /64"},
  };
  for (const auto& viewer : honest) EXPECT_FALSE(throttle.is_blocked(viewer.address, now)) << viewer.who;

  // Failing sources from ever new networks evict no admitted viewer.
  for (std::uint32_t n = 0; n < 10'000; ++n) {
    throttle.record_failure(boost::asio::ip::make_address_v4(0x0a000000u + (n << 8)), now);
  }
  EXPECT_FALSE(throttle.is_blocked(admitted_v4, now));
  EXPECT_FALSE(throttle.is_blocked(admitted_v6, now));

  // An admitted viewer that fails is judged by its own count, as anyone with a place is.
  for (std::uint32_t failure = 1; failure <= HandshakeThrottle::kFreeCounts; ++failure) {
    throttle.record_failure(admitted_v4, now);
    EXPECT_FALSE(throttle.is_blocked(admitted_v4, now)) << failure;
  }
  throttle.record_failure(admitted_v4, now);
  EXPECT_TRUE(throttle.is_blocked(admitted_v4, now));
  EXPECT_FALSE(throttle.is_blocked(admitted_v4, now + 2 * settings.throttle_unit));
  EXPECT_FALSE(throttle.is_blocked(admitted_v6, now));
}

TEST(HandshakeThrottleTest, NetworkPrefixesAreIpv4Slash24AndIpv6Slash64) {
  const std::vector<std::pair<std::string, std::string>> cases{
      {"192.0.2.7", "192.0.2.0"},
      {"192.0.2.255", "192.0.2.0"},
      {"::ffff:192.0.2.7", "192.0.2.0"},
      {"2001:db8:1:2:3:4:5:6", "2001:db8:1:2::"},
      {"fe80::1", "fe80::"},
      {"::1", "::"},
  };
  for (const auto& [address, prefix] : cases) {
    EXPECT_EQ(network_prefix(make_address(address)), make_address(prefix)) << address;
  }
}

// Both records past the table are bounded without forgetting a count: the admitted kept
// are the last settings.admitted_sources of those whose counts have faded, and past
// settings.throttle_prefixes networks, newcomers of further networks count together.
TEST(HandshakeThrottleTest, TheAdmittedAndTheNetworksPastAFullTableAreBoundedWithoutForgettingACount) {
  LanSessionSettings settings;
  settings.throttle_sources = 4;
  settings.throttle_prefixes = 3;
  settings.admitted_sources = 3;
  HandshakeThrottle throttle(settings);
  const auto host_in = [](std::uint32_t network, std::uint32_t host) {
    return boost::asio::ip::make_address_v4(0x0a000000u + (network << 8) + host);
  };
  const auto fail = [&](const boost::asio::ip::address& address, int times, Clock::time_point now) {
    for (int i = 0; i < times; ++i) throttle.record_failure(address, now);
  };
  for (std::uint32_t n = 1; n <= settings.throttle_sources; ++n) fail(host_in(0, n), 1, t0);

  // Each network past the table doubles on its own, as long as there is a place for it.
  fail(host_in(1, 10), 4, t0);
  fail(host_in(2, 10), 3, t0);
  EXPECT_TRUE(throttle.is_blocked(host_in(1, 20), t0 + 1s));
  EXPECT_FALSE(throttle.is_blocked(host_in(2, 20), t0 + 1s)) << "three failures of its own network";
  fail(host_in(3, 10), 1, t0);
  // Past the last place, further networks count together, up to the short cap.
  EXPECT_FALSE(throttle.is_blocked(host_in(4, 10), t0));
  fail(host_in(4, 10), 3, t0);
  fail(host_in(5, 10), 20, t0);
  EXPECT_TRUE(throttle.is_blocked(host_in(6, 10), t0 + settings.overflow_cap - 1s));
  EXPECT_FALSE(throttle.is_blocked(host_in(6, 10), t0 + settings.overflow_cap));
  EXPECT_TRUE(throttle.is_blocked(host_in(1, 20), t0 + 1s)) << "no network's block was lifted";
  EXPECT_EQ(throttle.entry(host_in(0, 1))->failures, 1u) << "no address was dropped";
  // Once a network's count has faded, its place is free for the next one.
  const auto faded = t0 + 4 * settings.overflow_cap;
  fail(host_in(6, 10), 4, faded);
  EXPECT_TRUE(throttle.is_blocked(host_in(6, 20), faded));
  EXPECT_FALSE(throttle.is_blocked(host_in(7, 20), faded)) << "the next network has a place again";

  // Admissions past the bound drop the one admitted longest ago whose count has faded.
  const auto a = make_address("192.0.2.1");
  const auto b = make_address("192.0.2.2");
  const auto c = make_address("192.0.2.3");
  const auto d = make_address("192.0.2.4");
  const auto e = make_address("192.0.2.5");
  for (const auto& admitted : {a, b, c}) throttle.record_admission(admitted, t0);
  throttle.record_failure(a, t0 + 1s);
  throttle.record_admission(d, t0 + 2s);
  EXPECT_TRUE(throttle.was_admitted(a)) << "its count has not faded";
  EXPECT_FALSE(throttle.was_admitted(b));
  EXPECT_TRUE(throttle.was_admitted(c));
  EXPECT_TRUE(throttle.was_admitted(d));
  EXPECT_EQ(throttle.entry(a)->failures, 1u);
  throttle.record_failure(c, t0 + 3s);
  throttle.record_failure(d, t0 + 3s);
  throttle.record_admission(e, t0 + 4s);
  EXPECT_FALSE(throttle.was_admitted(e)) << "every admitted one still counts";
  for (const auto& admitted : {a, c, d}) EXPECT_EQ(throttle.entry(admitted)->failures, 1u);
  // A failing address never takes an admitted one's place.
  fail(host_in(9, 9), 1, t0 + 5s);
  EXPECT_TRUE(throttle.was_admitted(a) && throttle.was_admitted(c) && throttle.was_admitted(d));
}

// The requesters kept as admitted, three places here: a new admission takes the place of
// the one admitted least recently, a return counting as an admission, and only of one whose
// count has faded; addresses hold places of their own.
TEST(HandshakeThrottleTest, AdmittedRequestersMakeRoomFromTheLeastRecentlyAdmittedWhoseCountHasFaded) {
  LanSessionSettings settings;
  settings.admitted_requesters = 3;
  settings.admitted_sources = 3;
  const auto faded = settings.throttle_cap + 1s;  // past what one failure counts for
  struct Step {
    enum { Admit, Fail, AdmitAddress } what;
    std::string who;
    Clock::duration at;
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
    std::vector<std::string> kept;
    std::vector<std::string> dropped;
  };
  const auto admit = [](std::string who, Clock::duration at = 0s) { return Step{Step::Admit, std::move(who), at}; };
  const auto fail = [](std::string who, Clock::duration at = 0s) { return Step{Step::Fail, std::move(who), at}; };
  const auto address = [](std::string who) { return Step{Step::AdmitAddress, std::move(who), 0s}; };
  const std::vector<Case> cases{
      {"a viewer that came back keeps its place",
       {admit("a"), admit("b"), admit("c"), admit("a", 1s), admit("d", 2s)},
       {"a", "c", "d"},
       {"b"}},
      {"a count that still holds keeps its place",
       {admit("a"), admit("b"), admit("c"), fail("a", 1s), admit("d", 2s)},
       {"a", "c", "d"},
       {"b"}},
      {"every count holds: the newcomer is not kept",
       {admit("a"), admit("b"), admit("c"), fail("a", 1s), fail("b", 1s), fail("c", 1s), admit("d", 2s)},
       {"a", "b", "c"},
       {"d"}},
      {"a count that has faded gives its place up",
       {admit("a"), admit("b"), admit("c"), fail("a", 1s), fail("b", faded), fail("c", faded), admit("d", 1s + faded)},
       {"b", "c", "d"},
       {"a"}},
      {"failing strangers take no place",
       {admit("a"), admit("b"), fail("x", 1s), fail("y", 1s), fail("z", 1s), admit("c", 2s)},
       {"a", "b", "c"},
       {"x", "y", "z"}},
      {"addresses take no requester's place",
       {admit("a"), admit("b"), admit("c"), address("192.0.2.1"), address("192.0.2.2"), address("192.0.2.3"),
        address("192.0.2.4")},
       {"a", "b", "c"},
       {}},
  };
  for (const auto& test : cases) {
    HandshakeThrottle throttle(settings);
    for (const auto& step : test.steps) {
      switch (step.what) {
        case Step::Admit:
          throttle.record_admission(RelayRequester{step.who}, t0 + step.at);
          break;
        case Step::Fail:
          throttle.record_failure(RelayRequester{step.who}, t0 + step.at);
          break;
        case Step::AdmitAddress:
          throttle.record_admission(make_address(step.who), t0 + step.at);
          break;
      }
    }
    for (const auto& who : test.kept) {
      EXPECT_TRUE(throttle.was_admitted(RelayRequester{who})) << test.name << ": " << who;
    }
    for (const auto& who : test.dropped) {
      EXPECT_FALSE(throttle.was_admitted(RelayRequester{who})) << test.name << ": " << who;
    }
    // What was kept kept its count.
    for (const auto& step : test.steps) {
      if (step.what != Step::Fail || !throttle.was_admitted(RelayRequester{step.who})) continue;
      EXPECT_EQ(throttle.entry(RelayRequester{step.who})->failures, 1u) << test.name << ": " << step.who;
    }
  }
}

TEST(HandshakeThrottleTest, TheUnitAndCapComeFromTheSettings) {
  LanSessionSettings settings;
  settings.throttle_unit = 10ms;
  settings.throttle_cap = 50ms;
  HandshakeThrottle throttle(settings);
  const auto address = make_address("192.0.2.7");
  for (int i = 0; i < 4; ++i) throttle.record_failure(address, t0);
  EXPECT_EQ(throttle.entry(address)->blocked_until - t0, 20ms);
  for (int i = 0; i < 3; ++i) throttle.record_failure(address, t0);
  EXPECT_EQ(throttle.entry(address)->blocked_until - t0, 50ms);
}

TEST(HandshakeThrottleTest, RelayedGuessesUnderNewNamesStaySlowAndNeverKeepViewersOutForLong) {
  HandshakeThrottle throttle;
  // What the host asks of a relayed stream before the password check, and counts after a
  // wrong guess.
  const auto blocked = [&](const std::string& requester, Clock::time_point now) {
    return throttle.is_blocked(RelayRequester{requester}, now) || throttle.is_blocked(AllRelayed{}, now);
  };
  const auto guess_wrong = [&](const std::string& requester, Clock::time_point now) {
    throttle.record_failure(RelayRequester{requester}, now);
    throttle.record_failure(AllRelayed{}, now);
  };

  // For an hour a stranger guesses whenever the host lets it, under a new name each time.
  int guesses = 0;
  Clock::duration longest_block{};
  auto now = t0;
  for (; now < t0 + 1h; now += 100ms) {
    const std::string name = "stranger-" + std::to_string(guesses);
    if (blocked(name, now)) continue;
    ++guesses;
    guess_wrong(name, now);
    longest_block = std::max(longest_block, throttle.entry(AllRelayed{})->blocked_until - now);
  }
  // Three free, blocks of 2 s to 32 s, then one a minute.
  EXPECT_EQ(guesses, 67) << "guesses in the first hour";
  EXPECT_EQ(longest_block, LanSessionSettings{}.relayed_overall_cap);
  EXPECT_EQ(longest_block, 60s) << "the longest any relayed viewer waits for the stranger";
  EXPECT_FALSE(blocked("honest", now + 60s));

  // A requester that keeps its name is slowed as a LAN address is.
  for (int failure = 1; failure <= 13; ++failure) guess_wrong("guesser", now);
  EXPECT_EQ(throttle.entry(RelayRequester{"guesser"})->blocked_until - now, 900s);
  EXPECT_TRUE(blocked("guesser", now + 899s));
  EXPECT_FALSE(blocked("honest", now + 60s));
}

// A count fades by one for each cap after its block ended: a viewer's old mistakes are
// forgotten, while a source that waits for its counts to fade gets no more tries than one
// that tries whenever it may.
TEST(HandshakeThrottleTest, OldFailuresFadeNoFasterThanTheCapLetsTriesThrough) {
  const LanSessionSettings settings;
  const auto address = make_address("192.0.2.7");
  HandshakeThrottle honest(settings);
  honest.record_failure(address, t0);
  honest.record_failure(address, t0);
  const auto later = t0 + 2 * settings.throttle_cap;
  for (int i = 0; i < 3; ++i) honest.record_failure(address, later);
  EXPECT_FALSE(honest.is_blocked(address, later)) << "two mistakes half an hour ago still counted";

  // A day of guessing from one address: whenever it may, or in bursts after waiting until
  // every count has faded.
  const auto day_of = [&](bool wait_for_fading) {
    HandshakeThrottle throttle(settings);
    int tries = 0;
    bool waiting = false;
    for (auto now = t0; now < t0 + 24h; now += 1s) {
      if (throttle.is_blocked(address, now)) continue;
      const auto entry = throttle.entry(address);
      if (waiting && entry->blocked_until + settings.throttle_cap * entry->failures > now) continue;
      ++tries;
      throttle.record_failure(address, now);
      waiting = wait_for_fading && throttle.entry(address)->failures >= 13;
    }
    return tries;
  };
  EXPECT_EQ(day_of(false), 107) << "guessing whenever it may";
  EXPECT_LE(day_of(true), day_of(false)) << "waiting for the counts to fade";
}

// When a block ends is what a refusal tells the peer to wait for.
TEST(HandshakeThrottleTest, TellsWhenABlockEnds) {
  const LanSessionSettings settings;
  HandshakeThrottle throttle(settings);
  const ThrottleKey requester = RelayRequester{"device 7"};
  for (int failure = 1; failure <= 3; ++failure) {
    throttle.record_failure(requester, t0);
    EXPECT_FALSE(throttle.blocked_until(requester, t0).has_value()) << failure;
  }
  throttle.record_failure(requester, t0);
  EXPECT_EQ(throttle.blocked_until(requester, t0 + 1s), t0 + 2 * settings.throttle_unit);
  EXPECT_FALSE(throttle.blocked_until(requester, t0 + 2 * settings.throttle_unit).has_value());
  EXPECT_FALSE(throttle.blocked_until(RelayRequester{"device 8"}, t0).has_value());
}

}  // namespace
}  // namespace corvane_network::lan_session
