// The fixed ASCII labels that both ends of a session mix into their keys. Changing any
// of them breaks every session with an installation that has the old value.
#pragma once

#include <string_view>

namespace corvane_crypto::detail {

// Hashed in front of the Argon2 output to make the password key.
inline constexpr std::string_view kPasswordKeyLabel = "corvane-password-key-v2";
// First piece of the pre-shared key's HMAC.
inline constexpr std::string_view kPreSharedKeyLabel = "corvane-psk-v2";
// Start of every key-schedule info, before the transcript.
inline constexpr std::string_view kKeySchedulePrefix = "corvane-p2p-v2";
inline constexpr std::string_view kHostToViewerLabel = "h2v-key";
inline constexpr std::string_view kViewerToHostLabel = "v2h-key";
inline constexpr std::string_view kHostConfirmationLabel = "host-confirm";
inline constexpr std::string_view kViewerConfirmationLabel = "viewer-confirm";
// In front of the transcript in each confirmation tag.
inline constexpr std::string_view kConfirmationPrefix = "keyconf";

// The lengths are part of the protocol; only the values are ours.
static_assert(kPasswordKeyLabel.size() == 23);
static_assert(kPreSharedKeyLabel.size() == 14);
static_assert(kKeySchedulePrefix.size() == 14);
static_assert(kHostToViewerLabel.size() == 7);
static_assert(kViewerToHostLabel.size() == 7);
static_assert(kHostConfirmationLabel.size() == 12);
static_assert(kViewerConfirmationLabel.size() == 14);
static_assert(kConfirmationPrefix.size() == 7);

}  // namespace corvane_crypto::detail
