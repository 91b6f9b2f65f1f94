// The table of nearby devices: beacons heard recently, each under the device's address
// and under its IP text. Sharded; every operation holds one shard's lock for its own
// duration only, so readers on the UI runtime and the listener never wait on each other
// for long. Thread-safe; no lock is held across a suspension.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <functional>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "corvane_network/discovery/lan_beacon.hpp"
#include "corvane_runtime/time.hpp"

namespace corvane_network::discovery::service {

struct NearbyEntry {
  LanBeacon beacon;
  corvane_runtime::Clock::time_point last_seen;
  // The beacon's own `ip` named the address it was heard from.
  bool self_addressed = false;
};

class NearbyTable {
public:
  // At most `capacity` keys: remote parties fill the table, so it is bounded.
  explicit NearbyTable(std::size_t capacity);
  NearbyTable(const NearbyTable&) = delete;
  NearbyTable& operator=(const NearbyTable&) = delete;

  std::optional<NearbyEntry> get(std::string_view key) const;
  bool contains(std::string_view key) const;
  // Replaces the entry under `key`, or adds it while fewer than `capacity` keys are held;
  // false when the table was full.
  bool insert(const std::string& key, NearbyEntry entry);
  // Removes the entry under `key` if `only_if` holds for it.
  void erase_if(const std::string& key, const std::function<bool(const NearbyEntry&)>& only_if);
  std::size_t size() const { return count_.load(); }
  std::size_t capacity() const { return capacity_; }
  // Removes every entry last seen `stale_after` or longer before `now`; an entry seen
  // after `now` stays.
  void remove_stale(corvane_runtime::Clock::time_point now, corvane_runtime::Clock::duration stale_after);
  // Visits every entry, one shard at a time under its read lock; `visit` must not touch
  // the table.
  void for_each(const std::function<void(const std::string& key, const NearbyEntry& entry)>& visit) const;

private:
  struct Shard {
    mutable std::shared_mutex mutex;
    std::unordered_map<std::string, NearbyEntry> entries;
  };
  static constexpr std::size_t kShards = 16;

  Shard& shard_for(std::string_view key) const;

  std::size_t capacity_;
  mutable std::array<Shard, kShards> shards_;
  std::atomic<std::size_t> count_{0};
};

}  // namespace corvane_network::discovery::service
