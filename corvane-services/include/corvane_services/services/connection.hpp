// ConnectionService: the viewer's side of a connection. It reaches the device the user
// typed (nine-digit address or IP) over the best path that works: through signalling with
// a direct session or the relay, or, when signalling cannot ask, by a LAN request the
// host's user answers. It also ends the connection on the user's word, reports the
// current one, and lists nearby devices from the LAN and the signalling directory.
//
// Threads: any runtime; each operation runs in its caller's task and spawns nothing. The end
// that a host makes of a viewed session runs in that session's read loop, a LanHost task.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "corvane_core/models/connection_info.hpp"
#include "corvane_core/result.hpp"
#include "corvane_network/discovery/lan_beacon.hpp"
#include "corvane_network/lan_session/settings.hpp"
#include "corvane_services/event_bus.hpp"
#include "corvane_services/lifecycle.hpp"
#include "corvane_services/managers/connection.hpp"
#include "corvane_services/managers/device.hpp"
#include "corvane_services/managers/lan_session.hpp"
#include "corvane_services/managers/network.hpp"
#include "corvane_services/managers/session.hpp"
#include "corvane_services/services/auth.hpp"

namespace corvane_services::services::connection {

using corvane_core::models::ConnectionInfo;
using corvane_core::models::ConnectionQuality;

inline constexpr std::string_view kDisconnectedByUser = "Disconnected by user";
// The reason a viewed connection ends with when the host's side ended its session.
inline constexpr std::string_view kEndedByRemote = "The remote computer ended the session";
// The reason when the host stopped answering (its network or power gone) within the
// session's dead-peer limits, or sent nothing for their silent_host_timeout.
inline constexpr std::string_view kConnectionLost = "The connection to the remote computer was lost";

struct ConnectionSettings {
  // Where a viewer reaches a host's session listener.
  std::uint16_t session_port = managers::network::kSessionPort;
  std::chrono::steady_clock::duration relay_connect_timeout = std::chrono::seconds(10);
  // How long the host's user has to answer a LAN request.
  std::chrono::steady_clock::duration lan_decision_timeout = std::chrono::seconds(125);
};

class ConnectionService : public std::enable_shared_from_this<ConnectionService> {
public:
  ConnectionService(std::shared_ptr<managers::connection::ConnectionManager> connection,
                    std::shared_ptr<managers::device::DeviceManager> devices,
                    std::shared_ptr<managers::session::SessionManager> sessions,
                    std::shared_ptr<managers::network::NetworkManager> network,
                    std::shared_ptr<managers::lan_session::LanSessionManager> lan_sessions,
                    std::shared_ptr<services::auth::AuthService> auth, std::shared_ptr<events::EventBus> events,
                    std::shared_ptr<lifecycle::Lifecycle> lifecycle, ConnectionSettings settings = {});
  ConnectionService(const ConnectionService&) = delete;
  ConnectionService& operator=(const ConnectionService&) = delete;

  // Connects this PC as the viewer of the device at `address`. A refusal, an expiry, a
  // wrong password or an incompatible version ends the attempt with the host's text; any
  // other signalling failure with a usable LAN address falls back to a LAN request. On
  // success the connection is recorded and announced. A failed attempt leaves this PC
  // hosting again and no session record behind. A session the host's side ends later (its
  // stream ends, or the host refuses it) ends the connection as a disconnect does, with the
  // reason kEndedByRemote; one whose host stopped answering, with kConnectionLost.
  boost::asio::awaitable<corvane_core::Result<ConnectionInfo>> connect_to_device(std::string address,
                                                                               std::optional<std::string> password);
  // Ends the current connection and hosts again; announced once, also when the host's side
  // ends it at the same time. Error: the outbound client's close.
  boost::asio::awaitable<corvane_core::Result<void>> disconnect();
  // The current connection; one this PC hosts only while its viewer is still served.
  std::optional<ConnectionInfo> current_connection() const;
  // Keeps the current connection in step with what this PC hosts: a connection announced
  // as hosted becomes the current one, and the end of its session clears it. Until the
  // bus closes; the container owns the task and aborts it at shutdown.
  boost::asio::awaitable<void> follow_hosted_connections(
      corvane_runtime::BroadcastReceiver<events::AppEvent> announced);
  ConnectionQuality connection_quality() const;
  // How the connection this PC last took off the record ended: none while one is on record
  // or when its end gave no reason.
  std::optional<managers::connection::EndedConnection> last_end() const;
  // The LAN table's devices, and while signalling is up the directory's online devices
  // that the table does not hold. A directory failure is logged and leaves the LAN list.
  boost::asio::awaitable<std::vector<corvane_network::discovery::service::LanBeacon>> nearby_devices();

private:
  struct Attempt;
  boost::asio::awaitable<corvane_core::Result<std::string>> connect_internet(Attempt& attempt);
  boost::asio::awaitable<corvane_core::Result<void>> connect_lan(Attempt& attempt);
  boost::asio::awaitable<corvane_core::Result<void>> connect_p2p(std::vector<std::string> hosts,
                                                                 Attempt& attempt,
                                                                 const managers::network::SessionKey& key);
  boost::asio::awaitable<corvane_core::Result<void>> connect_relay(const managers::network::ViewerRelayOffer& offer,
                                                                   Attempt& attempt,
                                                                   const managers::network::SessionKey& key);
  corvane_network::lan_session::LanSessionSettings session_settings() const;
  // What the viewing session of `session_id` runs when the host's side ends it.
  corvane_network::lan_session::ViewingEnded viewing_ended(const corvane_common::ids::SessionId& session_id);
  static boost::asio::awaitable<void> end_viewed(std::weak_ptr<ConnectionService> service,
                                                 corvane_common::ids::SessionId session_id,
                                                 std::string_view reason = kEndedByRemote);

  const ConnectionSettings settings_;
  const std::shared_ptr<managers::connection::ConnectionManager> connection_;
  const std::shared_ptr<managers::device::DeviceManager> devices_;
  const std::shared_ptr<managers::session::SessionManager> sessions_;
  const std::shared_ptr<managers::network::NetworkManager> network_;
  const std::shared_ptr<managers::lan_session::LanSessionManager> lan_sessions_;
  const std::shared_ptr<services::auth::AuthService> auth_;
  const std::shared_ptr<events::EventBus> events_;
  const std::shared_ptr<lifecycle::Lifecycle> lifecycle_;
};

}  // namespace corvane_services::services::connection
