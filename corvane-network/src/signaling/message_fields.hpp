// The field tables of the signalling messages: for every variant and for DiscoveredDevice,
// the keys in writing order with their kind and what a missing key means. The writer and
// the reader both walk these tables, so the two cannot disagree on a name or an order.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "corvane_network/signaling/message.hpp"

namespace corvane_network::signaling::fields {

// Each kind names one C++ member type the writer can handle; kind_of gives the mapping.
enum class Kind : std::uint8_t { Uuid, Text, Bool, U16, U32, I64, OptionalText, OptionalU32, Devices };

// What reading makes of a key that is not there, and whether writing leaves it out.
enum class Absent : std::uint8_t {
  // Required is the default when field() is given no mode.
  Required,
  // Read as none; written as null.
  None,
  // Read as none; key and value left out of the text.
  NoneOmitted,
  // Read as the empty text; always written.
  Empty,
};

// `at` erases the member's type. Given the address of an object of the table's type, it returns
// the address of the one member this entry describes.
struct Field {
  std::string_view name;
  Kind kind;
  Absent absent;
  // The member inside an object of the table's type.
  void* (*at)(void* object);
};

// class_of and member_of are declared but never defined. They are used only inside decltype, to
// pull the class and member type out of a member pointer.
template <class C, class M>
C class_of(M C::*);
template <class C, class M>
M member_of(M C::*);

// One instance is made per member pointer, and its address is the `at` of that member's entry.
template <auto Member>
void* member_at(void* object) {
  using C = decltype(class_of(Member));
  return &(static_cast<C*>(object)->*Member);
}

// The kind is worked out at compile time; a member type not listed here stops the build at the
// static_assert.
template <class M>
constexpr Kind kind_of() {
  if constexpr (std::is_same_v<M, Uuid>) return Kind::Uuid;
  else if constexpr (std::is_same_v<M, std::string>) return Kind::Text;
  else if constexpr (std::is_same_v<M, bool>) return Kind::Bool;
  else if constexpr (std::is_same_v<M, std::uint16_t>) return Kind::U16;
  else if constexpr (std::is_same_v<M, std::uint32_t>) return Kind::U32;
  else if constexpr (std::is_same_v<M, std::int64_t>) return Kind::I64;
  else if constexpr (std::is_same_v<M, std::optional<std::string>>) return Kind::OptionalText;
  else if constexpr (std::is_same_v<M, std::optional<std::uint32_t>>) return Kind::OptionalU32;
  else {
    static_assert(std::is_same_v<M, std::vector<DiscoveredDevice>>, "a member of no known kind");
    return Kind::Devices;
  }
}

// Optional members are refused here, so every optional entry goes through opt_field and gets None
// as its default. Other members default to Required.
template <auto Member>
constexpr Field field(std::string_view name, Absent absent = Absent::Required) {
  using M = decltype(member_of(Member));
  constexpr Kind kind = kind_of<M>();
  static_assert(kind != Kind::OptionalText && kind != Kind::OptionalU32,
                "an optional member needs opt_field");
  return {name, kind, absent, &member_at<Member>};
}

// Unlike field(), opt_field takes a member of any kind; only the default mode differs.
template <auto Member>
constexpr Field opt_field(std::string_view name, Absent absent = Absent::None) {
  using M = decltype(member_of(Member));
  return {name, kind_of<M>(), absent, &member_at<Member>};
}

namespace m = message;

// Array order is the key order in the written JSON. Only app_version and protocol_version may be
// missing, and they read as empty text.
constexpr auto table(std::type_identity<DiscoveredDevice>) {
  using T = DiscoveredDevice;
  // The device keys and their order here are the same ones the writer uses for every device inside
  // a DiscoverResponse.
  return std::array{field<&T::device_id>("device_id"), field<&T::address>("address"),
                    field<&T::name>("name"), field<&T::public_key>("public_key"),
                    field<&T::online>("online"), field<&T::last_seen>("last_seen"),
                    field<&T::app_version>("app_version", Absent::Empty),
                    field<&T::protocol_version>("protocol_version", Absent::Empty)};
}
constexpr auto table(std::type_identity<m::Authenticate>) {
  using T = m::Authenticate;
  return std::array{field<&T::device_id>("device_id"), field<&T::token>("token")};
}
constexpr auto table(std::type_identity<m::AuthenticateAck>) {
  using T = m::AuthenticateAck;
  // session_token is optional with mode None, so an absent token is written as null.
  return std::array{field<&T::success>("success"), opt_field<&T::session_token>("session_token"),
                    field<&T::message>("message")};
}
constexpr auto table(std::type_identity<m::Register>) {
  using T = m::Register;
  return std::array{field<&T::device_id>("device_id"), field<&T::address>("address"),
                    field<&T::name>("name"), field<&T::public_key>("public_key"),
                    field<&T::app_version>("app_version", Absent::Empty),
                    field<&T::protocol_version>("protocol_version", Absent::Empty)};
}
constexpr auto table(std::type_identity<m::RegisterChallenge>) {
  return std::array{field<&m::RegisterChallenge::nonce>("nonce")};
}
constexpr auto table(std::type_identity<m::RegisterProof>) {
  return std::array{field<&m::RegisterProof::signature>("signature")};
}
constexpr auto table(std::type_identity<m::RegisterAck>) {
  using T = m::RegisterAck;
  // The two version fields read as empty text when missing, while success and message are
  // required.
  return std::array{field<&T::success>("success"), field<&T::message>("message"),
                    field<&T::protocol_version>("protocol_version", Absent::Empty),
                    field<&T::server_protocol_version>("server_protocol_version", Absent::Empty)};
}
constexpr auto table(std::type_identity<m::SessionCreate>) {
  using T = m::SessionCreate;
  return std::array{field<&T::session_id>("session_id"), field<&T::host_id>("host_id"),
                    field<&T::client_id>("client_id"), field<&T::permissions>("permissions")};
}
constexpr auto table(std::type_identity<m::SessionTerminate>) {
  using T = m::SessionTerminate;
  return std::array{field<&T::session_id>("session_id"), field<&T::reason>("reason")};
}
constexpr auto table(std::type_identity<m::DiscoverDevices>) {
  return std::array{field<&m::DiscoverDevices::query>("query")};
}
constexpr auto table(std::type_identity<m::DiscoverResponse>) {
  return std::array{field<&m::DiscoverResponse::devices>("devices")};
}
constexpr auto table(std::type_identity<m::ConnectRequest>) {
  using T = m::ConnectRequest;
  // password is written as null when absent. The last two fields read as empty text when missing.
  return std::array{field<&T::session_id>("session_id"),
                    field<&T::target_address>("target_address"),
                    field<&T::initiator_id>("initiator_id"), field<&T::permissions>("permissions"),
                    opt_field<&T::password>("password"),
                    field<&T::initiator_name>("initiator_name", Absent::Empty),
                    field<&T::initiator_address>("initiator_address", Absent::Empty)};
}
// Only session_key uses NoneOmitted, so its key is dropped from the text when it holds no value.
// reason is written as null instead.
constexpr auto table(std::type_identity<m::ConnectResponse>) {
  using T = m::ConnectResponse;
  return std::array{field<&T::session_id>("session_id"), field<&T::accepted>("accepted"),
                    opt_field<&T::reason>("reason"),
                    opt_field<&T::session_key>("session_key", Absent::NoneOmitted)};
}
constexpr auto table(std::type_identity<m::IceCandidate>) {
  using T = m::IceCandidate;
  // sdp_mid and sdp_mline_index are both written as null when they hold no value.
  return std::array{field<&T::session_id>("session_id"), field<&T::candidate>("candidate"),
                    opt_field<&T::sdp_mid>("sdp_mid"),
                    opt_field<&T::sdp_mline_index>("sdp_mline_index")};
}
constexpr auto table(std::type_identity<m::SessionDescription>) {
  using T = m::SessionDescription;
  return std::array{field<&T::session_id>("session_id"), field<&T::sdp>("sdp"),
                    field<&T::sdp_type>("sdp_type")};
}
constexpr auto table(std::type_identity<m::Ping>) {
  return std::array{field<&m::Ping::timestamp>("timestamp")};
}
constexpr auto table(std::type_identity<m::Pong>) {
  return std::array{field<&m::Pong::timestamp>("timestamp")};
}
constexpr auto table(std::type_identity<m::DeviceOffline>) {
  return std::array{field<&m::DeviceOffline::device_id>("device_id")};
}
constexpr auto table(std::type_identity<m::Error>) {
  using T = m::Error;
  return std::array{field<&T::code>("code"), field<&T::message>("message")};
}
constexpr auto table(std::type_identity<m::SessionRelayReady>) {
  using T = m::SessionRelayReady;
  return std::array{field<&T::session_id>("session_id"), field<&T::relay_host>("relay_host"),
                    field<&T::relay_port>("relay_port"), field<&T::token>("token"),
                    field<&T::role>("role")};
}

// The table is picked by overload on type_identity. A variant alternative with no table overload
// stops the build at kTable.
template <class T>
inline constexpr auto kTable = table(std::type_identity<T>{});

// The writer uses this span to write each device in a device list.
inline constexpr std::span<const Field> kDeviceFields = kTable<DiscoveredDevice>;

// name, fields and emplace belong to the same variant index, since make_variants builds all three
// from one index.
struct Variant {
  std::string_view name;
  std::span<const Field> fields;
  // Makes the held message this variant, default-valued, and gives its address.
  void* (*emplace)(SignalingMessageVariant& message);
};

// kVariantNames is sized by this count, so a name list longer than the variant fails to compile.
// The names must follow the variant's order, because index() picks the name.
inline constexpr std::size_t kVariantCount = std::variant_size_v<SignalingMessageVariant>;

// In the variant order of SignalingMessageVariant.
inline constexpr std::array<std::string_view, kVariantCount> kVariantNames = {
    "Authenticate",     "AuthenticateAck",  "Register",         "RegisterChallenge",
    "RegisterProof",    "RegisterAck",      "SessionCreate",    "SessionTerminate",
    "DiscoverDevices",  "DiscoverResponse", "ConnectRequest",   "ConnectResponse",
    "IceCandidate",     "SessionDescription", "Ping",           "Pong",
    "DeviceOffline",    "Error",            "SessionRelayReady"};

// emplace destroys whatever the variant held and default-constructs alternative I. The reader can
// then fill the new object through the `at` entries.
template <std::size_t I>
void* emplace_at(SignalingMessageVariant& message) {
  return &message.emplace<I>();
}

template <std::size_t... I>
constexpr std::array<Variant, kVariantCount> make_variants(std::index_sequence<I...>) {
  return {Variant{kVariantNames[I], kTable<std::variant_alternative_t<I, SignalingMessageVariant>>,
                  &emplace_at<I>}...};
}

// type_name() and to_json() index this array with value.index().
inline constexpr std::array<Variant, kVariantCount> kVariants =
    make_variants(std::make_index_sequence<kVariantCount>{});

}  // namespace corvane_network::signaling::fields
