/*
 * Tests the RFC 3339 text form of Timestamp: formatting with a chosen UTC suffix, parsing back to
 * the same instant, converting other offsets to UTC, rejecting malformed or impossible date-times,
 * and refusing instants a Timestamp cannot hold.
 */
#include "corvane_core/time.hpp"

#include <optional>

#include <gtest/gtest.h>

namespace corvane_core {
namespace {

using namespace std::chrono;

// The midnight that begins `day`, moved forward by `since_midnight`, so each case reads as a date
// and a time of day.
Timestamp at(sys_days day, nanoseconds since_midnight) { return Timestamp(day) + since_midnight; }

// The fraction is written in groups of three digits. For example, 1.120 s gives ".120" and not
// ".12", 5 µs gives ".000005", 123456700 ns keeps all nine digits, and whole seconds get no
// fraction.
TEST(Rfc3339, FractionUsesFewestExactDigitsAndSuffix) {
  const sys_days day = 2025y / January / 31;
  struct Case {
    nanoseconds since_midnight;
    UtcSuffix suffix;
    const char* text;
  } cases[] = {
      {hours{12} + minutes{34} + seconds{56}, UtcSuffix::Z, "2025-01-31T12:34:56Z"},
      {seconds{1} + milliseconds{120}, UtcSuffix::Z, "2025-01-31T00:00:01.120Z"},
      {seconds{1} + nanoseconds{123'456'700}, UtcSuffix::Z, "2025-01-31T00:00:01.123456700Z"},
      {seconds{1} + microseconds{5}, UtcSuffix::PlusZero, "2025-01-31T00:00:01.000005+00:00"},
      {seconds{59}, UtcSuffix::PlusZero, "2025-01-31T00:00:59+00:00"},
  };
  for (const auto& c : cases) {
    const Timestamp ts = at(day, c.since_midnight);
    EXPECT_EQ(format_rfc3339(ts, c.suffix), c.text);
    // Parsing the formatted text must give back the same instant, so formatting drops no
    // precision.
    EXPECT_EQ(parse_rfc3339(c.text), ts) << c.text;
  }
}

TEST(Rfc3339, OtherOffsetsConvertToUtc) {
  // Both offsets and the lowercase form land on 23:30 UTC. For example, 01:00 at +01:30 moves back
  // across the year boundary.
  const Timestamp utc = at(2024y / December / 31, hours{23} + minutes{30});
  EXPECT_EQ(parse_rfc3339("2025-01-01T01:00:00+01:30"), utc);
  EXPECT_EQ(parse_rfc3339("2024-12-31T20:30:00-03:00"), utc);
  EXPECT_EQ(parse_rfc3339("2024-12-31t23:30:00z"), utc);
}

TEST(Rfc3339, RejectsTextThatIsNotADateTime) {
  for (const char* bad : {"", "2025-01-31", "2025-01-31T12:34:56", "2025-02-30T00:00:00Z",
                          "2025-13-01T00:00:00Z", "2025-01-31T24:00:00Z", "2025-01-31T12:34:56.Z",
                          "2025-01-31T12:34:56Z ", " 2025-01-31T12:34:56Z", "yesterday",
                          "2025-01-31T12:34:56+0100", "2025-1-31T12:34:56Z"}) {
    EXPECT_FALSE(parse_rfc3339(bad).has_value()) << bad;
  }
  // 29 February passes in a leap year, so the rejection of 30 February above depends on the
  // month's real length.
  EXPECT_TRUE(parse_rfc3339("2024-02-29T00:00:00Z").has_value());
}

// A Timestamp spans 1677-09-21T00:12:43.145224192Z to 2262-04-11T23:47:16.854775807Z;
// four-digit years reach past both ends, and an offset can carry a time across one.
TEST(Rfc3339, TimesATimestampCannotHoldAreRejected) {
  constexpr auto kMax = Timestamp::max();
  constexpr auto kMin = Timestamp::min();
  const struct {
    const char* text;
    std::optional<Timestamp> expected;
  } cases[] = {
      {"2262-04-11T23:47:16.854775807Z", kMax},
      {"2262-04-11T23:47:16.854775808Z", std::nullopt},
      {"2262-04-11T23:47:17Z", std::nullopt},
      {"2262-04-12T00:00:00+01:00", at(2262y / April / 11, hours{23})},
      {"2262-04-11T23:00:00-01:00", std::nullopt},
      {"2263-01-01T00:00:00Z", std::nullopt},
      {"9999-12-31T23:59:59.999999999-23:59", std::nullopt},
      {"1677-09-21T00:12:43.145224192Z", kMin},
      {"1677-09-21T00:12:43.145224191Z", std::nullopt},
      {"1677-09-21T00:12:43Z", std::nullopt},
      {"1677-09-20T23:12:44+23:00", std::nullopt},
      {"1677-09-21T01:12:44+01:00", kMin + nanoseconds{854'775'808}},
      {"0000-01-01T00:00:00Z", std::nullopt},
      {"0000-01-01T00:00:00+23:59", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parse_rfc3339(c.text), c.expected) << c.text;
  }
}

}  // namespace
}  // namespace corvane_core
