// Built-in endpoints and version that the configuration defaults and its repair share.
// The deployment behind them does not exist yet, so they are reserved documentation
// values (an RFC 5737 address, `.example` hosts): a default install reaches nobody's
// server, and a real signalling server has to be configured.
#pragma once

#include <array>
#include <string_view>

namespace corvane_common::config {

inline constexpr std::string_view kDefaultSignalingIpv4 = "203.0.113.10";
inline constexpr std::string_view kDefaultSignalingUrl = "wss://203.0.113.10:8443/ws";
// The unencrypted form of the default server; a URL starting with it is stale.
inline constexpr std::string_view kDefaultSignalingPlainUrl = "ws://203.0.113.10";
inline constexpr std::string_view kDefaultStunUrl = "stun:stun.corvane.example:19302";
inline constexpr std::string_view kDefaultUpdateUrl = "https://updates.corvane.example/latest.json";

// SHA-256 pin of the default signalling server's certificate. No such server exists
// yet; this stands in for it until one does and is the SHA-256 of the text
// "corvane default signalling certificate".
inline constexpr std::string_view kBuiltinSignalingCertPin =
    "c2b808c65de613daa976bde4e22d4c973c9f48f0be6d91d395d4bd10071edb05";

// Endpoints of an earlier deployment. A configured signalling URL naming either, and a
// STUN entry naming the host, are replaced at start-up and on every settings update.
inline constexpr std::string_view kRetiredSignalingHost = "signal.corvane-legacy.example";
inline constexpr std::string_view kRetiredSignalingIpv4 = "198.51.100.23";

// Texts that mark a configured signalling URL as stale wherever they stand in it, byte for
// byte; so does a URL starting with kDefaultSignalingPlainUrl. The settings page refuses
// such an address before saving it from its own copy of this list
// (app/ui/src/lib/staleSignaling.json), which a test holds to this one.
inline constexpr std::array<std::string_view, 4> kStaleSignalingParts = {
    kRetiredSignalingHost, "127.0.0.1", "localhost", kRetiredSignalingIpv4};

// The program's own version; the default of `installed_version`.
inline constexpr std::string_view kAppVersion = "0.2.0";

// The three forms of the default server name the same address.
static_assert(kDefaultSignalingUrl.substr(0, 6) == "wss://" &&
              kDefaultSignalingUrl.substr(6, kDefaultSignalingIpv4.size()) == kDefaultSignalingIpv4 &&
              kDefaultSignalingUrl.substr(6 + kDefaultSignalingIpv4.size()) == ":8443/ws");
static_assert(kDefaultSignalingPlainUrl.substr(0, 5) == "ws://" &&
              kDefaultSignalingPlainUrl.substr(5) == kDefaultSignalingIpv4);
static_assert(kBuiltinSignalingCertPin.size() == 64);
static_assert(kDefaultSignalingUrl.size() == 26);

}  // namespace corvane_common::config
