// The discovery service: its start and stop, the rules of the nearby table, and what the
// listener answers.
#include "corvane_network/discovery/service.hpp"

#include <algorithm>
#include <mutex>
#include <unordered_set>
#include <utility>

#include "corvane_common/logging.hpp"
#include "discovery/addresses.hpp"
#include "discovery/loops.hpp"
#include "discovery/state.hpp"

CORVANE_LOG_TARGET("corvane_network::discovery::service");

namespace corvane_network::discovery::service {

using corvane_core::CoreError;
using corvane_core::Result;

namespace detail {

// table_ and the limiters read settings_ rather than the parameter, which was moved from. This
// works because settings_ is declared before them. Conflict warnings can remember as many
// addresses as the table can hold.
DiscoveryState::DiscoveryState(DiscoverySettings settings)
    : settings_(std::move(settings)),
      table_(settings_.table_capacity),
      conflict_warnings_(settings_.conflict_warning_interval, settings_.table_capacity),
      probe_answers_(settings_.probe_answers_per_source, settings_.probe_answers_overall,
                     settings_.probe_answer_sources) {}

void DiscoveryState::set_local_address(std::string address) {
  std::unique_lock lock(local_mutex_);
  local_address_ = std::move(address);
}

std::string DiscoveryState::local_address() const {
  std::shared_lock lock(local_mutex_);
  return local_address_;
}

void DiscoveryState::set_local_name(std::string name) {
  std::unique_lock lock(local_mutex_);
  local_name_ = std::move(name);
}

std::string DiscoveryState::local_name() const {
  std::shared_lock lock(local_mutex_);
  return local_name_;
}

void DiscoveryState::set_local_beacon(LanBeacon beacon) {
  std::unique_lock lock(local_mutex_);
  local_beacon_ = std::move(beacon);
}

// The stored beacon's name is replaced by local_name_, so set_local_name takes effect without a
// new beacon. The result is empty until set_local_beacon is called.
std::optional<LanBeacon> DiscoveryState::local_beacon() const {
  std::shared_lock lock(local_mutex_);
  auto beacon = local_beacon_;
  if (beacon) beacon->name = local_name_;
  return beacon;
}

// A key already present only replaces its entry, so it needs no slot. Otherwise stale entries are
// removed from every shard and the size is checked again.
bool DiscoveryState::has_room_for(const std::string& key) {
  if (table_.size() < table_.capacity() || table_.contains(key)) return true;
  prune_stale();
  return table_.size() < table_.capacity();
}

// Strictly less than stale_after, matching remove_stale, which removes entries at exactly that
// age.
bool DiscoveryState::is_fresh(const NearbyEntry& entry) const {
  return settings_.now() - entry.last_seen < settings_.stale_after;
}

std::size_t DiscoveryState::devices_at(const std::string& ip) const {
  std::size_t devices = 0;
  // Each device has one entry under its own address; the entries under IPs repeat them.
  table_.for_each([&](const std::string& key, const NearbyEntry& entry) {
    if (key == entry.beacon.address && entry.beacon.ip == ip && is_fresh(entry)) ++devices;
  });
  return devices;
}

bool DiscoveryState::insert_device(LanBeacon beacon, bool self_addressed, const std::string& previous_ip) {
  const std::string address = beacon.address;
  // When the address key is refused, nothing else is changed and the caller reports TableFull.
  if (!table_.insert(address, {beacon, settings_.now(), self_addressed})) return false;
  if (!previous_ip.empty() && previous_ip != beacon.ip) {
    // The old IP key is removed only while it still names this device, so another device that has
    // since been recorded at that IP keeps its entry.
    table_.erase_if(previous_ip, [&](const NearbyEntry& entry) { return entry.beacon.address == address; });
  }
  // The device stays known by its address even when its IP key finds no room.
  if (!beacon.ip.empty()) {
    const std::string ip = beacon.ip;
    // Its result is ignored. The last device recorded at an IP overwrites the IP key.
    table_.insert(ip, {std::move(beacon), settings_.now(), self_addressed});
  }
  return true;
}

HeardBeacon DiscoveryState::record_heard(LanBeacon beacon, const boost::asio::ip::address& source) {
  clean_peer_texts(beacon);
  const std::string local = local_address();
  // Our own beacon is recognised before the magic is checked, so it is never reported as
  // NotABeacon.
  if (!local.empty() && local == beacon.address) return HeardBeacon::OwnBeacon;
  if (beacon.magic != kBeaconMagic) return HeardBeacon::NotABeacon;
  // The source becomes the address we connect to for this device.
  if (!is_peer_address(source)) return HeardBeacon::UnusableSource;
  const std::string source_ip = unmapped(source).to_string();
  // Compared before the ip is overwritten with the source, since afterwards it would always match.
  const bool self_addressed = beacon.ip == source_ip;
  beacon.ip = source_ip;
  return record_device(std::move(beacon), source_ip, self_addressed);
}

HeardBeacon DiscoveryState::record_device(LanBeacon beacon, const std::string& source_ip, bool self_addressed) {
  // One lock covers the whole decision, so two recorders cannot both pass the per-source and
  // capacity checks for the same last slot.
  std::lock_guard lock(record_mutex_);
  const auto held = table_.get(beacon.address);
  const bool held_here = held && held->beacon.ip == source_ip;
  // A device heard recently keeps its IP until it goes stale, so that another host
  // cannot take over its address by announcing it. Nothing on the network proves who a
  // device is, but a beacon naming the address it came from is what a real device
  // sends: it takes the entry back from one that came from elsewhere than it said.
  if (held && !held_here && is_fresh(*held) && !(self_addressed && !held->self_addressed)) {
    // The beacon is refused every time, but the warning is logged at most once per interval for
    // each address.
    if (conflict_warnings_.allow(beacon.address, settings_.now())) {
      CORVANE_WARN("Ignoring beacon that conflicts with a live peer", debug_field("address", beacon.address),
                   field("source_ip", source_ip));
    }
    return HeardBeacon::Conflict;
  }
  // A fresh entry from this source is already among devices_at(source_ip), so a refresh is never
  // blocked. With devices_per_source 4 and four devices at one IP, a fifth device is refused while
  // the four known ones still refresh.
  const bool counted = held_here && is_fresh(*held);
  if (!counted && devices_at(source_ip) >= settings_.devices_per_source) return HeardBeacon::SourceFull;
  if (!has_room_for(beacon.address)) return HeardBeacon::TableFull;

  // Even a stale entry hands over its IP, so that insert_device can drop the IP key that would
  // still point the device there.
  const std::string previous_ip = held ? held->beacon.ip : std::string();
  // The table's own count can still refuse the address key; that is reported as TableFull too.
  if (!insert_device(std::move(beacon), self_addressed, previous_ip)) return HeardBeacon::TableFull;
  return HeardBeacon::Recorded;
}

// Unlike record_heard, the magic is checked before the own-beacon test. The beacon is taken by
// reference so that the caller gets back the cleaned and rewritten copy.
HeardBeacon DiscoveryState::record_answer(LanBeacon& beacon, const boost::asio::ip::address& probed) {
  clean_peer_texts(beacon);
  if (beacon.magic != kBeaconMagic) return HeardBeacon::NotABeacon;
  const std::string local = local_address();
  if (!local.empty() && local == beacon.address) return HeardBeacon::OwnBeacon;
  // The answer came from the probed address: a later connect goes there, whatever ip the
  // answer names, as for a beacon heard from a source. One that names none is kept so.
  const std::string probed_ip = unmapped(probed).to_string();
  // An answer that names no ip skips the peer-address check and stays without one. It is
  // self-addressed only when the named ip parses and matches the probed address, with unmapped
  // applied to both.
  bool self_addressed = false;
  if (!beacon.ip.empty()) {
    if (!is_peer_address(probed)) return HeardBeacon::UnusableSource;
    const auto named = parse_ip(beacon.ip);
    self_addressed = named && unmapped(*named) == unmapped(probed);
    beacon.ip = probed_ip;
  }
  // Passing an lvalue copies the beacon, so the caller's rewritten beacon stays intact after
  // recording.
  return record_device(beacon, probed_ip, self_addressed);
}

void DiscoveryState::prune_stale() { table_.remove_stale(settings_.now(), settings_.stale_after); }

std::optional<std::string> DiscoveryState::on_datagram(std::string_view datagram,
                                                        const boost::asio::ip::address& source) {
  Datagram read = read_datagram(datagram);
  // A beacon is recorded, whatever the outcome, and is never answered.
  if (auto* beacon = std::get_if<LanBeacon>(&read)) {
    record_heard(std::move(*beacon), source);
    return std::nullopt;
  }
  if (!std::holds_alternative<Probe>(read) || !answers_probe_from(source)) return std::nullopt;
  auto answer = local_beacon();
  // The local beacon is checked first, so a service with nothing to answer uses up no allowance of
  // the per-source limiter.
  if (!answer || !probe_answers_.allow(unmapped(source).to_string(), settings_.now())) return std::nullopt;
  answer->timestamp = unix_seconds();
  // Only the copy is filled in, so the stored beacon keeps an empty ip and each answer looks up
  // the route again.
  if (answer->ip.empty()) answer->ip = default_route_ipv4();
  auto text = write_beacon(*answer);
  // When the answer cannot be written, the probe gets no reply.
  if (!text) return std::nullopt;
  return std::move(*text);
}

}  // namespace detail

DiscoveryService::DiscoveryService(DiscoverySettings settings)
    : state_(std::make_shared<detail::DiscoveryState>(std::move(settings))) {}

// Aborts the running tasks without waiting. The tasks hold their own reference to the state.
DiscoveryService::~DiscoveryService() { stop(); }

Result<void> DiscoveryService::start(LanBeacon beacon) {
  corvane_runtime::Runtime* runtime = corvane_runtime::Runtime::current();
  if (runtime == nullptr) return CoreError::internal("LAN discovery must start on an async runtime");
  return start(runtime->executor(), std::move(beacon));
}

Result<void> DiscoveryService::start(const corvane_runtime::Executor& executor, LanBeacon beacon) {
  std::lock_guard lock(task_mutex_);
  // A start while running succeeds without doing anything, and the new beacon is ignored.
  if (std::exchange(running_, true)) return corvane_core::success();
  state_->set_local_address(beacon.address);
  state_->set_local_name(beacon.name);
  state_->set_local_beacon(beacon);
  // The previous task, if any, was aborted by stop(); the new one waits for its sockets.
  tasks_.spawn(executor, [state = state_, beacon = std::move(beacon)] { return run_discovery(state, beacon); });
  return corvane_core::success();
}

void DiscoveryService::stop() {
  std::lock_guard lock(task_mutex_);
  // Does not wait for the aborted tasks; wait_stopped joins them.
  running_ = false;
  tasks_.abort_all();
}

boost::asio::awaitable<void> DiscoveryService::wait_stopped() { co_await tasks_.join_all(); }

bool DiscoveryService::is_running() const {
  std::lock_guard lock(task_mutex_);
  return running_;
}

void DiscoveryService::set_local_address(std::string address) { state_->set_local_address(std::move(address)); }

std::string DiscoveryService::local_address() const { return state_->local_address(); }

void DiscoveryService::set_local_name(std::string name) { state_->set_local_name(std::move(name)); }

HeardBeacon DiscoveryService::record_heard_beacon(LanBeacon beacon, const boost::asio::ip::address& source) {
  return state_->record_heard(std::move(beacon), source);
}

HeardBeacon DiscoveryService::record_beacon(LanBeacon beacon, const boost::asio::ip::address& probed) {
  return state_->record_answer(beacon, probed);
}

std::optional<LanBeacon> DiscoveryService::take_answer(LanBeacon beacon, const boost::asio::ip::address& probed) {
  const HeardBeacon recorded = state_->record_answer(beacon, probed);
  // Room is all an answer that is not kept lacks.
  if (recorded != HeardBeacon::Recorded && recorded != HeardBeacon::TableFull && recorded != HeardBeacon::SourceFull) {
    // Conflict, OwnBeacon, NotABeacon and UnusableSource end here with no answer.
    return std::nullopt;
  }
  // This is the beacon as record_answer cleaned it and rewrote it with the probed ip, even when it
  // was not kept.
  return beacon;
}

void DiscoveryService::prune_stale() { state_->prune_stale(); }

std::optional<std::string> DiscoveryService::resolve_address(std::string_view text) {
  const std::string_view key = trim(text);
  // Blank text returns before pruning.
  if (key.empty()) return std::nullopt;
  // Pruning first means a stale entry is never resolved.
  prune_stale();
  // The key may be a device address or an IP, since both keys lead to an entry whose beacon names
  // the device's address.
  auto entry = state_->table().get(key);
  if (!entry) return std::nullopt;
  return std::move(entry->beacon.address);
}

std::optional<std::string> DiscoveryService::ip_for_address(std::string_view key) {
  prune_stale();
  auto entry = state_->table().get(key);
  if (!entry) return std::nullopt;
  return std::move(entry->beacon.ip);
}

std::vector<LanBeacon> DiscoveryService::nearby_beacons() {
  prune_stale();
  std::vector<LanBeacon> beacons;
  std::unordered_set<std::string> addresses;
  state_->table().for_each([&](const std::string&, const NearbyEntry& entry) {
    // Each device appears under its address and its IP, so only the first entry seen for an
    // address is kept.
    if (addresses.insert(entry.beacon.address).second) beacons.push_back(entry.beacon);
  });
  // Stable, so devices with equal names keep the table's visiting order.
  std::stable_sort(beacons.begin(), beacons.end(),
                   [](const LanBeacon& a, const LanBeacon& b) { return a.name < b.name; });
  return beacons;
}

// Unlike resolve_address, this does not prune, so the entry returned may already be stale.
std::optional<NearbyEntry> DiscoveryService::entry(std::string_view key) const { return state_->table().get(key); }

void DiscoveryService::for_each_entry(
    const std::function<void(const std::string& key, const NearbyEntry& entry)>& visit) const {
  state_->table().for_each(visit);
}

std::size_t DiscoveryService::entry_count() const { return state_->table().size(); }

const DiscoverySettings& DiscoveryService::settings() const { return state_->settings(); }

}  // namespace corvane_network::discovery::service
