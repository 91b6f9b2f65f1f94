// The command bodies over real services: a migrated SQLite file, the settings service with
// its settings.json in a temporary data folder, the session, auth, chat, address-book and
// history services, capture on a real X server, a LAN host on a loopback listener with
// real viewers, and the test signalling server.
#include <gtest/gtest.h>

#include "commands_fixture.hpp"
#include "corvane_common/config_json.hpp"
#include "corvane_runtime/time.hpp"
#include "corvane_test/signaling_server.hpp"

namespace corvane_app::commands::testing {
namespace {

using corvane_common::config::AppConfig;

// The typed bodies' tests, a suite of their own over the same native side.
using LocalCommandsTest = CommandsTest;

// --- The app and this device.

TEST_F(LocalCommandsTest, AppInfoFollowsTheLifecycle) {
  // get_app_info reads the state from state_->lifecycle, which is "Starting" on a freshly built
  // fixture.
  auto info = json_of(get_app_info(state_));
  // The exact serialized string fixes the key order as well as the values.
  EXPECT_EQ(json::serialize(info),
            R"({"name":"Corvane","version":"0.2.0","build_date":"2026-07-11","lifecycle_state":"Starting"})");
  // The lifecycle goes from Running to Stopping to Stopped. It is read back after each step, so
  // the info reflects the current state rather than a cached one.
  ASSERT_TRUE(state_->lifecycle->mark_running().ok());
  EXPECT_EQ(json_of(get_app_info(state_)).at("lifecycle_state"), "Running");
  state_->lifecycle->begin_shutdown();
  EXPECT_EQ(json_of(get_app_info(state_)).at("lifecycle_state"), "Stopping");
  state_->lifecycle->mark_stopped();
  EXPECT_EQ(json_of(get_app_info(state_)).at("lifecycle_state"), "Stopped");
}

TEST_F(LocalCommandsTest, LocalDeviceIsTheStoredRecordOrTheDatabaseError) {
  auto device = json_of(get_local_device(state_));
  // keys_of lists the keys in order, each followed by a comma, so the field order is part of the
  // checked answer.
  EXPECT_EQ(keys_of(device),
            "id,address,name,platform,hostname,owner_id,status,unattended_enabled,last_seen,registered_at,"
            "mac_address,public_key_fingerprint,");
  // The command's fields must match the record the device manager holds.
  const auto local = state_->devices->local_device();
  EXPECT_EQ(device.at("id"), json::value(local->id.uuid().to_string()));
  EXPECT_EQ(device.at("address"), json::value(local->address));
  // The local device has no owner, shown as JSON null.
  EXPECT_TRUE(device.at("owner_id").is_null());

  // A manager with nothing cached must read the database, and none can be had.
  state_->devices = std::make_shared<svc::managers::device::DeviceManager>(pool());
  state_->device_service = std::make_shared<svc::services::device::DeviceService>(state_->devices);
  // exhaust_pool holds every connection for as long as `held` lives, so any database access fails
  // to acquire one.
  auto held = exhaust_pool();
  // The pool error is passed through under its "Database error" prefix instead of being hidden.
  EXPECT_TRUE(text(get_local_device(state_)).starts_with("error: Database error: Connection acquire failed: "))
      << text(get_local_device(state_));
}

// --- Configuration.

TEST_F(LocalCommandsTest, ConfigRoundTripKeepsTheHashAndAgreesWithTheStore) {
  // Before any password is set, the hash shows as null.
  EXPECT_TRUE(json_of(get_config(state_)).at("security").at("unattended_password_hash").is_null());
  // set_password stores a real hash; phc keeps it for the comparisons below.
  set_password("pw");
  const std::string phc = *state_->settings->get().security.unattended_password_hash;

  // Fields in several groups are changed, so each running copy (stream, security, network) can be
  // checked afterwards.
  AppConfig next = state_->settings->get();
  next.general.theme = "dark";
  next.display.target_fps = 12;
  next.display.image_quality = 60;
  next.security.approval_timeout_secs = 77;
  next.network.bandwidth_limit_kbps = 900;
  // An empty pin stays an empty string through the round trip, as checked below, instead of
  // becoming absent.
  next.network.signaling_cert_sha256 = "";

  // Whatever the page sends in the hash's place, the stored hash stays.
  const std::vector<std::optional<std::string>> sent_hashes = {"set", std::nullopt, "", "$argon2id$x"};
  for (const auto& sent : sent_hashes) {
    next.security.unattended_password_hash = sent;
    // Each save succeeds, and the stored hash is still phc after every one.
    EXPECT_EQ(text(update_config(state_, next)), "null");
    EXPECT_EQ(state_->settings->get().security.unattended_password_hash, phc);
  }

  auto shown = json_of(get_config(state_));
  // get_config shows the hash only as "set" and never returns the stored hash.
  EXPECT_EQ(shown.at("security").at("unattended_password_hash"), "set");
  EXPECT_EQ(shown.at("general").at("theme"), "dark");
  EXPECT_EQ(shown.at("network").at("signaling_cert_sha256"), "");
  // The top-level groups and their order are fixed.
  EXPECT_EQ(keys_of(shown), "general,network,security,display,audio,notifications,updates,");

  // The database row and settings.json hold the same configuration, the real hash in both.
  auto from_row = corvane_common::config::read_json(stored_row());
  auto from_file = corvane_common::config::read_json(read_file(settings_file()));
  ASSERT_TRUE(from_row.ok()) << from_row.error();
  ASSERT_TRUE(from_file.ok()) << from_file.error();
  // The database row and the file agree, and both match the settings service's in-memory copy.
  EXPECT_EQ(*from_row, *from_file);
  EXPECT_EQ(*from_row, state_->settings->get());
  // The saved copies hold the real hash, not the "set" marker that get_config shows.
  EXPECT_EQ(from_row->security.unattended_password_hash, phc);

  // And the running copies took the saved values.
  EXPECT_EQ(state_->lan_sessions->stream_settings().target_fps, 24u) << "the stream clamps 12 to its floor";
  EXPECT_EQ(state_->network->security().approval_timeout_secs, 77u);
  // The network side's security copy got the real hash as well.
  EXPECT_EQ(state_->network->security().unattended_password_hash, phc);
  EXPECT_EQ(state_->network->network_config().bandwidth_limit_kbps, 900u);
}

// A failed save leaves the settings, the database row, the file and every running copy unchanged,
// and the old password rule stays in force.
TEST_F(LocalCommandsTest, AFailedSaveChangesNothingInForce) {
  set_password("pw");
  // host() starts the LAN host so that connect can test the password rule at the end.
  host();
  // A snapshot of every place the configuration lives, to compare against after the failed save.
  const AppConfig before = state_->settings->get();
  const std::string row_before = stored_row();
  const std::string file_before = read_file(settings_file());
  const auto capture_before = state_->lan_sessions->stream_settings();
  const auto security_before = state_->network->security();
  const auto network_before = state_->network->network_config();

  AppConfig next = before;
  // Each change would alter a different running copy: image quality for the stream, the password
  // flags for security, bandwidth for the network.
  next.display.image_quality = 50;
  next.security.require_password = false;
  next.security.unattended_access = false;
  next.network.bandwidth_limit_kbps = 12;
  {
    // The exclusive lock makes the database write fail; it is released when the block ends.
    auto lock = lock_exclusively();  // another program holds the database
    EXPECT_TRUE(text(update_config(state_, next)).starts_with("error: Database error: ")) << "the save fails";
  }
  EXPECT_EQ(state_->settings->get(), before);
  EXPECT_EQ(stored_row(), row_before);
  // settings.json is not written either, so the file and the row still agree.
  EXPECT_EQ(read_file(settings_file()), file_before);
  EXPECT_EQ(state_->lan_sessions->stream_settings(), capture_before);
  EXPECT_EQ(state_->network->security(), security_before);
  EXPECT_EQ(state_->network->network_config(), network_before);
  // The password check is still in force: a viewer without it is refused.
  EXPECT_EQ(connect("wrong"), kWrongPassword);
  EXPECT_EQ(connect("pw"), "ok");
}

// Each unusable URL is refused with its reason. The theme change sent in the same update is
// dropped too, so the whole update is rejected, not just the URL.
TEST_F(LocalCommandsTest, AnUnusableSignalingUrlIsRefusedInPlainWordsBeforeAnythingChanges) {
  const AppConfig before = state_->settings->get();
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"ws://10.1.2.3:9000/ws", std::string(sig::kPlainRemoteText) + "ws://10.1.2.3:9000/ws"},
      {"http://127.0.0.2/", std::string(sig::kUnsupportedSchemeText)},
      {"not a url", std::string(sig::kNotAUrlText)},
      {"wss://", std::string(sig::kNoHostText)},
  };
  for (const auto& [url, reason] : cases) {
    AppConfig next = before;
    next.general.theme = "dark";
    next.network.signaling_url = url;
    EXPECT_EQ(text(update_config(state_, next)), "error: Configuration error: Signaling URL cannot be used: " + reason)
        << url;
    EXPECT_EQ(state_->settings->get(), before) << url;
    // The network manager's copy is also untouched, so the refusal happens before any service is
    // updated.
    EXPECT_EQ(state_->network->network_config(), before.network) << url;
  }
}

