// The JSON forms of the records: key order, bare identifiers, "Z" times and nulls.
#include <chrono>
#include <string>

#include <boost/json/serialize.hpp>
#include <boost/json/value_from.hpp>
#include <gtest/gtest.h>

#include "corvane_core/models/address_book_entry.hpp"
#include "corvane_core/models/chat_message.hpp"
#include "corvane_core/models/connection_history_entry.hpp"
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

// Aborts the test binary at start-up through value() if a literal below is not a valid UUID.
Uuid uuid(std::string_view text) { return Uuid::parse(text).value(); }

// The four UUIDs differ only in their last digit, so each key in the expected JSON shows which one
// was written.
const Uuid kA = uuid("0a1b2c3d-0000-4000-8000-00000000000a");
const Uuid kB = uuid("0a1b2c3d-0000-4000-8000-00000000000b");
const Uuid kC = uuid("0a1b2c3d-0000-4000-8000-00000000000c");
const Uuid kD = uuid("0a1b2c3d-0000-4000-8000-00000000000d");
// A whole-second instant. The tests add sub-second offsets to show how fractions are printed.
const Timestamp kT{std::chrono::sys_days{std::chrono::year{2025} / 1 / 31} + 12h + 34min + 56s};

template <class T>
std::string json(const T& record) {
  // Compact serialization with no spaces, so the expected strings fix both the key order and the
  // exact bytes.
  return boost::json::serialize(boost::json::value_from(record));
}

TEST(RecordJson, DeviceFullAndEmpty) {
  Device device{
      .id = DeviceId(kA),
      .address = "012345678",
      .name = "Desk \"one\"",
      .platform = "linux",
      .hostname = "desk",
      .owner_id = UserId(kB),
      .status = DeviceStatus::Busy,
      .unattended_enabled = true,
      .last_seen = kT + 100ns,
      .registered_at = kT + 5ms,
      .mac_address = "00:11:22:33:44:55",
      .public_key_fingerprint = "ab:cd",
  };
  // Fractions are printed in groups of three digits, as few as needed: +100ns gives nine digits,
  // +5ms gives ".005", and a whole second gives none. Identifiers appear as bare UUIDs, and the
  // status is its lowercase text.
  EXPECT_EQ(json(device),
            R"({"id":"0a1b2c3d-0000-4000-8000-00000000000a","address":"012345678",)"
            R"("name":"Desk \"one\"","platform":"linux","hostname":"desk",)"
            R"("owner_id":"0a1b2c3d-0000-4000-8000-00000000000b","status":"busy",)"
            R"("unattended_enabled":true,"last_seen":"2025-01-31T12:34:56.000000100Z",)"
            R"("registered_at":"2025-01-31T12:34:56.005Z","mac_address":"00:11:22:33:44:55",)"
            R"("public_key_fingerprint":"ab:cd"})");

  // Empty optionals still write their key, with null as the value, in the same place.
  device.owner_id.reset();
  device.last_seen.reset();
  device.mac_address.reset();
  device.public_key_fingerprint.reset();
  device.status = DeviceStatus::Offline;
  device.unattended_enabled = false;
  EXPECT_EQ(json(device),
            R"({"id":"0a1b2c3d-0000-4000-8000-00000000000a","address":"012345678",)"
            R"("name":"Desk \"one\"","platform":"linux","hostname":"desk","owner_id":null,)"
            R"("status":"offline","unattended_enabled":false,"last_seen":null,)"
            R"("registered_at":"2025-01-31T12:34:56.005Z","mac_address":null,)"
            R"("public_key_fingerprint":null})");
}

TEST(RecordJson, AddressBookEntryUsesTheKeyGroup) {
  AddressBookEntry entry{
      .id = kA.to_string(),
      .device_id = DeviceId(kB),
      .address = "123456789",
      .name = "Alice",
      .notes = "note",
      .group = "work",
      .is_favorite = true,
      .last_connected = kT,
      .created_at = kT + 1us,
  };
  // +1us shows as six fraction digits, and the unshifted time has no fraction.
  EXPECT_EQ(json(entry),
            R"({"id":"0a1b2c3d-0000-4000-8000-00000000000a",)"
            R"("device_id":"0a1b2c3d-0000-4000-8000-00000000000b","address":"123456789",)"
            R"("name":"Alice","notes":"note","group":"work","is_favorite":true,)"
            R"("last_connected":"2025-01-31T12:34:56Z","created_at":"2025-01-31T12:34:56.000001Z"})");

  // device_id is optional here, unlike in Device, so it also turns into null.
  entry.device_id.reset();
  entry.notes.reset();
  entry.group.reset();
  entry.last_connected.reset();
  entry.is_favorite = false;
  EXPECT_EQ(json(entry),
            R"({"id":"0a1b2c3d-0000-4000-8000-00000000000a","device_id":null,)"
            R"("address":"123456789","name":"Alice","notes":null,"group":null,)"
            R"("is_favorite":false,"last_connected":null,"created_at":"2025-01-31T12:34:56.000001Z"})");
}

