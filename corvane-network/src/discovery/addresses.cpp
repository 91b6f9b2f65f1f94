// Address rules of discovery.
#include "discovery/addresses.hpp"

#include <chrono>

#include "corvane_network/discovery/service.hpp"
#include "corvane_platform/local_addresses.hpp"
#include "corvane_platform/wall_clock.hpp"

namespace corvane_network::discovery::service {

namespace ip = boost::asio::ip;

// True for private, loopback and link-local sources, judged on unmapped(given): IPv4 10/8,
// 172.16/12, 192.168/16, 127/8 and 169.254/16; IPv6 loopback, fc00::/7 and fe80::/10.
bool answers_probe_from(const ip::address& given) {
  const ip::address address = unmapped(given);
  if (address.is_v4()) {
    const auto b = address.to_v4().to_bytes();
    // The mask keeps 172.16 to 172.31: 31 is 0x1F and masks to 0x10, while 32 is 0x20 and fails.
    return b[0] == 10 || (b[0] == 172 && (b[1] & 0xF0) == 16) || (b[0] == 192 && b[1] == 168) || b[0] == 127 ||
           (b[0] == 169 && b[1] == 254);
  }
  const auto b = address.to_v6().to_bytes();
  // Masking the last bit of the first byte lets both 0xFC and 0xFD pass.
  const bool unique_local = (b[0] & 0xFE) == 0xFC;
  const bool link_local = b[0] == 0xFE && (b[1] & 0xC0) == 0x80;
  return address.is_loopback() || unique_local || link_local;
}

std::string default_route_ipv4() {
  const auto routes = corvane_platform::ipv4_default_routes();
  // A failed query of either list gives the same empty text as no match.
  if (!routes) return {};
  const auto addresses = corvane_platform::interface_addresses();
  if (!addresses) return {};
  // Routes come lowest metric first: the interface the system would use.
  for (const auto& route : *routes) {
    for (const auto& address : *addresses) {
      // The first IPv4 address in list order on the route's interface wins; a route whose
      // interface has none passes on to the next route.
      if (address.family == corvane_platform::IpFamily::V4 && address.interface_name == route.interface_name) {
        return address.text;
      }
    }
  }
  return {};
}

std::uint64_t unix_seconds() {
  const auto since_epoch = std::chrono::floor<std::chrono::seconds>(corvane_platform::wall_clock_now()).time_since_epoch();
  // A wall clock before 1970 gives 0 rather than a negative count wrapped into a huge unsigned
  // one.
  return since_epoch.count() < 0 ? 0 : static_cast<std::uint64_t>(since_epoch.count());
}

}  // namespace corvane_network::discovery::service