// An empty address means no server: it is kept as it is, the connection closes, and nothing
// tries to reach a server until one is set again.
TEST_F(LocalCommandsTest, AClearedSignalingUrlIsKeptAndNothingConnects) {
  corvane_test::SignalingServer server;
  AppConfig config = state_->settings->get();
  config.network.signaling_url = server.url();
  // The URL is saved first, so the network configuration already points at the server when the
  // client is installed and started.
  ASSERT_EQ(text(update_config(state_, config)), "null");
  const auto client = install_signaling(server.url());
  const auto local = *state_->devices->local_device();
  run_bounded(ui_, state_->network->start(local.address, local.name));
  // wait_registered gives back the registration's connection, which is used later to wait for that
  // connection to close.
  const auto first = server.wait_registered(local.address, 5s);
  ASSERT_TRUE(first);

  config.network.signaling_url = "";
  ASSERT_EQ(text(update_config(state_, config)), "null");
  // An empty URL is kept as empty and is not replaced by the built-in default.
  EXPECT_EQ(json_of(get_config(state_)).at("network").at("signaling_url"), json::value(""));
  auto from_row = corvane_common::config::read_json(stored_row());
  auto from_file = corvane_common::config::read_json(read_file(settings_file()));
  ASSERT_TRUE(from_row.ok() && from_file.ok());
  EXPECT_EQ(from_row->network.signaling_url, "");
  EXPECT_EQ(from_file->network.signaling_url, "");
  EXPECT_EQ(state_->network->network_config().signaling_url, "");
  // The running client's URL is cleared as well, not only the saved copy.
  EXPECT_EQ(client->url(), "");
  // The open connection to the server is closed.
  EXPECT_TRUE(server.wait_closed(*first, 5s));
  EXPECT_FALSE(state_->network->registered());
  // Several monitor periods: no attempt anywhere, and an attach says why.
  EXPECT_EQ(client->state(), sig::SignalingState::Disconnected);
  // No second connection arrives within 500 ms, so the client does not reconnect on its own.
  EXPECT_FALSE(server.wait_for_connection(2, 500ms));
  // An explicit attach fails with the no-server text instead of trying a connection.
  auto attached = run_bounded(ui_, state_->network->connect_signaling(local.address, local.name));
  ASSERT_FALSE(attached.ok());
  EXPECT_EQ(attached.error().to_string(), "Network error: " + std::string(svc::managers::network::kNoServerText));

  // Set again, the device registers there.
  config.network.signaling_url = server.url();
  ASSERT_EQ(text(update_config(state_, config)), "null");
  // Saving the URL again is enough for the client to connect and register, with no manual start.
  EXPECT_TRUE(server.wait_for_connection(2, 5s));
  EXPECT_TRUE(state_->network->registered());
}

