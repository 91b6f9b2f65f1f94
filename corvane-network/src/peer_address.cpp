/*
 * Turns address text into Boost addresses and decides which addresses a peer may name. unmapped
 * folds IPv4-mapped IPv6 into plain IPv4, so checks and comparisons see one form. own_addresses
 * converts the platform's interface list so candidates can be compared with this machine's own
 * addresses.
 */
#include "peer_address.hpp"

#include <string>

#include "corvane_platform/local_addresses.hpp"

namespace corvane_network {

namespace ip = boost::asio::ip;

std::string_view trim(std::string_view text) {
  const auto blank = [](char c) { return c == ' ' || (c >= '\t' && c <= '\r'); };
  while (!text.empty() && blank(text.front())) text.remove_prefix(1);
  while (!text.empty() && blank(text.back())) text.remove_suffix(1);
  return text;
}

std::optional<ip::address> parse_ip(std::string_view text) {
  // Blanks, brackets and '%' are rejected before make_address, so padded text, bracketed forms and
  // zone suffixes fail instead of parsing.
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

std::optional<std::vector<ip::address>> own_addresses() {
  const auto listed = corvane_platform::own_addresses();
  if (!listed) return std::nullopt;
  std::vector<ip::address> out;
  for (const auto& entry : *listed) {
    if (entry.family == corvane_platform::IpFamily::V4) {
      // For IPv4 entries, only the first four bytes of entry.bytes are used.
      out.emplace_back(ip::address_v4({entry.bytes[0], entry.bytes[1], entry.bytes[2], entry.bytes[3]}));
    } else {
      out.emplace_back(ip::address_v6(entry.bytes));
    }
  }
  return out;
}

}  // namespace corvane_network
