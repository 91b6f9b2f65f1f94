// The network manager's signalling side against the test signalling server over loopback:
// attach and registration, the reconnect monitor after the server went away, and a
// shutdown after which nothing connects again.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "corvane_db/device_repository.hpp"
#include "corvane_runtime/runtime.hpp"
#include "corvane_runtime/task.hpp"
#include "corvane_runtime/time.hpp"
#include "corvane_test/run_bounded.hpp"
#include "corvane_services/app/initialize.hpp"
#include "corvane_services/managers/network.hpp"
#include "corvane_test/signaling_server.hpp"
#include "record_services_fixture.hpp"

namespace corvane_services::managers::network {
namespace {

namespace asio = boost::asio;
namespace sig = corvane_network::signaling;
using namespace std::chrono_literals;
using corvane_test::run_bounded;
using corvane_core::models::DeviceStatus;

constexpr auto kPeriod = 100ms;
constexpr auto kRetryLimit = 8 * kPeriod;

std::string text(const corvane_core::CoreError& error) {
  std::ostringstream out;
  out << error;
  return out.str();
}

class NetworkSignalingTest : public corvane_services_test::RecordServicesTest {
protected:
  NetworkSignalingTest() { runtime_.start(); }

  void SetUp() override {
    corvane_services_test::RecordServicesTest::SetUp();
    devices_ = std::make_shared<device::DeviceManager>(pool());
    auto local = devices_->local_device();
    ASSERT_TRUE(local.ok());
    local_ = *local;
    server_.emplace();
    sig::SignalingSettings client_settings;
    client_settings.connect_timeout = 2s;
    client_settings.registration_timeout = 2s;
    client_ = sig::SignalingClient::create(server_->url(), std::nullopt, client_settings);
    auto key = corvane_crypto::DeviceKey::generate();
    ASSERT_TRUE(key.ok());
    NetworkSettings settings;
    settings.reconnect_period = kPeriod;
    settings.registration_retry_limit = kRetryLimit;
    settings.signaling_attach_limit = 5s;
    network_ = NetworkManager::create({}, {}, sessions_, devices_, events_, local_.id, runtime_.executor(), settings);
    network_->install_signaling(client_, *key);
  }

  void TearDown() override {
    if (network_) run_bounded(runtime_, network_->shutdown());
  }

  void start() { run_bounded(runtime_, network_->start_signaling(local_.address, local_.name)); }

  // The local device's row as stored, not the manager's cached copy.
  std::optional<DeviceStatus> stored_status() {
    auto row = corvane_db::devices::find_by_address(pool(), local_.address);
    if (!row.ok() || !*row) return std::nullopt;
    return (*row)->status;
  }

