// Reading a configured STUN server entry and looking its name up.
#include "corvane_network/stun/server_entry.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/system/error_code.hpp>

#include "peer_address.hpp"

namespace corvane_network::stun {

namespace ip = boost::asio::ip;
using ip::udp;

namespace {

std::string_view strip_repeated(std::string_view text, std::string_view prefix) {
  while (text.starts_with(prefix)) text.remove_prefix(prefix.size());
  return text;
}

// Decimal digits only, 0 to 65535.
std::optional<std::uint16_t> parse_port(std::string_view text) {
  if (text.empty()) return std::nullopt;
  unsigned value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<unsigned>(c - '0');
    if (value > 65535) return std::nullopt;
  }
  return static_cast<std::uint16_t>(value);
}

// "192.0.2.1:3478" or "[2001:db8::1]:3478".
std::optional<udp::endpoint> parse_socket_address(std::string_view text) {
  const auto colon = text.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  const auto port = parse_port(text.substr(colon + 1));
  if (!port) return std::nullopt;
  std::string_view host = text.substr(0, colon);
  const bool bracketed = host.size() > 2 && host.front() == '[' && host.back() == ']';
  if (bracketed) host = host.substr(1, host.size() - 2);
  const auto address = parse_ip(host);
  if (!address || address->is_v6() != bracketed) return std::nullopt;
  return udp::endpoint(*address, *port);
}

}  // namespace

ServerEntry read_server_entry(std::string_view entry) {
  // "stuns:" is stripped after "stun:", so "stuns:stun:host" keeps its "stun:" and is
  // read as host "stun" with port "host": unusable.
  const std::string_view rest = strip_repeated(strip_repeated(trim(entry), "stun:"), "stuns:");
  if (auto literal = parse_socket_address(rest)) return *literal;
  const auto colon = rest.rfind(':');
  if (colon == std::string_view::npos) {
    if (rest.empty()) return std::monostate{};
    return HostPort{std::string(rest), kDefaultPort};
  }
  const auto port = parse_port(rest.substr(colon + 1));
  // An empty name would make the resolver answer with this machine's own addresses.
  if (!port || colon == 0) return std::monostate{};
  return HostPort{std::string(rest.substr(0, colon)), *port};
}

std::optional<udp::endpoint> resolve_server(std::string_view entry) {
  const ServerEntry read = read_server_entry(entry);
  if (const auto* literal = std::get_if<udp::endpoint>(&read)) return *literal;
  const auto* name = std::get_if<HostPort>(&read);
  if (name == nullptr) return std::nullopt;
  // The resolver's blocking form needs a context but never runs it.
  boost::asio::io_context context;
  udp::resolver resolver(context);
  boost::system::error_code error;
  const auto results = resolver.resolve(name->host, std::to_string(name->port), error);
  if (error || results.empty()) return std::nullopt;
  return results.begin()->endpoint();
}

}  // namespace corvane_network::stun