TEST_F(LocalCommandsTest, AChangedSignalingUrlMovesTheRunningClientAndRegistersThere) {
  corvane_test::SignalingServer first;
  corvane_test::SignalingServer second;
  AppConfig config = state_->settings->get();
  config.network.signaling_url = first.url();
  ASSERT_EQ(text(update_config(state_, config)), "null");
  const auto client = install_signaling(first.url());
  const auto local = *state_->devices->local_device();
  run_bounded(ui_, state_->network->start(local.address, local.name));
  ASSERT_TRUE(first.wait_registered(local.address, 5s));

  // Same URL, new pin: the connection stays.
  config.network.signaling_cert_sha256 = std::string(64, 'a');
  ASSERT_EQ(text(update_config(state_, config)), "null");
  EXPECT_EQ(client->state(), sig::SignalingState::Connected);
  // The server sees no second connection, so a pin change alone does not reconnect.
  EXPECT_FALSE(first.wait_for_connection(2, 300ms)) << "no second connection";
  // The pin is reset so that the next update changes only the URL.
  config.network.signaling_cert_sha256.reset();

  // A new URL: answered once the client has registered on the new server.
  config.network.signaling_url = second.url();
  ASSERT_EQ(text(update_config(state_, config)), "null");
  // When update_config answers, the client has already switched to the new URL.
  EXPECT_EQ(client->url(), second.url());
  EXPECT_TRUE(second.wait_registered(local.address, 5s));
  EXPECT_TRUE(state_->network->registered());
}

