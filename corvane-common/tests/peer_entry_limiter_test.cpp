// The limit on audit entries that peers cause: the allowances per source and overall,
// their refill, the summary of what was held back, and the bound on remembered sources.
#include "corvane_common/peer_entry_limiter.hpp"

#include <array>
#include <functional>
#include <map>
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

  // The next one held back starts a new period, twice the last: a pause shorter than the
  // longest period does not shorten it.
  ASSERT_EQ(limiter.admit("flood", kStart + 200s), Record);
  ASSERT_EQ(limiter.admit("flood", kStart + 200s), Record);
  ASSERT_EQ(limiter.admit("flood", kStart + 200s), HoldBackFirst);
  EXPECT_FALSE(limiter.take_summary(kStart + 319s));
  const auto next = limiter.take_summary(kStart + 320s);
  ASSERT_TRUE(next);
  EXPECT_EQ(next->entries, 1u);
}

TEST(PeerEntryLimiter, SummariesOfALastingFloodComeEverLessOftenUntilItPauses) {
  PeerEntryLimits limits = small_limits();
  limits.max_summary_period = 240s;
  PeerEntryLimiter limiter(limits);
  // One entry a second, each summary taken the second it comes due.
  std::vector<Clock::duration> summaries;
  const auto flood = [&summaries](PeerEntryLimiter& flooded, Clock::duration from, Clock::duration to) {
    for (auto at = from; at < to; at += 1s) {
      const auto due = flooded.summary_due();
      if (due && *due <= kStart + at && flooded.take_summary(kStart + at)) summaries.push_back(at);
      (void)flooded.admit("flood", kStart + at);
    }
  };
  flood(limiter, 0s, 1000s);
  // Held back from the third on: each period twice the one before, up to the longest.
  EXPECT_EQ(summaries, (std::vector<Clock::duration>{62s, 182s, 422s, 662s, 902s}));
  EXPECT_EQ(limiter.summary_due(), kStart + 1142s);
  ASSERT_TRUE(limiter.take_summary(kStart + 1142s));

  // The flood pauses, then goes on: each whole longest period without one held back
  // halves the period, down to the shortest. The source's allowance is whole again after
  // every pause, so the first held back comes two seconds after the flood resumes.
  const struct {
    Clock::duration pause;  // from the last summary until the flood resumes
    Clock::duration period;
  } pauses[] = {
      {60s, 240s}, {237s, 240s}, {238s, 120s}, {477s, 120s}, {478s, 60s}, {10h, 60s},
  };
  for (const auto& p : pauses) {
    SCOPED_TRACE(testing::Message() << "pause " << p.pause / 1s << " s");
    PeerEntryLimiter paused = limiter;
    summaries.clear();
    const auto resumed = 1142s + p.pause;
    flood(paused, resumed, resumed + p.period + 3s);
    EXPECT_EQ(summaries, (std::vector<Clock::duration>{resumed + 2s + p.period}));
  }
}

// A day of requests from ever other sources, one a second, under the shipped limits,
// paused in the ways an attacker might: what is written (entries let through and
// summaries) is never more a day than a steady flood writes on its first.
TEST(PeerEntryLimiter, PausingAFloodBuysNoMoreEntriesADay) {
  using Pause = std::function<Clock::duration(const PeerEntryLimiter&, Clock::time_point)>;
  const auto fixed = [](Clock::duration pause) { return Pause([pause](const auto&, auto) { return pause; }); };
  // The period the next summary would have if the flood resumed at `at`.
  const auto period_if_resumed = [](PeerEntryLimiter limiter, Clock::time_point at) {
    while (limiter.admit("probe", at) == Record) {
    }
    return *limiter.summary_due() - at;
  };
  // The least pause, to the second, after which the next summary comes at the shortest
  // period: the most summaries a pause can buy back.
  const Pause just_long_enough = [&](const PeerEntryLimiter& limiter, Clock::time_point at) {
    const auto shortest = limiter.limits().summary_period;
    Clock::duration enough = 48h;
    for (Clock::duration less = 0s; enough - less > 1s;) {
      const Clock::duration mid = std::chrono::floor<std::chrono::seconds>(less + (enough - less) / 2);
      (period_if_resumed(limiter, at + mid) <= shortest ? enough : less) = mid;
    }
    return enough;
  };
  struct Pattern {
    const char* name;
    int summaries;  // the flood pauses after this many summaries
    Pause pause;    // for this long, or never for none
  };
  const Pattern patterns[] = {
      {"steady", 1, nullptr},
      {"1 min after each summary", 1, fixed(1min)},
      {"2 min after each summary", 1, fixed(2min)},
      {"3 min after each summary", 1, fixed(3min)},
      {"10 min after each summary", 1, fixed(10min)},
      {"an hour after each summary", 1, fixed(1h)},
      {"an hour after every third summary", 3, fixed(1h)},
      {"2 hours after every other summary", 2, fixed(2h)},
      {"5 hours after every fifth summary", 5, fixed(5h)},
      {"just long enough to come back to the shortest period", 1, just_long_enough},
  };
  std::map<std::string, std::array<int, 2>> written;
  for (const Pattern& pattern : patterns) {
    PeerEntryLimiter limiter;
    std::array<int, 2>& days = written[pattern.name];
    days = {};
    auto resume = kStart;
    int since_pause = 0;
    for (auto at = kStart; at < kStart + 48h; at += 1s) {
      int& day = days[(at - kStart) / 24h];
      if (const auto due = limiter.summary_due(); due && *due <= at && limiter.take_summary(at)) {
        ++day;
        if (pattern.pause && ++since_pause == pattern.summaries) {
          since_pause = 0;
          resume = at + pattern.pause(limiter, at);
        }
      }
      if (at < resume) continue;
      if (limiter.admit("device " + std::to_string((at - kStart) / 1s % 1000), at) == Record) ++day;
    }
  }
  const int steady = written["steady"][0];
  EXPECT_EQ(steady, 201);
  for (const auto& [name, days] : written) {
    EXPECT_LE(days[0], steady) << name << ": " << days[0] << " entries on the first day, " << days[1] << " on the second";
    EXPECT_LE(days[1], steady) << name << ": " << days[0] << " entries on the first day, " << days[1] << " on the second";
  }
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
