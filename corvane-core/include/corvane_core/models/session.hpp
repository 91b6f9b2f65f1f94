// Session: one remote-control engagement between a host device and a viewing device.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <boost/json/fwd.hpp>

#include "corvane_common/ids.hpp"
#include "corvane_core/time.hpp"
#include "corvane_core/uuid.hpp"

namespace corvane_core::models {

enum class SessionStatus : std::uint8_t {
  Pending = 0,
  Active = 1,
  Paused = 2,
  Ended = 3,
  Rejected = 4,
  TimedOut = 5,
  Error = 6,
};

// The variant's name, as event texts show it: "Pending" … "TimedOut", "Error".
constexpr std::string_view name(SessionStatus status) {
  switch (status) {
    case SessionStatus::Pending: return "Pending";
    case SessionStatus::Active: return "Active";
    case SessionStatus::Paused: return "Paused";
    case SessionStatus::Ended: return "Ended";
    case SessionStatus::Rejected: return "Rejected";
    case SessionStatus::TimedOut: return "TimedOut";
    case SessionStatus::Error: return "Error";
  }
  return "Error";
}

// The stored and JSON text: "pending" … "timedout", "error".
constexpr std::string_view text(SessionStatus status) {
  switch (status) {
    case SessionStatus::Pending: return "pending";
    case SessionStatus::Active: return "active";
    case SessionStatus::Paused: return "paused";
    case SessionStatus::Ended: return "ended";
    case SessionStatus::Rejected: return "rejected";
    case SessionStatus::TimedOut: return "timedout";
    case SessionStatus::Error: return "error";
  }
  return "error";
}

// Exact, case-sensitive match of the texts; anything unknown reads as Pending.
constexpr SessionStatus parse_session_status(std::string_view value) {
  if (value == "active") return SessionStatus::Active;
  if (value == "paused") return SessionStatus::Paused;
  if (value == "ended") return SessionStatus::Ended;
  if (value == "rejected") return SessionStatus::Rejected;
  if (value == "timedout") return SessionStatus::TimedOut;
  if (value == "error") return SessionStatus::Error;
  return SessionStatus::Pending;
}

// A session's permission bits: what its viewer may do on the host. The host reads the
// pointer bit (pointer, buttons, wheel) and the keyboard bit; a session granted everything
// carries the seven low bits.
inline constexpr std::uint32_t kPermitPointer = 2;
inline constexpr std::uint32_t kPermitKeyboard = 4;
inline constexpr std::uint32_t kAllPermissions = 127;

struct Session {
  corvane_common::ids::SessionId id;
  // Names the underlying connection.
  Uuid connection_id;
  corvane_common::ids::DeviceId host_device_id;
  corvane_common::ids::DeviceId client_device_id;
  std::optional<corvane_common::ids::UserId> initiator_id;
  SessionStatus status = SessionStatus::Pending;
  std::uint32_t permissions = 0;
  Timestamp created_at{};
  // Set when the session is accepted.
  std::optional<Timestamp> connected_at;
  std::optional<Timestamp> ended_at;
  bool is_recording = false;
  // The one-time code the session was opened with.
  std::optional<std::string> otp_used;

  bool operator==(const Session&) const = default;
};

// JSON form: the fields in order; identifiers bare, the status as its text, times RFC 3339
// ending in "Z", absent values null.
void tag_invoke(const boost::json::value_from_tag&, boost::json::value& out, const Session& session);

}  // namespace corvane_core::models
