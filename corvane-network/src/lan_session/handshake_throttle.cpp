// The admission throttle of the accept loop.
#include "corvane_network/lan_session/handshake_throttle.hpp"

#include <algorithm>

namespace corvane_network::lan_session {

namespace {

// Counts stop one past the first that blocks for the longest doubling: a source that keeps
// trying still meets its cap every time, and a shared count is forgotten within kMaxCount
// caps once everyone stops.
constexpr std::uint32_t kMaxCount = HandshakeThrottle::kFreeCounts + 11;

// What is left of `entry`'s count at `now`: one less for each `cap` that has passed since
// its block ended.
std::uint32_t remaining(const ThrottleEntry& entry, Clock::duration cap, Clock::time_point now) {
  if (now <= entry.blocked_until || cap <= Clock::duration::zero()) return entry.failures;
  const auto faded = (now - entry.blocked_until) / cap;
  return faded >= entry.failures ? 0 : entry.failures - static_cast<std::uint32_t>(faded);
}

// When nothing is left of it.
Clock::time_point faded_at(const ThrottleEntry& entry, Clock::duration cap) {
  return entry.blocked_until + cap * entry.failures;
}

}  // namespace

HandshakeThrottle::HandshakeThrottle(const LanSessionSettings& settings)
    : unit_(settings.throttle_unit),
      cap_(settings.throttle_cap),
      shared_cap_(settings.relayed_overall_cap),
      overflow_cap_(settings.overflow_cap),
      places_(settings.throttle_sources) {}

std::optional<std::size_t> HandshakeThrottle::bounded_kind(const ThrottleKey& key) {
  if (key.index() < kKinds) return key.index();
  return std::nullopt;
}

std::optional<Clock::time_point> HandshakeThrottle::blocked_until(const ThrottleKey& key, Clock::time_point now) const {
  const auto until_of = [now](const ThrottleEntry& entry) -> std::optional<Clock::time_point> {
    if (now < entry.blocked_until) return entry.blocked_until;
    return std::nullopt;
  };
  const auto found = entries_.find(key);
  if (found != entries_.end()) return until_of(found->second);
  // A table that is full as far as is known; one whose entries have faded meanwhile makes
  // room at the newcomer's next count.
  const auto kind = bounded_kind(key);
  if (!kind || used_[*kind] < places_) return std::nullopt;
  return until_of(overflow_[*kind]);
}

void HandshakeThrottle::record_failure(const ThrottleKey& key, Clock::time_point now) { count(key, now, 0); }

void HandshakeThrottle::record_squatting(const ThrottleKey& key, Clock::time_point now) {
  count(key, now, kFreeCounts + 1);
}

void HandshakeThrottle::count(const ThrottleKey& key, Clock::time_point now, std::uint32_t at_least) {
  const auto [entry, cap] = counter_of(key, now);
  std::uint32_t failures = remaining(entry, cap, now);
  // Fading goes on from where it was: the part of a cap that passed is not lost.
  auto fading_from = now;
  if (failures > 0 && now > entry.blocked_until && cap > Clock::duration::zero()) {
    fading_from -= (now - entry.blocked_until) % cap;
  }
  entry.failures = std::max(std::min(failures + 1, kMaxCount), at_least);
  if (entry.failures > kFreeCounts) {
    const std::uint32_t doublings = std::min<std::uint32_t>(entry.failures - kFreeCounts, 10);
    entry.blocked_until = now + std::min(unit_ * (std::int64_t{1} << doublings), cap);
  } else {
    entry.blocked_until = fading_from;
  }
  if (const auto kind = bounded_kind(key); kind && &entry != &overflow_[*kind]) {
    next_fade_[*kind] = std::min(next_fade_[*kind], faded_at(entry, cap));
  }
}

HandshakeThrottle::Counter HandshakeThrottle::counter_of(const ThrottleKey& key, Clock::time_point now) {
  const auto kind = bounded_kind(key);
  if (!kind) return {entries_[key], shared_cap_};
  if (const auto found = entries_.find(key); found != entries_.end()) return {found->second, cap_};
  drop_faded(*kind, now);
  if (used_[*kind] >= places_) return {overflow_[*kind], overflow_cap_};
  ++used_[*kind];
  return {entries_[key], cap_};
}

void HandshakeThrottle::drop_faded(std::size_t kind, Clock::time_point now) {
  if (used_[kind] < places_ || now < next_fade_[kind]) return;
  auto next = Clock::time_point::max();
  for (auto it = entries_.begin(); it != entries_.end();) {
    if (bounded_kind(it->first) == kind && remaining(it->second, cap_, now) == 0) {
      it = entries_.erase(it);
      --used_[kind];
      continue;
    }
    if (bounded_kind(it->first) == kind) next = std::min(next, faded_at(it->second, cap_));
    ++it;
  }
  next_fade_[kind] = next;
}

void HandshakeThrottle::forget(const ThrottleKey& key) {
  const auto found = entries_.find(key);
  if (found == entries_.end()) return;
  if (const auto kind = bounded_kind(key)) --used_[*kind];
  entries_.erase(found);
}

std::optional<ThrottleEntry> HandshakeThrottle::entry(const ThrottleKey& key) const {
  const auto found = entries_.find(key);
  if (found == entries_.end()) return std::nullopt;
  return found->second;
}

}  // namespace corvane_network::lan_session
