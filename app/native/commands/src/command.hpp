// What every command body shares: its signature, and the one place where a service's
// error becomes the page's failure text.
#pragma once

#include <memory>
#include <string>
#include <type_traits>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>
#include <boost/json/value_from.hpp>

#include "arguments.hpp"
#include "corvane_app/invocation.hpp"
#include "corvane_core/error.hpp"
#include "corvane_core/result.hpp"
#include "corvane_runtime/blocking.hpp"
#include "corvane_services/app/app_services.hpp"

namespace corvane_app::commands {

using corvane_services::app::AppServices;
using State = std::shared_ptr<AppServices>;

// Reads its arguments first (a failed read throws before any service is touched), then
// runs and yields its answer.
using CommandBody = boost::asio::awaitable<CommandOutcome> (*)(State state, Arguments args);

inline CommandOutcome failure(const corvane_core::CoreError& error) { return CommandFailure{error.to_string()}; }
inline CommandOutcome failure(std::string text) { return CommandFailure{std::move(text)}; }
inline CommandOutcome null_answer() { return boost::json::value(nullptr); }

// The value's JSON form, or the error's text; null for a Result<void>.
template <class T>
CommandOutcome answer(const corvane_core::Result<T>& result) {
  if (!result) return failure(result.error());
  if constexpr (std::is_void_v<T>) {
    return null_answer();
  } else {
    return boost::json::value_from(*result);
  }
}

// The one way a command runs a blocking call (SQLite, Argon2, the container's shutdown):
// `call` runs on the blocking pool and the command resumes on its own executor with the
// call's result, or what it threw. An aborted command stops waiting; the call still runs
// to its end.
template <class Call>
boost::asio::awaitable<std::invoke_result_t<Call&>> on_pool(Call call) {
  auto running = corvane_runtime::spawn_blocking(std::move(call));
  if constexpr (std::is_void_v<std::invoke_result_t<Call&>>) {
    co_await std::move(running);
  } else {
    co_return co_await std::move(running);
  }
}

// The same for a call on one service, which is held until the call returns:
// on_pool(state->history, [limit](auto& history) { return history.list(limit); }).
template <class Service, class Call>
boost::asio::awaitable<std::invoke_result_t<Call&, Service&>> on_pool(std::shared_ptr<Service> service, Call call) {
  return on_pool([service = std::move(service), call = std::move(call)]() mutable { return call(*service); });
}

// The text of remote-input commands outside a viewer session.
inline constexpr std::string_view kNoRemoteSession = "No remote session";
// The answer of a command to a session id it cannot read.
inline constexpr std::string_view kInvalidSessionId = "Invalid session ID";

#define CORVANE_COMMAND(name) boost::asio::awaitable<CommandOutcome> name([[maybe_unused]] State state, [[maybe_unused]] Arguments args)

// Connections, nearby devices and logout.
CORVANE_COMMAND(connect_to_device);
CORVANE_COMMAND(get_nearby_devices);
CORVANE_COMMAND(probe_lan_device);
CORVANE_COMMAND(get_pending_connection_request);
CORVANE_COMMAND(respond_connection_request);
CORVANE_COMMAND(disconnect_session);
CORVANE_COMMAND(get_connection_state);
CORVANE_COMMAND(get_connection_quality);
CORVANE_COMMAND(logout_user);
// Screen and clipboard.
CORVANE_COMMAND(start_screen_capture);
CORVANE_COMMAND(stop_screen_capture);
CORVANE_COMMAND(get_capture_frame);
CORVANE_COMMAND(read_clipboard);
CORVANE_COMMAND(write_clipboard);
// Remote input.
CORVANE_COMMAND(send_mouse_move);
CORVANE_COMMAND(send_mouse_button);
CORVANE_COMMAND(send_key_event);
CORVANE_COMMAND(send_mouse_scroll);
CORVANE_COMMAND(send_ctrl_alt_del);
// Uploads and logs.
CORVANE_COMMAND(queue_file_upload);
CORVANE_COMMAND(get_transfer_progress);
CORVANE_COMMAND(export_audit_logs);
CORVANE_COMMAND(get_session_logs);
// Account, device and password.
CORVANE_COMMAND(set_connection_password);
CORVANE_COMMAND(set_device_name);
CORVANE_COMMAND(reset_setup_wizard);
CORVANE_COMMAND(validate_otp);
// Network status.
CORVANE_COMMAND(get_signaling_state);
CORVANE_COMMAND(get_network_status);
CORVANE_COMMAND(get_network_addresses);
// The application.
CORVANE_COMMAND(shutdown_app);
CORVANE_COMMAND(check_for_updates);
CORVANE_COMMAND(get_chat_messages);
// The app, this device, configuration, address book, history, sessions and chat: the
// typed bodies of local_commands.hpp behind their argument reading.
CORVANE_COMMAND(get_local_device);
CORVANE_COMMAND(get_app_info);
CORVANE_COMMAND(get_config);
CORVANE_COMMAND(update_config);
CORVANE_COMMAND(list_address_book);
CORVANE_COMMAND(add_address_book_entry);
CORVANE_COMMAND(remove_address_book_entry);
CORVANE_COMMAND(list_connection_history);
CORVANE_COMMAND(list_monitors);
CORVANE_COMMAND(get_user_profile);
CORVANE_COMMAND(create_invitation);
CORVANE_COMMAND(get_active_session);
CORVANE_COMMAND(send_chat_message);

}  // namespace corvane_app::commands
