/*
 * Routes a named call from the page to its command body. dispatch finds the name in a fixed table,
 * wraps the call's responder in an AnswerOnce, and spawns a detached coroutine on the UI executor
 * that runs the body. Whatever the body yields, or the exception it throws, becomes that one
 * answer. An unknown name spawns nothing and is reported only through dispatch's false return.
 */
#include "corvane_app/commands/dispatch.hpp"

#include <array>
#include <exception>
#include <memory>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "command.hpp"
#include "corvane_common/logging.hpp"
#include "corvane_runtime/task.hpp"

CORVANE_LOG_TARGET("corvane_app::commands");

namespace corvane_app::commands {
namespace {

// One table entry: the name a call must match exactly, and the body it runs.
struct Command {
  std::string_view name;
  CommandBody body;
};

// Adding a command is one row; the rows keep the page's table order.
constexpr std::array kCommands = {
    Command{"get_local_device", &get_local_device},
    Command{"get_app_info", &get_app_info},
    Command{"get_config", &get_config},
    Command{"update_config", &update_config},
    Command{"list_address_book", &list_address_book},
    Command{"add_address_book_entry", &add_address_book_entry},
    Command{"remove_address_book_entry", &remove_address_book_entry},
    Command{"list_connection_history", &list_connection_history},
    Command{"connect_to_device", &connect_to_device},
    Command{"get_nearby_devices", &get_nearby_devices},
    Command{"probe_lan_device", &probe_lan_device},
    Command{"get_pending_connection_request", &get_pending_connection_request},
    Command{"respond_connection_request", &respond_connection_request},
    Command{"disconnect_session", &disconnect_session},
    Command{"get_connection_state", &get_connection_state},
    Command{"list_monitors", &list_monitors},
    Command{"get_user_profile", &get_user_profile},
    Command{"create_invitation", &create_invitation},
    Command{"get_active_session", &get_active_session},
    Command{"send_chat_message", &send_chat_message},
    Command{"get_chat_messages", &get_chat_messages},
    Command{"check_for_updates", &check_for_updates},
    Command{"shutdown_app", &shutdown_app},
    Command{"get_connection_quality", &get_connection_quality},
    Command{"get_signaling_state", &get_signaling_state},
    Command{"get_network_status", &get_network_status},
    Command{"get_network_addresses", &get_network_addresses},
    Command{"set_connection_password", &set_connection_password},
    Command{"set_device_name", &set_device_name},
    Command{"logout_user", &logout_user},
    Command{"reset_setup_wizard", &reset_setup_wizard},
    Command{"validate_otp", &validate_otp},
    Command{"start_screen_capture", &start_screen_capture},
    Command{"stop_screen_capture", &stop_screen_capture},
    Command{"get_capture_frame", &get_capture_frame},
    Command{"send_mouse_move", &send_mouse_move},
    Command{"send_mouse_button", &send_mouse_button},
    Command{"send_key_event", &send_key_event},
    Command{"read_clipboard", &read_clipboard},
    Command{"write_clipboard", &write_clipboard},
    Command{"send_mouse_scroll", &send_mouse_scroll},
    Command{"send_ctrl_alt_del", &send_ctrl_alt_del},
    Command{"export_audit_logs", &export_audit_logs},
    Command{"get_session_logs", &get_session_logs},
    Command{"queue_file_upload", &queue_file_upload},
    Command{"get_transfer_progress", &get_transfer_progress},
};
// Matches the 46 bodies declared in command.hpp, so a new row also needs this count raised;
// nothing here catches a repeated name.
static_assert(kCommands.size() == 46);

// Linear scan in table order: the first equal name wins, and no match gives nullptr, which
// dispatch turns into false.
CommandBody find_command(std::string_view name) {
  for (const auto& command : kCommands) {
    if (command.name == name) return command.body;
  }
  return nullptr;
}

// The call's answer, given once. Should the task go before it answered (its runtime torn
// down under it), the page still hears that the call ended.
std::unique_ptr<AnswerOnce> answer_once(std::string name, Responder respond) {
  // Both callables keep their own copy of name because they travel with the coroutine; a
  // std::exception thrown by the responder is logged instead of escaping into the running command.
  auto deliver = [name, respond = std::move(respond)](CommandOutcome outcome) {
    try {
      respond(std::move(outcome));
    } catch (const std::exception& error) {
      CORVANE_ERROR("Command answer could not be delivered", field("command", name), field("error", error.what()));
    }
  };
  // For a call named get_config, this builds the failure text "Command get_config was cut off
  // before it answered".
  auto unanswered = [name] {
    CORVANE_WARN("Command ended without an answer", field("command", name));
    return CommandOutcome(CommandFailure{fmt::format("Command {} was cut off before it answered", name)});
  };
  return std::make_unique<AnswerOnce>(std::move(deliver), std::move(unanswered));
}

boost::asio::awaitable<void> run_command(State state, CommandBody body, Arguments args,
                                         std::unique_ptr<AnswerOnce> answer) {
  // Copied before args is moved into the body, because the log line below still needs the name.
  const std::string name = args.command();
  try {
    // An asio awaitable starts only when awaited, so argument reads that throw ArgumentError
    // surface at the co_await below, inside this try.
    auto running = body(std::move(state), std::move(args));
    answer->answer(co_await std::move(running));
  } catch (const ArgumentError& error) {
    // Argument failures are answered with their text but not logged, unlike the general case
    // below.
    answer->answer(CommandFailure{error.what()});
  } catch (const std::exception& error) {
    CORVANE_ERROR("Command failed", field("command", name), field("error", error.what()));
    answer->answer(CommandFailure{error.what()});
  }
}

}  // namespace

bool dispatch(std::shared_ptr<corvane_services::app::AppServices> state, Invocation call,
              corvane_runtime::Executor ui_runtime) {
  // The lookup comes first, so an unknown name builds nothing and call.respond is never called
  // here.
  const CommandBody body = find_command(call.name);
  if (!body) return false;
  // Built before call.name is moved into answer_once below; the Arguments constructor takes its
  // own copy.
  Arguments args(call.name, std::move(call.payload));
  auto answer = answer_once(std::move(call.name), std::move(call.respond));
  // From here the coroutine owns state, args and the answer object, and dispatch returns without
  // waiting for the body.
  corvane_runtime::spawn(ui_runtime, run_command(std::move(state), body, std::move(args), std::move(answer))).detach();
  return true;
}

}  // namespace corvane_app::commands
