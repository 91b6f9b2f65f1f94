// What the page reads of the network side; nothing here sends or waits for traffic.
#include <boost/json/object.hpp>

#include "command.hpp"
#include "corvane_common/config_endpoints.hpp"
#include "corvane_network/host/signaling_host.hpp"
#include "corvane_network/signaling/client.hpp"
#include "corvane_platform/local_addresses.hpp"
#include "corvane_services/managers/device.hpp"
#include "corvane_services/managers/network.hpp"
#include "corvane_services/services/connection.hpp"

namespace corvane_app::commands {
namespace {

using corvane_network::signaling::SignalingState;

// Shown when this machine has no usable LAN address.
constexpr std::string_view kNoLocalIp = "\u2014";

std::string local_ip() {
  auto ip = corvane_platform::local_lan_ip();
  return ip ? std::move(*ip) : std::string(kNoLocalIp);
}

// Before a client is installed nothing connects: Disconnected.
SignalingState signaling_state(const State& state) {
  const auto client = state->network->signaling_client();
  return client ? client->state() : SignalingState::Disconnected;
}

// How the last session ended, for the page to tell in the user's language; null when no
// session has ended since the last one started, or its end gave no reason.
boost::json::value last_session_end(const State& state) {
  namespace connection = corvane_services::services::connection;
  const auto end = state->connection_service->last_end();
  if (!end) return nullptr;
  std::string_view how;
  if (end->reason == connection::kConnectionLost) {
    how = "lost";
  } else if (end->reason == connection::kEndedByRemote) {
    how = "remote";
  } else if (end->reason == connection::kDisconnectedByUser) {
    how = "user";
  } else {
    return nullptr;
  }
  return boost::json::object{{"session_id", end->session_id.to_string()}, {"reason", how}};
}

}  // namespace

CORVANE_COMMAND(get_signaling_state) {
  co_return boost::json::value(corvane_network::signaling::state_name(signaling_state(state)));
}

CORVANE_COMMAND(get_network_addresses) {
  co_return boost::json::value{{"local_ip", local_ip()}, {"public_ip", nullptr}};
}

CORVANE_COMMAND(get_network_status) {
  // Start-up cached the local device, so this waits on no database.
  auto device = state->devices->local_device();
  if (!device) co_return failure(device.error());
  const auto client = state->network->signaling_client();
  const std::string url = client ? client->url() : state->network->network_config().signaling_url;
  const std::string ip = local_ip();
  const auto signaling = signaling_state(state);
  const bool registered = state->network->registered();
  const bool uses_localhost = url.find("127.0.0.1") != std::string::npos || url.find("localhost") != std::string::npos;
  const bool lan_online = state->network->lan_online();
  co_return boost::json::value{
      {"signaling_state", corvane_network::signaling::state_name(signaling)},
      {"signaling_url", url},
      {"registered", registered},
      {"local_address", device->address},
      {"app_version", corvane_common::config::kAppVersion},
      {"protocol_version", corvane_network::host::kProtocolVersion},
      {"uses_localhost_signaling", uses_localhost},
      {"lan_online", lan_online},
      {"local_ip", ip},
      {"last_session_end", last_session_end(state)},
  };
}

}  // namespace corvane_app::commands
