// The session protocol's expected failures that callers act on: each made here, its text
// with its outcome, so a caller tests the outcome and the text is written once.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <limits>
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

// The longest refusal reason a viewer shows, in bytes, on every path: every text a host
// refuses with fits it whole (each is checked against it where it is written), and a
// longer one, which no host of ours sends, is cut.
inline constexpr std::size_t kMaxRefusalReason = 512;
static_assert(std::max({kWrongPasswordText.size(), kAnotherPeerText.size(), kRejectedByUserText.size(),
                        kRequestExpiredText.size()}) <= kMaxRefusalReason);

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

// Why a host refuses new sessions of a peer for now: the peer's own failed password
// attempts, or those of others, which hold off every peer the host has not admitted before.
enum class HoldCause : std::uint8_t { OwnFailures = 1, OthersFailures = 2 };

// A refusal for now: why, and the whole seconds until the peer may try again.
struct RefusedForNow {
  HoldCause cause = HoldCause::OwnFailures;
  std::chrono::seconds retry_in{1};
};

inline constexpr std::string_view kOwnFailuresText =
    "Connection rejected: the remote PC refuses new sessions from this PC for now, after failed password attempts";
inline constexpr std::string_view kOthersFailuresText =
    "Connection rejected: the remote PC refuses new sessions from PCs it has not admitted before for now, after "
    "failed password attempts from other PCs";
inline constexpr std::string_view kTryAgainInText = "; try again in ";

// What the peer refused for now reads, in words of what happened.
inline std::string refused_for_now_text(const RefusedForNow& refusal) {
  const std::string_view why = refusal.cause == HoldCause::OwnFailures ? kOwnFailuresText : kOthersFailuresText;
  return std::string(why) + std::string(kTryAgainInText) +
         std::to_string(std::max<std::int64_t>(refusal.retry_in.count(), 1)) + " s";
}
// Its longest, with the widest count of seconds there is.
static_assert(std::max(kOwnFailuresText.size(), kOthersFailuresText.size()) + kTryAgainInText.size() +
                  std::numeric_limits<std::int64_t>::digits10 + 1 + std::string_view(" s").size() <=
              kMaxRefusalReason);

// Network: the host refuses the peer for now, as refused() with refused_for_now_text.
inline corvane_core::CoreError refused_for_now(const RefusedForNow& refusal) {
  return refused(refused_for_now_text(refusal));
}

}  // namespace corvane_network::lan_session
