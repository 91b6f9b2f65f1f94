// SessionManager: the sessions of the running process, in memory only: the pending
// sessions in creation order, the one current session with the instant it began, and the
// session log that the UI shows. Nothing here is saved, expires or is trimmed.
//
// Thread-safe; no call blocks beyond its locks. Each piece of state has its own lock; a
// call holding one takes only locks later in the order pending, current, then the session
// start or the log (never these two together), so calls cannot deadlock one another.
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include <boost/json/fwd.hpp>

#include "corvane_common/ids.hpp"
#include "corvane_core/models/session.hpp"
#include "corvane_core/result.hpp"
#include "corvane_core/time.hpp"
#include "corvane_services/system_sources.hpp"

namespace corvane_services::managers::session {

using corvane_common::ids::DeviceId;
using corvane_common::ids::SessionId;
using corvane_core::models::Session;

// Every permission bit a session created here gets.
inline constexpr std::uint32_t kAllPermissions = 127;

struct SessionLogEntry {
  std::string message;
  corvane_core::Timestamp timestamp{};

  bool operator==(const SessionLogEntry&) const = default;
};

// JSON form: {"message": ..., "timestamp": RFC 3339 ending in "+00:00"}.
void tag_invoke(const boost::json::value_from_tag&, boost::json::value& out,
                const SessionLogEntry& entry);

// A pending session: the given ids, permissions and creation time, a fresh random
// connection id, no initiator, not connected, ended or recording, no code. Fails when the
// random generator does.
corvane_core::Result<Session> pending_session(const SessionId& id, const DeviceId& host,
                                              const DeviceId& client, std::uint32_t permissions,
                                              corvane_core::Timestamp created_at);

class SessionManager {
public:
  explicit SessionManager(WallClock now = system_now);
  SessionManager(const SessionManager&) = delete;
  SessionManager& operator=(const SessionManager&) = delete;

  // A new pending session between the two devices with fresh random id and connection
  // id and every permission; logs "Session created: SES-…". Fails, adding nothing, when
  // the random generator does.
  corvane_core::Result<Session> create_session(const DeviceId& host, const DeviceId& client);
  // The same with the given id and permission bits.
  corvane_core::Result<Session> create_session_with_id(const SessionId& id, const DeviceId& host,
                                 const DeviceId& client, std::uint32_t permissions);
  // Appends a pending session as it is, without a log line.
  void add_pending(Session session);

  // Moves the first pending session with this id to current (Active, connected now),
  // dropping an earlier current one, starts the session clock and logs
  // "Session accepted: SES-…". Fails with NotFound "Session SES-… not found".
  corvane_core::Result<Session> accept_session(const SessionId& id);
  // Drops the first pending session with this id and logs "Session rejected: SES-…".
  // Fails with NotFound "Session SES-… not found".
  corvane_core::Result<void> reject_session(const SessionId& id);
  // Ends the current session, if any: logs "Session ended: SES-…" and clears it and the
  // session clock.
  void end_session();

  // Appends a line to the session log with the current time.
  void log(std::string message);

  // Copies, each taken under its own read lock.
  std::vector<SessionLogEntry> logs() const;
  std::vector<Session> pending() const;
  std::optional<Session> current() const;
  std::optional<std::chrono::steady_clock::time_point> session_start() const;

private:
  corvane_core::Result<Session> new_pending(const SessionId& id, const DeviceId& host,
                                            const DeviceId& client, std::uint32_t permissions);

  WallClock now_;
  mutable std::shared_mutex pending_lock_;
  std::vector<Session> pending_;
  mutable std::shared_mutex current_lock_;
  std::optional<Session> current_;
  mutable std::mutex start_lock_;
  std::optional<std::chrono::steady_clock::time_point> start_;
  mutable std::shared_mutex log_lock_;
  std::vector<SessionLogEntry> log_;
};

}  // namespace corvane_services::managers::session