TEST(RecordJson, ChatMessage) {
  const ChatMessage message{
      .id = kA.to_string(),
      .session_id = SessionId(kB),
      .sender_id = UserId(kC),
      .sender_name = "desk",
      .content = "h\u00e9llo \"'; DROP TABLE x;--",
      .sent_at = kT,
      .read = false,
  };
  EXPECT_EQ(json(message),
            R"({"id":"0a1b2c3d-0000-4000-8000-00000000000a",)"
            R"("session_id":"0a1b2c3d-0000-4000-8000-00000000000b",)"
            R"("sender_id":"0a1b2c3d-0000-4000-8000-00000000000c","sender_name":"desk",)"
            "\"content\":\"h\u00e9llo \\\"'; DROP TABLE x;--\","
            R"("sent_at":"2025-01-31T12:34:56Z","read":false})");
}

TEST(RecordJson, ConnectionHistoryEntry) {
  // The id here is free text, not a UUID.
  ConnectionHistoryEntry entry{
      .id = "h1",
      .remote_address = "987654321",
      .remote_name = "Laptop",
      .was_host = true,
      .started_at = kT,
      .ended_at = kT + 90s,
      .duration_secs = 18'446'744'073'709'551'615u,
      .end_reason = "Disconnected by user",
      .avg_quality_score = 255,
  };
  // duration_secs holds the largest 64-bit unsigned value, and the expected text shows every digit
  // written exactly. +90s moves 12:34:56 to 12:36:26.
  EXPECT_EQ(json(entry),
            R"({"id":"h1","remote_address":"987654321","remote_name":"Laptop","was_host":true,)"
            R"("started_at":"2025-01-31T12:34:56Z","ended_at":"2025-01-31T12:36:26Z",)"
            R"("duration_secs":18446744073709551615,"end_reason":"Disconnected by user",)"
            R"("avg_quality_score":255})");
  entry.ended_at.reset();
  // Only the key's presence as null is checked, not the whole string.
  EXPECT_NE(json(entry).find(R"("ended_at":null,)"), std::string::npos);
}

TEST(RecordJson, SessionFullAndEmpty) {
  // connection_id is a plain Uuid, not a typed identifier, yet it is written the same bare way.
  Session session{
      .id = SessionId(kA),
      .connection_id = kB,
      .host_device_id = DeviceId(kC),
      .client_device_id = DeviceId(kD),
      .initiator_id = UserId(kA),
      .status = SessionStatus::TimedOut,
      .permissions = 4'294'967'295u,
      .created_at = kT,
      .connected_at = kT + 1s,
      .ended_at = kT + 2s,
      .is_recording = true,
      .otp_used = "042000",
  };
  // permissions holds the largest 32-bit unsigned value. The status text "timedout" has no
  // separator.
  EXPECT_EQ(json(session),
            R"({"id":"0a1b2c3d-0000-4000-8000-00000000000a",)"
            R"("connection_id":"0a1b2c3d-0000-4000-8000-00000000000b",)"
            R"("host_device_id":"0a1b2c3d-0000-4000-8000-00000000000c",)"
            R"("client_device_id":"0a1b2c3d-0000-4000-8000-00000000000d",)"
            R"("initiator_id":"0a1b2c3d-0000-4000-8000-00000000000a","status":"timedout",)"
            R"("permissions":4294967295,"created_at":"2025-01-31T12:34:56Z",)"
            R"("connected_at":"2025-01-31T12:34:57Z","ended_at":"2025-01-31T12:34:58Z",)"
            R"("is_recording":true,"otp_used":"042000"})");

  session.initiator_id.reset();
  session.connected_at.reset();
  session.ended_at.reset();
  session.otp_used.reset();
  session.status = SessionStatus::Pending;
  // Fields that are not optional, such as is_recording, keep their values.
  EXPECT_EQ(json(session),
            R"({"id":"0a1b2c3d-0000-4000-8000-00000000000a",)"
            R"("connection_id":"0a1b2c3d-0000-4000-8000-00000000000b",)"
            R"("host_device_id":"0a1b2c3d-0000-4000-8000-00000000000c",)"
            R"("client_device_id":"0a1b2c3d-0000-4000-8000-00000000000d",)"
            R"("initiator_id":null,"status":"pending","permissions":4294967295,)"
            R"("created_at":"2025-01-31T12:34:56Z","connected_at":null,"ended_at":null,)"
            R"("is_recording":true,"otp_used":null})");
}

TEST(RecordJson, Invitation) {
  const Invitation invitation{
      .id = InvitationId(kA),
      .session_id = SessionId(kB),
      .host_device_id = DeviceId(kC),
      .otp = "042000",
      .permissions = 127,
      .created_at = kT + 123456700ns,
      .expires_at = kT + 123456700ns + 300s,
      .used = false,
      .note = std::nullopt,
  };
  // The 123456700ns offset keeps all nine fraction digits, and +300s moves the minutes from 34 to
  // 39.
  EXPECT_EQ(json(invitation),
            R"({"id":"0a1b2c3d-0000-4000-8000-00000000000a",)"
            R"("session_id":"0a1b2c3d-0000-4000-8000-00000000000b",)"
            R"("host_device_id":"0a1b2c3d-0000-4000-8000-00000000000c","otp":"042000",)"
            R"("permissions":127,"created_at":"2025-01-31T12:34:56.123456700Z",)"
            R"("expires_at":"2025-01-31T12:39:56.123456700Z","used":false,"note":null})");
}

}  // namespace
}  // namespace corvane_core::models
