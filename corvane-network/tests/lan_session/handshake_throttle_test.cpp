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

TEST(HandshakeThrottleTest, AFullTableDropsEndedBlocksOrStartsAfresh) {
  const auto nth = [](std::uint32_t n) { return boost::asio::ip::make_address_v4(0x0a000000u + n); };

  // Full of ended blocks and one live one: a failure drops the ended ones, the failing
  // address's own entry among them, so its count starts again.
  HandshakeThrottle expiring;
  const auto blocked = make_address("192.0.2.7");
  for (int i = 0; i < 4; ++i) expiring.record_failure(blocked, t0);
  for (std::uint32_t n = 0; n < HandshakeThrottle::kMaxEntries - 1; ++n) expiring.record_failure(nth(n), t0);
  ASSERT_EQ(expiring.size(), HandshakeThrottle::kMaxEntries);
  expiring.record_failure(nth(5), t0 + 1s);
  EXPECT_EQ(expiring.size(), 2u);
  EXPECT_EQ(expiring.entry(nth(5))->failures, 1u);
  EXPECT_TRUE(expiring.is_blocked(blocked, t0 + 1s));

  // Nothing has ended: the table is emptied and holds the new failure alone.
  HandshakeThrottle crowded;
  for (std::uint32_t n = 0; n + 1 < HandshakeThrottle::kMaxEntries; ++n) {
    for (int i = 0; i < 4; ++i) crowded.record_failure(nth(n), t0);
  }
  crowded.record_failure(nth(HandshakeThrottle::kMaxEntries), t0 + 10s);
  ASSERT_EQ(crowded.size(), HandshakeThrottle::kMaxEntries);
  crowded.record_failure(make_address("192.0.2.7"), t0 + 1s);
  EXPECT_EQ(crowded.size(), 1u);
  EXPECT_EQ(crowded.entry(make_address("192.0.2.7"))->failures, 1u);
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

}  // namespace
}  // namespace corvane_network::lan_session
