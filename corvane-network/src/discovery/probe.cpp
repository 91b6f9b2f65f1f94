// The probe of one address: answered from the table when the device is known, otherwise
// by one datagram and the first beacon that comes back before the deadline.
#include <cerrno>
#include <tuple>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "corvane_network/discovery/service.hpp"
#include "corvane_runtime/race.hpp"
#include "corvane_runtime/time.hpp"
#include "discovery/addresses.hpp"
#include "discovery/sockets.hpp"
#include "lan_session/io_text.hpp"

namespace corvane_network::discovery::service {

namespace asio = boost::asio;
using asio::ip::udp;
using corvane_core::CoreError;
using corvane_core::Result;
using corvane_network::lan_session::cancellable;
using corvane_network::lan_session::io_text;

namespace {

// Sends the probe to `target` and waits for the answer.
asio::awaitable<Result<std::optional<LanBeacon>>> ask(std::shared_ptr<DiscoveryService> service,
                                                      asio::ip::address target) {
  const DiscoverySettings& settings = service->settings();
  auto opened = broadcast_socket(co_await asio::this_coro::executor, "Probe");
  if (!opened) co_return std::move(opened).error();
  udp::socket socket = std::move(opened).value();

  auto sending = cancellable(socket.async_send_to(asio::buffer(probe_datagram()), udp::endpoint(target, settings.port),
                                                  asio::as_tuple(asio::use_awaitable)));
  const auto [send_error, sent] = co_await std::move(sending);
  if (send_error) co_return CoreError::network("Probe send failed: " + io_text(send_error));

  // One byte more than a datagram may have, so that a longer one shows.
  std::vector<char> buffer(kMaxDatagramSize + 1);
  udp::endpoint source;
  const auto deadline = corvane_runtime::Clock::now() + settings.probe_timeout;
  // Silence is a time-out; datagrams that were no beacon mean nobody of ours answered.
  bool heard_any = false;
  while (corvane_runtime::Clock::now() < deadline) {
    auto receiving = corvane_runtime::until(
        cancellable(socket.async_receive_from(asio::buffer(buffer), source, asio::as_tuple(asio::use_awaitable))),
        corvane_runtime::sleep_until(deadline));
    const auto received = co_await std::move(receiving);
    if (!received) break;
    const auto [receive_error, size] = *received;
    if (receive_error) co_return CoreError::network("Probe recv failed: " + io_text(receive_error));
    // Only the asked address answers: anyone else on the network could race it with a
    // beacon of their own making.
    if (unmapped(source.address()) != unmapped(target)) continue;
    if (size > kMaxDatagramSize) {
      const boost::system::error_code too_long(EMSGSIZE, boost::system::system_category());
      co_return CoreError::network("Probe recv failed: " + io_text(too_long));
    }
    heard_any = true;
    auto beacon = read_beacon(std::string_view(buffer.data(), size));
    if (!beacon) continue;
    auto answer = service->take_answer(std::move(*beacon), target);
    if (!answer) continue;
    co_return answer;
  }
  if (!heard_any) {
    co_return CoreError::network(std::string(kProbeTimedOutText)).with_outcome(CoreError::Outcome::TimedOut);
  }
  co_return std::optional<LanBeacon>();
}

}  // namespace

asio::awaitable<Result<std::optional<LanBeacon>>> probe_ip(std::shared_ptr<DiscoveryService> service, std::string ip) {
  const auto target = parse_ip(trim(ip));
  if (!target) co_return CoreError::network("Invalid IP address");
  if (const auto address = service->resolve_address(target->to_string())) {
    if (auto known = service->entry(*address)) co_return std::optional<LanBeacon>(std::move(known->beacon));
  }
  auto asking = ask(std::move(service), *target);
  co_return co_await std::move(asking);
}

}  // namespace corvane_network::discovery::service
