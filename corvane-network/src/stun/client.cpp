// One discovery: a socket of its own, then each entry in turn until one gives an address.
#include "corvane_network/stun/client.hpp"

#include <array>
#include <optional>
#include <tuple>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "corvane_common/logging.hpp"
#include "corvane_network/stun/message.hpp"
#include "corvane_network/stun/server_entry.hpp"
#include "corvane_platform/secure_random.hpp"
#include "corvane_runtime/blocking.hpp"
#include "corvane_runtime/time.hpp"
#include "discovery/sockets.hpp"
#include "lan_session/io_text.hpp"

CORVANE_LOG_TARGET("corvane_network::stun");

namespace corvane_network::stun {

namespace asio = boost::asio;
using asio::ip::udp;
using corvane_common::logging::field;
using corvane_core::CoreError;
using corvane_core::Result;
using corvane_network::lan_session::cancellable;
using corvane_network::lan_session::io_text;

namespace {

// One request to `server` and the one datagram that comes back.
asio::awaitable<Result<std::string>> ask(udp::socket& socket, udp::endpoint server, StunSettings settings) {
  // A fresh random transaction id is drawn for every request. parse_binding_response rejects any
  // reply that carries a different id, so a late answer to an earlier server cannot be taken for
  // this one. If the random source fails, the error returns before anything is sent.
  CORVANE_CO_TRY_ASSIGN(const auto transaction_id, corvane_platform::random_array<kTransactionIdSize>());
  const auto request = binding_request(transaction_id);
  // Both send and receive use as_tuple, so a socket error comes back as a value and is turned into
  // a CoreError instead of being thrown.
  auto sending = cancellable(socket.async_send_to(asio::buffer(request), server, asio::as_tuple(asio::use_awaitable)));
  const auto [send_error, sent] = co_await std::move(sending);
  if (send_error) co_return CoreError::network("STUN send failed: " + io_text(send_error));

  std::array<std::uint8_t, kReceiveBufferSize> buffer{};
  udp::endpoint sender;
  // Only the receive is bounded by receive_timeout. An empty result from timeout means the time
  // ran out, and that is reported as "STUN timeout".
  auto receiving = corvane_runtime::timeout(
      settings.receive_timeout,
      cancellable(socket.async_receive_from(asio::buffer(buffer), sender, asio::as_tuple(asio::use_awaitable))));
  const auto received = co_await std::move(receiving);
  if (!received) co_return CoreError::network("STUN timeout");
  const auto [receive_error, size] = *received;
  if (receive_error) co_return CoreError::network("STUN recv failed: " + io_text(receive_error));
  // The span covers only the `size` bytes that arrived, not the rest of the zeroed buffer.
  co_return parse_binding_response(std::span(buffer.data(), size), transaction_id);
}

}  // namespace

// All entries are tried in the given order over one socket, bound to any IPv4 address on a port
// the system picks. The first address obtained is returned. Each failure is logged at debug level
// and the next entry is tried. An empty list, or one where every entry fails, ends in the generic
// failure.
asio::awaitable<Result<std::string>> discover_public_ip(std::vector<std::string> entries, StunSettings settings) {
  auto opened = discovery::service::bound_socket(co_await asio::this_coro::executor,
                                                 udp::endpoint(asio::ip::address_v4::any(), 0), "STUN");
  // If the socket cannot be bound, no entry is tried at all.
  if (!opened) co_return std::move(opened).error();
  udp::socket socket = std::move(opened).value();

  for (const std::string& entry : entries) {
    // The system's resolver blocks, for seconds when a name server is slow; that would
    // stall every other task of this worker.
    auto resolving = corvane_runtime::spawn_blocking([entry] { return resolve_server(entry); });
    const auto server = co_await std::move(resolving);
    if (!server) {
      CORVANE_DEBUG("STUN server skipped: it does not resolve", field("stun", entry));
      continue;
    }
    // ask holds `socket` by reference. This is sound because each ask is awaited to completion
    // before the loop moves on or the function returns.
    auto asking = ask(socket, *server, settings);
    auto address = co_await std::move(asking);
    if (!address) {
      CORVANE_DEBUG("STUN server failed", field("stun", entry), field("error", address.error()));
      continue;
    }
    CORVANE_INFO("Public IP discovered via STUN", field("ip", *address), field("stun", entry));
    co_return std::move(*address);
  }
  co_return CoreError::network("STUN public IP discovery failed");
}

}  // namespace corvane_network::stun