// The repaired URL is the built-in one, beyond this machine: no client is installed here,
// so nothing connects to it.
TEST_F(LocalCommandsTest, AUrlTheStoreRepairsIsTheOneTheManagerTakes) {
  AppConfig config = state_->settings->get();
  // The store replaces this URL with the built-in default instead of refusing it.
  config.network.signaling_url = "ws://localhost:1/ws";
  ASSERT_EQ(text(update_config(state_, config)), "null");
  EXPECT_EQ(json_of(get_config(state_)).at("network").at("signaling_url"), json::value(corvane_common::config::kDefaultSignalingUrl));
  // The network manager takes the repaired URL, not the one the page sent.
  EXPECT_EQ(state_->network->network_config().signaling_url, corvane_common::config::kDefaultSignalingUrl);
  EXPECT_FALSE(state_->network->registered());
}

// --- Address book and history.

TEST_F(LocalCommandsTest, AddressBookAddsListsByNameAndRemoves) {
  EXPECT_EQ(text(list_address_book(state_)), "[]");
  // The address is stored exactly as given, spaces included, with no trimming.
  auto lower = json_of(add_address_book_entry(state_, " 12 ab ", "alpha"));
  // An empty address is accepted, and two identical entries each get their own id.
  auto upper = json_of(add_address_book_entry(state_, "", "Zulu"));
  auto twin = json_of(add_address_book_entry(state_, "", "Zulu"));
  EXPECT_EQ(keys_of(lower), "id,device_id,address,name,notes,group,is_favorite,last_connected,created_at,");
  EXPECT_EQ(lower.at("address"), " 12 ab ");
  EXPECT_TRUE(lower.at("device_id").is_null());
  EXPECT_NE(upper.at("id"), twin.at("id"));

  auto listed = json_of(list_address_book(state_)).as_array();
  ASSERT_EQ(listed.size(), 3u);
  // Names are sorted by byte order, so upper-case "Zulu" comes before "alpha".
  EXPECT_EQ(listed[0].at("name"), "Zulu") << "upper case sorts first";
  // The listed entry equals the one returned when it was added.
  EXPECT_EQ(listed[2], lower);

  // Removing an unknown id answers "null", not an error.
  EXPECT_EQ(text(remove_address_book_entry(state_, "no such id")), "null");
  EXPECT_EQ(text(remove_address_book_entry(state_, std::string(lower.at("id").as_string()))), "null");
  EXPECT_EQ(json_of(list_address_book(state_)).as_array().size(), 2u);

  // While the pool is held, every address-book and history command fails with the acquire error.
  auto held = exhaust_pool();
  const std::vector<std::string> outcomes = {text(list_address_book(state_)), text(add_address_book_entry(state_, "1", "x")),
                                             text(remove_address_book_entry(state_, "x")),
                                             text(list_connection_history(state_, 5))};
  for (const auto& outcome : outcomes) {
    EXPECT_TRUE(outcome.starts_with("error: Database error: Connection acquire failed: ")) << outcome;
  }
}

