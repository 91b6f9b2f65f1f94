// The host's one-time code store on a clock the test moves by hand.
#include "corvane_network/lan_session/one_time_codes.hpp"

#include <gtest/gtest.h>

#include <array>
#include <span>
#include <vector>

namespace corvane_network::lan_session {
namespace {

using namespace std::chrono_literals;

// A fixed point well past the clock's epoch; every expiry below is an offset from it, so the store
// only ever sees the times the test hands it.
const Clock::time_point t0 = Clock::time_point() + 1000h;

// Builds a password key whose bytes all equal `fill`, so different fills give different keys.
corvane_crypto::PasswordKey key_of(std::uint8_t fill) {
  std::array<std::uint8_t, corvane_crypto::kPasswordKeySize> bytes{};
  bytes.fill(fill);
  return corvane_crypto::PasswordKey(std::span<const std::uint8_t, corvane_crypto::kPasswordKeySize>(bytes));
}

// Reduces offered keys to their ids, in the order given, so whole offers compare as plain vectors.
std::vector<std::uint64_t> ids(const std::vector<OneTimeKey>& keys) {
  std::vector<std::uint64_t> out;
  for (const auto& key : keys) out.push_back(key.id);
  return out;
}

TEST(OneTimeCodesTest, BoundedExpiringAndTiedToThePasswordParameters) {
  // Holds at most 2 codes with a limit of 3 wrong guesses; ids follow the order of adding: 1, 2,
  // 3.
  OneTimeCodes codes(2, 3);
  codes.add("p", key_of(1), t0 + 10s);
  codes.add("p", key_of(2), t0 + 20s);
  codes.add("p", key_of(3), t0 + 30s);  // the oldest gives way
  EXPECT_EQ(ids(codes.offer("p", t0)), (std::vector<std::uint64_t>{2, 3}));
  // Code 2 expires at t0 + 20s, so at exactly that instant it is already gone and only 3 is
  // offered.
  EXPECT_EQ(ids(codes.offer("p", t0 + 20s)), (std::vector<std::uint64_t>{3})) << "expiry is exclusive";
  EXPECT_TRUE(codes.offer("other", t0).empty()) << "a new password's parameters drop the old codes";
  EXPECT_EQ(codes.size(), 0u);
}

TEST(OneTimeCodesTest, ACodeServesOnceAndWithdrawsAfterTheFailures) {
  OneTimeCodes codes(8, 3);
  codes.add("p", key_of(1), t0 + 10s);
  codes.add("p", key_of(2), t0 + 10s);
  EXPECT_TRUE(codes.take(1, t0));
  EXPECT_FALSE(codes.take(1, t0)) << "used up";
  EXPECT_FALSE(codes.take(2, t0 + 10s)) << "expired while its handshake ran";
  EXPECT_EQ(codes.size(), 0u);

  codes.add("p", key_of(3), t0 + 10s);
  const auto guess = [&](bool wrong) {
    const auto offered = ids(codes.offer("p", t0));
    codes.settle(offered, wrong);
    return offered;
  };
  guess(true);
  guess(true);
  codes.add("p", key_of(4), t0 + 10s);  // counts only the guesses offered it
  // This is code 3's third wrong guess and code 4's first, so code 3 reaches the limit and leaves.
  EXPECT_EQ(guess(true), (std::vector<std::uint64_t>{3, 4}));
  EXPECT_EQ(guess(false), (std::vector<std::uint64_t>{4})) << "an attempt that was no wrong guess counts nothing";
  guess(true);
  guess(true);
  EXPECT_EQ(codes.size(), 0u);
}

TEST(OneTimeCodesTest, HandshakesSideBySideShareTheAttempts) {
  OneTimeCodes codes(8, 3);
  codes.add("p", key_of(1), t0 + 10s);
  std::vector<std::vector<std::uint64_t>> running;
  // Each open offer counts as a guess that may still fail, so three pending offers use up code 1's
  // limit of 3.
  for (int i = 0; i < 4; ++i) running.push_back(ids(codes.offer("p", t0)));
  const std::vector<std::uint64_t> one{1};
  EXPECT_EQ(running, (std::vector<std::vector<std::uint64_t>>{one, one, one, {}}))
      << "a fourth guess while three are pending could be one too many";

  codes.settle(running[0], false);  // ended before it guessed
  EXPECT_EQ(ids(codes.offer("p", t0)), one);
  // The handshake that took the freed place guessed wrong: the first failure counted.
  codes.settle(one, true);
  codes.settle(running[1], true);
  EXPECT_EQ(codes.size(), 1u) << "a pending guess may still fail";
  // Two failures plus the one guess still pending fill the limit of 3, so a new handshake is
  // offered nothing.
  EXPECT_TRUE(codes.offer("p", t0).empty());
  codes.settle(running[2], true);
  EXPECT_EQ(codes.size(), 0u);
  codes.settle(one, true);  // a handshake that ends after its code went changes nothing
}

}  // namespace
}  // namespace corvane_network::lan_session
