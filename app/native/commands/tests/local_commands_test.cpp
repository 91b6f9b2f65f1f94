// The command bodies over real services: a migrated SQLite file, the settings service with
// its settings.json in a temporary data folder, the session, auth, chat, address-book and
// history services, capture on a real X server, a LAN host on a loopback listener with
// real viewers, and the test signalling server.
#include "local_commands.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <sstream>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include "corvane_common/config_json.hpp"
#include "corvane_common/paths.hpp"
#include "corvane_crypto/device_key.hpp"
#include "corvane_crypto/password_key.hpp"
#include "corvane_db_test/record_test_support.hpp"
#include "corvane_network/lan_session/connect.hpp"
#include "corvane_network/lan_session/viewer.hpp"
#include "corvane_runtime/runtime.hpp"
#include "corvane_runtime/time.hpp"
#include "corvane_services/event_bus.hpp"
#include "corvane_services/lifecycle.hpp"
#include "corvane_services/managers/device.hpp"
#include "corvane_services/managers/lan_session.hpp"
#include "corvane_services/managers/network.hpp"
#include "corvane_services/managers/session.hpp"
#include "corvane_services/services/address_book.hpp"
#include "corvane_services/services/auth.hpp"
#include "corvane_services/services/capture.hpp"
#include "corvane_services/services/chat.hpp"
#include "corvane_services/services/device.hpp"
#include "corvane_services/services/history.hpp"
#include "corvane_services/services/input.hpp"
#include "corvane_services/services/session.hpp"
#include "corvane_services/services/settings.hpp"
#include "corvane_test/run_bounded.hpp"
#include "corvane_test/scoped_env.hpp"
#include "corvane_test/signaling_server.hpp"
#include "corvane_test/temp_dir.hpp"
#include "corvane_test/xvfb.hpp"

namespace corvane_app::commands {
namespace {

namespace asio = boost::asio;
namespace json = boost::json;
namespace ls = corvane_network::lan_session;
namespace sig = corvane_network::signaling;
namespace svc = corvane_services;
using namespace std::chrono_literals;
using corvane_common::config::AppConfig;
using corvane_test::run_bounded;
using corvane_test::wait_until;

constexpr auto kWrongPassword = "Authentication error: Wrong password or the connection was not approved";

ls::LanSessionSettings lan_settings() {
  ls::LanSessionSettings settings;
  settings.rejection_reset_delay = 100ms;
  settings.handshake_timeout = 5s;
  // Enough for the guessing tests below without the address being blocked first.
  settings.throttle_unit = 1ms;
  return settings;
}

std::string text_of(const CommandOutcome& outcome) {
  if (const auto* failed = std::get_if<CommandFailure>(&outcome)) return "failed: " + failed->text;
  if (const auto* value = std::get_if<json::value>(&outcome)) return json::serialize(*value);
  return "bytes";
}

std::string keys_of(const json::value& value) {
  std::string keys;
  for (const auto& member : value.as_object()) keys += std::string(member.key()) + ",";
  return keys;
}

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

class LocalCommandsTest : public corvane_db_test::RecordTableTest {
protected:
  LocalCommandsTest()
      : xvfb_(corvane_test::Xvfb::Options{320, 200, 24}),
        display_("DISPLAY", xvfb_.display()),
        data_("XDG_DATA_HOME", data_dir_.path().string()) {
    runtime_.start();
  }

