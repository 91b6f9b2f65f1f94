// Interface addresses from getifaddrs(3) and default routes from the kernel's IPv4
// route table in /proc.
#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <net/route.h>
#include <netinet/in.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>

#include "corvane_platform/local_addresses.hpp"
#include "os_error.hpp"

namespace corvane_platform {
namespace {

struct IfaddrsDeleter {
  void operator()(ifaddrs* list) const { ::freeifaddrs(list); }
};

std::optional<InterfaceAddress> to_interface_address(const ifaddrs& entry) {
  InterfaceAddress address;
  address.interface_name = entry.ifa_name;
  char text[INET6_ADDRSTRLEN] = {};
  if (entry.ifa_addr->sa_family == AF_INET) {
    const auto& in = reinterpret_cast<const sockaddr_in&>(*entry.ifa_addr);
    address.family = IpFamily::V4;
    std::memcpy(address.bytes.data(), &in.sin_addr, 4);
    ::inet_ntop(AF_INET, &in.sin_addr, text, sizeof text);
  } else if (entry.ifa_addr->sa_family == AF_INET6) {
    const auto& in6 = reinterpret_cast<const sockaddr_in6&>(*entry.ifa_addr);
    address.family = IpFamily::V6;
    std::memcpy(address.bytes.data(), &in6.sin6_addr, 16);
    ::inet_ntop(AF_INET6, &in6.sin6_addr, text, sizeof text);
  } else {
    return std::nullopt;
  }
  address.text = text;
  return address;
}

// The route table as seen by the calling thread, which may have entered another
// network namespace than the rest of the process; older kernels lack thread-self.
std::ifstream open_route_table() {
  std::ifstream table("/proc/thread-self/net/route");
  if (!table) table.open("/proc/net/route");
  return table;
}

corvane_core::Result<std::vector<InterfaceAddress>> addresses_of_interfaces_up(bool with_loopback) {
  ifaddrs* raw = nullptr;
  if (::getifaddrs(&raw) != 0) return last_os_error();
  const std::unique_ptr<ifaddrs, IfaddrsDeleter> list(raw);

  // The list holds all IPv4 addresses before all IPv6 ones; callers want them per
  // interface, interfaces in the order they are first named (their index order).
  std::vector<std::string_view> interface_order;
  std::vector<std::pair<std::size_t, InterfaceAddress>> ranked;
  for (const ifaddrs* entry = raw; entry != nullptr; entry = entry->ifa_next) {
    const std::string_view name(entry->ifa_name);
    auto at = std::find(interface_order.begin(), interface_order.end(), name);
    if (at == interface_order.end()) at = interface_order.insert(at, name);
    const auto rank = static_cast<std::size_t>(at - interface_order.begin());

    if (entry->ifa_addr == nullptr) continue;
    if ((entry->ifa_flags & IFF_UP) == 0 || (!with_loopback && (entry->ifa_flags & IFF_LOOPBACK) != 0)) continue;
    if (auto address = to_interface_address(*entry)) ranked.emplace_back(rank, std::move(*address));
  }
  std::stable_sort(ranked.begin(), ranked.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<InterfaceAddress> addresses;
  addresses.reserve(ranked.size());
  for (auto& [rank, address] : ranked) addresses.push_back(std::move(address));
  return addresses;
}

}  // namespace

corvane_core::Result<std::vector<InterfaceAddress>> interface_addresses() { return addresses_of_interfaces_up(false); }

corvane_core::Result<std::vector<InterfaceAddress>> own_addresses() { return addresses_of_interfaces_up(true); }

corvane_core::Result<std::vector<DefaultRoute>> ipv4_default_routes() {
  std::ifstream table = open_route_table();
  if (!table) return last_os_error();

  // Columns: Iface Destination Gateway Flags RefCnt Use Metric Mask ...; the addresses
  // and flags in hexadecimal, the metric in decimal.
  std::vector<DefaultRoute> routes;
  std::string line;
  std::getline(table, line);  // header
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string name;
    std::uint32_t destination = 0, gateway = 0, flags = 0, refcnt = 0, use = 0, metric = 0, mask = 0;
    fields >> name >> std::hex >> destination >> gateway >> flags >> std::dec >> refcnt >> use >>
        metric >> std::hex >> mask;
    if (!fields) continue;
    // Unreachable, prohibit and blackhole routes have no interface ("*").
    const bool usable = (flags & RTF_UP) != 0 && (flags & RTF_REJECT) == 0 && name != "*";
    if (usable && destination == 0 && mask == 0) routes.push_back({std::move(name), metric});
  }
  std::stable_sort(routes.begin(), routes.end(),
                   [](const DefaultRoute& a, const DefaultRoute& b) { return a.metric < b.metric; });
  return routes;
}

}  // namespace corvane_platform