TEST_F(LocalCommandsTest, HistoryListsNewestFirstUpToTheLimit) {
  EXPECT_EQ(text(list_connection_history(state_, 10)), "[]");
  std::string rows;
  // Five rows, h0 to h4, are inserted directly with started_at one day apart and rising, so h4 is
  // the newest.
  for (int i = 0; i < 5; ++i) {
    rows += "INSERT INTO connection_history (id, remote_address, remote_name, was_host, started_at, ended_at, "
            "duration_secs, end_reason, avg_quality_score) VALUES ('h" + std::to_string(i) +
            "', '123456789', 'peer', 1, '2026-01-0" + std::to_string(i + 1) + "T00:00:00Z', NULL, 5, 'done', 80);";
  }
  sql(rows);
  // A limit of 0 gives an empty list.
  EXPECT_EQ(text(list_connection_history(state_, 0)), "[]");
  // With a limit of 3 the newest come first: h4, h3, h2.
  auto listed = json_of(list_connection_history(state_, 3)).as_array();
  ASSERT_EQ(listed.size(), 3u);
  EXPECT_EQ(listed[0].at("id"), "h4");
  EXPECT_EQ(listed[2].at("id"), "h2");
  // A NULL ended_at becomes JSON null.
  EXPECT_TRUE(listed[0].at("ended_at").is_null());
  EXPECT_EQ(keys_of(listed[0]),
            "id,remote_address,remote_name,was_host,started_at,ended_at,duration_secs,end_reason,avg_quality_score,");
}

// --- Sessions, chat, profile, monitors.

TEST_F(LocalCommandsTest, ChatReadsEverySessionIdFormAndRefusesTheRest) {
  const std::string id = "0f8e4a52-9b1c-4d2e-8f3a-6b7c8d9e0a1b";
  // The accepted forms are plain, "SES-" prefix, upper case, no hyphens, braces and the
  // "urn:uuid:" prefix. Each is normalized to the lower-case hyphenated id.
  const std::vector<std::string> forms = {id, "SES-" + id, "0F8E4A52-9B1C-4D2E-8F3A-6B7C8D9E0A1B",
                                         "0f8e4a529b1c4d2e8f3a6b7c8d9e0a1b", "{" + id + "}", "urn:uuid:" + id};
  for (const auto& form : forms) {
    auto message = json_of(send_chat_message(state_, form, ""));
    EXPECT_EQ(message.at("session_id"), json::value(id)) << form;
    // Empty content is accepted.
    EXPECT_EQ(message.at("content"), "");
    // The sender is the chat service's local user.
    EXPECT_EQ(message.at("sender_id"), json::value(state_->chat->local_user_id().uuid().to_string()));
  }
  // Refused forms: a lower-case prefix, surrounding spaces and the empty string.
  const std::vector<std::string> bad_forms = {"ses-" + id, " " + id, id + " ", std::string()};
  for (const auto& bad : bad_forms) {
    EXPECT_EQ(text(send_chat_message(state_, bad, "hi")), "error: Invalid session ID") << bad;
  }
  auto held = exhaust_pool();
  // A valid id passes parsing and fails only at the database.
  EXPECT_TRUE(text(send_chat_message(state_, id, "hi")).starts_with("error: Database error: Connection acquire failed: "));
}

TEST_F(LocalCommandsTest, ActiveSessionProfileAndMonitors) {
  // With no active session the answer is null.
  EXPECT_EQ(text(get_active_session(state_)), "null");
  const auto local = *state_->devices->local_device();
  // The session has the local device on both sides, and accepting it makes it the active one.
  auto created = state_->sessions->create_session(local.id, local.id);
  ASSERT_TRUE(created.ok());
  ASSERT_TRUE(state_->sessions->accept_session(created->id).ok());
  auto active = json_of(get_active_session(state_));
  EXPECT_EQ(active.at("id"), json::value(created->id.uuid().to_string()));
  EXPECT_EQ(active.at("status"), "active");

  auto profile = json_of(get_user_profile(state_));
  EXPECT_EQ(keys_of(profile), "id,display_name,email,avatar_url,created_at,updated_at,");
  // A fresh profile has the same created and updated times.
  EXPECT_EQ(profile.at("created_at"), profile.at("updated_at"));
  // The profile's id is not the chat service's local user id.
  EXPECT_NE(profile.at("id"), json::value(state_->chat->local_user_id().uuid().to_string()));

  // The X server used by the tests has one 320x200 screen, reported as a single primary monitor.
  auto monitors = json_of(list_monitors(state_)).as_array();
  ASSERT_EQ(monitors.size(), 1u);
  EXPECT_EQ(keys_of(monitors[0]), "index,name,width,height,x,y,is_primary,refresh_rate,scale_factor,");
  EXPECT_EQ(monitors[0].at("width"), 320);
  EXPECT_EQ(monitors[0].at("height"), 200);
  EXPECT_EQ(monitors[0].at("is_primary"), true);
  EXPECT_EQ(monitors[0].at("scale_factor"), 1.0);

  auto held = exhaust_pool();
  // Finding the active session needs the database, so it fails while the pool is held.
  EXPECT_TRUE(text(get_active_session(state_)).starts_with("error: Database error: "));
}

