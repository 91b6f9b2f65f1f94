// Reading the IP addresses that peers and users supply, and which of them we may be sent
// to: shared by the direct connect and by discovery.
#pragma once

#include <optional>
#include <string_view>
#include <vector>

#include <boost/asio/ip/address.hpp>

namespace corvane_network {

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

// The addresses at which this machine reaches itself, those of every interface that is up;
// none when they cannot be listed. A peer may not send us to them either.
std::optional<std::vector<boost::asio::ip::address>> own_addresses();

}  // namespace corvane_network
