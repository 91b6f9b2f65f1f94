// Shutdown, the update check and a session's chat.
#include <boost/json/value_from.hpp>

#include "command.hpp"
#include "corvane_common/ids.hpp"
#include "corvane_services/services/chat.hpp"
#include "corvane_services/services/update.hpp"

namespace corvane_app::commands {

// The native side stops in order while the window and the process live on: the
// container's own shutdown, which blocks until the network side, its threads and the
// database are down, so that when the page hears back no listener accepts and no monitor
// reconnects. It blocks, and the network runtime it waits for is not this one, so it runs
// on the blocking pool.
CORVANE_COMMAND(shutdown_app) {
  auto stopping = on_pool(state, [](const AppServices& services) { services.shutdown(); });
  co_await std::move(stopping);
  co_return null_answer();
}

CORVANE_COMMAND(check_for_updates) {
  auto checking = state->update->check_for_updates();
  const auto latest = co_await std::move(checking);
  if (!latest) co_return failure(latest.error());
  if (!*latest) co_return null_answer();
  co_return boost::json::value(**latest);
}

CORVANE_COMMAND(get_chat_messages) {
  const auto session_text = args.text("sessionId");
  const auto session_id = corvane_common::ids::SessionId::from_str(session_text);
  if (!session_id) co_return failure(std::string(kInvalidSessionId));
  auto reading = on_pool(state->chat, [id = session_id.value()](auto& chat) { return chat.get_messages(id); });
  const auto messages = co_await std::move(reading);
  if (!messages) co_return failure(messages.error());
  co_return boost::json::value_from(*messages);
}

}  // namespace corvane_app::commands
