// The failed-handshake throttle of the accept loop.
#include "corvane_network/lan_session/handshake_throttle.hpp"

#include <algorithm>
#include <limits>

namespace corvane_network::lan_session {

HandshakeThrottle::HandshakeThrottle(const LanSessionSettings& settings)
    : unit_(settings.throttle_unit), cap_(settings.throttle_cap), relayed_overall_cap_(settings.relayed_overall_cap) {}

bool HandshakeThrottle::is_blocked(const ThrottleKey& key, Clock::time_point now) const {
  const auto found = entries_.find(key);
  return found != entries_.end() && now < found->second.blocked_until;
}

void HandshakeThrottle::record_failure(const ThrottleKey& key, Clock::time_point now) {
  if (entries_.size() >= kMaxEntries) {
    std::erase_if(entries_, [now](const auto& item) { return item.second.blocked_until <= now; });
    if (entries_.size() >= kMaxEntries) entries_.clear();
  }
  ThrottleEntry& entry = entries_.try_emplace(key, ThrottleEntry{0, now}).first->second;
  if (entry.failures < std::numeric_limits<std::uint32_t>::max()) ++entry.failures;
  block_if_due(key, entry, now);
}

void HandshakeThrottle::record_squatting(const ThrottleKey& key, Clock::time_point now) {
  record_failure(key, now);
  ThrottleEntry& entry = entries_.at(key);
  entry.failures = std::max(entry.failures, kFreeFailures + 1);
  block_if_due(key, entry, now);
}

void HandshakeThrottle::block_if_due(const ThrottleKey& key, ThrottleEntry& entry, Clock::time_point now) const {
  if (entry.failures > kFreeFailures) {
    const std::uint32_t doublings = std::min<std::uint32_t>(entry.failures - kFreeFailures, 10);
    const auto cap = std::holds_alternative<AllRelayed>(key) ? relayed_overall_cap_ : cap_;
    entry.blocked_until = now + std::min(unit_ * (std::int64_t{1} << doublings), cap);
  } else {
    entry.blocked_until = now;
  }
}

void HandshakeThrottle::forget(const ThrottleKey& key) { entries_.erase(key); }

std::optional<ThrottleEntry> HandshakeThrottle::entry(const ThrottleKey& key) const {
  const auto found = entries_.find(key);
  if (found == entries_.end()) return std::nullopt;
  return found->second;
}

}  // namespace corvane_network::lan_session
