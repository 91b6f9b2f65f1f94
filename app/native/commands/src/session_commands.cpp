// The session, chat, invitation, profile and monitor commands.
#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include "command.hpp"
#include "corvane_common/ids.hpp"
#include "corvane_services/managers/network.hpp"
#include "corvane_services/managers/session.hpp"
#include "corvane_services/services/auth.hpp"
#include "corvane_services/services/capture.hpp"
#include "corvane_services/services/chat.hpp"
#include "corvane_services/services/session.hpp"
#include "local_commands.hpp"

namespace corvane_app::commands {

namespace {

// Turns one monitor into the JSON object the page reads, with snake-case member names; each listed
// field is carried over unchanged, nothing derived.
boost::json::value monitor_json(const corvane_services::services::capture::MonitorInfo& monitor) {
  return boost::json::object{
      {"index", monitor.index},
      {"name", monitor.name},
      {"width", monitor.width},
      {"height", monitor.height},
      {"x", monitor.x},
      {"y", monitor.y},
      {"is_primary", monitor.is_primary},
      {"refresh_rate", monitor.refresh_rate},
      {"scale_factor", monitor.scale_factor},
  };
}

}  // namespace

// This body has no failure path: whatever the capture service returns becomes an array in the same
// order, so no monitors gives an empty array.
Answer list_monitors(const State& state) {
  auto listing = state->capture->list_monitors();
  const auto monitors = co_await std::move(listing);
  boost::json::array list;
  for (const auto& monitor : monitors) list.push_back(monitor_json(monitor));
  co_return boost::json::value(std::move(list));
}

Answer get_user_profile(const State& state) {
  co_return boost::json::value_from(state->auth->get_user_profile());
}

// The invitation is made on the blocking pool with all permissions, then its one-time code is
// offered to the network manager for the invitation's lifetime, expires_at minus created_at; if
// the offer fails the page gets that failure instead of the invitation.
Answer create_invitation(const State& state) {
  auto creating = on_pool(state->session_service, [](auto& sessions) {
    return sessions.create_invitation(corvane_services::managers::session::kAllPermissions);
  });
  auto invitation = co_await std::move(creating);
  if (!invitation) co_return failure(invitation.error());
  auto offering = state->network->offer_invitation_code(invitation->otp, invitation->expires_at - invitation->created_at);
  auto offered = co_await std::move(offering);
  if (!offered) co_return failure(offered.error());
  co_return boost::json::value_from(*invitation);
}

Answer get_active_session(const State& state) {
  // Three answers: the read's failure, null when no session is active, or the session as JSON.
  auto reading = on_pool(state->session_service, [](auto& sessions) { return sessions.get_active_session(); });
  auto active = co_await std::move(reading);
  if (!active) co_return failure(active.error());
  if (!*active) co_return boost::json::value(nullptr);
  co_return boost::json::value_from(**active);
}

Answer send_chat_message(const State& state, std::string session_id, std::string content) {
  // A text that does not parse as a session id fails at once with kInvalidSessionId, before any
  // work reaches the pool.
  auto parsed = corvane_common::ids::SessionId::from_str(session_id);
  if (!parsed) co_return CommandFailure{std::string(kInvalidSessionId)};
  // The parsed id and the content are moved into the task so they outlive this frame while the
  // pool runs it; answer() turns the send's result into the reply.
  auto sending = on_pool(state->chat, [id = parsed.value(), content = std::move(content)](auto& chat) mutable {
    return chat.send_message(id, std::move(content));
  });
  co_return answer(co_await std::move(sending));
}

}  // namespace corvane_app::commands
