// Address rules of discovery: reading an IP text, whom probes are answered, which
// addresses a peer may point us at, and the address of the default-route interface.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/ip/address.hpp>

namespace corvane_network::discovery::service {

// The text without leading and trailing ASCII white space.
std::string_view trim(std::string_view text);

// The whole text as an IPv4 (dotted decimal) or IPv6 address; no host names, ports,
// brackets, zones or blanks.
std::optional<boost::asio::ip::address> parse_ip(std::string_view text);

// An IPv4-mapped IPv6 address as the IPv4 address it carries; others unchanged.
boost::asio::ip::address unmapped(const boost::asio::ip::address& address);

// Whether a peer may send us to this address: not unspecified, loopback, link-local,
// multicast or the limited broadcast.
bool is_peer_address(const boost::asio::ip::address& address);

// The first IPv4 address of the interface that carries the default route, as text; empty
// when there is none or the system cannot be asked.
std::string default_route_ipv4();

// Now, in whole seconds since 1970.
std::uint64_t unix_seconds();

}  // namespace corvane_network::discovery::service
