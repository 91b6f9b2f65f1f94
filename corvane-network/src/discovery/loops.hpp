// The two tasks of a running discovery: the beacon broadcaster and the listener.
#pragma once

#include <memory>

#include <boost/asio/awaitable.hpp>

#include "corvane_core/result.hpp"
#include "discovery/state.hpp"

namespace corvane_network::discovery::service {

// Both loops run until their task is aborted (the service's stop), which ends them at
// their next wait.

// Broadcasts `beacon` every beacon period, its name, timestamp (and an empty ip) refreshed
// at each tick. Network errors "LAN beacon bind failed: …" and "LAN beacon broadcast
// failed: …".
boost::asio::awaitable<corvane_core::Result<void>> beacon_loop(std::shared_ptr<detail::DiscoveryState> state,
                                                               LanBeacon beacon);

// Receives on the discovery port: records beacons and answers probes. Network error "LAN
// listen bind failed: …".
boost::asio::awaitable<corvane_core::Result<void>> listen_loop(std::shared_ptr<detail::DiscoveryState> state);

// One start's task: waits for the previous start's sockets, then runs both loops side
// by side; a loop that fails is logged and ends alone.
boost::asio::awaitable<void> run_discovery(std::shared_ptr<detail::DiscoveryState> state, LanBeacon beacon);

}  // namespace corvane_network::discovery::service
