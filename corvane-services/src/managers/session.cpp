// SessionManager: pending, current and logged sessions.
#include "corvane_services/managers/session.hpp"

#include <algorithm>

#include <boost/json/value.hpp>

#include "corvane_common/random_ids.hpp"

namespace corvane_services::managers::session {

using corvane_core::CoreError;
using corvane_core::Result;
using corvane_core::models::SessionStatus;

void tag_invoke(const boost::json::value_from_tag&, boost::json::value& out,
                const SessionLogEntry& entry) {
  out = boost::json::object{
      {"message", entry.message},
      {"timestamp",
       corvane_core::format_rfc3339(entry.timestamp, corvane_core::UtcSuffix::PlusZero)},
  };
}

namespace {

CoreError not_found(const SessionId& id) {
  return CoreError::not_found("Session " + id.to_string() + " not found");
}

}  // namespace

Result<Session> pending_session(const SessionId& id, const DeviceId& host, const DeviceId& client,
                                std::uint32_t permissions, corvane_core::Timestamp created_at) {
  CORVANE_TRY_ASSIGN(const corvane_core::Uuid connection_id,
                     corvane_common::ids::new_random_uuid());
  return Session{
      .id = id,
      .connection_id = connection_id,
      .host_device_id = host,
      .client_device_id = client,
      .initiator_id = std::nullopt,
      .status = SessionStatus::Pending,
      .permissions = permissions,
      .created_at = created_at,
      .connected_at = std::nullopt,
      .ended_at = std::nullopt,
      .is_recording = false,
      .otp_used = std::nullopt,
  };
}

SessionManager::SessionManager(WallClock now) : now_(std::move(now)) {}

Result<Session> SessionManager::new_pending(const SessionId& id, const DeviceId& host,
                                            const DeviceId& client, std::uint32_t permissions) {
  CORVANE_TRY_ASSIGN(Session session, pending_session(id, host, client, permissions, now_()));
  add_pending(session);
  log("Session created: " + id.to_string());
  return session;
}

Result<Session> SessionManager::create_session(const DeviceId& host, const DeviceId& client) {
  CORVANE_TRY_ASSIGN(const SessionId id, corvane_common::ids::new_random<SessionId>());
  return new_pending(id, host, client, kAllPermissions);
}

Result<Session> SessionManager::create_session_with_id(const SessionId& id, const DeviceId& host,
                                                       const DeviceId& client,
                                                       std::uint32_t permissions) {
  return new_pending(id, host, client, permissions);
}

void SessionManager::add_pending(Session session) {
  std::unique_lock lock(pending_lock_);
  pending_.push_back(std::move(session));
}

Result<Session> SessionManager::accept_session(const SessionId& id) {
  std::unique_lock pending_lock(pending_lock_);
  auto found = std::find_if(pending_.begin(), pending_.end(),
                            [&](const Session& s) { return s.id == id; });
  if (found == pending_.end()) return not_found(id);
  Session session = std::move(*found);
  pending_.erase(found);
  session.connected_at = now_();
  session.status = SessionStatus::Active;
  {
    std::unique_lock current_lock(current_lock_);
    current_ = session;
  }
  {
    std::lock_guard start_lock(start_lock_);
    start_ = std::chrono::steady_clock::now();
  }
  log("Session accepted: " + id.to_string());
  return session;
}

Result<void> SessionManager::reject_session(const SessionId& id) {
  std::unique_lock pending_lock(pending_lock_);
  auto found = std::find_if(pending_.begin(), pending_.end(),
                            [&](const Session& s) { return s.id == id; });
  if (found == pending_.end()) return not_found(id);
  pending_.erase(found);
  log("Session rejected: " + id.to_string());
  return {};
}

void SessionManager::end_session() {
  std::unique_lock current_lock(current_lock_);
  if (!current_) return;
  log("Session ended: " + current_->id.to_string());
  current_.reset();
  std::lock_guard start_lock(start_lock_);
  start_.reset();
}

void SessionManager::log(std::string message) {
  SessionLogEntry entry{std::move(message), now_()};
  std::unique_lock lock(log_lock_);
  log_.push_back(std::move(entry));
}

std::vector<SessionLogEntry> SessionManager::logs() const {
  std::shared_lock lock(log_lock_);
  return log_;
}

std::vector<Session> SessionManager::pending() const {
  std::shared_lock lock(pending_lock_);
  return pending_;
}

std::optional<Session> SessionManager::current() const {
  std::shared_lock lock(current_lock_);
  return current_;
}

std::optional<std::chrono::steady_clock::time_point> SessionManager::session_start() const {
  std::lock_guard lock(start_lock_);
  return start_;
}

}  // namespace corvane_services::managers::session
