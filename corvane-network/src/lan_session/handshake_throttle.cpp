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

// Drops the entries of `table` that `counted` picks and that have faded by `now`, when one
// may have: how many it dropped. `next_fade` tells when the next one may.
template <class Table, class Counted>
std::size_t drop_faded_from(Table& table, Counted counted, Clock::duration cap, Clock::time_point now,
                            Clock::time_point& next_fade) {
  if (now < next_fade) return 0;
  std::size_t dropped = 0;
  auto next = Clock::time_point::max();
  for (auto it = table.begin(); it != table.end();) {
    if (!counted(it->first)) {
      ++it;
    } else if (remaining(it->second, cap, now) == 0) {
      it = table.erase(it);
      ++dropped;
    } else {
      next = std::min(next, faded_at(it->second, cap));
      ++it;
    }
  }
  next_fade = next;
  return dropped;
}

}  // namespace

boost::asio::ip::address network_prefix(const boost::asio::ip::address& address) {
  using namespace boost::asio::ip;
  if (address.is_v6() && address.to_v6().is_v4_mapped()) {
    return network_prefix(make_address_v4(v4_mapped, address.to_v6()));
  }
  if (address.is_v4()) return address_v4(address.to_v4().to_uint() & 0xffffff00u);
  auto bytes = address.to_v6().to_bytes();
  std::fill(bytes.begin() + 8, bytes.end(), std::uint8_t{0});
  return address_v6(bytes);
}

HandshakeThrottle::HandshakeThrottle(const LanSessionSettings& settings)
    : unit_(settings.throttle_unit),
      cap_(settings.throttle_cap),
      shared_cap_(settings.relayed_overall_cap),
      overflow_cap_(settings.overflow_cap),
      places_(settings.throttle_sources),
      prefix_places_(settings.throttle_prefixes),
      admitted_({settings.admitted_sources, settings.admitted_requesters}) {}

std::optional<std::size_t> AdmittedRecord::kind_of(const ThrottleKey& key) {
  if (key.index() < kKinds) return key.index();
  return std::nullopt;
}

void AdmittedRecord::record_admission(const ThrottleKey& key, Clock::time_point now, Clock::duration cap) {
  const auto kind = kind_of(key);
  if (!kind) return;
  auto found = admitted_.find(key);
  if (found == admitted_.end() && used_[*kind] >= places_[*kind]) {
    auto oldest = admitted_.end();
    for (auto it = admitted_.begin(); it != admitted_.end(); ++it) {
      if (kind_of(it->first) != kind || remaining(it->second.entry, cap, now) > 0) continue;
      if (oldest == admitted_.end() || it->second.order < oldest->second.order) oldest = it;
    }
    if (oldest == admitted_.end()) return;  // every one counts: none is dropped
    admitted_.erase(oldest);
    --used_[*kind];
  }
  if (found == admitted_.end()) {
    found = admitted_.emplace(key, Admitted{}).first;
    ++used_[*kind];
  }
  found->second = Admitted{ThrottleEntry{}, ++admissions_};
}

ThrottleEntry* AdmittedRecord::find(const ThrottleKey& key) {
  const auto found = admitted_.find(key);
  return found == admitted_.end() ? nullptr : &found->second.entry;
}

const ThrottleEntry* AdmittedRecord::find(const ThrottleKey& key) const {
  const auto found = admitted_.find(key);
  return found == admitted_.end() ? nullptr : &found->second.entry;
}

std::optional<Clock::time_point> HandshakeThrottle::blocked_until(const ThrottleKey& key, Clock::time_point now) const {
  const auto until_of = [now](const ThrottleEntry& entry) -> std::optional<Clock::time_point> {
    if (now < entry.blocked_until) return entry.blocked_until;
    return std::nullopt;
  };
  if (const auto entry = this->entry(key)) return until_of(*entry);
  // A table that is full as far as is known; one whose entries have faded meanwhile makes
  // room at the newcomer's next count.
  const auto kind = bounded_kind(key);
  if (!kind || used_[*kind] < places_) return std::nullopt;
  if (const auto* address = std::get_if<boost::asio::ip::address>(&key)) {
    const auto prefix = prefixes_.find(network_prefix(*address));
    if (prefix != prefixes_.end()) return until_of(prefix->second);
    if (prefixes_.size() < prefix_places_) return std::nullopt;
  }
  return until_of(overflow_[*kind]);
}

void HandshakeThrottle::record_failure(const ThrottleKey& key, Clock::time_point now) { count(key, now, 0); }

void HandshakeThrottle::record_squatting(const ThrottleKey& key, Clock::time_point now) {
  count(key, now, kFreeCounts + 1);
}

void HandshakeThrottle::count(const ThrottleKey& key, Clock::time_point now, std::uint32_t at_least) {
  const auto [entry, cap, next_fade] = counter_of(key, now);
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
  if (next_fade) *next_fade = std::min(*next_fade, faded_at(entry, cap));
}

HandshakeThrottle::Counter HandshakeThrottle::counter_of(const ThrottleKey& key, Clock::time_point now) {
  const auto kind = bounded_kind(key);
  if (!kind) return {entries_[key], shared_cap_, nullptr};
  if (auto* admitted = admitted_.find(key)) return {*admitted, cap_, nullptr};
  const auto* address = std::get_if<boost::asio::ip::address>(&key);
  if (const auto found = entries_.find(key); found != entries_.end()) return {found->second, cap_, &next_fade_[*kind]};
  drop_faded(*kind, now);
  if (used_[*kind] < places_) {
    ++used_[*kind];
    return {entries_[key], cap_, &next_fade_[*kind]};
  }
  if (address) return newcomer_counter(*kind, *address, now);
  return {overflow_[*kind], overflow_cap_, nullptr};
}

HandshakeThrottle::Counter HandshakeThrottle::newcomer_counter(std::size_t kind,
                                                               const boost::asio::ip::address& address,
                                                               Clock::time_point now) {
  const auto prefix = network_prefix(address);
  auto found = prefixes_.find(prefix);
  if (found == prefixes_.end() && prefixes_.size() >= prefix_places_) {
    drop_faded_from(prefixes_, [](const auto&) { return true; }, overflow_cap_, now, next_prefix_fade_);
  }
  if (found == prefixes_.end() && prefixes_.size() < prefix_places_) {
    found = prefixes_.emplace(prefix, ThrottleEntry{}).first;
  }
  // Past every place, the newcomers of all networks count together.
  if (found == prefixes_.end()) return {overflow_[kind], overflow_cap_, nullptr};
  return {found->second, overflow_cap_, &next_prefix_fade_};
}

void HandshakeThrottle::drop_faded(std::size_t kind, Clock::time_point now) {
  if (used_[kind] < places_) return;
  used_[kind] -= drop_faded_from(entries_, [&](const ThrottleKey& key) { return bounded_kind(key) == kind; }, cap_,
                                 now, next_fade_[kind]);
}

void HandshakeThrottle::record_admission(const ThrottleKey& key, Clock::time_point now) {
  if (const auto found = entries_.find(key); found != entries_.end()) {
    if (const auto kind = bounded_kind(key)) --used_[*kind];
    entries_.erase(found);
  }
  admitted_.record_admission(key, now, cap_);
}

std::optional<ThrottleEntry> HandshakeThrottle::entry(const ThrottleKey& key) const {
  if (const auto* admitted = admitted_.find(key)) return *admitted;
  const auto found = entries_.find(key);
  if (found == entries_.end()) return std::nullopt;
  return found->second;
}

}  // namespace corvane_network::lan_session
