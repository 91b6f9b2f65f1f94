// Address rules of discovery: whom probes are answered and the address of the
// default-route interface; reading addresses is shared with the direct connect.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/ip/address.hpp>

#include "peer_address.hpp"

namespace corvane_network::discovery::service {

using corvane_network::is_peer_address;
using corvane_network::parse_ip;
using corvane_network::trim;
using corvane_network::unmapped;

// The first IPv4 address of the interface that carries the default route, as text; empty
// when there is none or the system cannot be asked.
std::string default_route_ipv4();

// Now, in whole seconds since 1970.
std::uint64_t unix_seconds();

}  // namespace corvane_network::discovery::service
