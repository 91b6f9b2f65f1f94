// The network manager's signalling side against the test signalling server over loopback:
// attach and registration with the installation's key, the reconnect monitor after the
// server went away and beside an attach under way, what the passes log, and a shutdown
// after which nothing connects again.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <iterator>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "corvane_crypto/device_key.hpp"
#include "corvane_crypto/key_text.hpp"
#include "corvane_db/device_repository.hpp"
#include "corvane_db_test/db_test_support.hpp"
#include "corvane_runtime/runtime.hpp"
#include "corvane_runtime/task.hpp"
#include "corvane_runtime/time.hpp"
#include "corvane_services/app/initialize.hpp"
#include "corvane_services/managers/network.hpp"
#include "corvane_test/logged_records.hpp"
#include "corvane_test/run_bounded.hpp"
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
    // Its saves wait out a lock the test holds on the database.
    devices_ = std::make_shared<device::DeviceManager>(open_pool(corvane_services_test::patient_waits()));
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
    network_->install_signaling(client_);
    network_->set_device_identity(key->document());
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
    for (auto end = corvane_runtime::Clock::now() + 60s; corvane_runtime::Clock::now() < end;) {
      if (!network_->registered() && stored_status() == DeviceStatus::Offline) co_return true;
      co_await corvane_runtime::sleep(10ms);
    }
    co_return false;
  }()));

  corvane_test::SignalingServerOptions options;
  options.port = port;
  server_.emplace(options);
  // Whoever finds the device registered again finds its row online too: looked at as often
  // as the database answers, so that a flag raised before the row is saved shows.
  std::optional<DeviceStatus> seen;
  for (const auto end = std::chrono::steady_clock::now() + 60s; !seen && std::chrono::steady_clock::now() < end;) {
    if (network_->registered()) seen = stored_status();
  }
  EXPECT_EQ(seen, DeviceStatus::Online);
  EXPECT_TRUE(server_->wait_registered(local_.address, 10s));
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

// A look of the monitor that comes while an attach is finishing waits for it: it neither
// counts the attach's registration out nor stores the device Offline under it.
TEST_F(NetworkSignalingTest, AReconnectPassLeavesAnAttachUnderWayAlone) {
  start();
  ASSERT_TRUE(server_->wait_registered(local_.address, 5s));
  ASSERT_EQ(stored_status(), DeviceStatus::Online);

  corvane_runtime::Runtime command("command", 1);
  command.start();
  corvane_runtime::TaskHandle<corvane_core::Result<void>> attaching;
  {
    // Another program holds the database: the attach's save of the device waits, with its
    // registration no longer counted, while the monitor looks period after period.
    auto held = lock_exclusively();
    attaching = corvane_runtime::spawn(command.executor(), network_->connect_signaling(local_.address, local_.name));
    ASSERT_TRUE(server_->wait_for("Register", 2, 5s));
    EXPECT_FALSE(server_->wait_for("Register", 3, 5 * kPeriod)) << "nobody registers beside the attach";
  }
  auto joined = run_bounded(command, attaching.join());
  ASSERT_TRUE(joined.ok());
  const auto& attached = joined.value();
  ASSERT_TRUE(attached.ok()) << attached.error();
  EXPECT_TRUE(network_->registered());
  EXPECT_EQ(stored_status(), DeviceStatus::Online);
  EXPECT_FALSE(server_->wait_for("Register", 3, 5 * kPeriod)) << "the monitor found the device registered";
  EXPECT_EQ(stored_status(), DeviceStatus::Online);
}

// The registration is signed with the installation's key and no other: a document that is
// no key leaves the device unregistered rather than signed by a throwaway key.
TEST_F(NetworkSignalingTest, TheInstallationKeyAloneSignsTheRegistration) {
  sig::SignalingSettings settings;
  settings.connect_timeout = 2s;
  settings.registration_timeout = 2s;
  auto client = sig::SignalingClient::create(server_->url(), std::nullopt, settings);
  auto network = NetworkManager::create({}, {}, sessions_, devices_, events_, local_.id, runtime_.executor());
  network->install_signaling(client);

  const std::vector<std::uint8_t> not_a_key(48, 0x30);
  network->set_device_identity(not_a_key);
  auto refused = run_bounded(runtime_, network->connect_signaling(local_.address, local_.name));
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(text(refused.error()), "Network error: " + std::string(kNoIdentityText));
  EXPECT_EQ(server_->accepted(), 0u) << "nothing reached the server";

  const auto key = corvane_crypto::DeviceKey::generate();
  ASSERT_TRUE(key.ok());
  network->set_device_identity(key->document());
  network->set_device_identity(not_a_key);  // changes nothing
  auto attached = run_bounded(runtime_, network->connect_signaling(local_.address, local_.name));
  ASSERT_TRUE(attached.ok()) << attached.error();
  const auto registered = server_->wait_for("Register", 1, 5s);
  ASSERT_TRUE(registered);
  EXPECT_EQ(registered->payload.at("public_key").as_string(), corvane_crypto::base64_encode(key->public_key()));
  run_bounded(runtime_, network->shutdown());
}

