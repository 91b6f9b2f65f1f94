// The per-source and overall allowances for audit entries that peers cause.
#include "corvane_common/peer_entry_limiter.hpp"

#include <algorithm>
#include <limits>

namespace corvane_common::audit {

namespace {

using TimePoint = std::chrono::steady_clock::time_point;
using Duration = std::chrono::steady_clock::duration;

// Takes one from an allowance of `burst` that refills one per `refill` and is whole again
// at `full_at`; false, leaving it as it is, when none is left.
bool take_one(TimePoint& full_at, std::uint32_t burst, Duration refill, TimePoint now) {
  if (burst == 0) return false;
  if (full_at > now + refill * (burst - 1)) return false;
  full_at = std::max(full_at, now) + refill;
  return true;
}

// Whether an allowance of `burst` has room for one more at `now`, without taking it.
bool has_one(TimePoint full_at, std::uint32_t burst, Duration refill, TimePoint now) {
  return burst != 0 && full_at <= now + refill * (burst - 1);
}

void count_one(std::uint64_t& count) {
  if (count != std::numeric_limits<std::uint64_t>::max()) ++count;
}

}  // namespace

PeerEntryLimiter::PeerEntryLimiter(PeerEntryLimits limits) : limits_(limits) {}

PeerEntryLimiter::Source& PeerEntryLimiter::source_for(std::string_view name, TimePoint now) {
  if (const auto found = sources_.find(name); found != sources_.end()) return found->second;
  if (sources_.size() >= limits_.max_sources) {
    // A source whose allowance is whole and that has nothing to report is the same as one
    // never seen.
    std::erase_if(sources_, [&](const auto& entry) {
      return entry.first != kOtherSources && entry.second.full_at <= now && entry.second.held_back == 0;
    });
  }
  // Past the bound, new sources share one allowance: many names cost no more memory, and
  // write no more than one source.
  const std::size_t named = sources_.size() - (sources_.contains(kOtherSources) ? 1 : 0);
  const bool room = named < limits_.max_sources;
  return sources_[std::string(room ? name : kOtherSources)];
}

PeerEntryVerdict PeerEntryLimiter::admit(std::string_view name, TimePoint now) {
  Source& source = source_for(name, now);
  if (has_one(source.full_at, limits_.source_burst, limits_.source_refill, now) &&
      take_one(total_full_at_, limits_.total_burst, limits_.total_refill, now)) {
    take_one(source.full_at, limits_.source_burst, limits_.source_refill, now);
    return PeerEntryVerdict::Record;
  }
  count_one(source.held_back);
  count_one(held_back_);
  if (first_held_back_) return PeerEntryVerdict::HoldBack;
  if (last_summary_) shorten_period(now - *last_summary_);
  first_held_back_ = now;
  return PeerEntryVerdict::HoldBackFirst;
}

std::optional<HeldBackSummary> PeerEntryLimiter::take_summary(TimePoint now) {
  const auto due = summary_due();
  if (!due || now < *due) return std::nullopt;
  return take_pending(now);
}

std::optional<HeldBackSummary> PeerEntryLimiter::take_pending(TimePoint now) {
  if (!first_held_back_) return std::nullopt;
  HeldBackSummary summary;
  summary.entries = held_back_;
  for (auto& [name, source] : sources_) {
    if (source.held_back == 0) continue;
    ++summary.sources;
    if (source.held_back > summary.busiest_entries) {
      summary.busiest_source = name;
      summary.busiest_entries = source.held_back;
    }
    source.held_back = 0;
  }
  held_back_ = 0;
  first_held_back_.reset();
  last_summary_ = now;
  const Duration longest = std::max(limits_.max_summary_period, limits_.summary_period);
  period_ = period_ > longest / 2 ? longest : period_ * 2;
  std::erase_if(sources_, [&](const auto& entry) { return entry.second.full_at <= now; });
  return summary;
}

// Each summary doubled the period; each whole longest period without anything held back
// halves it again. A pause of any length then buys back no more summaries than the flood
// would have written in the time it paused: at most one a quiet hour.
void PeerEntryLimiter::shorten_period(Duration quiet) {
  const Duration longest = std::max(limits_.max_summary_period, limits_.summary_period);
  for (; quiet >= longest && period_ > limits_.summary_period; quiet -= longest) {
    period_ = std::max(period_ / 2, limits_.summary_period);
  }
}

std::optional<TimePoint> PeerEntryLimiter::summary_due() const {
  if (!first_held_back_) return std::nullopt;
  return *first_held_back_ + period_;
}

}  // namespace corvane_common::audit
