// A configured STUN server entry ("stun:host:port", "stuns:host", a bare "host", an IP
// socket address) and the socket address it stands for.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <boost/asio/ip/udp.hpp>

namespace corvane_network::stun {

// The port of an entry that names none.
inline constexpr std::uint16_t kDefaultPort = 19302;

// A host name and port still to be looked up.
struct HostPort {
  std::string host;
  std::uint16_t port = 0;
  bool operator==(const HostPort&) const = default;
};

// What an entry says before any lookup: an IP socket address to use as it stands, a name
// to look up, or nothing usable (monostate). The entry is trimmed, then every leading
// "stun:" and after them every leading "stuns:" is removed. A rest that is an IPv4 or a
// bracketed IPv6 address with a port is used as it stands; otherwise a rest without ":"
// gets the default port, and the name is split from its port at the last ":". A port that
// is no number from 0 to 65535, or an empty name, leaves nothing usable.
using ServerEntry = std::variant<std::monostate, boost::asio::ip::udp::endpoint, HostPort>;
ServerEntry read_server_entry(std::string_view entry);

// The entry's socket address: the literal itself, or the first address, of whatever
// family, that the system's resolver gives for the name. Blocks while the resolver works;
// nullopt when the entry is unusable or the lookup fails or finds nothing.
std::optional<boost::asio::ip::udp::endpoint> resolve_server(std::string_view entry);

}  // namespace corvane_network::stun
