// Fresh identifiers from the secure random generator.
#include "corvane_common/random_ids.hpp"

#include <bitset>
#include <set>

#include <gtest/gtest.h>

namespace corvane_common::ids {
namespace {

TEST(RandomIds, RandomUuidsAreVersion4WithRandomBits) {
  constexpr int kDraws = 512;
  std::set<Uuid> seen;
  std::bitset<128> ever_set;
  std::bitset<128> ever_clear;
  for (int i = 0; i < kDraws; ++i) {
    const Uuid uuid = new_random_uuid().value();
    const auto& b = uuid.bytes();
    // The high nibble of byte 6 is the UUID version, and 4 marks a random UUID.
    ASSERT_EQ(b[6] >> 4, 4) << uuid;
    // The top two bits of byte 8 hold the variant, 0b10 for the standard layout.
    ASSERT_EQ(b[8] >> 6, 0b10) << uuid;
    seen.insert(uuid);
    for (std::size_t bit = 0; bit < 128; ++bit) {
      // Bits count from the most significant bit of byte 0; for example, bit 52 is byte 6 shifted
      // right by 3.
      const bool on = (b[bit / 8] >> (7 - bit % 8)) & 1;
      (on ? ever_set : ever_clear).set(bit);
    }
  }
  EXPECT_EQ(seen.size(), static_cast<std::size_t>(kDraws));
  // All 122 free bits take both values; the version nibble and the variant bits never change.
  for (std::size_t bit = 0; bit < 128; ++bit) {
    // Fixed bits are 48–51 (the version nibble) and 64–65 (the variant): six bits, which leaves
    // 122 free.
    const bool fixed = (bit / 8 == 6 && bit % 8 < 4) || (bit / 8 == 8 && bit % 8 < 2);
    EXPECT_EQ(ever_set[bit] && ever_clear[bit], !fixed) << "bit " << bit;
  }
}

TEST(RandomIds, FreshIdentifiersOfEachKindDiffer) {
  const SessionId a = new_random<SessionId>().value();
  const SessionId b = new_random<SessionId>().value();
  EXPECT_NE(a, b);
  EXPECT_EQ(a.uuid().bytes()[6] >> 4, 4);
  // Each call draws its own UUID, so identifiers of two kinds also differ.
  EXPECT_NE(new_random<DeviceId>().value().uuid(), new_random<UserId>().value().uuid());
  EXPECT_FALSE(new_random<InvitationId>().value().uuid().is_nil());
}

}  // namespace
}  // namespace corvane_common::ids
