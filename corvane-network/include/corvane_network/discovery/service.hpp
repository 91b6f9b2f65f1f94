// LAN discovery: the service that broadcasts this device's beacon, answers probes from
// nearby addresses, and keeps the table of devices heard recently; and the probe of one
// address.
//
// Threads: start() spawns the beacon and listener tasks on the given (or current)
// runtime; every other member may be called from any thread or runtime, concurrently
// with those tasks.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address.hpp>

#include "corvane_core/result.hpp"
#include "corvane_network/discovery/lan_beacon.hpp"
#include "corvane_network/discovery/nearby_table.hpp"
#include "corvane_network/discovery/settings.hpp"
#include "corvane_runtime/runtime.hpp"
#include "corvane_runtime/task.hpp"
#include "corvane_runtime/task_set.hpp"

namespace corvane_network::discovery::service {

namespace detail {
class DiscoveryState;
}

// What the listener did with a beacon it heard.
enum class HeardBeacon {
  Recorded,
  OwnBeacon,       // it carries the local device's address
  NotABeacon,      // its magic is not the beacon's
  UnusableSource,  // it came from (a probe's answer: names) an address a peer may not send us to
  Conflict,        // its address is held, fresh, under another IP
  TableFull,       // a new address while the table is full of fresh entries
  SourceFull,      // a new address from a source that holds the most devices one may
};

// Whether a probe from this source is answered: IPv4 10/8, 172.16/12, 192.168/16,
// 127/8, 169.254/16; IPv6 ::1, fc00::/7, fe80::/10.
bool answers_probe_from(const boost::asio::ip::address& source);

// One per process, shared by the network manager, the connection code and the commands.
class DiscoveryService {
public:
  explicit DiscoveryService(DiscoverySettings settings = {});
  // Aborts the tasks; they end at their next suspension and hold what they use.
  ~DiscoveryService();
  DiscoveryService(const DiscoveryService&) = delete;
  DiscoveryService& operator=(const DiscoveryService&) = delete;

  // Starts broadcasting `beacon` and listening, once: while running, a further start
  // changes nothing and drops its beacon. Also sets the local address to the beacon's.
  // Socket failures surface later as the tasks' warnings. A restart after stop() binds
  // only once the previous tasks have closed their sockets. Fails (Internal) only when
  // called outside any runtime.
  corvane_core::Result<void> start(LanBeacon beacon);
  corvane_core::Result<void> start(const corvane_runtime::Executor& executor, LanBeacon beacon);
  // Ends discovery: aborts the tasks, which end at their next suspension, so no beacon or
  // probe answer is sent after it returns but one already due (being written). The table
  // and local address stay.
  void stop();
  // Waits until every task started so far has ended and closed its sockets; call after
  // stop().
  boost::asio::awaitable<void> wait_stopped();
  bool is_running() const;

  // Beacons carrying this address are our own and never recorded.
  void set_local_address(std::string address);
  std::string local_address() const;
  // The device's name from now on: the next beacon and every probe answer carry it, and a
  // later start takes its beacon's name instead.
  void set_local_name(std::string name);

  // Both recorders keep the beacon with its texts cleaned (clean_peer_texts).
  //
  // What the listener does with a heard beacon: checks it, replaces its `ip` with the
  // source address and records it under its address and that IP. A device heard
  // recently keeps its IP against other sources, unless its entry came from a beacon that
  // did not name its source and the new one does: a device announcing its own address
  // takes its entry back from a claim made elsewhere. Each source holds at most
  // settings().devices_per_source devices; a conflict is warned about once per device
  // address and conflict_warning_interval.
  HeardBeacon record_heard_beacon(LanBeacon beacon, const boost::asio::ip::address& source);
  // Records the answer that came to a probe of `probed`, under its address and, with the
  // rules of a heard beacon, under `probed` as its IP: the answer came from there, whatever
  // `ip` it names, and a device heard recently elsewhere keeps its entry. An answer that
  // names no `ip` is kept under its address alone. Not recorded: a magic other than the
  // beacon's, the local address, an `ip` named from an address a peer may not send us to
  // (UnusableSource), or as record_heard_beacon: a conflict, a full source or table.
  HeardBeacon record_beacon(LanBeacon beacon, const boost::asio::ip::address& probed);
  // record_beacon for the probe: the answer as it may be passed on, its texts cleaned and
  // its `ip` the probed address, or empty as it came; none when it is refused (each reason
  // above but a full source or table, for which it is passed on unrecorded). A refused
  // answer passes none of its texts on.
  std::optional<LanBeacon> take_answer(LanBeacon beacon, const boost::asio::ip::address& probed);

  // Removes the entries that have gone stale.
  void prune_stale();
  // The device address the table knows under a device address or IP text (trimmed);
  // prunes first.
  std::optional<std::string> resolve_address(std::string_view text);
  std::optional<std::string> address_for(std::string_view text) { return resolve_address(text); }
  // The IP recorded under the key (taken as given); prunes first.
  std::optional<std::string> ip_for_address(std::string_view key);
  // The nearby devices: pruned, one beacon per device address, sorted by name (bytes,
  // stable).
  std::vector<LanBeacon> nearby_beacons();

  // Direct table access for readers, without pruning.
  std::optional<NearbyEntry> entry(std::string_view key) const;
  void for_each_entry(const std::function<void(const std::string& key, const NearbyEntry& entry)>& visit) const;
  std::size_t entry_count() const;

  const DiscoverySettings& settings() const;

private:
  std::shared_ptr<detail::DiscoveryState> state_;
  mutable std::mutex task_mutex_;  // orders start and stop
  bool running_ = false;
  // Each start's task; stop() aborts them, wait_stopped() awaits them.
  corvane_runtime::TaskSet tasks_;
};

// Asks one IP address whether an instance answers there. A device the table knows under
// that IP (heard within the stale limit) is answered from the table without sending.
// Otherwise one probe goes to the address on the discovery port, from an IPv4 socket of
// its own, and the first datagram from that address that reads as a beacon and that
// take_answer passes on within the probe timeout is the answer, its `ip` the probed address
// (or empty as it came); datagrams from any other address are ignored. The beacon comes back with its texts cleaned. Network errors: "Invalid IP address", "Probe bind failed: …",
// "Probe broadcast failed: …", "Probe send failed: …" (an IPv6 target among others),
// "Probe recv failed: …" (a datagram from the address longer than kMaxDatagramSize too),
// "Probe timed out" (outcome TimedOut: nothing arrived from the address). No beacon when only datagrams
// that are none arrived from it before the timeout.
boost::asio::awaitable<corvane_core::Result<std::optional<LanBeacon>>> probe_ip(
    std::shared_ptr<DiscoveryService> service, std::string ip);
inline constexpr std::string_view kProbeTimedOutText = "Probe timed out";

}  // namespace corvane_network::discovery::service