  void SetUp() override {
    RecordTableTest::SetUp();
    auto state = std::make_shared<svc::app::AppServices>(
        svc::app::AppServices{.db = pool(), .audit = corvane_common::audit::AuditLog::memory_only()});
    state->lifecycle = std::make_shared<svc::lifecycle::Lifecycle>();
    state->events = std::make_shared<svc::events::EventBus>();
    state->devices = std::make_shared<svc::managers::device::DeviceManager>(pool());
    auto local = state->devices->local_device();
    ASSERT_TRUE(local.ok()) << local.error();
    state->sessions = std::make_shared<svc::managers::session::SessionManager>();
    state->lan_sessions = std::make_shared<svc::managers::lan_session::LanSessionManager>(
        ls::LanHost::create(lan_settings()),
        svc::managers::lan_session::LanSessionManagerOptions{{asio::ip::address_v4::loopback(), 0}});
    auto settings = svc::services::settings::SettingsService::load(pool());
    ASSERT_TRUE(settings.ok()) << settings.error();
    state->settings = *settings;
    state->config = state->settings->get();
    auto auth = svc::services::auth::AuthService::create({}, {});
    ASSERT_TRUE(auth.ok()) << auth.error();
    state->auth = *auth;
    state->capture = std::make_shared<svc::services::capture::CaptureService>();
    auto chat = svc::services::chat::ChatService::create(pool(), state->events);
    ASSERT_TRUE(chat.ok()) << chat.error();
    state->chat = std::move(*chat);
    state->device_service = std::make_shared<svc::services::device::DeviceService>(state->devices);
    state->session_service = std::make_shared<svc::services::session::SessionService>(
        state->sessions, state->devices, pool(), state->lifecycle);
    state->address_book = std::make_shared<svc::services::address_book::AddressBookService>(pool());
    state->history = std::make_shared<svc::services::history::HistoryService>(pool());
    svc::managers::network::NetworkSettings network_settings;
    network_settings.reconnect_period = 100ms;
    network_settings.signaling_attach_limit = 5s;
    state->network = svc::managers::network::NetworkManager::create(
        state->config.network, state->config.security, state->sessions, state->devices, state->events, local->id,
        runtime_.executor(), network_settings);
    state->network->install_auth(state->auth);
    state->network->install_lan_host(
        {state->lan_sessions, *state->capture,
         svc::services::input::InputService(corvane_input::injector::InputInjector::create(xvfb_.display()))});
    state_ = std::move(state);
  }

  void TearDown() override {
    if (!state_) return;
    for (auto& viewer : viewers_) run_bounded(runtime_, viewer->shutdown());
    run_bounded(runtime_, state_->network->shutdown());
    run_bounded(runtime_, state_->lan_sessions->shutdown());
  }

  CommandOutcome run(Answer body) { return run_bounded(runtime_, std::move(body)); }
  std::string call(Answer body) { return text_of(run(std::move(body))); }
  json::value value(Answer body) {
    auto outcome = run(std::move(body));
    const auto* answered = std::get_if<json::value>(&outcome);
    EXPECT_NE(answered, nullptr) << text_of(outcome);
    return answered ? *answered : json::value();
  }

  // A signalling client on `url`, installed before anything starts.
  std::shared_ptr<sig::SignalingClient> install_signaling(const std::string& url) {
    sig::SignalingSettings settings;
    settings.connect_timeout = 2s;
    settings.registration_timeout = 2s;
    auto client = sig::SignalingClient::create(url, std::nullopt, settings);
    auto key = corvane_crypto::DeviceKey::generate();
    EXPECT_TRUE(key.ok());
    state_->network->install_signaling(client, *key);
    return client;
  }

  std::filesystem::path settings_file() const {
    return corvane_common::paths::AppPaths::under(data_dir_.path() / "Corvane").config_file;
  }
  std::string stored_row() { return corvane_db_test::query(db_, "SELECT value FROM settings WHERE key = 'app_config'"); }

  // The connection password, asked for of every viewer and enough to get in unattended.
  void set_password(const std::string& password) {
    auto phc = corvane_crypto::hash_password(password);
    ASSERT_TRUE(phc.ok());
    ASSERT_TRUE(state_->settings->set_password_hash(*phc).ok());
    state_->auth->set_connection_password_hash(*phc);
    auto security = state_->network->security();
    security.unattended_access = true;
    security.require_password = true;
    state_->network->set_security(security);
    run_bounded(runtime_, state_->network->sync_host_password());
  }

