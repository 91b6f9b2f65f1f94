// The command bodies behind the app and local-device, configuration, address-book and
// history, session, chat, invitation, profile and monitor entries of the command table.
// Each takes the shared services and its arguments already read into their types, and
// answers a JSON value or the failure text the page shows.
//
// Threads: each body runs as its own task on the UI runtime; database work and other
// blocking calls go to the blocking pool.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "command.hpp"
#include "corvane_app/invocation.hpp"
#include "corvane_common/config.hpp"
#include "corvane_services/app/app_services.hpp"

namespace corvane_app::commands {

using Answer = boost::asio::awaitable<corvane_app::CommandOutcome>;

// Fixed texts of this build.
inline constexpr std::string_view kAppName = "Corvane";
inline constexpr std::string_view kBuildDate = "2026-07-11";

// --- The app and this device.
Answer get_local_device(const State& state);
Answer get_app_info(const State& state);

// --- Configuration.
// The live configuration; a stored password hash shows as "set", none as null.
Answer get_config(const State& state);
// Keeps the stored password hash whatever `config` holds, refuses a signalling URL that
// could not be used, saves, and only then pushes the saved configuration into the running
// services (capture settings, security copy and password check, network and signalling).
// A failed save leaves everything in force as it was.
Answer update_config(const State& state, corvane_common::config::AppConfig config);

// --- Address book and history.
Answer list_address_book(const State& state);
Answer add_address_book_entry(const State& state, std::string address, std::string name);
Answer remove_address_book_entry(const State& state, std::string id);
Answer list_connection_history(const State& state, std::uint32_t limit);

// --- Sessions, chat, invitations, profile, monitors.
Answer list_monitors(const State& state);
Answer get_user_profile(const State& state);
// An invitation whose code stands in for the connection password once, until it expires.
Answer create_invitation(const State& state);
Answer get_active_session(const State& state);
Answer send_chat_message(const State& state, std::string session_id, std::string content);

}  // namespace corvane_app::commands
