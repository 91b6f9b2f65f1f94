// The table's side of the typed local bodies: each reads its arguments in the table's
// order, then runs the body.
#include "command.hpp"
#include "local_commands.hpp"

namespace corvane_app::commands {

// Bodies with no arguments pass only the shared state to the typed body of the same name and hand
// its answer back unchanged.
CORVANE_COMMAND(get_local_device) { co_return co_await get_local_device(state); }
CORVANE_COMMAND(get_app_info) { co_return co_await get_app_info(state); }
CORVANE_COMMAND(get_config) { co_return co_await get_config(state); }
CORVANE_COMMAND(update_config) {
  // The whole configuration arrives under the one key "config" and is moved into the typed body,
  // which takes it by value.
  auto config = args.config("config");
  co_return co_await update_config(state, std::move(config));
}
CORVANE_COMMAND(list_address_book) { co_return co_await list_address_book(state); }
CORVANE_COMMAND(add_address_book_entry) {
  // Address is read before name, the order the typed body takes them in; both are then moved into
  // it.
  auto address = args.text("address");
  auto name = args.text("name");
  co_return co_await add_address_book_entry(state, std::move(address), std::move(name));
}
CORVANE_COMMAND(remove_address_book_entry) {
  auto id = args.text("id");
  co_return co_await remove_address_book_entry(state, std::move(id));
}
CORVANE_COMMAND(list_connection_history) {
  // The limit is read as an unsigned 32-bit value and passed on as is; this row applies no bound
  // of its own.
  const auto limit = args.u32("limit");
  co_return co_await list_connection_history(state, limit);
}
CORVANE_COMMAND(list_monitors) { co_return co_await list_monitors(state); }
CORVANE_COMMAND(get_user_profile) { co_return co_await get_user_profile(state); }
CORVANE_COMMAND(create_invitation) { co_return co_await create_invitation(state); }
CORVANE_COMMAND(get_active_session) { co_return co_await get_active_session(state); }
CORVANE_COMMAND(send_chat_message) {
  // The page sends the key as "sessionId"; the text is passed on unparsed, and the typed body
  // turns it into a session id.
  auto session_id = args.text("sessionId");
  auto content = args.text("content");
  co_return co_await send_chat_message(state, std::move(session_id), std::move(content));
}

}  // namespace corvane_app::commands
