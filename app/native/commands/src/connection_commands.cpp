// The connection commands (connect, the host's pending requests and its answer to them,
// disconnect, state and quality), the nearby-device list and probe, and logout.
#include <algorithm>
#include <charconv>
#include <cmath>
#include <string>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <fmt/format.h>

#include "command.hpp"
#include "corvane_common/logging.hpp"
#include "corvane_network/discovery/lan_beacon.hpp"
#include "corvane_network/discovery/service.hpp"
#include "corvane_services/managers/network.hpp"
#include "corvane_services/services/connection.hpp"

CORVANE_LOG_TARGET("corvane_app::commands");

namespace corvane_app::commands {
namespace {

namespace disc = corvane_network::discovery::service;
using corvane_core::models::ConnectionInfo;
using corvane_core::models::ConnectionQuality;

// A float in its shortest decimal form (0.1f is 0.1, not 0.100000001...); null when it is
// not finite. Read back without the process locale, which the window toolkit takes from
// the environment and which may write the decimal point as a comma.
boost::json::value float_json(float value) {
  if (!std::isfinite(value)) return nullptr;
  const std::string text = fmt::format("{}", value);
  double shortest = 0;
  std::from_chars(text.data(), text.data() + text.size(), shortest);
  return shortest;
}

boost::json::value optional_text(const std::optional<std::string>& text) {
  return text ? boost::json::value(*text) : boost::json::value(nullptr);
}

boost::json::value quality_json(const ConnectionQuality& quality) {
  return boost::json::object{
      {"latency_ms", quality.latency_ms},
      {"fps", float_json(quality.fps)},
      {"bitrate_kbps", quality.bitrate_kbps},
      {"packet_loss_pct", float_json(quality.packet_loss_pct)},
      {"score", quality.score},
      {"resolution_width", quality.resolution_width},
      {"resolution_height", quality.resolution_height},
  };
}

boost::json::value connection_json(const ConnectionInfo& info) {
  return boost::json::object{
      {"id", info.id.to_string()},
      {"session_id", info.session_id.to_string()},
      {"peer_device_id", info.peer_device_id.to_string()},
      {"peer_name", info.peer_name},
      {"is_host", info.is_host},
      {"quality", quality_json(info.quality)},
      {"encrypted", info.encrypted},
      {"local_address", optional_text(info.local_address)},
      {"remote_address", optional_text(info.remote_address)},
      {"transport", info.transport},
      {"reconnect_attempts", info.reconnect_attempts},
  };
}

boost::json::value nearby_json(const disc::LanBeacon& beacon) {
  return boost::json::value_from(disc::nearby_device(beacon));
}

}  // namespace

CORVANE_COMMAND(connect_to_device) {
  auto address = args.text("address");
  auto password = args.optional_text("password");
  auto connecting = state->connection_service->connect_to_device(std::move(address), std::move(password));
  const auto connected = co_await std::move(connecting);
  if (!connected) co_return failure(connected.error());
  co_return boost::json::value("SES-" + connected->session_id.to_string());
}

CORVANE_COMMAND(get_nearby_devices) {
  auto listing = state->connection_service->nearby_devices();
  auto nearby = co_await std::move(listing);
  // Stable: of two equal names the LAN device, listed first, stays first.
  std::stable_sort(nearby.begin(), nearby.end(),
                   [](const disc::LanBeacon& a, const disc::LanBeacon& b) { return a.name < b.name; });
  boost::json::array list;
  for (const auto& beacon : nearby) list.push_back(nearby_json(beacon));
  co_return boost::json::value(std::move(list));
}

CORVANE_COMMAND(probe_lan_device) {
  auto ip = args.text("ip");
  auto table = state->network->discovery();
  // Without the discovery service the probe still asks; its answer is only not kept.
  if (!table) table = std::make_shared<disc::DiscoveryService>();
  auto probing = disc::probe_ip(std::move(table), std::move(ip));
  const auto probed = co_await std::move(probing);
  if (!probed) co_return failure(probed.error());
  if (!*probed) co_return null_answer();
  co_return nearby_json(**probed);
}

CORVANE_COMMAND(get_pending_connection_request) {
  const auto request = state->network->pending_connection_request();
  if (!request) co_return null_answer();
  co_return boost::json::object{
      {"session_id", request->session_id},
      {"peer_name", request->peer_name},
      {"peer_address", request->peer_address},
      {"expires_in_secs", request->expires_in_secs},
  };
}

CORVANE_COMMAND(respond_connection_request) {
  const auto session_id = args.text("sessionId");
  const bool accept = args.boolean("accept");
  auto responding = state->network->respond_connection_request(session_id, accept);
  co_return answer(co_await std::move(responding));
}

CORVANE_COMMAND(disconnect_session) {
  auto disconnecting = state->connection_service->disconnect();
  co_return answer(co_await std::move(disconnecting));
}

CORVANE_COMMAND(get_connection_state) {
  const auto current = state->connection_service->current_connection();
  if (!current) co_return null_answer();
  co_return connection_json(*current);
}

CORVANE_COMMAND(get_connection_quality) {
  co_return quality_json(state->connection_service->connection_quality());
}

// Leaving ends the connection as a disconnect does; the page hears null either way.
CORVANE_COMMAND(logout_user) {
  auto disconnecting = state->connection_service->disconnect();
  const auto ended = co_await std::move(disconnecting);
  if (!ended) CORVANE_WARN("Disconnect on logout failed", field("error", ended.error().to_string()));
  co_return null_answer();
}

}  // namespace corvane_app::commands
