// The authentication service: the start-up profile, the password hash cell and the
// one-time code check.
#include "corvane_services/services/auth.hpp"

#include <array>
#include <mutex>
#include <utility>

#include "corvane_common/random_ids.hpp"
#include "corvane_crypto/primitives.hpp"
#include "corvane_platform/host_name.hpp"
#include "corvane_platform/wall_clock.hpp"

namespace corvane_services::services::auth {
namespace {

using OtpDigits = std::array<char, kOtpDigits>;

// Wipes a computed code and its digest on every way out: both are credentials.
struct ScratchCode {
  corvane_crypto::Sha256Digest digest{};
  OtpDigits digits{};
  // The destructor runs when the holder leaves scope on any path, whether by return or by
  // exception.
  ~ScratchCode() {
    corvane_crypto::secure_wipe(digest.data(), digest.size());
    corvane_crypto::secure_wipe(digits.data(), digits.size());
  }
};

// The message is the session id text followed by the step as 8 big-endian bytes, so each code is
// bound to one session and one time step.
void compute_code(const OtpKey& key, const SessionId& session_id, std::uint64_t step,
                  ScratchCode& out) {
  const std::string label = session_id.to_string();  // "SES-" and the lowercase UUID
  std::array<std::uint8_t, 8> counter{};
  for (std::size_t i = 0; i < counter.size(); ++i) {
    // Byte i takes the bits from 56-8i up to 63-8i, so step 0x0102 gives the counter 00 00 00 00
    // 00 00 01 02.
    counter[i] = static_cast<std::uint8_t>(step >> (8 * (counter.size() - 1 - i)));
  }
  out.digest = corvane_crypto::hmac_sha256(key, {corvane_crypto::as_bytes(label), counter});

  // RFC 4226 takes the offset from the last byte of its 20-byte SHA-1 digest; the same
  // byte position is kept for SHA-256.
  constexpr std::size_t kTruncationByte = 19;
  // The low nibble gives an offset from 0 to 15, so the four bytes read next stay inside the
  // digest.
  const std::size_t offset = out.digest[kTruncationByte] & 0x0f;
  // The top bit is masked off, leaving a 31-bit value.
  std::uint32_t value = (std::uint32_t{out.digest[offset]} & 0x7f) << 24 |
                        std::uint32_t{out.digest[offset + 1]} << 16 |
                        std::uint32_t{out.digest[offset + 2]} << 8 |
                        std::uint32_t{out.digest[offset + 3]};
  // Digits are filled from the last position backwards, keeping leading zeros and dropping higher
  // digits, so the code is the value modulo 10 to the power kOtpDigits. With 6 digits, for
  // example, the value 1234567 gives "234567".
  for (std::size_t i = kOtpDigits; i-- > 0;) {
    out.digits[i] = static_cast<char>('0' + value % 10);
    value /= 10;
  }
}

// Whole seconds since 1970 divided by the step length; nullopt before 1970.
std::optional<std::uint64_t> time_step(Timestamp now) {
  // Fractions of a second are floored. With a 30-second step, for example, 95 s after 1970 gives
  // step 3.
  const auto since_epoch = std::chrono::floor<std::chrono::seconds>(now.time_since_epoch());
  if (since_epoch.count() < 0) return std::nullopt;
  return static_cast<std::uint64_t>(since_epoch / kOtpStep);
}

}  // namespace


// Returns the code for an explicit step. The scratch copy is wiped when this returns; the returned
// string is not.
std::string otp_code(const OtpKey& key, const SessionId& session_id, std::uint64_t step) {
  ScratchCode code;
  compute_code(key, session_id, step, code);
  return std::string(code.digits.data(), code.digits.size());
}

corvane_core::Result<std::shared_ptr<AuthService>> AuthService::create(
    const OtpKey& otp_key, const OtpKey& reserved_secret, Clock clock) {
  using corvane_common::ids::UserId;
  // The profile gets a fresh random user id, and created_at and updated_at share one clock
  // reading.
  CORVANE_TRY_ASSIGN(const UserId id, corvane_common::ids::new_random<UserId>());
  const Timestamp now = clock();
  auto name = corvane_platform::host_name();
  UserProfile profile{
      .id = id,
      .display_name = name ? std::move(name).value() : std::string(kFallbackDisplayName),
      .email = std::nullopt,
      .avatar_url = std::nullopt,
      .created_at = now,
      .updated_at = now,
  };
  return std::make_shared<AuthService>(std::move(profile), otp_key, reserved_secret,
                                       std::move(clock));
}

AuthService::AuthService(UserProfile profile, const OtpKey& otp_key,
                         const OtpKey& reserved_secret, Clock clock)
    : otp_key_(otp_key),
      reserved_secret_(std::make_shared<const OtpKey>(reserved_secret)),
      clock_(std::move(clock)),
      profile_(std::move(profile)) {}

UserProfile AuthService::get_user_profile() const {
  // Readers share profile_mutex_ and each gets its own copy of the profile.
  std::shared_lock lock(profile_mutex_);
  return profile_;
}

bool AuthService::matches_step(const SessionId& session_id, std::string_view code,
                               std::uint64_t step) const {
  ScratchCode expected;
  compute_code(otp_key_, session_id, step, expected);
  // The comparison takes constant time, so the time taken does not show how many leading
  // characters matched.
  return corvane_crypto::constant_time_equal(corvane_crypto::as_bytes(code),
                                             corvane_crypto::as_bytes({expected.digits.data(),
                                                                       expected.digits.size()}));
}

corvane_core::Result<bool> AuthService::validate_otp(const SessionId& session_id,
                                                     std::string_view code) const {
  // One reading, so the window is exactly the current step and its two neighbours even
  // when a step boundary passes during the check.
  const auto step = time_step(clock_());
  // Step 0 is tried even when the clock reading failed; the error is returned only if that try
  // does not match.
  if (matches_step(session_id, code, step.value_or(0))) return true;
  if (!step) {
    return corvane_core::CoreError::crypto(
        "System time error: second time provided was later than self");
  }
  // At step 0 the previous step is skipped, since step - 1 would wrap around. Steps are tried as
  // current, previous, then next, and the first match wins.
  if (*step > 0 && matches_step(session_id, code, *step - 1)) return true;
  return matches_step(session_id, code, *step + 1);
}

std::optional<std::string> AuthService::connection_password_hash() const {
  // Readers share password_mutex_, while a set or a clear takes it exclusively.
  std::shared_lock lock(password_mutex_);
  return password_hash_;
}

bool AuthService::has_connection_password() const {
  std::shared_lock lock(password_mutex_);
  return password_hash_.has_value();
}

void AuthService::set_connection_password_hash(std::optional<std::string> phc) {
  std::unique_lock lock(password_mutex_);
  // Passing nullopt removes the connection password.
  password_hash_ = std::move(phc);
}

}  // namespace corvane_services::services::auth