  corvane_runtime::Runtime runtime_{"signaling-test", 2};
  std::shared_ptr<session::SessionManager> sessions_ = std::make_shared<session::SessionManager>();
  std::shared_ptr<events::EventBus> events_ = std::make_shared<events::EventBus>();
  std::shared_ptr<device::DeviceManager> devices_;
  corvane_core::models::Device local_;
  std::optional<corvane_test::SignalingServer> server_;
  std::shared_ptr<sig::SignalingClient> client_;
  std::shared_ptr<NetworkManager> network_;
};

TEST_F(NetworkSignalingTest, AttachRegistersAndMarksTheDeviceOnline) {
  EXPECT_FALSE(network_->registered());
  start();
  EXPECT_TRUE(server_->wait_registered(local_.address, 5s));
  EXPECT_TRUE(network_->registered());
  EXPECT_EQ(stored_status(), DeviceStatus::Online);

  // A second attach on the open connection registers again without a new connection.
  auto again = run_bounded(runtime_, network_->connect_signaling(local_.address, local_.name));
  ASSERT_TRUE(again.ok()) << again.error();
  EXPECT_FALSE(server_->wait_for_connection(2, 2 * kPeriod));
  EXPECT_TRUE(server_->wait_for("Register", 2, 2s));
}

TEST_F(NetworkSignalingTest, RefusedRegistrationLeavesTheDeviceUnregistered) {
  server_->set_registration_rejection("Device banned");
  auto attached = run_bounded(runtime_, network_->connect_signaling(local_.address, local_.name));
  ASSERT_FALSE(attached.ok());
  EXPECT_NE(text(attached.error()).find("Device banned"), std::string::npos) << attached.error();
  EXPECT_EQ(client_->state(), sig::SignalingState::Connected);
  EXPECT_FALSE(network_->registered());
}

TEST_F(NetworkSignalingTest, ARegistrationRefusedOnANewConnectionLeavesTheDeviceUnregistered) {
  auto attached = run_bounded(runtime_, network_->connect_signaling(local_.address, local_.name));
  ASSERT_TRUE(attached.ok()) << attached.error();
  const auto first = server_->wait_registered(local_.address, 5s);
  ASSERT_TRUE(first);
  ASSERT_TRUE(network_->registered());

  server_->set_registration_rejection("Device banned");
  ASSERT_TRUE(server_->drop(*first));
  ASSERT_TRUE(corvane_test::wait_until([&] { return client_->state() != sig::SignalingState::Connected; }));
  auto again = run_bounded(runtime_, network_->connect_signaling(local_.address, local_.name));
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(client_->state(), sig::SignalingState::Connected);
  EXPECT_FALSE(network_->registered()) << "the first connection's registration went with it";
}

TEST_F(NetworkSignalingTest, RefusedRegistrationIsAskedAgainOnItsConnectionEverLessOften) {
  server_->set_registration_rejection("Device banned");
  start();  // refused; the monitor takes over

  // Each refusal in a row doubles the pause before the next Register, up to the limit; the
  // connection that the server refused on stays the one it is asked on.
  constexpr std::size_t kAttempts = 7;
  std::vector<corvane_test::ReceivedMessage> registers;
  for (std::size_t n = 1; n <= kAttempts; ++n) {
    auto next = server_->wait_for("Register", n, 10s);
    ASSERT_TRUE(next) << "Register " << n << " never came";
    registers.push_back(*next);
  }
  // The first retry comes at the monitor's first look; the pauses run from the one after.
  std::chrono::steady_clock::duration pause = 2 * kPeriod;
  for (std::size_t n = 2; n + 1 < kAttempts; ++n) {
    SCOPED_TRACE("after Register " + std::to_string(n));
    EXPECT_GE(registers[n].arrived - registers[n - 1].arrived, pause);
    pause = std::min<std::chrono::steady_clock::duration>(2 * pause, kRetryLimit);
  }
  for (const auto& message : registers) EXPECT_EQ(message.connection, registers.front().connection);
  EXPECT_EQ(server_->accepted(), 1u);
  EXPECT_FALSE(network_->registered());

  // Once the server takes it, the device is registered at the next attempt.
  server_->set_registration_rejection(std::nullopt);
  EXPECT_TRUE(server_->wait_registered(local_.address, 10s));
  EXPECT_TRUE(corvane_test::wait_until([&] { return network_->registered(); }));
  EXPECT_EQ(server_->accepted(), 1u);
}

TEST_F(NetworkSignalingTest, MonitorReconnectsAndRegistersAfterTheServerWentAway) {
  start();
  ASSERT_TRUE(server_->wait_registered(local_.address, 5s));
  const auto port = server_->port();

  server_.reset();
  // The connection has ended: the flag says so at once, and the monitor marks the device
  // offline while the server is away.
  EXPECT_TRUE(corvane_runtime::block_on(runtime_, [&]() -> asio::awaitable<bool> {
    for (auto end = corvane_runtime::Clock::now() + 5s; corvane_runtime::Clock::now() < end;) {
      if (!network_->registered() && stored_status() == DeviceStatus::Offline) co_return true;
      co_await corvane_runtime::sleep(10ms);
    }
    co_return false;
  }()));

  corvane_test::SignalingServerOptions options;
  options.port = port;
  server_.emplace(options);
  EXPECT_TRUE(server_->wait_registered(local_.address, 10s));
  EXPECT_TRUE(corvane_runtime::block_on(runtime_, [&]() -> asio::awaitable<bool> {
    for (auto end = corvane_runtime::Clock::now() + 5s; corvane_runtime::Clock::now() < end;) {
      if (network_->registered()) co_return true;
      co_await corvane_runtime::sleep(10ms);
    }
    co_return false;
  }()));
  EXPECT_EQ(stored_status(), DeviceStatus::Online);
}

TEST_F(NetworkSignalingTest, ShutdownStaysShut) {
  start();
  auto first = server_->wait_registered(local_.address, 5s);
  ASSERT_TRUE(first);

  run_bounded(runtime_, network_->shutdown());
  EXPECT_TRUE(server_->wait_closed(*first, 5s));
  EXPECT_FALSE(network_->registered());
  EXPECT_EQ(client_->state(), sig::SignalingState::Disconnected);
  // Several monitor periods pass without a new connection.
  EXPECT_FALSE(server_->wait_for_connection(2, 5 * kPeriod));

  // Neither a direct attach nor a later start brings it back.
  auto attached = run_bounded(runtime_, network_->connect_signaling(local_.address, local_.name));
  ASSERT_FALSE(attached.ok());
  EXPECT_NE(text(attached.error()).find(kShutDownText), std::string::npos) << attached.error();
  start();
  EXPECT_FALSE(server_->wait_for_connection(2, 5 * kPeriod));
  EXPECT_EQ(server_->accepted(), 1u);
}

// The set-up hook's second start request belongs to the native threads: ending the start
// ends it too, while it still waits on a server that never answers its registration.
TEST_F(NetworkSignalingTest, EndingTheStartEndsARequestedStartThatStillWaits) {
  server_->set_silent_registration(true);
  sig::SignalingSettings patient;
  patient.connect_timeout = 2s;
  patient.registration_timeout = 10min;
  auto client = sig::SignalingClient::create(server_->url(), std::nullopt, patient);
  auto key = corvane_crypto::DeviceKey::generate();
  ASSERT_TRUE(key.ok());
  NetworkSettings settings;
  settings.signaling_attach_limit = 10min;
  auto network = NetworkManager::create({}, {}, sessions_, devices_, events_, local_.id, runtime_.executor(), settings);
  network->install_signaling(client, *key);

  corvane_runtime::Runtime ui("start-test-ui", 1);
  ui.start();
  {
    app::NativeThreads threads;
    threads.request_start(ui.executor(), network, local_.address, local_.name);
    ASSERT_TRUE(server_->wait_for("Register", 1, 5s));
    threads.end_start();
    // Ended, and what it held let go: nothing but this test keeps the manager.
    EXPECT_TRUE(corvane_test::wait_until([&] { return network.use_count() == 1; })) << network.use_count();
  }
  run_bounded(runtime_, network->shutdown());
}

}  // namespace
}  // namespace corvane_services::managers::network
