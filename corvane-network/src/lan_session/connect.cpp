// Direct TCP connect to a host's candidate addresses, and the relay's join line.
#include "corvane_network/lan_session/connect.hpp"

#include <algorithm>
#include <tuple>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/json/object.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include "corvane_common/logging.hpp"
#include "corvane_network/lan_session/stream.hpp"
#include "corvane_runtime/task_set.hpp"
#include "corvane_runtime/time.hpp"
#include "lan_session/io_text.hpp"
#include "peer_address.hpp"

CORVANE_LOG_TARGET("corvane_network::lan_session");

namespace corvane_network::lan_session {

using corvane_core::CoreError;
using corvane_core::Result;


// One attempt among several. It reports only through `results`, and a failure or time-out sends
// nothing, so the caller sees only winners.
asio::awaitable<void> connect_tcp(asio::ip::address address, std::uint16_t port,
                                  corvane_runtime::Sender<tcp::socket> results, LanSessionSettings settings) {
  tcp::socket socket(co_await asio::this_coro::executor);
  auto connecting = corvane_runtime::timeout(
      settings.connect_attempt_timeout,
      cancellable(socket.async_connect(tcp::endpoint(address, port), asio::as_tuple(asio::use_awaitable))));
  auto outcome = co_await std::move(connecting);
  if (!outcome) co_return;  // the attempt is abandoned with its socket
  const auto [error] = *outcome;
  // A refused connect ends quietly; connect_any reports the failure once no attempt is left.
  if (error) co_return;
  // Session options are applied before the socket is handed over, so the winner arrives ready for
  // use.
  prepare_session_socket(socket, settings);
  CORVANE_INFO("P2P TCP connected", field("addr", endpoint_text(address, port)));
  // False when the caller has its stream already; this one then closes here.
  auto handing_over = results.send(std::move(socket));
  co_await std::move(handing_over);
}

asio::awaitable<Result<tcp::socket>> connect_any(std::vector<std::string> addresses, std::uint16_t port,
                                                 LanSessionSettings settings) {
  std::vector<std::string_view> candidates;
  for (const std::string& text : addresses) {
    const std::string_view candidate = trim(text);
    if (!candidate.empty() && std::find(candidates.begin(), candidates.end(), candidate) == candidates.end()) {
      candidates.push_back(candidate);
    }
  }
  if (candidates.empty()) co_return CoreError::network("No P2P addresses to connect");

  const auto executor = co_await asio::this_coro::executor;
  // A capacity of 1 lets the first socket be buffered without waiting for the receiver.
  auto [sender, receiver] = corvane_runtime::channel<tcp::socket>(1);
  corvane_runtime::TaskSet attempts;
  for (std::string_view candidate : candidates) {
    const auto address = parse_ip(candidate);
    if (!address) continue;  // fails like an attempt that found nobody
    attempts.spawn(executor, connect_tcp(*address, port, sender, settings));
  }
  { auto dropped = std::move(sender); }

  // The local sender was dropped above, so once every attempt has ended without sending, the
  // receive ends empty instead of waiting for the total time-out.
  auto waiting = corvane_runtime::timeout(settings.connect_total_timeout, receiver.recv());
  auto first = co_await std::move(waiting);
  // The losers end before this returns.
  co_await attempts.abort_and_join();
  // Only the total time-out is marked TimedOut; an ended channel means every attempt failed.
  if (!first) co_return CoreError::network("P2P connect timed out").with_outcome(CoreError::Outcome::TimedOut);
  if (!*first) co_return CoreError::network("P2P connect failed to all peer addresses");
  co_return std::move(**first);
}

std::vector<std::string> candidate_addresses(std::string_view lan_ip, const std::optional<std::string>& public_ip) {
  std::vector<std::string> out;
  const auto usable = [](std::string_view text) {
    const auto address = parse_ip(text);
    return address && is_peer_address(*address);
  };
  if (usable(lan_ip)) out.emplace_back(lan_ip);
  if (public_ip && usable(*public_ip) && std::find(out.begin(), out.end(), *public_ip) == out.end()) {
    out.push_back(*public_ip);
  }
  return out;
}

// Sends one JSON object followed by a newline, bounded by the record write time-out.
asio::awaitable<Result<void>> relay_join(tcp::socket& stream, std::string role, std::string session_id,
                                         std::string token, LanSessionSettings settings) {
  boost::json::object join;
  join["role"] = role;
  join["session_id"] = session_id;
  join["token"] = token;
  std::string line = boost::json::serialize(join);
  line += '\n';
  auto writing = corvane_runtime::timeout(
      settings.record_write_timeout,
      cancellable(asio::async_write(stream, asio::buffer(line), asio::as_tuple(asio::use_awaitable))));
  auto outcome = co_await std::move(writing);
  // A time-out is reported by the text of the TimedOut I/O kind and carries no outcome.
  if (!outcome) {
    co_return CoreError::network("Relay join failed: " +
                                 std::string(corvane_core::io_error_kind_description(corvane_core::IoErrorKind::TimedOut)));
  }
  const auto [error, written] = *outcome;
  if (error) co_return CoreError::network("Relay join failed: " + io_text(error));
  co_return corvane_core::success();
}

}  // namespace corvane_network::lan_session

