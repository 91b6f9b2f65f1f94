// A real AppServices for the command tests, built as start-up builds it: the services over
// a migrated SQLite file, the settings service with its settings.json in a scratch data
// folder, a real X server for capture, clipboard and input, the LAN host on a listener of
// the test's choice, the network manager on a runtime of its own, and a UI runtime that
// runs the commands. Calls go through dispatch with JSON arguments exactly as the page
// sends them; the typed bodies can also be run directly.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <boost/asio/ip/tcp.hpp>
#include <boost/json.hpp>

#include "corvane_app/commands/dispatch.hpp"
#include "corvane_common/paths.hpp"
#include "corvane_crypto/device_key.hpp"
#include "corvane_crypto/password_key.hpp"
#include "corvane_db_test/record_test_support.hpp"
#include "corvane_input/injector.hpp"
#include "corvane_network/discovery/service.hpp"
#include "corvane_network/lan_session/connect.hpp"
#include "corvane_network/lan_session/viewer.hpp"
#include "corvane_network/signaling/client.hpp"
#include "corvane_runtime/runtime.hpp"
#include "corvane_services/app/initialize.hpp"
#include "corvane_services/event_bus.hpp"
#include "corvane_services/lifecycle.hpp"
#include "corvane_services/managers/connection.hpp"
#include "corvane_services/managers/device.hpp"
#include "corvane_services/managers/lan_session.hpp"
#include "corvane_services/managers/network.hpp"
#include "corvane_services/managers/session.hpp"
#include "corvane_services/services/address_book.hpp"
#include "corvane_services/services/auth.hpp"
#include "corvane_services/services/capture.hpp"
#include "corvane_services/services/chat.hpp"
#include "corvane_services/services/clipboard.hpp"
#include "corvane_services/services/connection.hpp"
#include "corvane_services/services/device.hpp"
#include "corvane_services/services/history.hpp"
#include "corvane_services/services/input.hpp"
#include "corvane_services/services/session.hpp"
#include "corvane_services/services/settings.hpp"
#include "corvane_services/services/transfer.hpp"
#include "corvane_services/services/update.hpp"
#include "corvane_test/run_bounded.hpp"
#include "corvane_test/scoped_env.hpp"
#include "corvane_test/temp_dir.hpp"
#include "corvane_test/xvfb.hpp"
#include "local_commands.hpp"

