// Server entries as configured: what each text form says before any lookup (host names
// here are never looked up), and what the system's resolver makes of the forms it is
// asked about, with loopback names and literals only.
#include <gtest/gtest.h>

#include <string>

#include "corvane_network/stun/server_entry.hpp"

namespace corvane_network::stun {
namespace {

namespace ip = boost::asio::ip;
using ip::udp;

udp::endpoint at(const char* address, std::uint16_t port) { return {ip::make_address(address), port}; }

std::string shown(const ServerEntry& entry) {
  if (const auto* literal = std::get_if<udp::endpoint>(&entry)) {
    return "literal " + literal->address().to_string() + " " + std::to_string(literal->port());
  }
  if (const auto* name = std::get_if<HostPort>(&entry)) return "lookup " + name->host + " " + std::to_string(name->port);
  return "unusable";
}

TEST(StunServerEntryTest, ReadsEveryTextForm) {
  struct Case {
    const char* entry;
    const char* expected;
  };
  const Case cases[] = {
      {"stun:stun.corvane.example:19302", "lookup stun.corvane.example 19302"},
      {"stun:stun:stun.corvane.example", "lookup stun.corvane.example 19302"},
      {"stuns:stun.corvane.example:5349", "lookup stun.corvane.example 5349"},
      {"stun:stuns:stuns:stun.corvane.example:3478", "lookup stun.corvane.example 3478"},
      {" \tstun.corvane.example \n", "lookup stun.corvane.example 19302"},
      // "stun:" is stripped before "stuns:", so this one keeps a "stun:" and reads as host
      // "stun" with the port "stun.corvane.example".
      {"stuns:stun:stun.corvane.example", "unusable"},
      {"STUN:stun.corvane.example", "unusable"},
      {"stun:192.0.2.1:3478", "literal 192.0.2.1 3478"},
      {"192.0.2.1:3478", "literal 192.0.2.1 3478"},
      {" stuns:[2001:db8::1]:3478 ", "literal 2001:db8::1 3478"},
      {"stun:192.0.2.1", "lookup 192.0.2.1 19302"},
      {"stun:host.example:65535", "lookup host.example 65535"},
      {"stun:host.example:65536", "unusable"},
      {"stun:host.example:", "unusable"},
      {"stun:host.example:+1", "unusable"},
      {"stun:[2001:db8::1]", "unusable"},
      {"stun:2001:db8::1", "lookup 2001:db8: 1"},
      {"stun::3478", "unusable"},
      {"stun:", "unusable"},
      {"   ", "unusable"},
      {"", "unusable"},
  };
  for (const Case& c : cases) EXPECT_EQ(shown(read_server_entry(c.entry)), c.expected) << '"' << c.entry << '"';
}

TEST(StunServerEntryTest, ResolvesLiteralsAndLocalNames) {
  EXPECT_EQ(resolve_server("stun:127.0.0.5:3478"), at("127.0.0.5", 3478));
  EXPECT_EQ(resolve_server("127.0.0.5:3478"), at("127.0.0.5", 3478));
  EXPECT_EQ(resolve_server("stun:[::1]:3478"), at("::1", 3478));
  EXPECT_EQ(resolve_server(" stun:127.0.0.5 "), at("127.0.0.5", 19302)) << "a literal without a port gets the default";

  struct Case {
    const char* entry;
    std::uint16_t port;
  };
  for (const Case& c : {Case{"stun:stun:localhost", 19302}, Case{"stuns:localhost:5349", 5349}, Case{"  localhost ", 19302}}) {
    const auto resolved = resolve_server(c.entry);
    ASSERT_TRUE(resolved) << c.entry;
    EXPECT_TRUE(resolved->address().is_loopback()) << c.entry << ": " << resolved->address().to_string();
    EXPECT_EQ(resolved->port(), c.port) << c.entry;
  }
  EXPECT_EQ(resolve_server("stuns:stun:localhost"), std::nullopt);
  EXPECT_EQ(resolve_server("localhost:99999"), std::nullopt);
}

}  // namespace
}  // namespace corvane_network::stun
