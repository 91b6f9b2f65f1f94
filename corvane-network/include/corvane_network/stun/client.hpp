// The STUN client: finds the IPv4 address under which the internet sees this machine by
// sending one Binding request to each configured server in turn until one answers with a
// mapped address. Stateless: every discovery binds its own socket and draws its own
// transaction ids, so concurrent discoveries share nothing. Log target corvane_network::stun.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "corvane_core/result.hpp"
#include "corvane_network/stun/settings.hpp"

namespace corvane_network::stun {

// The receive buffer; a Binding response is far smaller, anything longer is cut here.
inline constexpr std::size_t kReceiveBufferSize = 512;

// Asks the entries in list order, one request and one receive each, nothing retransmitted,
// all from one UDP socket on an ephemeral port of every IPv4 interface. A datagram from any
// sender counts as the answer (the transaction id is what ties it to the request). The
// first address found is logged at INFO ("Public IP discovered via STUN", fields `ip` and
// `stun`, the entry as configured) and returned. An entry that does not resolve or fails is
// logged at DEBUG and the next one is tried. Runs in the caller's task and spawns nothing
// of its own; name lookups run on the blocking pool. Network errors:
//   "STUN bind failed: …"              no socket; nothing was asked
//   "STUN public IP discovery failed"  every entry failed or was skipped, or there was none
// The failures of single entries, logged but never returned:
//   "STUN send failed: …", "STUN recv failed: …", "STUN timeout", and those of
//   parse_binding_response.
boost::asio::awaitable<corvane_core::Result<std::string>> discover_public_ip(std::vector<std::string> entries,
                                                                             StunSettings settings = {});

}  // namespace corvane_network::stun
