// Application events: what happened somewhere in the process, as carried on the event bus,
// and the one-line text each event shows in the bus's log lines.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

#include "corvane_common/ids.hpp"
#include "corvane_core/models/chat_message.hpp"
#include "corvane_core/models/connection_info.hpp"
#include "corvane_core/models/device.hpp"
#include "corvane_core/models/session.hpp"
#include "corvane_core/uuid.hpp"

namespace corvane_services::events {

// The band of a connection quality score.
enum class QualityLevel : std::uint8_t {
  Excellent,  // 80 to 100
  Good,       // 60 to 79
  Fair,       // 40 to 59
  Poor,       // 20 to 39
  Critical,   // 0 to 19, and anything above 100
};

QualityLevel quality_level_from_score(std::uint8_t score);
std::string_view name(QualityLevel level);

// Each event owns its payload: records and texts are copies, taken when the event is made.

struct DeviceRegistered {
  corvane_core::models::Device device;
  bool operator==(const DeviceRegistered&) const = default;
};

struct DeviceStatusChanged {
  corvane_common::ids::DeviceId device_id;
  bool online = false;
  bool operator==(const DeviceStatusChanged&) const = default;
};

struct ConnectionRequest {
  std::string peer_name;
  std::string peer_address;
  corvane_core::Uuid session_id;
  bool operator==(const ConnectionRequest&) const = default;
};

struct Connected {
  corvane_core::models::ConnectionInfo connection;
  // Whether the audit trail itemises it: false for a session counted in the summary of
  // its source's sessions instead (see AuditLog::admit_session).
  bool itemised = true;
  bool operator==(const Connected&) const = default;
};

struct QualityChanged {
  // 0 to 100.
  std::uint8_t score = 0;
  bool operator==(const QualityChanged&) const = default;
};

struct ConnectionEnded {
  // The ended connection's session.
  corvane_core::Uuid session_id;
  std::string reason;
  bool operator==(const ConnectionEnded&) const = default;
};

struct SessionUpdated {
  corvane_core::models::Session session;
  bool operator==(const SessionUpdated&) const = default;
};

struct ChatReceived {
  corvane_core::models::ChatMessage message;
  bool operator==(const ChatReceived&) const = default;
};

struct TransferProgress {
  std::string file_name;
  std::uint64_t total_bytes = 0;
  std::uint64_t transferred_bytes = 0;
  bool operator==(const TransferProgress&) const = default;
};

struct TransferFinished {
  std::string file_name;
  bool success = false;
  bool operator==(const TransferFinished&) const = default;
};

struct SettingsChanged {
  std::string description;
  bool operator==(const SettingsChanged&) const = default;
};

struct UpdateAvailable {
  std::string version;
  std::string download_url;
  bool operator==(const UpdateAvailable&) const = default;
};

struct Error {
  std::string component;
  std::string message;
  bool operator==(const Error&) const = default;
};

using AppEvent =
    std::variant<DeviceRegistered, DeviceStatusChanged, ConnectionRequest, Connected,
                 QualityChanged, ConnectionEnded, SessionUpdated, ChatReceived, TransferProgress,
                 TransferFinished, SettingsChanged, UpdateAvailable, Error>;

// The event's display text, e.g. "Quality: Good (79)" or "Transfer a.bin: 33.3%".
std::string to_string(const AppEvent& event);

}  // namespace corvane_services::events