namespace corvane_network::lan_session {

namespace {

asio::awaitable<Result<tcp::socket>> dial(std::string host, std::uint16_t port, bool local_allowed) {
  const auto executor = co_await asio::this_coro::executor;
  tcp::resolver resolver(executor);
  auto [looked_up, resolved] = co_await cancellable(
      resolver.async_resolve(host, std::to_string(port), asio::as_tuple(asio::use_awaitable)));
  if (looked_up) co_return CoreError::network("Relay session connect failed: " + io_text(looked_up));
  // The relay is named by the server: judged, after the name is looked up, like any
  // address a peer supplies, so a server cannot point us at this machine's own services,
  // on loopback or at any address of its own (unable to list those, we take every address
  // for ours), unless that server is on this machine itself.
  const auto own = own_addresses();
  // When this machine's addresses cannot be listed, every address counts as ours.
  const auto ours = [&](const asio::ip::address& address) {
    return !own || std::find(own->begin(), own->end(), address) != own->end();
  };
  std::vector<tcp::endpoint> endpoints;
  for (const auto& entry : resolved) {
    const auto address = unmapped(entry.endpoint().address());
    const bool allowed =
        address.is_loopback() ? local_allowed : is_peer_address(address) && (local_allowed || !ours(address));
    // The address is judged unmapped, but the resolved endpoint itself is kept for the connect.
    if (allowed) endpoints.push_back(entry.endpoint());
  }
  if (endpoints.empty()) co_return CoreError::network(std::string(kRelayAddressRefused));
  tcp::socket socket(executor);
  auto [connected, endpoint] =
      co_await cancellable(asio::async_connect(socket, endpoints, asio::as_tuple(asio::use_awaitable)));
  if (connected) co_return CoreError::network("Relay session connect failed: " + io_text(connected));
  co_return std::move(socket);
}

}  // namespace

asio::awaitable<Result<tcp::socket>> open_relay(RelayTarget target, std::string role, Clock::duration limit,
                                                LanSessionSettings settings) {
  // The limit covers lookup and connect; the join line has its own write time-out.
  auto dialing = corvane_runtime::timeout(limit, dial(target.host, target.port, target.local_allowed));
  auto dialed = co_await std::move(dialing);
  if (!dialed) {
    co_return CoreError::network(std::string(kRelayConnectTimedOut)).with_outcome(CoreError::Outcome::TimedOut);
  }
  if (!*dialed) co_return std::move(*dialed).error();
  tcp::socket stream = std::move(**dialed);
  auto joining = relay_join(stream, std::move(role), target.session_id, std::move(target.token), settings);
  if (auto joined = co_await std::move(joining); !joined) co_return std::move(joined).error();
  // The socket is prepared only after the join line is written.
  prepare_session_socket(stream, settings);
  co_return std::move(stream);
}

}  // namespace corvane_network::lan_session

namespace corvane_network::lan_session {

std::string endpoint_json(const P2pEndpoint& endpoint) {
  boost::json::object out;
  out["lan_ip"] = endpoint.lan_ip;
  if (endpoint.public_ip) {
    out["public_ip"] = *endpoint.public_ip;
  } else {
    // A missing public IP is written as null, so the field is always present; parse_endpoint
    // accepts either null or absence.
    out["public_ip"] = nullptr;
  }
  out["port"] = endpoint.port;
  return boost::json::serialize(out);
}

Result<P2pEndpoint> parse_endpoint(std::string_view text) {
  const auto invalid = [](std::string_view why) {
    return CoreError::network("Invalid peer P2P endpoint: " + std::string(why));
  };
  boost::system::error_code error;
  // A peer's text: bounded depth, nothing but one value.
  boost::json::parse_options options;
  // Depth is capped at 4, bounding the nesting a peer can send.
  options.max_depth = 4;
  const boost::json::value value = boost::json::parse(text, error, {}, options);
  if (error) return invalid(error.message());
  const auto* object = value.if_object();
  if (!object) return invalid("expected an object");
  // Objects with a repeated key keep the last; a peer gains nothing by repeating one.
  P2pEndpoint endpoint;
  const auto* lan_ip = object->if_contains("lan_ip");
  if (!lan_ip) return invalid("missing field `lan_ip`");
  if (!lan_ip->is_string()) return invalid("`lan_ip` is not a string");
  endpoint.lan_ip = std::string(lan_ip->get_string());
  // An absent or null public_ip leaves it unset; any other non-string is rejected.
  if (const auto* public_ip = object->if_contains("public_ip"); public_ip && !public_ip->is_null()) {
    if (!public_ip->is_string()) return invalid("`public_ip` is not a string");
    endpoint.public_ip = std::string(public_ip->get_string());
  }
  const auto* port = object->if_contains("port");
  if (!port) return invalid("missing field `port`");
  const auto* number = port->if_int64();
  const auto* unsigned_number = port->if_uint64();
  // A signed value is taken as it is and range-checked below. An unsigned value is taken only up
  // to 65535, and anything else becomes -1. For example, 8080 passes, while 70000, -1 and 8080.0
  // are all rejected.
  const std::int64_t value_of_port = number ? *number : unsigned_number && *unsigned_number <= 65535 ? static_cast<std::int64_t>(*unsigned_number) : -1;
  if (value_of_port < 0 || value_of_port > 65535) return invalid("`port` is not a 16-bit number");
  endpoint.port = static_cast<std::uint16_t>(value_of_port);
  return endpoint;
}

}  // namespace corvane_network::lan_session
