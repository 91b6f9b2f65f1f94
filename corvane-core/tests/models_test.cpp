/*
 * Checks the record types and their status enums. For each enum it covers the stored number, the
 * lowercase text and how parsing falls back on unknown text, plus, for SessionStatus, a separate
 * capitalised name. For the records it checks that each is a one-byte-enum-holding aggregate built
 * by designated initialisers, and that equality compares whole records, so changing a single field
 * (including an optional being emptied) makes copies unequal. Identifier values come from a local
 * counter and matter only for being distinct.
 */
#include <chrono>
#include <type_traits>

#include <gtest/gtest.h>

#include "corvane_core/models/chat_message.hpp"
#include "corvane_core/models/connection_info.hpp"
#include "corvane_core/models/device.hpp"
#include "corvane_core/models/invitation.hpp"
#include "corvane_core/models/session.hpp"

namespace corvane_core::models {
namespace {

using corvane_common::ids::DeviceId;
using corvane_common::ids::InvitationId;
using corvane_common::ids::SessionId;
using corvane_common::ids::UserId;
using namespace std::chrono_literals;

// Distinct identifiers for records whose values do not matter.
Uuid next_uuid() {
  // Shared by every call in the process. Being one byte, it gives distinct values only for the
  // first 255 calls before wrapping.
  static std::uint8_t counter = 0;
  Uuid::Bytes bytes{};
  bytes[15] = ++counter;
  return Uuid::from_random_bytes(bytes);
}

static_assert(sizeof(DeviceStatus) == 1 && sizeof(SessionStatus) == 1);
// Aggregates, so the designated initialisers below can build them.
static_assert(std::is_aggregate_v<Device> && std::is_aggregate_v<ChatMessage> &&
              std::is_aggregate_v<Session> && std::is_aggregate_v<Invitation> &&
              std::is_aggregate_v<ConnectionInfo> && std::is_aggregate_v<ConnectionQuality>);

TEST(DeviceStatus, TextsAndNumbers) {
  struct Case {
    DeviceStatus status;
    int number;
    const char* text;
  };
  const Case cases[] = {
      {DeviceStatus::Online, 0, "online"},
      {DeviceStatus::Offline, 1, "offline"},
      {DeviceStatus::Busy, 2, "busy"},
      {DeviceStatus::Unknown, 3, "unknown"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(static_cast<int>(c.status), c.number);
    EXPECT_EQ(text(c.status), c.text);
    // Parsing the text gives back the same status.
    EXPECT_EQ(parse_device_status(c.text), c.status);
  }
}

TEST(DeviceStatus, AnyOtherTextIsUnknown) {
  // Parsing is exact and case-sensitive. Case changes, padding and empty text all fall back to
  // Unknown.
  for (const char* other : {"Online", "OFFLINE", " busy", "busy ", "", "away"}) {
    EXPECT_EQ(parse_device_status(other), DeviceStatus::Unknown) << other;
  }
}

TEST(SessionStatus, NamesTextsAndNumbers) {
  struct Case {
    SessionStatus status;
    int number;
    const char* name;
    const char* text;
  };
  const Case cases[] = {
      {SessionStatus::Pending, 0, "Pending", "pending"},
      {SessionStatus::Active, 1, "Active", "active"},
      {SessionStatus::Paused, 2, "Paused", "paused"},
      {SessionStatus::Ended, 3, "Ended", "ended"},
      {SessionStatus::Rejected, 4, "Rejected", "rejected"},
      {SessionStatus::TimedOut, 5, "TimedOut", "timedout"},
      {SessionStatus::Error, 6, "Error", "error"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(static_cast<int>(c.status), c.number);
    // The name is capitalised while the text is all lowercase, so the two differ for every status,
    // TimedOut most of all.
    EXPECT_EQ(name(c.status), c.name);
    EXPECT_EQ(text(c.status), c.text);
    EXPECT_EQ(parse_session_status(c.text), c.status);
  }
}

TEST(SessionStatus, AnyOtherTextIsPending) {
  // Here the fallback is Pending, not an error status.
  for (const char* other : {"Active", "timed_out", "TimedOut", "", "done"}) {
    EXPECT_EQ(parse_session_status(other), SessionStatus::Pending) << other;
  }
}

// The designated initialisers below list every field in declaration order, so a field that is
// missing, renamed or moved stops this file from compiling.
TEST(Records, FieldsInDeclaredOrderAndCompareWhole) {
  const Timestamp t0{std::chrono::sys_days{std::chrono::year{2025} / 1 / 31} + 100ns};
  const Device device{
      .id = DeviceId(next_uuid()),
      .address = "123456789",
      .name = "Desk",
      .platform = "linux",
      .hostname = "desk",
      .owner_id = UserId(next_uuid()),
      .status = DeviceStatus::Online,
      .unattended_enabled = true,
      .last_seen = t0,
      .registered_at = t0,
      .mac_address = "00:11:22:33:44:55",
      .public_key_fingerprint = "ab:cd",
  };
  Device other = device;
  EXPECT_EQ(other, device);
  other.public_key_fingerprint.reset();
  // Emptying one optional is enough to break equality.
  EXPECT_NE(other, device);

  const ChatMessage message{
      .id = next_uuid().to_string(),
      .session_id = SessionId(next_uuid()),
      .sender_id = UserId(next_uuid()),
      .sender_name = "desk",
      .content = "hello",
      .sent_at = t0,
      .read = false,
  };
  ChatMessage read_copy = message;
  read_copy.read = true;
  EXPECT_NE(read_copy, message);

  const Session session{
      .id = SessionId(next_uuid()),
      .connection_id = next_uuid(),
      .host_device_id = DeviceId(next_uuid()),
      .client_device_id = DeviceId(next_uuid()),
      .initiator_id = std::nullopt,
      .status = SessionStatus::Active,
      .permissions = 127,
      .created_at = t0,
      .connected_at = t0 + 1s,
      .ended_at = std::nullopt,
      .is_recording = false,
      .otp_used = "042000",
  };
  Session ended = session;
  ended.ended_at = t0 + 2s;
  EXPECT_NE(ended, session);

  const Invitation invitation{
      .id = InvitationId(next_uuid()),
      .session_id = session.id,
      .host_device_id = session.host_device_id,
      .otp = "042000",
      .permissions = 127,
      .created_at = t0,
      .expires_at = t0 + 300s,
      .used = false,
      .note = std::nullopt,
  };
  // A copy compares equal field for field.
  EXPECT_EQ(invitation, Invitation(invitation));

  const ConnectionInfo info{
      .id = next_uuid(),
      .session_id = session.id.uuid(),
      .peer_device_id = next_uuid(),
      .peer_name = "Remote PC",
      .is_host = true,
      .quality = ConnectionQuality{.latency_ms = 0,
                                   .fps = 0,
                                   .bitrate_kbps = 0,
                                   .packet_loss_pct = 0,
                                   .score = 0,
                                   .resolution_width = 0,
                                   .resolution_height = 0},
      .encrypted = true,
      .local_address = "123456789",
      .remote_address = std::nullopt,
      .transport = std::string(kTransportLan),
      .reconnect_attempts = 0,
  };
  ConnectionInfo scored = info;
  scored.quality.score = 80;
  EXPECT_NE(scored, info);
  // A value-initialised ConnectionQuality equals the all-zero one, so each of its members starts
  // at zero.
  EXPECT_EQ(ConnectionQuality{}, info.quality);
}

}  // namespace
}  // namespace corvane_core::models
