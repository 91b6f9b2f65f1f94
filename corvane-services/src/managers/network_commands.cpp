// What the UI commands change in the network manager: the network copy with the signalling
// client's pin and URL (a fresh start when the URL moved), and invitation codes.
#include <utility>

#include "corvane_common/logging.hpp"
#include "corvane_runtime/blocking.hpp"
#include "corvane_services/managers/network.hpp"

namespace corvane_services::managers::network {

namespace asio = boost::asio;
using corvane_common::config::NetworkConfig;
using corvane_core::Result;

asio::awaitable<Result<void>> NetworkManager::apply_network_config(NetworkConfig network) {
  const std::optional<std::string> pin = network.signaling_cert_pin();
  std::string url = network.signaling_url;
  bool changed = false;
  std::shared_ptr<corvane_network::signaling::SignalingClient> client;
  {
    std::lock_guard core_lock(mutex_);
    std::lock_guard link_lock(link_.mutex);
    changed = network_.signaling_url != url;
    network_ = std::move(network);
    client = link_.client;
  }
  if (client) client->set_cert_pin(pin);
  if (!changed) co_return Result<void>{};

  {
    // Under the signalling lock, so that an attach under way on the old URL cannot mark
    // the device registered after the move.
    auto serial = co_await link_.ops.lock();
    if (client) {
      client->set_url(std::move(url));
      co_await client->close();
    }
    std::lock_guard lock(link_.mutex);
    link_.registered = false;
  }
  auto reading = corvane_runtime::spawn_blocking([devices = devices_] { return devices->local_device(); });
  auto local = co_await std::move(reading);
  if (!local) co_return std::move(local).error();
  co_await start(local->address, local->name);
  co_return Result<void>{};
}

asio::awaitable<Result<void>> NetworkManager::offer_invitation_code(std::string code,
                                                                   std::chrono::nanoseconds lifetime) {
  const auto handles = lan_host();
  if (!handles) co_return Result<void>{};
  auto deriving = corvane_runtime::spawn_blocking([host = handles->manager->host(), code = std::move(code), lifetime] {
    return host->offer_one_time_code(code, std::chrono::duration_cast<corvane_runtime::Clock::duration>(lifetime));
  });
  auto offered = co_await std::move(deriving);
  if (!offered) co_return std::move(offered).error();
  co_return Result<void>{};
}

}  // namespace corvane_services::managers::network