  void host() {
    run_bounded(runtime_, state_->network->start_lan_host_listener());
    ASSERT_TRUE(state_->network->lan_online());
  }

  // A viewer of its own asks the LAN host for a session with `password`.
  std::string connect(std::optional<std::string> password) {
    auto& viewer = viewers_.emplace_back(ls::LanHost::create(lan_settings()));
    const auto port = state_->lan_sessions->listen_endpoint().port();
    auto asking = [&]() -> asio::awaitable<corvane_core::Result<void>> {
      auto connecting = ls::connect_any({"127.0.0.1"}, port, lan_settings());
      auto stream = co_await std::move(connecting);
      if (!stream) co_return std::move(stream).error();
      ls::ViewerRequest request;
      request.request = ls::ConnectionRequestTexts{"Viewer PC", "123456789"};
      request.password = std::move(password);
      request.decision_timeout = 10s;
      ls::LanViewer lan_viewer(viewer);
      auto requesting = lan_viewer.request_session(std::move(*stream), std::move(request));
      co_return co_await std::move(requesting);
    };
    auto outcome = run_bounded(runtime_, asking());
    if (!outcome) return outcome.error().to_string();
    // The slot is freed again for the next viewer.
    run_bounded(runtime_, viewer->reset());
    EXPECT_TRUE(wait_until([&] { return !state_->lan_sessions->host()->has_peer(); }));
    return "ok";
  }

