// The audit trail's limit on entries that peers who have proved nothing can cause (their
// connection requests): a few per source at once and then one per refill time, and so
// many for all sources together, so that a flood of them never pushes the user's
// decisions and the sessions out of the trail. What is held back is counted and written
// as one summary line per period, so that the trail still shows the flood and its source.
// A flood that lasts writes no more than a few lines an hour: the overall allowance
// refills slowly, and each summary's period is twice the one before; only an hour
// without anything held back halves it again, so pausing buys no lines back.
//
// Owned by the AuditLog, which uses it under its own lock; it has none of its own. Time is
// passed in.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace corvane_common::audit {

struct PeerEntryLimits {
  // Entries one source may cause at once, and the time after which it may cause one more.
  std::uint32_t source_burst = 5;
  std::chrono::steady_clock::duration source_refill = std::chrono::seconds(60);
  // The same for all sources together: what many sources (or one that changes its name
  // at will) can write; a day of it is a few percent of what the trail holds.
  std::uint32_t total_burst = 30;
  std::chrono::steady_clock::duration total_refill = std::chrono::minutes(10);
  // The summary of what was held back comes this long after the first entry held back.
  // Each summary makes the next one's period twice its own, up to max_summary_period;
  // each whole max_summary_period without anything held back halves it again, down to
  // this. A flood that pauses thus writes no more summaries than one that goes on: with
  // these limits at most 6 (the climb from 1 minute to an hour) plus one per hour.
  std::chrono::steady_clock::duration summary_period = std::chrono::seconds(60);
  std::chrono::steady_clock::duration max_summary_period = std::chrono::hours(1);
  // Sources remembered at once; beyond them, new sources share one allowance.
  std::size_t max_sources = 256;
};

enum class PeerEntryVerdict : std::uint8_t {
  Record,
  HoldBack,
  // Held back, the first since the last summary: a summary is due summary_period later.
  HoldBackFirst,
};

// What was held back since the last summary.
struct HeldBackSummary {
  std::uint64_t entries = 0;
  std::size_t sources = 0;
  std::string busiest_source;
  std::uint64_t busiest_entries = 0;

  bool operator==(const HeldBackSummary&) const = default;
};

class PeerEntryLimiter {
public:
  // The source new sources share once max_sources are remembered.
  static constexpr std::string_view kOtherSources = "other sources";

  explicit PeerEntryLimiter(PeerEntryLimits limits = {});

  const PeerEntryLimits& limits() const { return limits_; }

  // Whether an entry that `source` causes at `now` is written.
  PeerEntryVerdict admit(std::string_view source, std::chrono::steady_clock::time_point now);
  // What was held back, once the period has passed since the first of it; the count
  // starts again from nothing.
  std::optional<HeldBackSummary> take_summary(std::chrono::steady_clock::time_point now);
  // What was held back, due or not: for the program's end, which no later summary follows.
  std::optional<HeldBackSummary> take_pending(std::chrono::steady_clock::time_point now);
  // When the summary of what is held back now comes due; none while nothing is.
  std::optional<std::chrono::steady_clock::time_point> summary_due() const;

  // Sources remembered now: at most max_sources + 1.
  std::size_t sources() const { return sources_.size(); }

private:
  struct Source {
    // When the allowance is whole again; an entry may be written while it lies less than
    // burst refills ahead.
    std::chrono::steady_clock::time_point full_at{};
    std::uint64_t held_back = 0;
  };

  Source& source_for(std::string_view name, std::chrono::steady_clock::time_point now);
  // The period after `quiet` time with nothing held back since the last summary.
  void shorten_period(std::chrono::steady_clock::duration quiet);

  PeerEntryLimits limits_;
  // Ordered, so that a peer choosing many names cannot degrade the lookups.
  std::map<std::string, Source, std::less<>> sources_;
  std::chrono::steady_clock::time_point total_full_at_{};
  std::uint64_t held_back_ = 0;
  std::optional<std::chrono::steady_clock::time_point> first_held_back_;
  // The period of the summary to come, and when the last one was taken.
  std::chrono::steady_clock::duration period_ = limits_.summary_period;
  std::optional<std::chrono::steady_clock::time_point> last_summary_;
};

}  // namespace corvane_common::audit
