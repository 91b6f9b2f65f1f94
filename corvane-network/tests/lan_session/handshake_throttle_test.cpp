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
  throttle.forget(address);
  EXPECT_FALSE(throttle.entry(address));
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
