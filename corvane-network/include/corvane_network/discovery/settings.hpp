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

// A token bucket of answers: up to `burst` at once, then one more every `refill`.
struct AnswerAllowance {
  std::size_t burst = 0;
  Clock::duration refill{};
};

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
  // Probe answers: a probe's source can be forged, so that a stranger would turn this
  // instance against a victim of its choosing. Each source address gets a few answers and
  // then one a second; all sources together at most twenty a second; at most
  // `probe_answer_sources` sources are remembered (one whose allowance is whole again is
  // forgotten first).
  AnswerAllowance probe_answers_per_source{4, 1s};
  AnswerAllowance probe_answers_overall{32, 50ms};
  std::size_t probe_answer_sources = 256;
  // The monotonic clock of the table and of the answer allowance.
  std::function<Clock::time_point()> now = [] { return Clock::now(); };
};

}  // namespace corvane_network::discovery::service
