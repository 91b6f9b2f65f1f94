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

#include "corvane_core/models/connection_info.hpp"
#include "corvane_core/uuid.hpp"

namespace corvane_services::managers::connection {

using corvane_core::models::ConnectionInfo;
using corvane_core::models::ConnectionQuality;

class ConnectionManager {
public:
  ConnectionManager() = default;
  ConnectionManager(const ConnectionManager&) = delete;
  ConnectionManager& operator=(const ConnectionManager&) = delete;
  virtual ~ConnectionManager() = default;

  // Replaces the current connection; the quality figures stay as they are. Virtual so that a
  // test can make a session end at the very moment it is recorded.
  virtual void set(ConnectionInfo info);
  // No connection, and every quality figure zero.
  void clear();
  // clear(), giving back the connection it ended: only one of session `session_id` when
  // given, so that of two who end the same connection only one hears it was there.
  std::optional<ConnectionInfo> take(std::optional<corvane_core::Uuid> session_id = std::nullopt);
  std::optional<ConnectionInfo> current() const;
  ConnectionQuality quality() const;

private:
  mutable std::shared_mutex connection_mutex_;
  std::optional<ConnectionInfo> connection_;
  mutable std::shared_mutex quality_mutex_;
  ConnectionQuality quality_;
};

}  // namespace corvane_services::managers::connection
