// Choosing the machine's LAN address from its interfaces and default routes.
#include "corvane_platform/local_addresses.hpp"

#include <algorithm>

namespace corvane_platform {
namespace {

bool is_usable_ipv4(const std::array<std::uint8_t, 16>& b) {
  const bool loopback = b[0] == 127;
  const bool unspecified = b[0] == 0 && b[1] == 0 && b[2] == 0 && b[3] == 0;
  const bool multicast = b[0] >= 224 && b[0] <= 239;
  const bool link_local = b[0] == 169 && b[1] == 254;
  return !loopback && !unspecified && !multicast && !link_local;
}

// Only :: and ::1 are refused here, so IPv6 link-local and multicast addresses count as usable.
bool is_usable_ipv6(const std::array<std::uint8_t, 16>& b) {
  const bool leading_zero = std::all_of(b.begin(), b.end() - 1, [](std::uint8_t x) { return x == 0; });
  const bool unspecified_or_loopback = leading_zero && (b[15] == 0 || b[15] == 1);
  return !unspecified_or_loopback;
}

// Interface names in the order their default routes are preferred, each once.
std::vector<std::string_view> route_interfaces(std::span<const DefaultRoute> routes) {
  // The stable sort keeps table order among equal metrics, so the first-listed of two routes with
  // metric 100 comes first. The returned names view into `routes` and must not outlive it.
  std::vector<const DefaultRoute*> by_metric;
  for (const auto& route : routes) by_metric.push_back(&route);
  std::stable_sort(by_metric.begin(), by_metric.end(),
                   [](const DefaultRoute* a, const DefaultRoute* b) { return a->metric < b->metric; });
  std::vector<std::string_view> names;
  for (const DefaultRoute* route : by_metric) {
    // An interface with several default routes appears once, at its best place. For example, eth0
    // with metrics 100 and 600 ranks by 100.
    if (std::find(names.begin(), names.end(), route->interface_name) == names.end()) {
      names.push_back(route->interface_name);
    }
  }
  return names;
}

}  // namespace

bool is_usable_lan_address(const InterfaceAddress& address) {
  return address.family == IpFamily::V4 ? is_usable_ipv4(address.bytes)
                                        : is_usable_ipv6(address.bytes);
}

std::optional<std::string> select_lan_ip(std::span<const InterfaceAddress> addresses,
                                         std::span<const DefaultRoute> routes) {
  for (std::string_view name : route_interfaces(routes)) {
    const auto first_ipv4 = std::find_if(addresses.begin(), addresses.end(), [&](const auto& a) {
      return a.family == IpFamily::V4 && a.interface_name == name;
    });
    // An interface that has a route but no IPv4 address is passed over, and the next route is
    // tried.
    if (first_ipv4 == addresses.end()) continue;
    // The preferred interface decides: an unusable address there means falling back to
    // the plain scan, not trying the next route.
    if (is_usable_lan_address(*first_ipv4)) return first_ipv4->text;
    break;
  }
  // The fallback scan takes the first usable address of either family in the given order, so it
  // may return an IPv6 address.
  const auto usable = std::find_if(addresses.begin(), addresses.end(), is_usable_lan_address);
  if (usable == addresses.end()) return std::nullopt;
  return usable->text;
}

corvane_core::Result<std::vector<InterfaceAddress>> local_ipv4_addresses() {
  // Unlike local_lan_ip, a failure to read the route table fails this whole call.
  CORVANE_TRY_ASSIGN(auto all, interface_addresses());
  CORVANE_TRY_ASSIGN(const auto routes, ipv4_default_routes());
  std::erase_if(all, [](const InterfaceAddress& a) { return a.family != IpFamily::V4; });
  if (all.empty()) return corvane_core::CoreError::network("No local IPv4 address");

  const auto preferred = route_interfaces(routes);
  // An interface without a default route gets rank preferred.size(), after all routed ones. With
  // preferred {wlan0, eth0}, wlan0 ranks 0, eth0 1 and docker0 2. The stable sort keeps interface
  // order within a rank.
  const auto rank = [&](const InterfaceAddress& a) {
    const auto at = std::find(preferred.begin(), preferred.end(), a.interface_name);
    return static_cast<std::size_t>(at - preferred.begin());
  };
  std::stable_sort(all.begin(), all.end(),
                   [&](const auto& a, const auto& b) { return rank(a) < rank(b); });
  return all;
}

corvane_core::Result<std::string> local_lan_ip() {
  CORVANE_TRY_ASSIGN(const auto addresses, interface_addresses());
  // Without a readable route table the plain scan still finds an address.
  auto routes = ipv4_default_routes();
  // When the route table cannot be read, an empty route list is used, so select_lan_ip goes
  // straight to its plain scan.
  const std::vector<DefaultRoute> no_routes;
  auto chosen = select_lan_ip(addresses, routes ? *routes : no_routes);
  if (!chosen) return corvane_core::CoreError::network("No usable local network address");
  return std::move(*chosen);
}

}  // namespace corvane_platform
