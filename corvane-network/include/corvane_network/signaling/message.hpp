// The signalling message: the closed set of kinds that pass between an instance and the
// signalling server, and their JSON text. Pure data and pure functions.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "corvane_core/error.hpp"
#include "corvane_core/result.hpp"
#include "corvane_core/uuid.hpp"

namespace corvane_network::signaling {

using corvane_core::Uuid;

struct DiscoveredDevice {
  Uuid device_id;
  std::string address;
  std::string name;
  std::string public_key;
  bool online = false;
  std::int64_t last_seen = 0;
  std::string app_version;
  std::string protocol_version;
  bool operator==(const DiscoveredDevice&) const = default;
};

namespace message {

struct Authenticate {
  Uuid device_id;
  std::string token;
  bool operator==(const Authenticate&) const = default;
};
struct AuthenticateAck {
  bool success = false;
  std::optional<std::string> session_token;
  std::string message;
  bool operator==(const AuthenticateAck&) const = default;
};
struct Register {
  Uuid device_id;
  std::string address;
  std::string name;
  std::string public_key;
  std::string app_version;
  std::string protocol_version;
  bool operator==(const Register&) const = default;
};
struct RegisterChallenge {
  std::string nonce;
  bool operator==(const RegisterChallenge&) const = default;
};
struct RegisterProof {
  std::string signature;
  bool operator==(const RegisterProof&) const = default;
};
struct RegisterAck {
  bool success = false;
  std::string message;
  std::string protocol_version;
  std::string server_protocol_version;
  bool operator==(const RegisterAck&) const = default;
};
struct SessionCreate {
  Uuid session_id;
  Uuid host_id;
  Uuid client_id;
  std::uint32_t permissions = 0;
  bool operator==(const SessionCreate&) const = default;
};
struct SessionTerminate {
  Uuid session_id;
  std::string reason;
  bool operator==(const SessionTerminate&) const = default;
};
struct DiscoverDevices {
  std::string query;
  bool operator==(const DiscoverDevices&) const = default;
};
struct DiscoverResponse {
  std::vector<DiscoveredDevice> devices;
  bool operator==(const DiscoverResponse&) const = default;
};
struct ConnectRequest {
  Uuid session_id;
  std::string target_address;
  Uuid initiator_id;
  std::uint32_t permissions = 0;
  std::optional<std::string> password;
  std::string initiator_name;
  std::string initiator_address;
  bool operator==(const ConnectRequest&) const = default;
};
struct ConnectResponse {
  Uuid session_id;
  bool accepted = false;
  std::optional<std::string> reason;
  // Left out of the JSON entirely when absent.
  std::optional<std::string> session_key;
  bool operator==(const ConnectResponse&) const = default;
};
struct IceCandidate {
  Uuid session_id;
  std::string candidate;
  std::optional<std::string> sdp_mid;
  std::optional<std::uint32_t> sdp_mline_index;
  bool operator==(const IceCandidate&) const = default;
};
struct SessionDescription {
  Uuid session_id;
  std::string sdp;
  std::string sdp_type;
  bool operator==(const SessionDescription&) const = default;
};
struct Ping {
  std::int64_t timestamp = 0;
  bool operator==(const Ping&) const = default;
};
struct Pong {
  std::int64_t timestamp = 0;
  bool operator==(const Pong&) const = default;
};
struct DeviceOffline {
  Uuid device_id;
  bool operator==(const DeviceOffline&) const = default;
};
struct Error {
  std::uint32_t code = 0;
  std::string message;
  bool operator==(const Error&) const = default;
};
struct SessionRelayReady {
  Uuid session_id;
  std::string relay_host;
  std::uint16_t relay_port = 0;
  std::string token;
  std::string role;
  bool operator==(const SessionRelayReady&) const = default;
};

}  // namespace message

// The variant order is fixed: it orders the names in the reader's unknown-variant error.
using SignalingMessageVariant =
    std::variant<message::Authenticate, message::AuthenticateAck, message::Register,
                 message::RegisterChallenge, message::RegisterProof, message::RegisterAck,
                 message::SessionCreate, message::SessionTerminate, message::DiscoverDevices,
                 message::DiscoverResponse, message::ConnectRequest, message::ConnectResponse,
                 message::IceCandidate, message::SessionDescription, message::Ping,
                 message::Pong, message::DeviceOffline, message::Error,
                 message::SessionRelayReady>;

struct SignalingMessage {
  SignalingMessageVariant value;

  template <class T>
  SignalingMessage(T payload) : value(std::move(payload)) {}

  // The wire tag: the variant's name, e.g. "ConnectRequest".
  std::string_view type_name() const;

  template <class T>
  bool is() const { return std::holds_alternative<T>(value); }
  template <class T>
  const T* get_if() const { return std::get_if<T>(&value); }

  // Compact JSON, "type" first then "payload"; never fails.
  std::string to_json() const;

  // Reads the whole text of one frame: both envelope forms, unknown keys skipped, strict
  // value kinds and ranges, nesting at most 128 deep. Fails with a Serialization error
  // whose JsonError displays as "<message> at line L column C", the column being that of
  // the last byte read. The messages of the format:
  //   "missing field `type`" / "`payload`" / "`<field>`" (the first missing in field order)
  //   "duplicate field `<key>`"
  //   "unknown variant `<name>`, expected one of `Authenticate`, ..., `SessionRelayReady`"
  //   "invalid length <n>, expected adjacently tagged enum SignalingMessage" (array form)
  //   "invalid length <n>, expected struct DiscoveredDevice with 8 elements"
  //   "invalid type: <found>, expected <what>", <found> being e.g. integer `5`,
  //     floating point `1.0`, string "x", boolean `true`, null, sequence or map
  //   "invalid value: integer `<n>`, expected u16" / "u32" / "i64"
  //   "UUID parsing failed: <reason>"
  //   "trailing characters", "trailing comma", "recursion limit exceeded", "expected value",
  //   "EOF while parsing ..." and the JSON parser's own words for other syntax faults.
  // Values under keys nobody reads are only checked for being well formed, at any depth.
  static corvane_core::Result<SignalingMessage> from_json(std::string_view text);

  bool operator==(const SignalingMessage&) const = default;
};

}  // namespace corvane_network::signaling
