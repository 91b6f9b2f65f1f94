// The session protocol's own failure texts, shared by the files that report them.
#pragma once

#include <string_view>

namespace corvane_network::lan_session::texts {

inline constexpr std::string_view kIncompatibleVersion =
    "Peer uses an incompatible Corvane version (update both PCs)";
inline constexpr std::string_view kHandshakeReadFailed = "P2P handshake read failed: ";
inline constexpr std::string_view kReadFailed = "LAN read failed: ";
inline constexpr std::string_view kWriteFailed = "LAN write failed: ";
inline constexpr std::string_view kFrameTooLarge = "LAN frame too large";
inline constexpr std::string_view kPayloadTooLarge = "LAN record payload too large to send";
// The stream ended inside a frame's header, or inside its body.
inline constexpr std::string_view kEndInHeader = "unexpected end of file";
inline constexpr std::string_view kEndInBody = "early eof";
inline constexpr std::string_view kStreamUnavailable = "LAN session stream unavailable";
inline constexpr std::string_view kHostSilent = "LAN read failed: no frame from the remote host in time";

}  // namespace corvane_network::lan_session::texts