namespace corvane_app::commands::testing {

namespace asio = boost::asio;
namespace json = boost::json;
namespace ls = corvane_network::lan_session;
namespace sig = corvane_network::signaling;
namespace svc = corvane_services;
using namespace std::chrono_literals;
using corvane_test::run_bounded;
using corvane_test::wait_until;
using CommandPayload = std::variant<boost::json::value, std::vector<std::uint8_t>>;

inline constexpr auto kWrongPassword = "Authentication error: Wrong password or the connection was not approved";

inline ls::LanSessionSettings short_lan_settings() {
  ls::LanSessionSettings settings;
  settings.rejection_reset_delay = 100ms;
  settings.handshake_timeout = 5s;
  // Enough for the guessing tests without the address being blocked first.
  settings.throttle_unit = 1ms;
  return settings;
}

// The answer as one comparable text: the JSON, "error: " and the failure text, or
// "bytes: " and the byte count.
inline std::string describe(const CommandOutcome& outcome) {
  if (const auto* json = std::get_if<boost::json::value>(&outcome)) return boost::json::serialize(*json);
  if (const auto* bytes = std::get_if<std::vector<std::uint8_t>>(&outcome)) {
    return "bytes: " + std::to_string(bytes->size());
  }
  return "error: " + std::get<CommandFailure>(outcome).text;
}

inline std::string keys_of(const json::value& value) {
  std::string keys;
  for (const auto& member : value.as_object()) keys += std::string(member.key()) + ",";
  return keys;
}

inline std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

struct NativeSideOptions {
  // Where its LAN host listens.
  ls::tcp::endpoint lan_listen{asio::ip::address_v4::loopback(), 0};
  std::string display;
  svc::WallClock session_clock = svc::system_now;
  svc::services::auth::OtpKey otp_key{};
  // A discovery service of its own: only inside a network namespace, since it broadcasts.
  bool discovery = false;
  // The data folder whose settings.json mirrors the configuration.
  std::filesystem::path data_dir;
};

// One whole native side over `pool`, its network manager on `network` (which carries the
// network side until shutdown, as the network thread does in the program). The lifecycle
// is left Starting. Throws when a service cannot be made.
inline std::shared_ptr<svc::app::AppServices> build_native_side(corvane_db::DbPool pool,
                                                                corvane_runtime::Runtime& network,
                                                                const NativeSideOptions& options) {
  const auto check = [](const auto& result, const char* what) {
    if (!result) throw std::runtime_error(std::string(what) + ": " + result.error().to_string());
  };
  auto state = std::make_shared<svc::app::AppServices>(
      svc::app::AppServices{.db = pool, .audit = corvane_common::audit::AuditLog::memory_only()});
  // Made on the network runtime, so that runtime carries the network side.
  state->threads = run_bounded(network, []() -> asio::awaitable<std::shared_ptr<svc::app::NativeThreads>> {
    co_return std::make_shared<svc::app::NativeThreads>();
  }());
  state->lifecycle = std::make_shared<svc::lifecycle::Lifecycle>();
  state->events = std::make_shared<svc::events::EventBus>();
  state->devices = std::make_shared<svc::managers::device::DeviceManager>(pool);
  auto local = state->devices->local_device();
  check(local, "local device");
  state->sessions = std::make_shared<svc::managers::session::SessionManager>(options.session_clock);
  state->connection = std::make_shared<svc::managers::connection::ConnectionManager>();
  state->lan_sessions = std::make_shared<svc::managers::lan_session::LanSessionManager>(
      ls::LanHost::create(short_lan_settings()), svc::managers::lan_session::LanSessionManagerOptions{options.lan_listen});
  auto settings =
      svc::services::settings::SettingsService::load(pool, corvane_common::paths::AppPaths::under(options.data_dir));
  check(settings, "settings");
  state->settings = *settings;
  // Nothing is asked beyond this machine: no STUN server, in the store as in force.
  if (auto config = state->settings->get(); !config.network.stun_servers.empty()) {
    config.network.stun_servers.clear();
    check(state->settings->update(config), "settings");
  }
  state->config = state->settings->get();
  auto auth = svc::services::auth::AuthService::create(options.otp_key, {});
  check(auth, "auth");
  state->auth = *auth;
  state->capture = std::make_shared<svc::services::capture::CaptureService>();
  state->input = std::make_shared<svc::services::input::InputService>(
      corvane_input::injector::InputInjector::create(options.display));
  state->clipboard = svc::services::clipboard::ClipboardService::create({.display = options.display});
  auto chat = svc::services::chat::ChatService::create(pool, state->events);
  check(chat, "chat");
  state->chat = std::move(*chat);
  state->update = std::make_shared<svc::services::update::UpdateService>("https://updates.corvane.example/latest");
  state->transfers = std::make_shared<svc::services::transfer::TransferQueue>();
  state->device_service = std::make_shared<svc::services::device::DeviceService>(state->devices);
  state->session_service = std::make_shared<svc::services::session::SessionService>(state->sessions, state->devices,
                                                                                    pool, state->lifecycle);
  state->address_book = std::make_shared<svc::services::address_book::AddressBookService>(pool);
  state->history = std::make_shared<svc::services::history::HistoryService>(pool);

  svc::managers::network::NetworkSettings network_settings;
  network_settings.reconnect_period = 100ms;
  network_settings.signaling_attach_limit = 5s;
  network_settings.min_approval_window = 1s;
  state->network = svc::managers::network::NetworkManager::create(
      state->config.network, state->config.security, state->sessions, state->devices, state->events, local->id,
      state->threads->network_executor(), network_settings);
  state->network->install_auth(state->auth);
  state->network->install_audit(state->audit);
  state->network->install_lan_host({state->lan_sessions, *state->capture, *state->input});
  if (options.discovery) {
    state->network->install_discovery(std::make_shared<corvane_network::discovery::service::DiscoveryService>());
  }
  state->connection_service = std::make_shared<svc::services::connection::ConnectionService>(
      state->connection, state->devices, state->sessions, state->network, state->lan_sessions, state->auth,
      state->events, state->lifecycle, svc::services::connection::ConnectionSettings{.lan_decision_timeout = 10s});
  return state;
}

// Dispatches on `ui` and waits for the one answer; a second answer would be counted in
// `answers`, never delivered.
inline CommandOutcome dispatch_call(const std::shared_ptr<svc::app::AppServices>& state, corvane_runtime::Runtime& ui,
                                    const std::string& name, CommandPayload payload = boost::json::object{},
                                    std::shared_ptr<std::atomic<int>> answers = nullptr) {
  auto answered = std::make_shared<std::promise<CommandOutcome>>();
  auto future = answered->get_future();
  auto once = std::make_shared<std::atomic<int>>(0);
  const bool started = dispatch(state,
                                Invocation{name, std::move(payload),
                                           [answered, answers, once](CommandOutcome outcome) {
                                             if (answers) ++*answers;
                                             if (once->fetch_add(1) == 0) answered->set_value(std::move(outcome));
                                           }},
                                ui.executor());
  if (!started) return CommandFailure{"(not dispatched)"};
  if (future.wait_for(corvane_test::kTestLimit) != std::future_status::ready) return CommandFailure{"(no answer)"};
  return future.get();
}

class CommandsTest : public corvane_db_test::RecordTableTest {
protected:
  CommandsTest()
      : xvfb_(corvane_test::Xvfb::Options{320, 200, 24}),
        display_("DISPLAY", xvfb_.display()),
        data_("XDG_DATA_HOME", data_dir_.path().string()) {
    ui_.start();
    net_.start();
  }

