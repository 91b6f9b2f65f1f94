// Address rules of discovery.
#include "discovery/addresses.hpp"

#include <chrono>

#include "corvane_network/discovery/service.hpp"
#include "corvane_platform/local_addresses.hpp"
#include "corvane_platform/wall_clock.hpp"

namespace corvane_network::discovery::service {

namespace ip = boost::asio::ip;

std::string_view trim(std::string_view text) {
  const auto blank = [](char c) { return c == ' ' || (c >= '\t' && c <= '\r'); };
  while (!text.empty() && blank(text.front())) text.remove_prefix(1);
  while (!text.empty() && blank(text.back())) text.remove_suffix(1);
  return text;
}

std::optional<ip::address> parse_ip(std::string_view text) {
  if (text.empty() || text.find_first_of(" \t\r\n\v\f[]%") != std::string_view::npos) return std::nullopt;
  boost::system::error_code error;
  const auto address = ip::make_address(std::string(text), error);
  if (error) return std::nullopt;
  return address;
}

ip::address unmapped(const ip::address& address) {
  if (address.is_v6() && address.to_v6().is_v4_mapped()) {
    return ip::make_address_v4(ip::v4_mapped, address.to_v6());
  }
  return address;
}

bool is_peer_address(const ip::address& given) {
  const ip::address address = unmapped(given);
  if (address.is_unspecified() || address.is_loopback() || address.is_multicast()) return false;
  if (address.is_v4()) {
    const auto bytes = address.to_v4().to_bytes();
    const bool link_local = bytes[0] == 169 && bytes[1] == 254;
    return !link_local && address.to_v4() != ip::address_v4::broadcast();
  }
  return !address.to_v6().is_link_local();
}

bool answers_probe_from(const ip::address& given) {
  const ip::address address = unmapped(given);
  if (address.is_v4()) {
    const auto b = address.to_v4().to_bytes();
    return b[0] == 10 || (b[0] == 172 && (b[1] & 0xF0) == 16) || (b[0] == 192 && b[1] == 168) || b[0] == 127 ||
           (b[0] == 169 && b[1] == 254);
  }
  const auto b = address.to_v6().to_bytes();
  const bool unique_local = (b[0] & 0xFE) == 0xFC;
  const bool link_local = b[0] == 0xFE && (b[1] & 0xC0) == 0x80;
  return address.is_loopback() || unique_local || link_local;
}

std::string default_route_ipv4() {
  const auto routes = corvane_platform::ipv4_default_routes();
  if (!routes) return {};
  const auto addresses = corvane_platform::interface_addresses();
  if (!addresses) return {};
  // Routes come lowest metric first: the interface the system would use.
  for (const auto& route : *routes) {
    for (const auto& address : *addresses) {
      if (address.family == corvane_platform::IpFamily::V4 && address.interface_name == route.interface_name) {
        return address.text;
      }
    }
  }
  return {};
}

std::uint64_t unix_seconds() {
  const auto since_epoch = std::chrono::floor<std::chrono::seconds>(corvane_platform::wall_clock_now()).time_since_epoch();
  return since_epoch.count() < 0 ? 0 : static_cast<std::uint64_t>(since_epoch.count());
}

}  // namespace corvane_network::discovery::service
