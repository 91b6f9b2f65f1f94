// The session protocol's expected failures that callers act on: each made here, its text
// with its outcome, so a caller tests the outcome and the text is written once.
#pragma once

#include <string>
#include <string_view>

#include "corvane_core/error.hpp"

namespace corvane_network::lan_session {

inline constexpr std::string_view kWrongPasswordText = "Wrong password or the connection was not approved";
inline constexpr std::string_view kAnotherPeerText = "Another peer is already connected";
inline constexpr std::string_view kNotHostingText = "LAN session host is not running";
// A refusal's reason as the host sends it, and as the viewer shows a refusal without one.
inline constexpr std::string_view kRejectedByUserText = "Connection rejected by the remote user";
inline constexpr std::string_view kRequestExpiredText = "Connection request expired";

// Auth: the peer's proof of the password or of an approved session key failed.
inline corvane_core::CoreError wrong_password() {
  return corvane_core::CoreError::auth(std::string(kWrongPasswordText))
      .with_outcome(corvane_core::CoreError::Outcome::WrongPassword);
}

// Network: the host's one peer slot is taken.
inline corvane_core::CoreError another_peer() {
  return corvane_core::CoreError::network(std::string(kAnotherPeerText))
      .with_outcome(corvane_core::CoreError::Outcome::Busy);
}

// Network: the host's refusal, in its own words or kRejectedByUserText when it gave none.
inline corvane_core::CoreError refused(std::string reason) {
  return corvane_core::CoreError::network(reason.empty() ? std::string(kRejectedByUserText) : std::move(reason))
      .with_outcome(corvane_core::CoreError::Outcome::Refused);
}

}  // namespace corvane_network::lan_session