  void SetUp() override {
    corvane_db_test::RecordTableTest::SetUp();
    state_ = build_native_side(pool(), net_, {.display = xvfb_.display(), .session_clock = session_clock(),
                                              .otp_key = otp_key_, .data_dir = data_dir_.path() / "Corvane"});
  }

  void TearDown() override {
    if (!state_) return;
    for (auto& viewer : viewers_) run_bounded(ui_, viewer->shutdown());
    run_bounded(ui_, state_->network->shutdown());
    run_bounded(ui_, state_->lan_sessions->shutdown());
  }

  // The session log's clock; tests that need exact times set it.
  virtual svc::WallClock session_clock() { return svc::system_now; }

  // Through dispatch, as the page calls.
  CommandOutcome call(const std::string& name, CommandPayload payload = boost::json::object{}) {
    return dispatch_call(state_, ui_, name, std::move(payload), answers_);
  }
  std::string answer(const std::string& name, CommandPayload payload = boost::json::object{}) {
    return describe(call(name, std::move(payload)));
  }

  // A typed body, past the argument reading.
  CommandOutcome run(Answer body) { return run_bounded(ui_, std::move(body)); }
  std::string text(Answer body) { return describe(run(std::move(body))); }
  json::value json_of(Answer body) {
    auto outcome = run(std::move(body));
    const auto* answered = std::get_if<json::value>(&outcome);
    EXPECT_NE(answered, nullptr) << describe(outcome);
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
    state_->network->install_signaling(client);
    state_->network->set_device_identity(key->document());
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
    run_bounded(ui_, state_->network->sync_host_password());
  }

  void host() {
    run_bounded(ui_, state_->network->start_lan_host_listener());
    ASSERT_TRUE(state_->lan_sessions->is_online());
  }

  // A viewer of its own asks the LAN host for a session with `password`.
  std::string connect(std::optional<std::string> password) {
    auto& viewer = viewers_.emplace_back(ls::LanHost::create(short_lan_settings()));
    const auto port = state_->lan_sessions->listen_endpoint().port();
    auto asking = [&]() -> asio::awaitable<corvane_core::Result<void>> {
      auto connecting = ls::connect_any({"127.0.0.1"}, port, short_lan_settings());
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
    auto outcome = run_bounded(ui_, asking());
    if (!outcome) return outcome.error().to_string();
    // The slot is freed again for the next viewer.
    run_bounded(ui_, viewer->reset());
    EXPECT_TRUE(wait_until([&] { return !state_->lan_sessions->host()->has_peer(); }));
    return "ok";
  }

  corvane_test::Xvfb xvfb_;
  corvane_test::ScopedEnv display_;
  corvane_test::TempDir data_dir_;
  corvane_test::ScopedEnv data_;
  corvane_runtime::Runtime ui_{"commands-test", 2};
  // Carries the network side, as the network thread does in the program.
  corvane_runtime::Runtime net_{"commands-net", 2};
  svc::services::auth::OtpKey otp_key_{};
  std::shared_ptr<svc::app::AppServices> state_;
  std::vector<std::shared_ptr<ls::LanHost>> viewers_;
  // Every answer any call of this test gave.
  std::shared_ptr<std::atomic<int>> answers_ = std::make_shared<std::atomic<int>>(0);
};

}  // namespace corvane_app::commands::testing