// --- What the log says.

// The network manager of a scenario's process, on the test's database, with the monitor
// looking every 50 ms.
struct ScenarioNetwork {
  explicit ScenarioNetwork(std::shared_ptr<sig::SignalingClient> client) {
    runtime.start();
    NetworkSettings settings;
    settings.reconnect_period = 50ms;
    network = NetworkManager::create({}, {}, std::make_shared<session::SessionManager>(), devices,
                                     std::make_shared<events::EventBus>(), local.id, runtime.executor(), settings);
    if (client) network->install_signaling(std::move(client));
  }

  corvane_db::DbPool pool = corvane_db::DbPool::open(corvane_db_test::scenario_db(),
                                                     corvane_db_test::RecordTableTest::short_waits()).value();
  std::shared_ptr<device::DeviceManager> devices = std::make_shared<device::DeviceManager>(pool);
  corvane_core::models::Device local = devices->local_device().value();
  corvane_runtime::Runtime runtime{"scenario", 2};
  std::shared_ptr<NetworkManager> network;
};

CORVANE_TEST_LOGGED_SCENARIO(reconnect_passes_without_a_server) {
  // A server that takes each connection and closes it at once, so every attach to it fails:
  // the start's own and four passes'.
  asio::io_context io;
  asio::ip::tcp::acceptor acceptor(io, {asio::ip::make_address("127.0.0.2"), 0});
  const std::string url = "ws://127.0.0.2:" + std::to_string(acceptor.local_endpoint().port());
  std::thread refusing([&] {
    for (int n = 0; n < 5; ++n) {
      asio::ip::tcp::socket closed_at_once(io);
      acceptor.accept(closed_at_once);
    }
    acceptor.close();
  });
  sig::SignalingSettings settings;
  settings.connect_timeout = 2s;
  ScenarioNetwork side(sig::SignalingClient::create(url, std::nullopt, settings));
  side.network->set_device_identity(corvane_crypto::DeviceKey::generate().value().document());
  corvane_runtime::block_on(side.runtime, side.network->start_signaling(side.local.address, side.local.name));
  refusing.join();
  corvane_runtime::block_on(side.runtime, side.network->shutdown());
  return std::string("ok");
}

// Each pass while no server can be reached writes its own warning once, and never the
// start's ERROR and INFO lines: the start alone says ERROR.
TEST_F(NetworkSignalingTest, APassWithoutAServerWritesItsOwnWarningOnce) {
  const auto lines = corvane_db_test::logged_lines("reconnect_passes_without_a_server", db_);
  const std::string manager = "corvane_services::managers::network|";
  const std::string lost = manager + "WARN|Signaling connection lost; attempting reconnect";
  const std::string failed = manager + "WARN|Signaling reconnect failed";
  const auto first_pass = std::find_if(lines.begin(), lines.end(), [&](const std::string& line) {
    return line.starts_with(lost);
  });
  ASSERT_NE(first_pass, lines.end());
  EXPECT_EQ(std::count_if(lines.begin(), first_pass,
                          [&](const std::string& line) {
                            return line.starts_with(manager + "ERROR|Signaling connect failed");
                          }),
            1) << "the start's own attempt";
  std::size_t passes = 0;
  std::size_t failures = 0;
  for (auto line = first_pass; line != lines.end(); ++line) {
    EXPECT_EQ(line->find("|ERROR|"), std::string::npos) << *line;
    if (line->starts_with(manager + "INFO|Network manager shut down")) break;
    if (line->starts_with(lost)) {
      EXPECT_EQ(passes, failures) << "a pass before ended without its line";
      ++passes;
    } else if (line->starts_with(failed)) {
      ++failures;
      EXPECT_NE(line->find("error=\"Network error: WebSocket connect failed to ws://127.0.0.2:"), std::string::npos)
          << *line;
    } else {
      EXPECT_FALSE(line->starts_with(manager)) << "a pass wrote " << *line;
    }
  }
  EXPECT_GE(failures, 3u);
  EXPECT_LE(passes - failures, 1u) << "only the pass the shutdown cut short has no line";
}

CORVANE_TEST_LOGGED_SCENARIO(device_identity_refused) {
  ScenarioNetwork side(nullptr);
  side.network->set_device_identity(std::vector<std::uint8_t>(48, 0x30));
  return std::string("ok");
}

TEST_F(NetworkSignalingTest, AnUnusableDeviceIdentityIsLoggedAsAnError) {
  const auto lines = corvane_db_test::logged_lines("device_identity_refused", db_);
  std::vector<std::string> errors;
  std::copy_if(lines.begin(), lines.end(), std::back_inserter(errors),
               [](const std::string& line) { return line.find("|ERROR|") != std::string::npos; });
  EXPECT_EQ(errors, std::vector<std::string>{"corvane_services::managers::network|ERROR|Invalid device identity; the "
                                             "device does not register with signaling error=\"Cryptography error: "
                                             "Invalid device key\""});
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
  network->install_signaling(client);
  network->set_device_identity(key->document());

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
