// The machine's own network addresses and the interfaces its default routes use.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "corvane_core/result.hpp"

namespace corvane_platform {

enum class IpFamily : std::uint8_t { V4, V6 };

// One unicast address of a network interface.
struct InterfaceAddress {
  std::string interface_name;
  IpFamily family = IpFamily::V4;
  // Network byte order; an IPv4 address fills the first four bytes.
  std::array<std::uint8_t, 16> bytes{};
  // Dotted decimal, or the compressed IPv6 form without a zone.
  std::string text;
};

// An IPv4 route whose destination is 0.0.0.0/0.
struct DefaultRoute {
  std::string interface_name;
  std::uint32_t metric = 0;
};

// Unicast IPv4 and IPv6 addresses of the interfaces that are up, loopback interfaces
// left out, interfaces and their addresses in the order the system reports them.
corvane_core::Result<std::vector<InterfaceAddress>> interface_addresses();

// Every address of the interfaces that are up, loopback interfaces included: the
// addresses at which this machine reaches itself.
corvane_core::Result<std::vector<InterfaceAddress>> own_addresses();

// The IPv4 default routes in use, lowest metric first (ties keep the table's order).
corvane_core::Result<std::vector<DefaultRoute>> ipv4_default_routes();

// IPv4 addresses of the interfaces that are up, loopback interfaces left out; the
// addresses of default-route interfaces come first, by route metric, then the others
// in system order. Fails with a Network error when there is none.
corvane_core::Result<std::vector<InterfaceAddress>> local_ipv4_addresses();

// Whether an address can name this machine on its LAN: IPv4 outside 127/8, 0.0.0.0,
// 224/4 and 169.254/16; IPv6 other than :: and ::1 (link-local ones included).
bool is_usable_lan_address(const InterfaceAddress& address);

// Picks the LAN address from the two lists: the first IPv4 address of the
// lowest-metric default-route interface that has one, when usable; otherwise the
// first usable address of `addresses` in their order.
std::optional<std::string> select_lan_ip(std::span<const InterfaceAddress> addresses,
                                         std::span<const DefaultRoute> routes);

// The address this machine is reached at on its LAN, as text (select_lan_ip over the
// system's lists; an unreadable route table counts as no default route). Fails with a
// Network error when there is no usable address or the interfaces cannot be listed.
corvane_core::Result<std::string> local_lan_ip();

}  // namespace corvane_platform
