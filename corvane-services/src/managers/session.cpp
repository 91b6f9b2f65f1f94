// SessionManager: pending, current and logged sessions.
#include "corvane_services/managers/session.hpp"

#include <algorithm>

#include <boost/json/value.hpp>

#include "corvane_common/logging.hpp"
#include "corvane_common/random_ids.hpp"

CORVANE_LOG_TARGET("corvane_services::managers::session");

namespace corvane_services::managers::session {

using corvane_core::CoreError;
using corvane_core::Result;
using corvane_core::models::SessionStatus;

// Boost.JSON conversion hook: a log entry becomes an object holding its message and an RFC 3339
// timestamp.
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

// Builds a Pending session with a fresh random connection id on each call. If id generation fails,
// its error is returned and nothing else happens.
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

SessionManager::SessionManager(WallClock now, SessionLimits limits, MonotonicClock monotonic)
    : now_(std::move(now)), limits_(limits), monotonic_(std::move(monotonic)) {}

// Random-id generation and the wall-clock reading both happen before the lock is taken; only the
// insert and the log entry are made under it. The session is returned even when add_pending_locked
// did not store it.
Result<Session> SessionManager::new_pending(const SessionId& id, const DeviceId& host,
                                            const DeviceId& client, std::uint32_t permissions,
                                            Eviction eviction) {
  CORVANE_TRY_ASSIGN(Session session, pending_session(id, host, client, permissions, now_()));
  std::lock_guard lock(mutex_);
  add_pending_locked(session, eviction);
  log_locked("Session created: " + id.to_string());
  return session;
}

Result<Session> SessionManager::create_session(const DeviceId& host, const DeviceId& client) {
  // Uses a fresh random id, every permission and an evictable entry.
  CORVANE_TRY_ASSIGN(const SessionId id, corvane_common::ids::new_random<SessionId>());
  return new_pending(id, host, client, kAllPermissions, Eviction::Allowed);
}

Result<Session> SessionManager::create_session_with_id(const SessionId& id, const DeviceId& host,
                                                       const DeviceId& client,
                                                       std::uint32_t permissions, Eviction eviction) {
  return new_pending(id, host, client, permissions, eviction);
}

// Unlike new_pending, this stores the given session as it is and adds no log entry.
void SessionManager::add_pending(Session session) {
  std::lock_guard lock(mutex_);
  add_pending_locked(std::move(session), Eviction::Allowed);
}

// Age is measured on the monotonic clock from when the entry was stored, so wall-clock changes
// neither shorten nor lengthen it.
bool SessionManager::expired(const Pending& pending, std::chrono::steady_clock::time_point now) const {
  return now - pending.added >= limits_.pending_lifetime;
}

void SessionManager::drop_expired() {
  // Sessions are added in time order, so the expired ones lead.
  const auto now = monotonic_();
  // Runs under mutex_ before each lookup or insert. pending() filters expired entries itself
  // instead of calling this.
  while (!pending_.empty() && expired(pending_.front(), now)) {
    CORVANE_DEBUG("Pending session expired", field("session", pending_.front().session.id.to_string()));
    pending_.pop_front();
  }
}

void SessionManager::add_pending_locked(Session session, Eviction eviction) {
  drop_expired();
  // Evicts the oldest evictable entries until there is room. Entries marked Never are skipped, so
  // when none can go the loop ends and the queue can grow past max_pending. Example: with
  // max_pending 2 and a queue of [A Never, B Allowed], B is dropped and the new session becomes
  // the second entry.
  while (pending_.size() >= limits_.max_pending) {
    const auto oldest = std::find_if(pending_.begin(), pending_.end(),
                                     [](const Pending& p) { return p.eviction == Eviction::Allowed; });
    if (oldest == pending_.end()) break;
    CORVANE_WARN("Too many pending sessions; dropping the oldest", field("session", oldest->session.id.to_string()));
    pending_.erase(oldest);
  }
  // With max_pending 0, an evictable session is not stored at all, while a Never session always
  // is.
  if (limits_.max_pending > 0 || eviction == Eviction::Never) {
    pending_.push_back(Pending{std::move(session), monotonic_(), eviction});
  }
}

Result<Session> SessionManager::accept_session(const SessionId& id) {
  std::lock_guard lock(mutex_);
  drop_expired();
  auto found = std::find_if(pending_.begin(), pending_.end(),
                            [&](const Pending& p) { return p.session.id == id; });
  if (found == pending_.end()) return not_found(id);
  // The session moves from pending_ into current_, replacing any current session without an
  // "ended" log entry.
  Session session = std::move(found->session);
  pending_.erase(found);
  session.connected_at = now_();
  session.status = SessionStatus::Active;
  current_ = session;
  // start_ is on the monotonic clock, while connected_at is wall time.
  start_ = monotonic_();
  log_locked("Session accepted: " + id.to_string());
  return session;
}

Result<void> SessionManager::reject_session(const SessionId& id) {
  std::lock_guard lock(mutex_);
  drop_expired();
  auto found = std::find_if(pending_.begin(), pending_.end(),
                            [&](const Pending& p) { return p.session.id == id; });
  if (found == pending_.end()) return not_found(id);
  pending_.erase(found);
  log_locked("Session rejected: " + id.to_string());
  return {};
}

void SessionManager::end_session() {
  std::lock_guard lock(mutex_);
  // Nothing is logged or changed when no session is current.
  if (!current_) return;
  log_locked("Session ended: " + current_->id.to_string());
  current_.reset();
  start_.reset();
}

void SessionManager::log(std::string message) {
  std::lock_guard lock(mutex_);
  log_locked(std::move(message));
}

// Callers hold mutex_. Keeps the newest max_log_entries: with a cap of 3, the fourth message
// pushes out the first, and a cap of 0 leaves the log empty after each call.
void SessionManager::log_locked(std::string message) {
  log_.push_back(SessionLogEntry{std::move(message), now_()});
  while (log_.size() > limits_.max_log_entries) log_.pop_front();
}

std::vector<SessionLogEntry> SessionManager::logs() const {
  std::lock_guard lock(mutex_);
  return {log_.begin(), log_.end()};
}

// Skips expired entries without removing them, since the method is const; they are removed at the
// next drop_expired.
std::vector<Session> SessionManager::pending() const {
  std::lock_guard lock(mutex_);
  const auto now = monotonic_();
  std::vector<Session> sessions;
  for (const Pending& p : pending_) {
    if (!expired(p, now)) sessions.push_back(p.session);
  }
  return sessions;
}

// Returns a copy, so later changes in the manager do not reach it.
std::optional<Session> SessionManager::current() const {
  std::lock_guard lock(mutex_);
  return current_;
}

std::optional<std::chrono::steady_clock::time_point> SessionManager::session_start() const {
  std::lock_guard lock(mutex_);
  return start_;
}

}  // namespace corvane_services::managers::session
