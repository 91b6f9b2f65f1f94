// Direct TCP connect: every candidate address of a host is tried at once, each within its
// own limit, and the first stream that opens wins. Also the rule that turns a peer's
// published endpoint into the addresses worth trying, and the relay's join line.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "corvane_core/result.hpp"
#include "corvane_network/lan_session/settings.hpp"
#include "corvane_runtime/queue.hpp"

namespace corvane_network::lan_session {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

// One attempt: connects to `address`:`port` within the settings' connect_attempt_timeout,
// readies it (prepare_session_socket), logs "P2P TCP connected" (`addr`) and sends the
// stream into `results`, waiting for room; the stream is closed when the receiver has gone.
// A refused, failed or overdue attempt ends silently. Dropping `results` at its end is how the caller
// learns that an attempt has ended.
asio::awaitable<void> connect_tcp(asio::ip::address address, std::uint16_t port, corvane_runtime::Sender<tcp::socket> results,
                                  LanSessionSettings settings = {});

// Connects to the first of `addresses` (texts of IP addresses; trimmed, blank and repeated
// ones left out) that answers, all attempts at once. Network errors: "No P2P addresses to
// connect", "P2P connect failed to all peer addresses" (every attempt ended without a
// stream; a text that is not an IP address is such an attempt), "P2P connect timed out"
// (settings.connect_total_timeout passed). Attempts still running when it returns are
// abandoned.
asio::awaitable<corvane_core::Result<tcp::socket>> connect_any(std::vector<std::string> addresses, std::uint16_t port,
                                                               LanSessionSettings settings = {});

// The addresses to try for a peer's published endpoint, in order: its LAN address, then
// its public address unless it repeats the LAN text. A text counts only when the whole of
// it is an IPv4 or IPv6 address that a peer may send us to: not unspecified, loopback,
// link-local, multicast or broadcast (IPv4-mapped IPv6 addresses are judged as IPv4).
// The texts are returned as given.
std::vector<std::string> candidate_addresses(std::string_view lan_ip, const std::optional<std::string>& public_ip);

// Where one side of an internet session can be reached directly; it travels through
// signalling as {"lan_ip":…,"public_ip":…|null,"port":…}.
struct P2pEndpoint {
  std::string lan_ip;  // empty when the PC has none
  std::optional<std::string> public_ip;
  std::uint16_t port = 47900;
  bool operator==(const P2pEndpoint&) const = default;
};
std::string endpoint_json(const P2pEndpoint& endpoint);
// An object with lan_ip and port (public_ip may be absent or null; other keys ignored).
// Network error "Invalid peer P2P endpoint: " and what was wrong.
corvane_core::Result<P2pEndpoint> parse_endpoint(std::string_view text);

// Writes the relay's join line on a fresh connection to the relay: the JSON object
// {"role":…,"session_id":…,"token":…} and a line feed. Network error "Relay join failed: "
// and the I/O text (a write that does not finish within the settings'
// record_write_timeout reads "timed out"). The session handshake then runs on `stream`.
asio::awaitable<corvane_core::Result<void>> relay_join(tcp::socket& stream, std::string role, std::string session_id,
                                                       std::string token, LanSessionSettings settings = {});

// Where the signalling server sends both sides of a session when no direct path opened.
struct RelayTarget {
  std::string host;  // a name or an IP address
  std::uint16_t port = 0;
  std::string session_id;  // "SES-" and the UUID
  std::string token;
  // Only when the signalling server that named the relay is on this machine itself
  // (signaling::is_local_url): then the relay may be on loopback or at an address of ours.
  bool local_allowed = false;
};

// The refusal of a relay whose host gives no address a peer may send us to.
inline constexpr std::string_view kRelayAddressRefused =
    "Relay session connect failed: the relay address is not allowed";
inline constexpr std::string_view kRelayConnectTimedOut = "Relay session connect timed out";

// Opens a connection to the relay within `limit` (name lookup included), writes the join
// line for `role` and readies the stream (prepare_session_socket); the session handshake
// then runs on it.
// Only the addresses the host looks up to that a peer may send us to, and that are not this
// machine's own, are tried (see candidate_addresses); loopback and our own ones too when the
// target allows them. Network errors:
// kRelayConnectTimedOut (outcome TimedOut), "Relay session connect failed: " and the system's
// text, kRelayAddressRefused, relay_join's.
asio::awaitable<corvane_core::Result<tcp::socket>> open_relay(RelayTarget target, std::string role,
                                                              Clock::duration limit, LanSessionSettings settings = {});

}  // namespace corvane_network::lan_session
