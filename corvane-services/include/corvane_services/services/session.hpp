// SessionService: invitations and the active session, for the UI commands.
//
// Thread-safe. create_invitation may block while the local device is first registered,
// and get_active_session blocks on the database: async callers run them on the blocking
// pool.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "corvane_core/models/invitation.hpp"
#include "corvane_core/models/session.hpp"
#include "corvane_core/result.hpp"
#include "corvane_db/db_pool.hpp"
#include "corvane_platform/secure_random.hpp"
#include "corvane_services/lifecycle.hpp"
#include "corvane_services/managers/device.hpp"
#include "corvane_services/managers/session.hpp"
#include "corvane_services/system_sources.hpp"

namespace corvane_services::services::session {

using corvane_core::models::Invitation;
using corvane_core::models::Session;

// How long an invitation's code is offered for.
inline constexpr std::chrono::seconds kInvitationLifetime{300};

// Six decimal digits, uniform over 000000-999999, drawn from `fill`; fails with its error.
corvane_core::Result<std::string> new_invitation_code(const RandomFill& fill);

class SessionService {
public:
  SessionService(std::shared_ptr<managers::session::SessionManager> sessions,
                 std::shared_ptr<managers::device::DeviceManager> devices, corvane_db::DbPool db,
                 std::shared_ptr<lifecycle::Lifecycle> lifecycle, WallClock now = system_now,
                 RandomFill fill_random = corvane_platform::fill_random);
  SessionService(const SessionService&) = delete;
  SessionService& operator=(const SessionService&) = delete;

  // Only while the application runs (else the lifecycle's Invalid error): a pending
  // session hosted by the local device for an unknown client with `permissions`, and an
  // invitation to it with a random six-digit code, valid for kInvitationLifetime from now.
  // Logs "Invitation created: INV-…" in the session log. The invitation is kept nowhere;
  // its session stays pending until accepted or rejected. On any failure nothing is added.
  corvane_core::Result<Invitation> create_invitation(std::uint32_t permissions);

  // The first stored session whose status is "active"; without one, the session
  // manager's current session; else none. None once the application has stopped.
  corvane_core::Result<std::optional<Session>> get_active_session() const;

private:
  std::shared_ptr<managers::session::SessionManager> sessions_;
  std::shared_ptr<managers::device::DeviceManager> devices_;
  corvane_db::DbPool db_;
  std::shared_ptr<lifecycle::Lifecycle> lifecycle_;
  WallClock now_;
  RandomFill fill_random_;
};

}  // namespace corvane_services::services::session
