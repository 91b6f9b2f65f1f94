// The sharded nearby-device table.
#include "corvane_network/discovery/nearby_table.hpp"

#include <mutex>

namespace corvane_network::discovery::service {

using corvane_runtime::Clock;

NearbyTable::NearbyTable(std::size_t capacity) : capacity_(capacity) {}

// Hashes the key to one of kShards shards, so a given key always lands in the same shard and is
// guarded by that shard's mutex alone.
NearbyTable::Shard& NearbyTable::shard_for(std::string_view key) const {
  return shards_[std::hash<std::string_view>{}(key) % kShards];
}

std::optional<NearbyEntry> NearbyTable::get(std::string_view key) const {
  Shard& shard = shard_for(key);
  std::shared_lock lock(shard.mutex);
  const auto at = shard.entries.find(std::string(key));
  if (at == shard.entries.end()) return std::nullopt;
  return at->second;
}

bool NearbyTable::contains(std::string_view key) const {
  Shard& shard = shard_for(key);
  std::shared_lock lock(shard.mutex);
  return shard.entries.contains(std::string(key));
}

// Replacing the entry of a key that is already present takes no new slot, so it succeeds even when
// the table is full.
bool NearbyTable::insert(const std::string& key, NearbyEntry entry) {
  Shard& shard = shard_for(key);
  std::unique_lock lock(shard.mutex);
  if (const auto at = shard.entries.find(key); at != shard.entries.end()) {
    at->second = std::move(entry);
    return true;
  }
  // Reserve the slot first, so that writers on other shards cannot overshoot together.
  if (count_.fetch_add(1) >= capacity_) {
    count_.fetch_sub(1);
    return false;
  }
  shard.entries.emplace(key, std::move(entry));
  return true;
}

// The predicate runs under the shard's unique lock. The count drops only when an entry was present
// and the predicate accepted it.
void NearbyTable::erase_if(const std::string& key, const std::function<bool(const NearbyEntry&)>& only_if) {
  Shard& shard = shard_for(key);
  std::unique_lock lock(shard.mutex);
  const auto at = shard.entries.find(key);
  if (at == shard.entries.end() || !only_if(at->second)) return;
  shard.entries.erase(at);
  count_.fetch_sub(1);
}

void NearbyTable::remove_stale(Clock::time_point now, Clock::duration stale_after) {
  for (Shard& shard : shards_) {
    std::unique_lock lock(shard.mutex);
    // An entry exactly stale_after old is removed; std::erase_if returns how many were removed,
    // and the count drops by that many.
    const auto removed = std::erase_if(shard.entries, [&](const auto& item) {
      return now - item.second.last_seen >= stale_after;
    });
    count_.fetch_sub(removed);
  }
}

// Shards are locked one after another, so a visit sees each shard whole but never the table at one
// instant. `visit` runs under a shared lock and must not write to the table.
void NearbyTable::for_each(const std::function<void(const std::string&, const NearbyEntry&)>& visit) const {
  for (const Shard& shard : shards_) {
    std::shared_lock lock(shard.mutex);
    for (const auto& [key, entry] : shard.entries) visit(key, entry);
  }
}

}  // namespace corvane_network::discovery::service
