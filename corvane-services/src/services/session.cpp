// SessionService: invitations with codes from the secure random generator, and the
// active-session look-up.
#include "corvane_services/services/session.hpp"

#include <array>

#include <fmt/format.h>

#include "corvane_common/random_ids.hpp"
#include "corvane_db/session_repository.hpp"

namespace corvane_services::services::session {

using corvane_common::ids::DeviceId;
using corvane_common::ids::InvitationId;
using corvane_common::ids::SessionId;
using corvane_core::Result;

Result<std::string> new_invitation_code(const RandomFill& fill) {
  // 4,294,000,000 is the largest multiple of 10^6 below 2^32; draws at or above it are
  // redrawn so that every code is equally likely.
  constexpr std::uint32_t kLimit = 4'294'000'000u;
  for (;;) {
    std::array<std::uint8_t, 4> bytes{};
    CORVANE_TRY(fill(bytes));
    const std::uint32_t value = (std::uint32_t{bytes[0]} << 24) | (std::uint32_t{bytes[1]} << 16) |
                                (std::uint32_t{bytes[2]} << 8) | std::uint32_t{bytes[3]};
    if (value < kLimit) return fmt::format("{:06}", value % 1'000'000);
  }
}

SessionService::SessionService(std::shared_ptr<managers::session::SessionManager> sessions,
                               std::shared_ptr<managers::device::DeviceManager> devices,
                               corvane_db::DbPool db,
                               std::shared_ptr<lifecycle::Lifecycle> lifecycle, WallClock now,
                               RandomFill fill_random)
    : sessions_(std::move(sessions)),
      devices_(std::move(devices)),
      db_(std::move(db)),
      lifecycle_(std::move(lifecycle)),
      now_(std::move(now)),
      fill_random_(std::move(fill_random)) {}

Result<Invitation> SessionService::create_invitation(std::uint32_t permissions) {
  CORVANE_TRY(lifecycle_->ensure_running());
  CORVANE_TRY_ASSIGN(const corvane_core::models::Device local, devices_->local_device());
  // Drawn before anything is added, so that a failure leaves no pending session behind;
  // the same holds for the identifiers below.
  CORVANE_TRY_ASSIGN(std::string code, new_invitation_code(fill_random_));

  CORVANE_TRY_ASSIGN(const SessionId session_id, corvane_common::ids::new_random<SessionId>());
  // The client is not known yet: a random id stands for it.
  CORVANE_TRY_ASSIGN(const DeviceId client_id, corvane_common::ids::new_random<DeviceId>());
  CORVANE_TRY_ASSIGN(const InvitationId invitation_id,
                     corvane_common::ids::new_random<InvitationId>());
  CORVANE_TRY_ASSIGN(const Session session,
                     managers::session::pending_session(session_id, local.id, client_id,
                                                        permissions, now_()));
  sessions_->add_pending(session);

  const corvane_core::Timestamp created_at = now_();
  Invitation invitation{
      .id = invitation_id,
      .session_id = session.id,
      .host_device_id = local.id,
      .otp = std::move(code),
      .permissions = permissions,
      .created_at = created_at,
      .expires_at = created_at + kInvitationLifetime,
      .used = false,
      .note = std::nullopt,
  };
  sessions_->log("Invitation created: " + invitation.id.to_string());
  return invitation;
}

Result<std::optional<Session>> SessionService::get_active_session() const {
  // The shutdown has ended the session and closed the database.
  if (lifecycle_->state() == lifecycle::LifecycleState::Stopped) return std::optional<Session>();
  CORVANE_TRY_ASSIGN(std::optional<Session> stored, corvane_db::sessions::find_active(db_));
  if (stored) return stored;
  return sessions_->current();
}

}  // namespace corvane_services::services::session
