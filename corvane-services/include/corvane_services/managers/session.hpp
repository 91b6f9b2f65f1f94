// SessionManager: the sessions of the running process, in memory only: the pending
// sessions in creation order, the one current session with the instant it began, and the
// session log that the UI shows. Remote parties create pending sessions and log lines, so
// both are bounded: a pending session expires, the oldest makes way for a new one beyond
// the cap, and the log keeps its newest lines.
//
// Thread-safe: all state sits behind one mutex, held for the length of a call and never
// across anything that waits.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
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

// Every permission bit: what a session created here gets.
using corvane_core::models::kAllPermissions;

// Whether a pending session may make way for a newer one beyond the cap. One that is
// Never evicted is answered by its creator (accepted or rejected), which bounds how many
// it holds; it still expires.
enum class Eviction : std::uint8_t { Allowed, Never };

struct SessionLimits {
  // A pending session nobody accepted or rejected in this long is dropped: a little longer
  // than the 125 s a connection request waits for its answer.
  std::chrono::steady_clock::duration pending_lifetime = std::chrono::seconds(130);
  // Pending sessions held at once; a new one beyond them drops the oldest that may be
  // evicted.
  std::size_t max_pending = 32;
  // Lines the session log keeps; the oldest go first.
  std::size_t max_log_entries = 1000;
};

// The monotonic clock that pending sessions age by and the session clock reads.
using MonotonicClock = std::function<std::chrono::steady_clock::time_point()>;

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
  explicit SessionManager(WallClock now = system_now, SessionLimits limits = {},
                          MonotonicClock monotonic = std::chrono::steady_clock::now);
  SessionManager(const SessionManager&) = delete;
  SessionManager& operator=(const SessionManager&) = delete;

  // A new pending session between the two devices with fresh random id and connection
  // id and every permission; logs "Session created: SES-…". Fails, adding nothing, when
  // the random generator does.
  corvane_core::Result<Session> create_session(const DeviceId& host, const DeviceId& client);
  // The same with the given id and permission bits.
  corvane_core::Result<Session> create_session_with_id(const SessionId& id, const DeviceId& host,
                                                       const DeviceId& client, std::uint32_t permissions,
                                                       Eviction eviction = Eviction::Allowed);
  // Appends a pending session as it is, without a log line.
  void add_pending(Session session);

  // Moves the first pending session with this id to current (Active, connected now),
  // dropping an earlier current one, starts the session clock and logs
  // "Session accepted: SES-…". Fails with NotFound "Session SES-… not found" (an expired
  // one too).
  corvane_core::Result<Session> accept_session(const SessionId& id);
  // Drops the first pending session with this id and logs "Session rejected: SES-…".
  // Fails with NotFound "Session SES-… not found".
  corvane_core::Result<void> reject_session(const SessionId& id);
  // Ends the current session, if any: logs "Session ended: SES-…" and clears it and the
  // session clock.
  void end_session();

  // Appends a line to the session log with the current time.
  void log(std::string message);

  // Copies; the pending sessions without those expired.
  std::vector<SessionLogEntry> logs() const;
  std::vector<Session> pending() const;
  std::optional<Session> current() const;
  std::optional<std::chrono::steady_clock::time_point> session_start() const;

private:
  struct Pending {
    Session session;
    std::chrono::steady_clock::time_point added;
    Eviction eviction = Eviction::Allowed;
  };

  corvane_core::Result<Session> new_pending(const SessionId& id, const DeviceId& host, const DeviceId& client,
                                            std::uint32_t permissions, Eviction eviction);
  // The rest take the lock held.
  bool expired(const Pending& pending, std::chrono::steady_clock::time_point now) const;
  void drop_expired();
  void add_pending_locked(Session session, Eviction eviction);
  void log_locked(std::string message);

  const WallClock now_;
  const SessionLimits limits_;
  const MonotonicClock monotonic_;

  mutable std::mutex mutex_;
  std::deque<Pending> pending_;
  std::optional<Session> current_;
  std::optional<std::chrono::steady_clock::time_point> start_;
  std::deque<SessionLogEntry> log_;
};

}  // namespace corvane_services::managers::session
