// The host's one-time code store on a clock the test moves by hand.
#include "corvane_network/lan_session/one_time_codes.hpp"

#include <gtest/gtest.h>

#include <array>
#include <span>
#include <vector>

namespace corvane_network::lan_session {
namespace {

using namespace std::chrono_literals;

const Clock::time_point t0 = Clock::time_point() + 1000h;

corvane_crypto::PasswordKey key_of(std::uint8_t fill) {
  std::array<std::uint8_t, corvane_crypto::kPasswordKeySize> bytes{};
  bytes.fill(fill);
  return corvane_crypto::PasswordKey(std::span<const std::uint8_t, corvane_crypto::kPasswordKeySize>(bytes));
}

std::vector<std::uint64_t> ids(const std::vector<OneTimeKey>& keys) {
  std::vector<std::uint64_t> out;
  for (const auto& key : keys) out.push_back(key.id);
  return out;
}

TEST(OneTimeCodesTest, BoundedExpiringAndTiedToThePasswordParameters) {
  OneTimeCodes codes(2, 3);
  codes.add("p", key_of(1), t0 + 10s);
  codes.add("p", key_of(2), t0 + 20s);
  codes.add("p", key_of(3), t0 + 30s);  // the oldest gives way
  EXPECT_EQ(ids(codes.live("p", t0)), (std::vector<std::uint64_t>{2, 3}));
  EXPECT_EQ(ids(codes.live("p", t0 + 20s)), (std::vector<std::uint64_t>{3})) << "expiry is exclusive";
  EXPECT_TRUE(codes.live("other", t0).empty()) << "a new password's parameters drop the old codes";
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
  codes.record_failure();
  codes.record_failure();
  codes.add("p", key_of(4), t0 + 10s);  // counts only the failures after it
  codes.record_failure();
  EXPECT_EQ(ids(codes.live("p", t0)), (std::vector<std::uint64_t>{4}));
  codes.record_failure();
  codes.record_failure();
  EXPECT_EQ(codes.size(), 0u);
}

}  // namespace
}  // namespace corvane_network::lan_session
