#include "corvane_platform/secure_random.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

namespace corvane_platform {
namespace {

bool all_zero(std::span<const std::uint8_t> bytes) {
  return std::all_of(bytes.begin(), bytes.end(), [](std::uint8_t b) { return b == 0; });
}

TEST(SecureRandomTest, TwoDrawsDifferAndAreNotZero) {
  const auto first = random_array<32>();
  const auto second = random_array<32>();
  ASSERT_TRUE(first.ok()) << first.error();
  ASSERT_TRUE(second.ok()) << second.error();
  EXPECT_FALSE(all_zero(*first));
  EXPECT_NE(*first, *second);
}

// Large requests come back from the kernel in pieces; a missed short read would leave
// a zero tail.
TEST(SecureRandomTest, FillsEveryPartOfALargeBuffer) {
  std::vector<std::uint8_t> buffer(4 << 20, 0);
  ASSERT_TRUE(fill_random(buffer).ok());
  constexpr std::size_t kChunk = 256;
  for (std::size_t at = 0; at < buffer.size(); at += kChunk) {
    ASSERT_FALSE(all_zero(std::span(buffer).subspan(at, kChunk))) << "chunk at " << at;
  }
}

TEST(SecureRandomTest, EmptyBufferSucceeds) {
  EXPECT_TRUE(fill_random({}).ok());
}

}  // namespace
}  // namespace corvane_platform
