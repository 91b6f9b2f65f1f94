// A real AppServices for the command tests: the services over a migrated SQLite file in a
// scratch folder, a real X server for capture, clipboard and input, the LAN host on a
// loopback listener, and a UI runtime that runs the commands. Calls go through dispatch
// with JSON arguments exactly as the page sends them.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <string>

#include <boost/asio/ip/tcp.hpp>
#include <boost/json.hpp>

#include "corvane_app/commands/dispatch.hpp"
#include "corvane_db_test/record_test_support.hpp"
#include "corvane_input/injector.hpp"
#include "corvane_runtime/runtime.hpp"
#include "corvane_services/event_bus.hpp"
#include "corvane_services/lifecycle.hpp"
#include "corvane_services/managers/device.hpp"
#include "corvane_services/managers/lan_session.hpp"
#include "corvane_services/managers/network.hpp"
#include "corvane_services/managers/session.hpp"
#include "corvane_services/services/auth.hpp"
#include "corvane_services/services/capture.hpp"
#include "corvane_services/services/chat.hpp"
#include "corvane_services/services/clipboard.hpp"
#include "corvane_services/services/device.hpp"
#include "corvane_services/services/input.hpp"
#include "corvane_services/services/settings.hpp"
#include "corvane_services/services/transfer.hpp"
#include "corvane_services/services/update.hpp"
#include "corvane_test/run_bounded.hpp"
#include "corvane_test/scoped_env.hpp"
#include "corvane_test/xvfb.hpp"

namespace corvane_app::commands::testing {

namespace asio = boost::asio;
namespace ls = corvane_network::lan_session;
namespace svc = corvane_services;
using namespace std::chrono_literals;
using corvane_test::run_bounded;
using CommandPayload = std::variant<boost::json::value, std::vector<std::uint8_t>>;

inline ls::LanSessionSettings short_lan_settings() {
  ls::LanSessionSettings settings;
  settings.rejection_reset_delay = 100ms;
  settings.handshake_timeout = 5s;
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

class CommandsTest : public corvane_db_test::RecordTableTest {
protected:
  CommandsTest() : xvfb_(corvane_test::Xvfb::Options{320, 240, 24}), display_("DISPLAY", xvfb_.display()) {
    ui_.start();
  }

  void SetUp() override {
    corvane_db_test::RecordTableTest::SetUp();
    auto devices = std::make_shared<svc::managers::device::DeviceManager>(pool());
    ASSERT_TRUE(devices->local_device().ok());
    auto events = std::make_shared<svc::events::EventBus>();
    auto sessions = std::make_shared<svc::managers::session::SessionManager>(session_clock());
    auto auth = std::make_shared<svc::services::auth::AuthService>(corvane_core::models::UserProfile{}, otp_key_,
                                                                     svc::services::auth::OtpKey{});
    auto lan = std::make_shared<svc::managers::lan_session::LanSessionManager>(
        ls::LanHost::create(short_lan_settings()),
        svc::managers::lan_session::LanSessionManagerOptions{{asio::ip::address_v4::loopback(), 0}});
    auto capture = std::make_shared<svc::services::capture::CaptureService>();
    auto input = std::make_shared<svc::services::input::InputService>(
        corvane_input::injector::InputInjector::create(xvfb_.display()));
    corvane_common::config::AppConfig config;
    config.security.require_password = true;
    auto network = svc::managers::network::NetworkManager::create(
        config.network, config.security, sessions, devices, events, devices->local_device()->id, ui_.executor());
    network->install_auth(auth);
    network->install_lan_host({lan, *capture, *input});
    auto chat = svc::services::chat::ChatService::create(pool(), events);
    ASSERT_TRUE(chat.ok());
    auto lifecycle = std::make_shared<svc::lifecycle::Lifecycle>();
    ASSERT_TRUE(lifecycle->mark_running().ok());
    state_ = std::make_shared<svc::app::AppServices>(svc::app::AppServices{
        .config = config,
        .db = pool(),
        .lifecycle = lifecycle,
        .events = events,
        .devices = devices,
        .sessions = sessions,
        .connection = nullptr,
        .network = network,
        .lan_sessions = lan,
        .device_service = std::make_shared<svc::services::device::DeviceService>(devices),
        .session_service = nullptr,
        .connection_service = nullptr,
        .auth = auth,
        .settings = std::make_shared<svc::services::settings::SettingsService>(config, pool()),
        .address_book = nullptr,
        .history = nullptr,
        .capture = capture,
        .input = input,
        .clipboard = svc::services::clipboard::ClipboardService::create({.display = xvfb_.display()}),
        .chat = std::shared_ptr<svc::services::chat::ChatService>(std::move(*chat)),
        .update = std::make_shared<svc::services::update::UpdateService>("https://updates.corvane.example/latest"),
        .transfers = std::make_shared<svc::services::transfer::TransferQueue>(),
        .audit = corvane_common::audit::AuditLog::memory_only(),
    });
  }

  void TearDown() override {
    if (!state_) return;
    run_bounded(ui_, state_->network->shutdown());
    run_bounded(ui_, state_->lan_sessions->shutdown());
  }

  // The session log's clock; tests that need exact times set it.
  virtual svc::WallClock session_clock() { return svc::system_now; }

  // Dispatches and waits for the one answer.
  CommandOutcome call(const std::string& name, CommandPayload payload = boost::json::object{}) {
    auto answered = std::make_shared<std::promise<CommandOutcome>>();
    auto future = answered->get_future();
    auto answers = answers_;
    auto once = std::make_shared<std::atomic<int>>(0);
    const bool started = dispatch(state_,
                                  Invocation{name, std::move(payload),
                                             [answered, answers, once](CommandOutcome outcome) {
                                               ++*answers;
                                               // A second answer would be counted, never delivered.
                                               if (once->fetch_add(1) == 0) answered->set_value(std::move(outcome));
                                             }},
                                  ui_.executor());
    if (!started) return CommandFailure{"(not dispatched)"};
    if (future.wait_for(corvane_test::kTestLimit) != std::future_status::ready) return CommandFailure{"(no answer)"};
    return future.get();
  }

  std::string answer(const std::string& name, CommandPayload payload = boost::json::object{}) {
    return describe(call(name, std::move(payload)));
  }

  corvane_test::Xvfb xvfb_;
  corvane_test::ScopedEnv display_;
  corvane_runtime::Runtime ui_{"commands-test", 2};
  svc::services::auth::OtpKey otp_key_{};
  std::shared_ptr<svc::app::AppServices> state_;
  // Every answer any call of this test gave.
  std::shared_ptr<std::atomic<int>> answers_ = std::make_shared<std::atomic<int>>(0);
};

}  // namespace corvane_app::commands::testing
