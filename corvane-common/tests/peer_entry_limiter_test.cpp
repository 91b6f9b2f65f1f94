// The limit on audit entries that peers cause: the allowances per source and overall,
// their refill, the summary of what was held back, and the bound on remembered sources.
#include "corvane_common/peer_entry_limiter.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace corvane_common::audit {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using enum PeerEntryVerdict;

const Clock::time_point kStart = Clock::time_point{} + 1000s;

PeerEntryLimits small_limits() {
  return {.source_burst = 2,
          .source_refill = 10s,
          .total_burst = 4,
          .total_refill = 5s,
          .summary_period = 60s,
          .max_sources = 8};
}

TEST(PeerEntryLimiter, AllowancesPerSourceAndOverall) {
  struct Step {
    const char* source;
    Clock::duration at;  // after kStart
    PeerEntryVerdict expected;
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
  };
  const Case cases[] = {
      {"one source: its burst, then held back",
       {{"a", 0s, Record}, {"a", 0s, Record}, {"a", 0s, HoldBackFirst}, {"a", 1s, HoldBack}}},
      {"a source's allowance refills one per refill time",
       {{"a", 0s, Record}, {"a", 0s, Record}, {"a", 9s, HoldBackFirst}, {"a", 10s, Record}, {"a", 10s, HoldBack},
        {"a", 30s, Record}, {"a", 30s, Record}, {"a", 30s, HoldBack}}},
      {"a held-back source does not use up the others' allowance",
       {{"a", 0s, Record}, {"a", 0s, Record}, {"a", 0s, HoldBackFirst}, {"a", 0s, HoldBack}, {"a", 0s, HoldBack},
        {"b", 0s, Record}, {"b", 0s, Record}}},
      {"many sources together stop at the overall burst",
       {{"a", 0s, Record}, {"b", 0s, Record}, {"c", 0s, Record}, {"d", 0s, Record}, {"e", 0s, HoldBackFirst},
        {"a", 0s, HoldBack}, {"f", 4s, HoldBack}, {"f", 5s, Record}, {"g", 5s, HoldBack}}},
      {"a source held back overall keeps its own allowance",
       {{"a", 0s, Record}, {"b", 0s, Record}, {"c", 0s, Record}, {"c", 0s, Record}, {"d", 0s, HoldBackFirst},
        {"d", 5s, Record}, {"d", 10s, Record}, {"d", 10s, HoldBack}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PeerEntryLimiter limiter(small_limits());
    int step = 0;
    for (const Step& s : c.steps) {
      EXPECT_EQ(limiter.admit(s.source, kStart + s.at), s.expected) << "step " << step;
      ++step;
    }
  }
}

TEST(PeerEntryLimiter, SummaryComesOncePerPeriodWithTheBusiestSource) {
  PeerEntryLimiter limiter(small_limits());
  EXPECT_FALSE(limiter.take_summary(kStart + 1h)) << "nothing held back, nothing to say";

  for (int i = 0; i < 2; ++i) ASSERT_EQ(limiter.admit("quiet", kStart), Record);
  for (int i = 0; i < 2; ++i) ASSERT_EQ(limiter.admit("flood", kStart), Record);
  ASSERT_EQ(limiter.admit("quiet", kStart + 1s), HoldBackFirst);
  for (int i = 0; i < 500; ++i) ASSERT_EQ(limiter.admit("flood", kStart + 2s), HoldBack);

  EXPECT_FALSE(limiter.take_summary(kStart + 60s)) << "a period after the first held back, not before";
  const auto summary = limiter.take_summary(kStart + 61s);
  ASSERT_TRUE(summary);
  EXPECT_EQ(*summary, (HeldBackSummary{.entries = 501, .sources = 2, .busiest_source = "flood", .busiest_entries = 500}));
  EXPECT_FALSE(limiter.take_summary(kStart + 200s)) << "the count starts again";

  // The next one held back starts a new period.
  ASSERT_EQ(limiter.admit("flood", kStart + 200s), Record);
  ASSERT_EQ(limiter.admit("flood", kStart + 200s), Record);
  ASSERT_EQ(limiter.admit("flood", kStart + 200s), HoldBackFirst);
  EXPECT_FALSE(limiter.take_summary(kStart + 259s));
  EXPECT_EQ(limiter.take_summary(kStart + 260s)->entries, 1u);
}

TEST(PeerEntryLimiter, SummariesOfALastingFloodComeEverLessOftenUntilItPauses) {
  PeerEntryLimits limits = small_limits();
  limits.max_summary_period = 240s;
  PeerEntryLimiter limiter(limits);
  // One entry a second, each summary taken the second it comes due.
  std::vector<Clock::duration> summaries;
  const auto flood = [&](Clock::duration from, Clock::duration to) {
    for (auto at = from; at < to; at += 1s) {
      const auto due = limiter.summary_due();
      if (due && *due <= kStart + at && limiter.take_summary(kStart + at)) summaries.push_back(at);
      (void)limiter.admit("flood", kStart + at);
    }
  };
  flood(0s, 1000s);
  // Held back from the third on: each period twice the one before, up to the longest.
  EXPECT_EQ(summaries, (std::vector<Clock::duration>{62s, 182s, 422s, 662s, 902s}));
  EXPECT_EQ(limiter.summary_due(), kStart + 1142s);

  // A whole longest period without one held back: the shortest period again.
  ASSERT_TRUE(limiter.take_summary(kStart + 1142s));
  summaries.clear();
  flood(1382s, 1482s);
  EXPECT_EQ(summaries, (std::vector<Clock::duration>{1444s}));
}

TEST(PeerEntryLimiter, AFloodOfNamesStaysBoundedAndWritesNoMoreThanOneSource) {
  PeerEntryLimits limits = small_limits();
  limits.total_burst = 1000;  // only the bound on sources at work here
  PeerEntryLimiter limiter(limits);
  int recorded = 0;
  for (int i = 0; i < 10000; ++i) {
    if (limiter.admit("device " + std::to_string(i), kStart) == Record) ++recorded;
  }
  EXPECT_LE(limiter.sources(), limits.max_sources + 1);
  // One entry for each of the eight remembered sources, and one burst for all the others.
  EXPECT_EQ(recorded, 8 + 2);
  const auto summary = limiter.take_summary(kStart + 60s);
  ASSERT_TRUE(summary);
  EXPECT_EQ(summary->entries, 10000u - 10u);
  EXPECT_EQ(summary->busiest_source, PeerEntryLimiter::kOtherSources);

  // Sources whose allowance is whole again are forgotten: new ones are told apart again.
  EXPECT_EQ(limiter.sources(), 0u);
  EXPECT_EQ(limiter.admit("late", kStart + 120s), Record);
  EXPECT_EQ(limiter.admit("later", kStart + 120s), Record);
}

}  // namespace
}  // namespace corvane_common::audit
