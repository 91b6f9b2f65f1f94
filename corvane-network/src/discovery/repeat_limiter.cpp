// The per-key limiter of repeated log lines.
#include "discovery/repeat_limiter.hpp"

namespace corvane_network::discovery::service {

using corvane_runtime::Clock;

RepeatLimiter::RepeatLimiter(Clock::duration interval, std::size_t capacity)
    : interval_(interval), capacity_(capacity) {}

bool RepeatLimiter::allow(const std::string& key, Clock::time_point now) {
  std::lock_guard lock(mutex_);
  // Less than interval_ since the last event let through is recent, so at exactly interval_ the
  // event passes again.
  const auto recent = [&](Clock::time_point at) { return now - at < interval_; };
  if (const auto at = last_allowed_.find(key); at != last_allowed_.end()) {
    if (recent(at->second)) return false;
    at->second = now;
    return true;
  }
  // Expired keys are swept only once the map is full. If every key is still recent, the new key is
  // refused, so the map never grows past capacity_.
  if (last_allowed_.size() >= capacity_) {
    std::erase_if(last_allowed_, [&](const auto& item) { return !recent(item.second); });
    if (last_allowed_.size() >= capacity_) return false;
  }
  last_allowed_.emplace(key, now);
  return true;
}

}  // namespace corvane_network::discovery::service
