// ConnectionManager: the current connection record and its quality figures.
#include "corvane_services/managers/connection.hpp"

#include <utility>

#include "corvane_common/logging.hpp"

CORVANE_LOG_TARGET("corvane_services::managers::connection");

namespace corvane_services::managers::connection {

// Replaces any record already held and forgets how the previous connection ended.
void ConnectionManager::set(ConnectionInfo info) {
  CORVANE_INFO("Connection established", debug_field("peer", info.peer_name));
  std::unique_lock lock(connection_mutex_);
  connection_ = std::move(info);
  last_end_.reset();
}

// Passes no session id and no reason, so any connection is taken and last_end_ ends up empty.
void ConnectionManager::clear() { (void)take(); }

std::optional<ConnectionInfo> ConnectionManager::take(std::optional<corvane_core::Uuid> session_id,
                                                       std::string_view reason) {
  std::optional<ConnectionInfo> taken;
  {
    std::unique_lock lock(connection_mutex_);
    // With a session id, only that session's connection is taken. A mismatch, or no connection at
    // all, returns nullopt and leaves both the record and the quality figures untouched.
    if (session_id && (!connection_ || connection_->session_id != *session_id)) return std::nullopt;
    taken = std::exchange(connection_, std::nullopt);
    if (taken) {
      last_end_.reset();
      // An empty reason leaves no end record; take(id, "peer left") keeps {id, "peer left"} for
      // last_end.
      if (!reason.empty()) last_end_ = EndedConnection{taken->session_id, std::string(reason)};
    }
  }
  {
    std::unique_lock lock(quality_mutex_);
    // Reset even when no connection was held. It runs under its own mutex after the connection
    // lock is released, so the two locks are never held together.
    quality_ = {};
  }
  CORVANE_INFO("Connection cleared");
  return taken;
}

std::optional<ConnectionInfo> ConnectionManager::current() const {
  std::shared_lock lock(connection_mutex_);
  return connection_;
}

std::optional<EndedConnection> ConnectionManager::last_end() const {
  std::shared_lock lock(connection_mutex_);
  return last_end_;
}

ConnectionQuality ConnectionManager::quality() const {
  std::shared_lock lock(quality_mutex_);
  return quality_;
}

}  // namespace corvane_services::managers::connection
