// The time limits, sizes and addresses of LAN discovery in one place. Production code uses
// the defaults; tests pass their own copy (shorter periods, a fake monotonic clock).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>

#include <boost/asio/ip/address_v4.hpp>

#include "corvane_network/discovery/lan_beacon.hpp"
#include "corvane_runtime/time.hpp"

namespace corvane_network::discovery::service {

using corvane_runtime::Clock;
using namespace std::chrono_literals;

struct DiscoverySettings {
  // The UDP port beacons and probes go to and the listener binds.
  std::uint16_t port = kDiscoveryPort;
  boost::asio::ip::address_v4 listen_address = boost::asio::ip::address_v4::any();
  boost::asio::ip::address_v4 beacon_destination = boost::asio::ip::address_v4::broadcast();
  Clock::duration beacon_period = 2s;
  // A table entry not heard from for this long is gone.
  Clock::duration stale_after = 15s;
  // A probe waits this long for its answer, counted once from the send.
  Clock::duration probe_timeout = 2s;
  // After a failed receive the listener waits this long, so a socket that keeps failing
  // cannot spin.
  Clock::duration receive_error_pause = 100ms;
  // Keys in the nearby table (each device takes two: its address and its IP).
  std::size_t table_capacity = 512;
  // Devices that one source address may hold in the table at a time, so that one sender
  // cannot fill it with invented devices.
  std::size_t devices_per_source = 4;
  // A conflicting beacon for the same device address is warned about at most once in
  // this long.
  Clock::duration conflict_warning_interval = 60s;
  // The monotonic clock of the table.
  std::function<Clock::time_point()> now = [] { return Clock::now(); };
};

}  // namespace corvane_network::discovery::service
