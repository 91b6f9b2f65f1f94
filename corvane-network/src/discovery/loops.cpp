// The beacon broadcaster and the listener of LAN discovery.
#include "discovery/loops.hpp"

#include <exception>
#include <tuple>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "corvane_common/logging.hpp"
#include "corvane_runtime/time.hpp"
#include "discovery/addresses.hpp"
#include "discovery/sockets.hpp"
#include "lan_session/io_text.hpp"

CORVANE_LOG_TARGET("corvane_network::discovery::service");

namespace corvane_network::discovery::service {

namespace asio = boost::asio;
using asio::ip::udp;
using corvane_core::Result;
using corvane_network::lan_session::cancellable;
using corvane_network::lan_session::throw_if_cancelled;

namespace {

// Turns the beacon loop's error result into a warning so that the listener keeps running;
// exceptions such as cancellation still reach run_discovery's group.
asio::awaitable<void> run_beacon(std::shared_ptr<detail::DiscoveryState> state, LanBeacon beacon) {
  auto looping = beacon_loop(std::move(state), std::move(beacon));
  const auto ended = co_await std::move(looping);
  if (!ended) CORVANE_WARN("LAN discovery beacon stopped", field("error", ended.error()));
}

// The same for the listener: an error result is logged, and the beacon keeps going.
asio::awaitable<void> run_listener(std::shared_ptr<detail::DiscoveryState> state) {
  auto looping = listen_loop(std::move(state));
  const auto ended = co_await std::move(looping);
  if (!ended) CORVANE_WARN("LAN discovery listener stopped", field("error", ended.error()));
}

}  // namespace

// The only error returned is failing to open the socket; after that, the loop ends only by an
// exception from a cancelled send or wait.
asio::awaitable<Result<void>> beacon_loop(std::shared_ptr<detail::DiscoveryState> state, LanBeacon beacon) {
  const DiscoverySettings& settings = state->settings();
  auto opened = broadcast_socket(co_await asio::this_coro::executor, "LAN beacon");
  if (!opened) co_return std::move(opened).error();
  udp::socket socket = std::move(opened).value();
  const udp::endpoint destination(settings.beacon_destination, settings.port);

  corvane_runtime::Interval interval(settings.beacon_period, corvane_runtime::MissedTick::Burst);
  bool told_unwritable = false;
  for (;;) {
    co_await interval.tick();
    // Each tick starts from the configured beacon, so an empty ip is looked up from the default
    // route again every time instead of being kept from the first lookup.
    LanBeacon current = beacon;
    current.name = state->local_name();
    current.timestamp = unix_seconds();
    if (current.ip.empty()) current.ip = default_route_ipv4();
    // The beacon is recorded before its text is written, so the state holds it even on a tick
    // whose text fails.
    state->set_local_beacon(current);
    auto text = write_beacon(current);
    if (!text) {
      // Only our own name can do this; say so once rather than vanish silently.
      if (!std::exchange(told_unwritable, true)) CORVANE_WARN("LAN beacon not sent", field("error", text.error()));
      continue;
    }
    auto sending = socket.async_send_to(asio::buffer(*text), destination, asio::as_tuple(asio::use_awaitable));
    const auto [send_error, sent] = co_await std::move(sending);
    // Only cancellation ends the loop; any other send error is dropped and the next tick tries
    // again.
    throw_if_cancelled(send_error);  // any other failure waits for the next tick
  }
}

asio::awaitable<Result<void>> listen_loop(std::shared_ptr<detail::DiscoveryState> state) {
  const DiscoverySettings& settings = state->settings();
  auto opened = bound_socket(co_await asio::this_coro::executor,
                             udp::endpoint(settings.listen_address, settings.port), "LAN listen");
  if (!opened) co_return std::move(opened).error();
  udp::socket socket = std::move(opened).value();

  // One byte more than a datagram may have, so that a longer one shows.
  std::vector<char> buffer(kMaxDatagramSize + 1);
  udp::endpoint source;
  for (;;) {
    auto receiving = cancellable(socket.async_receive_from(asio::buffer(buffer), source, asio::as_tuple(asio::use_awaitable)));
    const auto [receive_error, size] = co_await std::move(receiving);
    // Any receive error pauses for receive_error_pause before the next try, so an error that
    // repeats at once does not spin the loop.
    if (receive_error) {
      auto pausing = corvane_runtime::sleep(settings.receive_error_pause);
      co_await std::move(pausing);
      continue;
    }
    // A datagram of kMaxDatagramSize + 1 bytes or more fills the buffer, so its size exceeds the
    // limit and it is dropped rather than read cut short.
    if (size > kMaxDatagramSize) continue;
    const auto answer = state->on_datagram(std::string_view(buffer.data(), size), source.address());
    // No answer from the state means nothing is sent back.
    if (!answer) continue;
    // The answer goes to the datagram's full source endpoint, its port included.
    auto sending = socket.async_send_to(asio::buffer(*answer), source, asio::as_tuple(asio::use_awaitable));
    const auto [send_error, sent] = co_await std::move(sending);
    throw_if_cancelled(send_error);  // an answer that cannot be sent is let go
  }
}

asio::awaitable<void> run_discovery(std::shared_ptr<detail::DiscoveryState> state, LanBeacon beacon) {
  // The lock is held for the whole run, so a second start waits here until the previous run's
  // loops have ended and their sockets are gone.
  auto locking = state->sockets.lock();
  auto sockets = co_await std::move(locking);

  const auto executor = co_await asio::this_coro::executor;
  // Both loops end before the lock is released: cancelling the group waits for them.
  auto both = asio::experimental::make_parallel_group(
                  asio::co_spawn(executor, run_listener(state), asio::deferred),
                  asio::co_spawn(executor, run_beacon(state, std::move(beacon)), asio::deferred))
                  .async_wait(asio::experimental::wait_for_all(), asio::use_awaitable);
  // wait_for_all completes only when both tasks have ended; the completion order is not used.
  const auto [order, listener_error, beacon_error] = co_await std::move(both);
  // An exception from either task, such as cancellation, is rethrown only after both have
  // finished, the listener's first.
  if (listener_error) std::rethrow_exception(listener_error);
  if (beacon_error) std::rethrow_exception(beacon_error);
}

}  // namespace corvane_network::discovery::service
