// The pending-request store.
#include "corvane_services/managers/pending_requests.hpp"

#include <algorithm>
#include <limits>
#include <utility>

namespace corvane_services::managers::network {

PendingRequests::PendingRequests(PendingLimits limits, MonotonicClock clock)
    : limits_(limits), clock_(std::move(clock)) {}

// An entry is live strictly before created_at + timeout. For example, an entry created at 10 s
// with a 30 s timeout is live up to 39.999 s and no longer live at 40 s.
bool PendingRequests::live(const PendingConnectionRequest& request, std::chrono::steady_clock::time_point now) const {
  return now < request.created_at + request.timeout;
}

// Erases an entry only once it is past expiry by a further prune_after_expiry, so take_if_expired
// can still hand back a recently expired request. With a 30 s timeout and a 10 s
// prune_after_expiry, an entry made at 0 s goes at the first insert from 40 s on. Callers hold
// mutex_.
void PendingRequests::prune(std::chrono::steady_clock::time_point now) {
  std::erase_if(entries_, [&](const auto& entry) {
    return now >= entry.second.created_at + entry.second.timeout + limits_.prune_after_expiry;
  });
}

// Counts held requests from the same requester, including expired ones that have not yet been
// pruned. Callers hold mutex_.
std::size_t PendingRequests::pending_from(const PendingConnectionRequest& request) const {
  // A LAN requester is its connection, whatever it claims; an internet one is known only by
  // the device its request names.
  const auto same_requester = [&](const auto& entry) {
    const PendingConnectionRequest& held = entry.second;
    // A LAN request and an internet request are never the same requester, even when their ids
    // match.
    if (held.via_lan != request.via_lan) return false;
    return request.via_lan ? held.lan_peer_id == request.lan_peer_id : held.peer_device_id == request.peer_device_id;
  };
  return static_cast<std::size_t>(std::count_if(entries_.begin(), entries_.end(), same_requester));
}

InsertOutcome PendingRequests::insert(PendingConnectionRequest request) {
  // The time is read before the lock is taken, and this one reading both prunes the store and
  // stamps the new entry.
  const auto now = clock_();
  std::lock_guard lock(mutex_);
  prune(now);
  if (entries_.contains(request.session_id)) return InsertOutcome::Duplicate;
  // On LAN, a second request from an address already held is refused as a duplicate, whatever its
  // session id.
  if (request.via_lan) {
    const bool same_address = std::any_of(entries_.begin(), entries_.end(), [&](const auto& entry) {
      return entry.second.via_lan && entry.second.peer_address == request.peer_address;
    });
    if (same_address) return InsertOutcome::Duplicate;
  }
  // The per-requester check comes before the overall cap, so a requester at its own limit gets
  // RequesterFull even when the store is also full.
  if (pending_from(request) >= limits_.max_per_requester) return InsertOutcome::RequesterFull;
  if (entries_.size() >= limits_.max_requests) return InsertOutcome::Full;
  // Any created_at the caller set is replaced, so each lifetime runs from the moment of storing.
  request.created_at = now;
  // The key is copied out first because request is moved into the map in the same call.
  std::string key = request.session_id;
  entries_.emplace(std::move(key), std::move(request));
  return InsertOutcome::Stored;
}

std::optional<PendingConnectionRequest> PendingRequests::remove(std::string_view session_id) {
  std::lock_guard lock(mutex_);
  // There is no liveness check here: an expired entry that has not been pruned is still removed
  // and returned.
  const auto found = entries_.find(std::string(session_id));
  if (found == entries_.end()) return std::nullopt;
  auto request = std::move(found->second);
  entries_.erase(found);
  return request;
}

std::optional<PendingConnectionRequest> PendingRequests::take_if_expired(std::string_view session_id) {
  const auto now = clock_();
  std::lock_guard lock(mutex_);
  const auto found = entries_.find(std::string(session_id));
  // Only an entry that is no longer live is taken; a live one stays and nullopt is returned.
  if (found == entries_.end() || live(found->second, now)) return std::nullopt;
  auto request = std::move(found->second);
  entries_.erase(found);
  return request;
}

std::optional<PendingConnectionRequest> PendingRequests::take_live(std::string_view session_id, bool via_lan) {
  const auto now = clock_();
  std::lock_guard lock(mutex_);
  const auto found = entries_.find(std::string(session_id));
  // An entry on the other channel, or one already expired, is left in place and nullopt is
  // returned.
  if (found == entries_.end() || found->second.via_lan != via_lan || !live(found->second, now)) return std::nullopt;
  auto request = std::move(found->second);
  entries_.erase(found);
  return request;
}

std::vector<PendingConnectionRequest> PendingRequests::purge_flagged_pending_requests() {
  std::vector<PendingConnectionRequest> purged;
  std::lock_guard lock(mutex_);
  for (auto it = entries_.begin(); it != entries_.end();) {
    // Each LAN entry is removed and handed back, live or not; internet entries stay.
    if (it->second.via_lan) {
      purged.push_back(std::move(it->second));
      it = entries_.erase(it);
    } else {
      ++it;
    }
  }
  return purged;
}

void PendingRequests::purge_lan_requests_except(std::uint64_t lan_peer_id) {
  std::lock_guard lock(mutex_);
  std::erase_if(entries_, [&](const auto& entry) {
    // Keeps every internet entry and the LAN entries of the given peer; the rest are dropped
    // without being returned.
    return entry.second.via_lan && entry.second.lan_peer_id != lan_peer_id;
  });
}

void PendingRequests::clear() {
  std::lock_guard lock(mutex_);
  entries_.clear();
}

std::optional<PendingRequestView> PendingRequests::oldest_live() const {
  const auto now = clock_();
  std::lock_guard lock(mutex_);
  const PendingConnectionRequest* oldest = nullptr;
  for (const auto& [key, request] : entries_) {
    if (!live(request, now)) continue;
    // When created_at ties, the first entry found in map order is kept.
    if (!oldest || request.created_at < oldest->created_at) oldest = &request;
  }
  if (!oldest) return std::nullopt;
  // duration_cast truncates, so 12.7 s left gives 12, and less than a second left gives 0.
  const auto left = std::chrono::duration_cast<std::chrono::seconds>(oldest->created_at + oldest->timeout - now);
  // The clamp keeps the count within the uint32 range of the view.
  const auto secs = std::clamp<std::int64_t>(left.count(), 0, std::numeric_limits<std::uint32_t>::max());
  return PendingRequestView{oldest->session_id, oldest->peer_name, oldest->peer_address,
                            static_cast<std::uint32_t>(secs)};
}

// The count includes expired entries that have not yet been pruned.
std::size_t PendingRequests::size() const {
  std::lock_guard lock(mutex_);
  return entries_.size();
}

}  // namespace corvane_services::managers::network
