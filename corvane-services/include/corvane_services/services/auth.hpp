// AuthService: who the local user is, the connection password's stored hash, and the
// check of one-time codes bound to a session.
//
// A one-time code is six digits derived with HMAC-SHA256 from the installation's secret
// code key, the session id and the 30-second time step (RFC 4226 truncation); a code is
// good for its own step and the one on either side. The service checks codes but issues
// none.
//
// Built once at start-up and shared by pointer; every member may be called from any
// thread. Nothing here blocks beyond a short lock, and nothing here logs: the key, codes
// and the password hash are secrets.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "corvane_common/ids.hpp"
#include "corvane_core/models/user_profile.hpp"
#include "corvane_core/result.hpp"
#include "corvane_core/time.hpp"
#include "corvane_crypto/secret_bytes.hpp"
#include "corvane_services/system_sources.hpp"

namespace corvane_services::services::auth {

using corvane_common::ids::SessionId;
using corvane_core::Timestamp;
using corvane_core::models::UserProfile;

inline constexpr std::chrono::seconds kOtpStep{30};
inline constexpr std::size_t kOtpDigits = 6;
inline constexpr std::size_t kOtpKeySize = 32;
// The profile's name when the computer's name cannot be read.
inline constexpr std::string_view kFallbackDisplayName = "User";

using OtpKey = corvane_crypto::SecretBytes<kOtpKeySize>;
// The UTC time, read for every code check and once for the profile's times.
using Clock = WallClock;
using corvane_services::system_now;

class AuthService {
public:
  // The start-up build: a fresh random profile id, the computer's host name as display
  // name (kFallbackDisplayName when it cannot be read), no e-mail or avatar, and the
  // clock's time as both creation and update time. `otp_key` and `reserved_secret` are
  // bytes 0-31 and 32-63 of the install secrets. Fails when the random generator does.
  static corvane_core::Result<std::shared_ptr<AuthService>> create(const OtpKey& otp_key,
                                                                   const OtpKey& reserved_secret,
                                                                   Clock clock = system_now);

  AuthService(UserProfile profile, const OtpKey& otp_key, const OtpKey& reserved_secret,
              Clock clock = system_now);
  AuthService(const AuthService&) = delete;
  AuthService& operator=(const AuthService&) = delete;

  // A copy of the profile; it never changes during a run.
  UserProfile get_user_profile() const;

  // True when `code`, exactly as given (no trimming), is the code of `session_id` for
  // the current time step or the one before or after it. The clock is read once. Fails
  // only when the clock reads before 1970 (Crypto "System time error: ...") and the code
  // is not that of step 0.
  corvane_core::Result<bool> validate_otp(const SessionId& session_id,
                                          std::string_view code) const;

  // The connection password's PHC hash, when one is set.
  std::optional<std::string> connection_password_hash() const;
  bool has_connection_password() const;
  // Replaces the stored hash; nullopt clears it.
  void set_connection_password_hash(std::optional<std::string> phc);

private:
  bool matches_step(const SessionId& session_id, std::string_view code,
                    std::uint64_t step) const;

  const OtpKey otp_key_;
  // Held for the installation; nothing reads it yet.
  const std::shared_ptr<const OtpKey> reserved_secret_;
  const Clock clock_;

  mutable std::shared_mutex profile_mutex_;
  UserProfile profile_;

  mutable std::shared_mutex password_mutex_;
  std::optional<std::string> password_hash_;
};

// The six-digit code of `session_id` for time `step` under `key`: HMAC-SHA256 over
// "SES-<uuid>" and the step as 8 big-endian bytes, truncated as RFC 4226 (offset from
// the low nibble of digest byte 19), modulo 10^6 with leading zeros.
std::string otp_code(const OtpKey& key, const SessionId& session_id, std::uint64_t step);

}  // namespace corvane_services::services::auth
