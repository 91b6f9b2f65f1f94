// ConnectionManager: the one current connection the user interface shows, and its quality
// figures. It decides nothing: whoever establishes a session stores the record here, the
// disconnect and the shutdown empty it, the commands read it.
//
// Thread-safe: each cell has its own lock, held only for a copy or an assignment and
// never together with the other.
#pragma once

#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "corvane_core/models/connection_info.hpp"
#include "corvane_core/uuid.hpp"

namespace corvane_services::managers::connection {

using corvane_core::models::ConnectionInfo;
using corvane_core::models::ConnectionQuality;

// How the connection last taken off the record ended: the reason its end was announced with.
struct EndedConnection {
  corvane_core::Uuid session_id;
  std::string reason;

  bool operator==(const EndedConnection&) const = default;
};

class ConnectionManager {
public:
  ConnectionManager() = default;
  ConnectionManager(const ConnectionManager&) = delete;
  ConnectionManager& operator=(const ConnectionManager&) = delete;
  virtual ~ConnectionManager() = default;

  // Replaces the current connection and forgets how the last one ended; the quality figures
  // stay as they are. Virtual so that a test can make a session end at the very moment it is
  // recorded.
  virtual void set(ConnectionInfo info);
  // No connection, and every quality figure zero.
  void clear();
  // clear(), giving back the connection it ended: only one of session `session_id` when
  // given, so that of two who end the same connection only one hears it was there. The
  // connection it ends is kept as the last end with `reason`; without one, how it ended is
  // not known.
  std::optional<ConnectionInfo> take(std::optional<corvane_core::Uuid> session_id = std::nullopt,
                                     std::string_view reason = {});
  std::optional<ConnectionInfo> current() const;
  // Set with the record's removal, so whoever finds no connection finds how it ended.
  std::optional<EndedConnection> last_end() const;
  ConnectionQuality quality() const;

private:
  mutable std::shared_mutex connection_mutex_;
  std::optional<ConnectionInfo> connection_;
  std::optional<EndedConnection> last_end_;
  mutable std::shared_mutex quality_mutex_;
  ConnectionQuality quality_;
};

}  // namespace corvane_services::managers::connection