  corvane_test::Xvfb xvfb_;
  corvane_test::ScopedEnv display_;
  corvane_test::TempDir data_dir_;
  corvane_test::ScopedEnv data_;
  corvane_runtime::Runtime runtime_{"commands-test", 2};
  std::shared_ptr<svc::app::AppServices> state_;
  std::vector<std::shared_ptr<ls::LanHost>> viewers_;
};

// --- The app and this device.

TEST_F(LocalCommandsTest, AppInfoFollowsTheLifecycle) {
  auto info = value(get_app_info(state_));
  EXPECT_EQ(json::serialize(info),
            R"({"name":"Corvane","version":"0.2.0","build_date":"2026-07-11","lifecycle_state":"Starting"})");
  ASSERT_TRUE(state_->lifecycle->mark_running().ok());
  EXPECT_EQ(value(get_app_info(state_)).at("lifecycle_state"), "Running");
  state_->lifecycle->begin_shutdown();
  EXPECT_EQ(value(get_app_info(state_)).at("lifecycle_state"), "Stopping");
  state_->lifecycle->mark_stopped();
  EXPECT_EQ(value(get_app_info(state_)).at("lifecycle_state"), "Stopped");
}

TEST_F(LocalCommandsTest, LocalDeviceIsTheStoredRecordOrTheDatabaseError) {
  auto device = value(get_local_device(state_));
  EXPECT_EQ(keys_of(device),
            "id,address,name,platform,hostname,owner_id,status,unattended_enabled,last_seen,registered_at,"
            "mac_address,public_key_fingerprint,");
  const auto local = state_->devices->local_device();
  EXPECT_EQ(device.at("id"), json::value(local->id.uuid().to_string()));
  EXPECT_EQ(device.at("address"), json::value(local->address));
  EXPECT_TRUE(device.at("owner_id").is_null());

  // A manager with nothing cached must read the database, and none can be had.
  state_->devices = std::make_shared<svc::managers::device::DeviceManager>(pool());
  state_->device_service = std::make_shared<svc::services::device::DeviceService>(state_->devices);
  auto held = exhaust_pool();
  EXPECT_TRUE(call(get_local_device(state_)).starts_with("failed: Database error: Connection acquire failed: "))
      << call(get_local_device(state_));
}

// --- Configuration.

TEST_F(LocalCommandsTest, ConfigRoundTripKeepsTheHashAndAgreesWithTheStore) {
  EXPECT_TRUE(value(get_config(state_)).at("security").at("unattended_password_hash").is_null());
  set_password("pw");
  const std::string phc = *state_->settings->get().security.unattended_password_hash;

  AppConfig next = state_->settings->get();
  next.general.theme = "dark";
  next.display.target_fps = 12;
  next.display.image_quality = 60;
  next.security.approval_timeout_secs = 77;
  next.network.bandwidth_limit_kbps = 900;
  next.network.signaling_cert_sha256 = "";

  // Whatever the page sends in the hash's place, the stored hash stays.
  const std::vector<std::optional<std::string>> sent_hashes = {"set", std::nullopt, "", "$argon2id$x"};
  for (const auto& sent : sent_hashes) {
    next.security.unattended_password_hash = sent;
    EXPECT_EQ(call(update_config(state_, next)), "null");
    EXPECT_EQ(state_->settings->get().security.unattended_password_hash, phc);
  }

  auto shown = value(get_config(state_));
  EXPECT_EQ(shown.at("security").at("unattended_password_hash"), "set");
  EXPECT_EQ(shown.at("general").at("theme"), "dark");
  EXPECT_EQ(shown.at("network").at("signaling_cert_sha256"), "");
  EXPECT_EQ(keys_of(shown), "general,network,security,display,audio,notifications,updates,");

  // The database row and settings.json hold the same configuration, the real hash in both.
  auto from_row = corvane_common::config::read_json(stored_row());
  auto from_file = corvane_common::config::read_json(read_file(settings_file()));
  ASSERT_TRUE(from_row.ok()) << from_row.error();
  ASSERT_TRUE(from_file.ok()) << from_file.error();
  EXPECT_EQ(*from_row, *from_file);
  EXPECT_EQ(*from_row, state_->settings->get());
  EXPECT_EQ(from_row->security.unattended_password_hash, phc);

  // And the running copies took the saved values.
  EXPECT_EQ(state_->lan_sessions->stream_settings().target_fps, 24u) << "the stream clamps 12 to its floor";
  EXPECT_EQ(state_->network->security().approval_timeout_secs, 77u);
  EXPECT_EQ(state_->network->security().unattended_password_hash, phc);
  EXPECT_EQ(state_->network->network_config().bandwidth_limit_kbps, 900u);
}

TEST_F(LocalCommandsTest, AFailedSaveChangesNothingInForce) {
  set_password("pw");
  host();
  const AppConfig before = state_->settings->get();
  const std::string row_before = stored_row();
  const std::string file_before = read_file(settings_file());
  const auto capture_before = state_->lan_sessions->stream_settings();
  const auto security_before = state_->network->security();
  const auto network_before = state_->network->network_config();

  AppConfig next = before;
  next.display.image_quality = 50;
  next.security.require_password = false;
  next.security.unattended_access = false;
  next.network.bandwidth_limit_kbps = 12;
  {
    auto lock = lock_exclusively();  // another program holds the database
    EXPECT_TRUE(call(update_config(state_, next)).starts_with("failed: Database error: ")) << "the save fails";
  }
  EXPECT_EQ(state_->settings->get(), before);
  EXPECT_EQ(stored_row(), row_before);
  EXPECT_EQ(read_file(settings_file()), file_before);
  EXPECT_EQ(state_->lan_sessions->stream_settings(), capture_before);
  EXPECT_EQ(state_->network->security(), security_before);
  EXPECT_EQ(state_->network->network_config(), network_before);
  // The password check is still in force: a viewer without it is refused.
  EXPECT_EQ(connect("wrong"), kWrongPassword);
  EXPECT_EQ(connect("pw"), "ok");
}

TEST_F(LocalCommandsTest, AnUnusableSignalingUrlIsRefusedBeforeAnythingChanges) {
  const AppConfig before = state_->settings->get();
  for (const char* url : {"ws://10.1.2.3:9000/ws", "http://127.0.0.2/", "not a url"}) {
    AppConfig next = before;
    next.general.theme = "dark";
    next.network.signaling_url = url;
    EXPECT_TRUE(call(update_config(state_, next)).starts_with("failed: Configuration error: Signaling URL cannot be used: "))
        << url << ": " << call(update_config(state_, next));
    EXPECT_EQ(state_->settings->get(), before) << url;
    EXPECT_EQ(state_->network->network_config(), before.network) << url;
  }
}

TEST_F(LocalCommandsTest, AChangedSignalingUrlMovesTheRunningClientAndRegistersThere) {
  corvane_test::SignalingServer first;
  corvane_test::SignalingServer second;
  AppConfig config = state_->settings->get();
  config.network.signaling_url = first.url();
  ASSERT_EQ(call(update_config(state_, config)), "null");
  const auto client = install_signaling(first.url());
  const auto local = *state_->devices->local_device();
  run_bounded(runtime_, state_->network->start(local.address, local.name));
  ASSERT_TRUE(first.wait_registered(local.address, 5s));

  // Same URL, new pin: the connection stays.
  config.network.signaling_cert_sha256 = std::string(64, 'a');
  ASSERT_EQ(call(update_config(state_, config)), "null");
  EXPECT_EQ(client->state(), sig::SignalingState::Connected);
  EXPECT_FALSE(first.wait_for_connection(2, 300ms)) << "no second connection";
  config.network.signaling_cert_sha256.reset();

  // A new URL: answered once the client has registered on the new server.
  config.network.signaling_url = second.url();
  ASSERT_EQ(call(update_config(state_, config)), "null");
  EXPECT_EQ(client->url(), second.url());
  EXPECT_TRUE(second.wait_registered(local.address, 5s));
  EXPECT_TRUE(state_->network->registered());
}

// The repaired URL is the built-in one, beyond this machine: no client is installed here,
// so nothing connects to it.
TEST_F(LocalCommandsTest, AUrlTheStoreRepairsIsTheOneTheManagerTakes) {
  AppConfig config = state_->settings->get();
  config.network.signaling_url = "ws://localhost:1/ws";
  ASSERT_EQ(call(update_config(state_, config)), "null");
  EXPECT_EQ(value(get_config(state_)).at("network").at("signaling_url"), json::value(corvane_common::config::kDefaultSignalingUrl));
  EXPECT_EQ(state_->network->network_config().signaling_url, corvane_common::config::kDefaultSignalingUrl);
  EXPECT_FALSE(state_->network->registered());
}

// --- Address book and history.

TEST_F(LocalCommandsTest, AddressBookAddsListsByNameAndRemoves) {
  EXPECT_EQ(call(list_address_book(state_)), "[]");
  auto lower = value(add_address_book_entry(state_, " 12 ab ", "alpha"));
  auto upper = value(add_address_book_entry(state_, "", "Zulu"));
  auto twin = value(add_address_book_entry(state_, "", "Zulu"));
  EXPECT_EQ(keys_of(lower), "id,device_id,address,name,notes,group,is_favorite,last_connected,created_at,");
  EXPECT_EQ(lower.at("address"), " 12 ab ");
  EXPECT_TRUE(lower.at("device_id").is_null());
  EXPECT_NE(upper.at("id"), twin.at("id"));

  auto listed = value(list_address_book(state_)).as_array();
  ASSERT_EQ(listed.size(), 3u);
  EXPECT_EQ(listed[0].at("name"), "Zulu") << "upper case sorts first";
  EXPECT_EQ(listed[2], lower);

  EXPECT_EQ(call(remove_address_book_entry(state_, "no such id")), "null");
  EXPECT_EQ(call(remove_address_book_entry(state_, std::string(lower.at("id").as_string()))), "null");
  EXPECT_EQ(value(list_address_book(state_)).as_array().size(), 2u);

  auto held = exhaust_pool();
  const std::vector<std::string> outcomes = {call(list_address_book(state_)), call(add_address_book_entry(state_, "1", "x")),
                                             call(remove_address_book_entry(state_, "x")),
                                             call(list_connection_history(state_, 5))};
  for (const auto& outcome : outcomes) {
    EXPECT_TRUE(outcome.starts_with("failed: Database error: Connection acquire failed: ")) << outcome;
  }
}

TEST_F(LocalCommandsTest, HistoryListsNewestFirstUpToTheLimit) {
  EXPECT_EQ(call(list_connection_history(state_, 10)), "[]");
  std::string rows;
  for (int i = 0; i < 5; ++i) {
    rows += "INSERT INTO connection_history (id, remote_address, remote_name, was_host, started_at, ended_at, "
            "duration_secs, end_reason, avg_quality_score) VALUES ('h" + std::to_string(i) +
            "', '123456789', 'peer', 1, '2026-01-0" + std::to_string(i + 1) + "T00:00:00Z', NULL, 5, 'done', 80);";
  }
  sql(rows);
  EXPECT_EQ(call(list_connection_history(state_, 0)), "[]");
  auto listed = value(list_connection_history(state_, 3)).as_array();
  ASSERT_EQ(listed.size(), 3u);
  EXPECT_EQ(listed[0].at("id"), "h4");
  EXPECT_EQ(listed[2].at("id"), "h2");
  EXPECT_TRUE(listed[0].at("ended_at").is_null());
  EXPECT_EQ(keys_of(listed[0]),
            "id,remote_address,remote_name,was_host,started_at,ended_at,duration_secs,end_reason,avg_quality_score,");
}

// --- Sessions, chat, profile, monitors.

TEST_F(LocalCommandsTest, ChatReadsEverySessionIdFormAndRefusesTheRest) {
  const std::string id = "0f8e4a52-9b1c-4d2e-8f3a-6b7c8d9e0a1b";
  const std::vector<std::string> forms = {id, "SES-" + id, "0F8E4A52-9B1C-4D2E-8F3A-6B7C8D9E0A1B",
                                         "0f8e4a529b1c4d2e8f3a6b7c8d9e0a1b", "{" + id + "}", "urn:uuid:" + id};
  for (const auto& form : forms) {
    auto message = value(send_chat_message(state_, form, ""));
    EXPECT_EQ(message.at("session_id"), json::value(id)) << form;
    EXPECT_EQ(message.at("content"), "");
    EXPECT_EQ(message.at("sender_id"), json::value(state_->chat->local_user_id().uuid().to_string()));
  }
  const std::vector<std::string> bad_forms = {"ses-" + id, " " + id, id + " ", std::string()};
  for (const auto& bad : bad_forms) {
    EXPECT_EQ(call(send_chat_message(state_, bad, "hi")), "failed: Invalid session ID") << bad;
  }
  auto held = exhaust_pool();
  EXPECT_TRUE(call(send_chat_message(state_, id, "hi")).starts_with("failed: Database error: Connection acquire failed: "));
}

TEST_F(LocalCommandsTest, ActiveSessionProfileAndMonitors) {
  EXPECT_EQ(call(get_active_session(state_)), "null");
  const auto local = *state_->devices->local_device();
  auto created = state_->sessions->create_session(local.id, local.id);
  ASSERT_TRUE(created.ok());
  ASSERT_TRUE(state_->sessions->accept_session(created->id).ok());
  auto active = value(get_active_session(state_));
  EXPECT_EQ(active.at("id"), json::value(created->id.uuid().to_string()));
  EXPECT_EQ(active.at("status"), "active");

  auto profile = value(get_user_profile(state_));
  EXPECT_EQ(keys_of(profile), "id,display_name,email,avatar_url,created_at,updated_at,");
  EXPECT_EQ(profile.at("created_at"), profile.at("updated_at"));
  EXPECT_NE(profile.at("id"), json::value(state_->chat->local_user_id().uuid().to_string()));

  auto monitors = value(list_monitors(state_)).as_array();
  ASSERT_EQ(monitors.size(), 1u);
  EXPECT_EQ(keys_of(monitors[0]), "index,name,width,height,x,y,is_primary,refresh_rate,scale_factor,");
  EXPECT_EQ(monitors[0].at("width"), 320);
  EXPECT_EQ(monitors[0].at("height"), 200);
  EXPECT_EQ(monitors[0].at("is_primary"), true);
  EXPECT_EQ(monitors[0].at("scale_factor"), 1.0);

  auto held = exhaust_pool();
  EXPECT_TRUE(call(get_active_session(state_)).starts_with("failed: Database error: "));
}

// --- Invitations.

TEST_F(LocalCommandsTest, InvitationNeedsARunningApplication) {
  EXPECT_EQ(call(create_invitation(state_)), "failed: Invalid operation: Application is still starting");
  EXPECT_TRUE(state_->sessions->pending().empty());
  ASSERT_TRUE(state_->lifecycle->mark_running().ok());
  auto invitation = value(create_invitation(state_));
  EXPECT_EQ(keys_of(invitation), "id,session_id,host_device_id,otp,permissions,created_at,expires_at,used,note,");
  const std::string otp(invitation.at("otp").as_string());
  EXPECT_EQ(otp.size(), 6u);
  EXPECT_EQ(otp.find_first_not_of("0123456789"), std::string::npos);
  EXPECT_EQ(invitation.at("permissions"), 127);
  EXPECT_EQ(state_->sessions->pending().size(), 1u);
  state_->lifecycle->begin_shutdown();
  EXPECT_EQ(call(create_invitation(state_)), "failed: Invalid operation: Application is shutting down");
}

TEST_F(LocalCommandsTest, AnInvitationCodeOpensTheHostOnceInPlaceOfThePassword) {
  ASSERT_TRUE(state_->lifecycle->mark_running().ok());
  set_password("the real password");
  host();
  const std::string first(value(create_invitation(state_)).at("otp").as_string());
  const std::string second(value(create_invitation(state_)).at("otp").as_string());
  EXPECT_EQ(state_->lan_sessions->host()->one_time_codes(), 2u);

  EXPECT_EQ(connect(first), "ok");
  EXPECT_EQ(connect(first), kWrongPassword) << "a code serves once";
  EXPECT_EQ(connect("the real password"), "ok") << "the password still works";
  EXPECT_EQ(connect(second), "ok") << "each code on its own";
  EXPECT_EQ(state_->lan_sessions->host()->one_time_codes(), 0u);
}

TEST_F(LocalCommandsTest, WrongGuessesAndTimeWithdrawACode) {
  ASSERT_TRUE(state_->lifecycle->mark_running().ok());
  set_password("the real password");
  host();
  const std::string code(value(create_invitation(state_)).at("otp").as_string());
  const std::string wrong = code == "000000" ? "000001" : "000000";
  const auto attempts = lan_settings().one_time_code_attempts;
  for (std::uint32_t i = 0; i < attempts; ++i) EXPECT_EQ(connect(wrong), kWrongPassword);
  EXPECT_EQ(state_->lan_sessions->host()->one_time_codes(), 0u);
  EXPECT_EQ(connect(code), kWrongPassword) << "withdrawn after the wrong guesses";

  // An expired code opens nothing.
  auto offered = run_bounded(runtime_, state_->network->offer_invitation_code("424242", 50ms));
  ASSERT_TRUE(offered.ok()) << offered.error();
  run_bounded(runtime_, corvane_runtime::sleep(100ms));
  EXPECT_EQ(connect("424242"), kWrongPassword);

  // No password asked for: no code is needed, and none is kept.
  auto security = state_->network->security();
  security.require_password = false;
  security.unattended_access = false;
  state_->network->set_security(security);
  run_bounded(runtime_, state_->network->sync_host_password());
  EXPECT_TRUE(std::holds_alternative<json::value>(run(create_invitation(state_))));
  EXPECT_EQ(state_->lan_sessions->host()->one_time_codes(), 0u);
}

}  // namespace
}  // namespace corvane_app::commands
