// What the discovery service shares with its tasks: the settings, the nearby table, the
// local address and beacon, and the rules that decide what is recorded and answered.
// Thread-safe; the tasks keep it alive after the service is gone.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>

#include <boost/asio/ip/address.hpp>

#include "corvane_network/discovery/service.hpp"
#include "corvane_runtime/mutex.hpp"
#include "discovery/answer_limiter.hpp"
#include "discovery/repeat_limiter.hpp"

namespace corvane_network::discovery::service::detail {

class DiscoveryState {
public:
  explicit DiscoveryState(DiscoverySettings settings);

  const DiscoverySettings& settings() const { return settings_; }
  NearbyTable& table() { return table_; }

  void set_local_address(std::string address);
  std::string local_address() const;
  // The name our beacons and probe answers carry, whatever beacon was stored before.
  void set_local_name(std::string name);
  std::string local_name() const;
  void set_local_beacon(LanBeacon beacon);
  std::optional<LanBeacon> local_beacon() const;

  HeardBeacon record_heard(LanBeacon beacon, const boost::asio::ip::address& source);
  // Cleans `beacon`, an answer that came from `probed`, puts `probed` in place of the ip it
  // names (an empty one stays empty), then records it.
  HeardBeacon record_answer(LanBeacon& beacon, const boost::asio::ip::address& probed);
  void prune_stale();
  // The listener's handling of one datagram: the answer to send back to `source`, if any.
  std::optional<std::string> on_datagram(std::string_view datagram, const boost::asio::ip::address& source);

  // Held by the tasks of one start for as long as their sockets are open, so that a
  // restart binds only after the previous sockets are closed.
  corvane_runtime::Mutex<> sockets;

private:
  // Room for a key that is not yet in the table: stale entries go when it is full.
  bool has_room_for(const std::string& key);
  bool is_fresh(const NearbyEntry& entry) const;
  // Devices recorded, and still fresh, with `ip` as their address.
  std::size_t devices_at(const std::string& ip) const;
  // Records `beacon` under its address and its IP, dropping the IP key that still points
  // the device at `previous_ip`.
  bool insert_device(LanBeacon beacon, bool self_addressed, const std::string& previous_ip);
  // The rules of the table for a device that spoke from `source_ip`, whose beacon named
  // that address (`self_addressed`) or not: a fresh entry elsewhere, a full source, a full
  // table.
  HeardBeacon record_device(LanBeacon beacon, const std::string& source_ip, bool self_addressed);

  const DiscoverySettings settings_;
  NearbyTable table_;
  // Orders the recorders (listener, probes), whose checks and inserts go together.
  std::mutex record_mutex_;
  RepeatLimiter conflict_warnings_;
  AnswerLimiter probe_answers_;
  mutable std::shared_mutex local_mutex_;
  std::string local_address_;
  std::string local_name_;
  std::optional<LanBeacon> local_beacon_;
};

}  // namespace corvane_network::discovery::service::detail