// --- Invitations.

TEST_F(LocalCommandsTest, InvitationNeedsARunningApplication) {
  // Refused while starting, and no pending session is left behind.
  EXPECT_EQ(text(create_invitation(state_)), "error: Invalid operation: Application is still starting");
  EXPECT_TRUE(state_->sessions->pending().empty());
  ASSERT_TRUE(state_->lifecycle->mark_running().ok());
  auto invitation = json_of(create_invitation(state_));
  EXPECT_EQ(keys_of(invitation), "id,session_id,host_device_id,otp,permissions,created_at,expires_at,used,note,");
  const std::string otp(invitation.at("otp").as_string());
  // The code is exactly six decimal digits.
  EXPECT_EQ(otp.size(), 6u);
  EXPECT_EQ(otp.find_first_not_of("0123456789"), std::string::npos);
  EXPECT_EQ(invitation.at("permissions"), 127);
  // Each invitation creates one pending session.
  EXPECT_EQ(state_->sessions->pending().size(), 1u);
  state_->lifecycle->begin_shutdown();
  // Also refused once shutdown has begun.
  EXPECT_EQ(text(create_invitation(state_)), "error: Invalid operation: Application is shutting down");
}

TEST_F(LocalCommandsTest, AnInvitationCodeOpensTheHostOnceInPlaceOfThePassword) {
  ASSERT_TRUE(state_->lifecycle->mark_running().ok());
  set_password("the real password");
  host();
  const std::string first(json_of(create_invitation(state_)).at("otp").as_string());
  const std::string second(json_of(create_invitation(state_)).at("otp").as_string());
  // Each invitation offers its code to the running host.
  EXPECT_EQ(state_->lan_sessions->host()->one_time_codes(), 2u);

  // A code opens the host in place of the password, only once, and independently of other codes.
  EXPECT_EQ(connect(first), "ok");
  EXPECT_EQ(connect(first), kWrongPassword) << "a code serves once";
  EXPECT_EQ(connect("the real password"), "ok") << "the password still works";
  EXPECT_EQ(connect(second), "ok") << "each code on its own";
  // Both codes were used up, so none is kept.
  EXPECT_EQ(state_->lan_sessions->host()->one_time_codes(), 0u);
}

TEST_F(LocalCommandsTest, WrongGuessesAndTimeWithdrawACode) {
  ASSERT_TRUE(state_->lifecycle->mark_running().ok());
  set_password("the real password");
  host();
  const std::string code(json_of(create_invitation(state_)).at("otp").as_string());
  // Always differs from the real code: if the code happens to be 000000, 000001 is used instead.
  const std::string wrong = code == "000000" ? "000001" : "000000";
  // The number of wrong guesses the short test settings allow before a code is withdrawn.
  const auto attempts = short_lan_settings().one_time_code_attempts;
  for (std::uint32_t i = 0; i < attempts; ++i) EXPECT_EQ(connect(wrong), kWrongPassword);
  // The host counts a wrong guess once its handshake has answered it.
  EXPECT_TRUE(wait_until([&] { return state_->lan_sessions->host()->one_time_codes() == 0u; }));
  // After the wrong guesses, the right code no longer opens the host.
  EXPECT_EQ(connect(code), kWrongPassword) << "withdrawn after the wrong guesses";

  // An expired code opens nothing.
  auto offered = run_bounded(ui_, state_->network->offer_invitation_code("424242", 50ms));
  ASSERT_TRUE(offered.ok()) << offered.error();
  run_bounded(ui_, corvane_runtime::sleep(100ms));
  EXPECT_EQ(connect("424242"), kWrongPassword);

  // No password asked for: no code is needed, and none is kept.
  auto security = state_->network->security();
  security.require_password = false;
  security.unattended_access = false;
  state_->network->set_security(security);
  run_bounded(ui_, state_->network->sync_host_password());
  // The invitation still succeeds with a JSON value, but the host keeps no code.
  EXPECT_TRUE(std::holds_alternative<json::value>(run(create_invitation(state_))));
  EXPECT_EQ(state_->lan_sessions->host()->one_time_codes(), 0u);
}

}  // namespace
}  // namespace corvane_app::commands::testing
