// The host side of the network manager over real sessions: a LAN host on a loopback
// listener serving a real X server's screen, and real viewers (LanHosts in viewer mode)
// that ask for sessions, prove passwords and session keys, and hear the user's answers.
#include "corvane_services/managers/network.hpp"
#include "corvane_services/managers/pending_requests.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <thread>

#include <boost/asio/ip/tcp.hpp>

#include "corvane_crypto/device_key.hpp"
#include "corvane_crypto/password_key.hpp"
#include "corvane_db/device_repository.hpp"
#include "corvane_network/lan_session/viewer.hpp"
#include "corvane_runtime/runtime.hpp"
#include "corvane_runtime/task.hpp"
#include "corvane_runtime/time.hpp"
#include "corvane_test/run_bounded.hpp"
#include "corvane_test/scoped_env.hpp"
#include "corvane_test/signaling_server.hpp"
#include "corvane_test/xvfb.hpp"
#include "record_services_fixture.hpp"

namespace corvane_services::managers::network {
namespace {

namespace asio = boost::asio;
namespace ls = corvane_network::lan_session;
using namespace std::chrono_literals;
using corvane_test::run_bounded;
using corvane_test::wait_until;
using corvane_core::Result;
using corvane_core::models::DeviceStatus;
using corvane_input::injector::InputInjector;

ls::LanSessionSettings short_settings() {
  ls::LanSessionSettings settings;
  settings.rejection_reset_delay = 100ms;
  settings.handshake_timeout = 5s;
  return settings;
}

ls::SessionKey key_of(std::uint8_t fill) {
  std::array<std::uint8_t, ls::SessionKey::size()> bytes{};
  bytes.fill(fill);
  return ls::SessionKey(std::span<const std::uint8_t, ls::SessionKey::size()>(bytes));
}

// A port nothing listens on right now.
std::uint16_t free_port() {
  asio::io_context io;
  asio::ip::tcp::acceptor probe(io, {asio::ip::address_v4::loopback(), 0});
  return probe.local_endpoint().port();
}

struct Viewer {
  std::shared_ptr<ls::LanHost> host = ls::LanHost::create(short_settings());
  ls::LanViewer viewer{host};
};

class NetworkManagerTest : public corvane_services_test::RecordServicesTest {
protected:
  explicit NetworkManagerTest(std::uint16_t port = 0)
      : xvfb_(corvane_test::Xvfb::Options{160, 120, 24}),
        display_("DISPLAY", xvfb_.display()),
        input_(InputInjector::create(xvfb_.display())),
        lan_(std::make_shared<lan_session::LanSessionManager>(
            ls::LanHost::create(short_settings()),
            lan_session::LanSessionManagerOptions{{asio::ip::address_v4::loopback(), port}})) {
    runtime_.start();
  }

  void SetUp() override {
    corvane_services_test::RecordServicesTest::SetUp();
    // Its saves wait out a lock the test holds on the database.
    devices_ = std::make_shared<device::DeviceManager>(open_pool(corvane_services_test::patient_waits()),
                                                       corvane_platform::host_name, device_clock_.source());
    ASSERT_TRUE(devices_->local_device().ok());
    auth_ = std::make_shared<services::auth::AuthService>(corvane_core::models::UserProfile{},
                                                          services::auth::OtpKey{}, services::auth::OtpKey{});
    network_ = NetworkManager::create({}, security_, sessions_, devices_, events_, devices_->local_device()->id,
                                      runtime_.executor(), settings_);
    network_->install_auth(auth_);
    network_->install_lan_host({lan_, capture_, input_});
  }

  void TearDown() override {
    for (auto& viewer : viewers_) run_bounded(runtime_, viewer->host->shutdown());
    if (network_) run_bounded(runtime_, network_->shutdown());
    run_bounded(runtime_, lan_->shutdown());
    run_bounded(runtime_, capture_.stop());
  }

  void host() {
    run_bounded(runtime_, network_->start_lan_host_listener());
    ASSERT_TRUE(lan_->is_online());
    port_ = lan_->listen_endpoint().port();
  }

  void set_password(const std::string& password, corvane_common::config::SecurityConfig security) {
    auto phc = corvane_crypto::hash_password(password);
    ASSERT_TRUE(phc.ok());
    auth_->set_connection_password_hash(*phc);
    network_->set_security(security);
    run_bounded(runtime_, network_->sync_host_password());
  }

  Viewer& viewer() { return *viewers_.emplace_back(std::make_unique<Viewer>()); }

  struct Ask {
    std::optional<ls::ConnectionRequestTexts> request = ls::ConnectionRequestTexts{"Viewer PC", "123456789"};
    std::optional<std::string> password;
    std::optional<ls::SessionKey> key;
    std::chrono::seconds decision_timeout = 10s;
  };

  asio::awaitable<Result<void>> ask(Viewer& viewer, Ask ask) {
    auto connecting = ls::connect_any({"127.0.0.1"}, port_, short_settings());
    auto stream = co_await std::move(connecting);
    if (!stream) co_return std::move(stream).error();
    ls::ViewerRequest request;
    request.request = ask.request;
    request.password = ask.password;
    request.session_key = ask.key;
    request.decision_timeout = ask.decision_timeout;
    auto requesting = viewer.viewer.request_session(std::move(*stream), std::move(request));
    co_return co_await std::move(requesting);
  }

  std::string connect(Ask request) { return outcome(run_bounded(runtime_, ask(viewer(), std::move(request)))); }

  // Starts a request that waits for the user; the outcome arrives later.
  corvane_runtime::TaskHandle<Result<void>> start_asking(Viewer& viewer, Ask request) {
    return corvane_runtime::spawn(runtime_.executor(), ask(viewer, std::move(request)));
  }

  std::string finish(corvane_runtime::TaskHandle<Result<void>>& asking) {
    auto joined = run_bounded(runtime_, asking.join());
    if (!joined) return "task failed";
    return outcome(joined.value());
  }

  static std::string outcome(const Result<void>& result) { return result ? "ok" : result.error().to_string(); }

  // The local device's row as stored, not the manager's cached copy.
  std::optional<DeviceStatus> stored_status() {
    auto row = corvane_db::devices::find_by_address(pool(), devices_->local_device()->address);
    if (!row.ok() || !*row) return std::nullopt;
    return (*row)->status;
  }

  // When the local device's row was last saved, as stored.
  std::optional<corvane_core::Timestamp> stored_last_seen() {
    auto row = corvane_db::devices::find_by_address(pool(), devices_->local_device()->address);
    if (!row.ok() || !*row) return std::nullopt;
    return (*row)->last_seen;
  }

  std::optional<PendingRequestView> wait_for_pending() {
    std::optional<PendingRequestView> shown;
    wait_until([&] { return (shown = network_->pending_connection_request()).has_value(); });
    return shown;
  }

  // The transports of the Connected events published so far.
  std::vector<std::string> connections() {
    return run_bounded(runtime_, [](corvane_runtime::BroadcastReceiver<events::AppEvent>& from) -> asio::awaitable<std::vector<std::string>> {
      std::vector<std::string> seen;
      for (;;) {
        auto next = co_await corvane_runtime::timeout(300ms, from.recv());
        if (!next) co_return seen;
        if (const auto* event = std::get_if<events::AppEvent>(&*next)) {
          if (const auto* connected = std::get_if<events::Connected>(event)) {
            seen.push_back(connected->connection.transport + ":" + corvane_common::ids::SessionId(connected->connection.session_id).to_string());
          }
        }
      }
    }(events_seen_));
  }

  corvane_test::Xvfb xvfb_;
  corvane_test::ScopedEnv display_;
  // Stamps the device row's saves, so that a test tells whether one was written; it
  // outlives every thread that may save one.
  corvane_services_test::ManualClock device_clock_{corvane_services_test::kStart};
  corvane_runtime::Runtime runtime_{"network-test", 2};
  lan_session::CaptureService capture_;
  lan_session::InputService input_;
  std::shared_ptr<lan_session::LanSessionManager> lan_;
  std::shared_ptr<session::SessionManager> sessions_ = std::make_shared<session::SessionManager>();
  std::shared_ptr<events::EventBus> events_ = std::make_shared<events::EventBus>();
  corvane_runtime::BroadcastReceiver<events::AppEvent> events_seen_ = events_->subscribe();
  std::shared_ptr<device::DeviceManager> devices_;
  std::shared_ptr<services::auth::AuthService> auth_;
  corvane_common::config::SecurityConfig security_;
  NetworkSettings settings_{.min_approval_window = 1s,
                            .max_approval_window = 120s,
                            .approval_deadline = 90s,
                            .pending = {}};
  std::shared_ptr<NetworkManager> network_;
  std::vector<std::unique_ptr<Viewer>> viewers_;
  std::uint16_t port_ = 0;
};

constexpr auto kWrongPassword = "Authentication error: Wrong password or the connection was not approved";
constexpr auto kNeedsPassword = "Authentication error: The remote PC requires a password";

// --- Listener.

class NetworkListenerTest : public NetworkManagerTest {
protected:
  NetworkListenerTest() : NetworkManagerTest(fixed_port_ = free_port()) {}
  static inline std::uint16_t fixed_port_ = 0;
};

TEST_F(NetworkListenerTest, StartsOnceRestartsOnItsPortAndShutdownStaysShut) {
  EXPECT_FALSE(lan_->is_online()) << "nothing listens before the start";
  host();
  EXPECT_TRUE(network_->host_listener_running());
  EXPECT_EQ(port_, fixed_port_);
  run_bounded(runtime_, network_->start_lan_host_listener());  // running: nothing happens
  EXPECT_TRUE(lan_->is_online());

  // Each restart binds the same port again: the old accept loop has let it go first.
  for (int round = 0; round < 3; ++round) {
    run_bounded(runtime_, network_->restart_lan_host_listener());
    ASSERT_TRUE(lan_->is_online()) << "round " << round;
    EXPECT_EQ(lan_->listen_endpoint().port(), fixed_port_);
  }
  security_.unattended_access = true;
  set_password("pw", security_);
  EXPECT_EQ(connect({.password = "pw"}), "ok");

  run_bounded(runtime_, network_->shutdown());
  EXPECT_FALSE(lan_->is_online());
  EXPECT_FALSE(network_->host_listener_running());
  run_bounded(runtime_, network_->start_lan_host_listener());
  run_bounded(runtime_, network_->restart_lan_host_listener());
  EXPECT_FALSE(lan_->is_online()) << "shutdown stays shut";
  EXPECT_NE(connect({.password = "pw"}), "ok");
  EXPECT_EQ(devices_->local_device()->status, DeviceStatus::Offline);
}

TEST_F(NetworkListenerTest, AListenerWhoseScreenCaptureFailedIsNotCountedAsStarted) {
  corvane_common::config::CaptureSettings missing_monitor;
  missing_monitor.monitor_index = 5;
  lan_->set_capture_settings(missing_monitor);
  run_bounded(runtime_, network_->start_lan_host_listener());
  EXPECT_FALSE(network_->host_listener_running());
  EXPECT_FALSE(lan_->is_online()) << "no viewer is let in to a session without frames";
  port_ = fixed_port_;
  EXPECT_NE(connect({}), "ok");

  // The next start tries again, and with a screen to capture it serves.
  lan_->set_capture_settings({});
  host();
  EXPECT_TRUE(network_->host_listener_running());
  auto& watching = viewer();
  auto asking = start_asking(watching, {});
  auto shown = wait_for_pending();
  ASSERT_TRUE(shown);
  EXPECT_TRUE(run_bounded(runtime_, network_->respond_lan_request(shown->session_id, true)).ok());
  EXPECT_EQ(finish(asking), "ok");
  EXPECT_TRUE(wait_until([&] { return watching.host->remote_frame().size() > 2; })) << "frames reach the viewer";
}

// Another program holds the LAN port and no signalling is set up: nothing serves, so the
// device row must not say Online while the header says Offline. Once the port is free, the
// next start serves and saves it Online.
TEST_F(NetworkListenerTest, ADeviceWhoseLanSideDidNotComeUpIsNotSavedOnline) {
  const auto local = *devices_->local_device();
  {
    asio::io_context io;
    asio::ip::tcp::acceptor taken(io, {asio::ip::address_v4::loopback(), fixed_port_});
    const auto started = run_bounded(runtime_, network_->start_lan_services(local.address, local.name));
    EXPECT_EQ(outcome(started), "Network error: " + std::string(kLanNotStartedText));
    EXPECT_FALSE(network_->lan_online());
    EXPECT_FALSE(network_->registered());
    EXPECT_EQ(stored_status(), DeviceStatus::Offline);
    EXPECT_EQ(devices_->local_device()->status, DeviceStatus::Offline);
  }
  const auto started = run_bounded(runtime_, network_->start_lan_services(local.address, local.name));
  EXPECT_EQ(outcome(started), "ok");
  EXPECT_TRUE(network_->lan_online());
  EXPECT_EQ(stored_status(), DeviceStatus::Online);
}

// The LAN side that did not come up at the start comes up through a later restart (as after
// a session this PC viewed), and goes down through another (its screen can no longer be
// captured): the row follows the listener each time, not only at the start.
TEST_F(NetworkListenerTest, TheDeviceRowFollowsTheListenerThroughRestarts) {
  const auto local = *devices_->local_device();
  {
    asio::io_context io;
    asio::ip::tcp::acceptor taken(io, {asio::ip::address_v4::loopback(), fixed_port_});
    (void)run_bounded(runtime_, network_->start_lan_services(local.address, local.name));
    ASSERT_FALSE(network_->lan_online());
    ASSERT_EQ(stored_status(), DeviceStatus::Offline);
  }
  run_bounded(runtime_, network_->restart_lan_host_listener());
  ASSERT_TRUE(network_->lan_online());
  EXPECT_EQ(stored_status(), DeviceStatus::Online) << "the listener came up";
  EXPECT_EQ(devices_->local_device()->status, DeviceStatus::Online);

  corvane_common::config::CaptureSettings missing_monitor;
  missing_monitor.monitor_index = 5;
  lan_->set_capture_settings(missing_monitor);
  run_bounded(runtime_, network_->restart_lan_host_listener());
  ASSERT_FALSE(network_->lan_online());
  EXPECT_EQ(stored_status(), DeviceStatus::Offline) << "the listener stopped";
  EXPECT_EQ(devices_->local_device()->status, DeviceStatus::Offline);

  lan_->set_capture_settings({});
  run_bounded(runtime_, network_->restart_lan_host_listener());
  ASSERT_TRUE(network_->lan_online());
  EXPECT_EQ(stored_status(), DeviceStatus::Online);
  run_bounded(runtime_, network_->shutdown());
  EXPECT_EQ(stored_status(), DeviceStatus::Offline);
}

// The listener's port held by something else: a listener of another program, or a
// connection whose own port the system made it (as it may for an outbound connection of
// this PC while hosting pauses for a session it views).
class PortTakenTest : public NetworkListenerTest {
protected:
  PortTakenTest() {
    settings_.listener_retry_wait = 20ms;
    settings_.listener_retry_limit = 100ms;
  }

  void SetUp() override {
    NetworkListenerTest::SetUp();
    const auto local = *devices_->local_device();
    ASSERT_EQ(outcome(run_bounded(runtime_, network_->start_lan_services(local.address, local.name))), "ok");
  }

  struct Holder {
    asio::io_context io;
    std::optional<asio::ip::tcp::acceptor> listener;
    std::optional<asio::ip::tcp::acceptor> far_end;
    std::optional<asio::ip::tcp::socket> connection;
  };
  enum class Holding { Listener, Connection };
  // Takes the listener's port as `holding` says.
  static std::unique_ptr<Holder> take_port(Holding holding) {
    auto holder = std::make_unique<Holder>();
    const asio::ip::tcp::endpoint port{asio::ip::address_v4::loopback(), fixed_port_};
    if (holding == Holding::Listener) {
      holder->listener.emplace(holder->io, port);
    } else {
      holder->far_end.emplace(holder->io, asio::ip::tcp::endpoint{asio::ip::address_v4::loopback(), 0});
      holder->connection.emplace(holder->io, port);  // bound as the system binds one, without reuse
      holder->connection->connect(holder->far_end->local_endpoint());
    }
    return holder;
  }

  // Whether a connection to the listener's port is taken now.
  static bool port_answers() {
    asio::io_context io;
    asio::ip::tcp::socket socket(io);
    boost::system::error_code error;
    socket.connect({asio::ip::address_v4::loopback(), fixed_port_}, error);
    return !error && socket.local_endpoint(error) != socket.remote_endpoint(error);
  }

  // Hosting paused, as this PC's own connect pauses it, and started again, as the end of
  // its session does, while `holding` takes the port; it stays taken while the holder lives.
  std::unique_ptr<Holder> restart_with_port_taken(Holding holding) {
    run_bounded(runtime_, lan_->end_session());
    auto holder = take_port(holding);
    run_bounded(runtime_, network_->restart_lan_host_listener());
    return holder;
  }

  // Several of the longest waits between two tries.
  std::chrono::milliseconds tries() const {
    return 5 * std::chrono::duration_cast<std::chrono::milliseconds>(settings_.listener_retry_limit);
  }
};

// The restart after a session this PC viewed finds the port taken: the LAN side and the
// device row say that nothing serves while it is, and once it is free the listener binds by
// itself, without another start, and the row says Online.
TEST_F(PortTakenTest, AStartThatFindsItsPortTakenBindsOnceItIsFree) {
  struct Case {
    const char* name;
    Holding holding;
  };
  for (const Case& c : {Case{"another program's listener", Holding::Listener},
                        Case{"a connection's own port", Holding::Connection}}) {
    SCOPED_TRACE(c.name);
    auto holder = restart_with_port_taken(c.holding);
    // However many tries fail meanwhile.
    std::this_thread::sleep_for(tries());
    EXPECT_FALSE(lan_->is_online());
    EXPECT_FALSE(network_->host_listener_running());
    EXPECT_FALSE(network_->lan_online());
    EXPECT_EQ(stored_status(), DeviceStatus::Offline);
    EXPECT_EQ(devices_->local_device()->status, DeviceStatus::Offline);

    holder.reset();
    ASSERT_TRUE(wait_until([&] { return network_->lan_online(); })) << "the listener never bound its freed port";
    EXPECT_TRUE(lan_->is_online());
    EXPECT_TRUE(port_answers());
    EXPECT_TRUE(wait_until([&] { return stored_status() == DeviceStatus::Online; }));
    EXPECT_TRUE(wait_until([&] { return network_->running_tasks() == 0; })) << "the tries went on";
  }
}

// The tries end with whatever ends hosting meanwhile: this PC's own connect to another
// (which the tries must not cut off by starting hosting under it), and the shutdown.
TEST_F(PortTakenTest, TheTriesEndWhenHostingIsEndedOrShutDown) {
  for (const bool shutdown : {false, true}) {
    SCOPED_TRACE(shutdown ? "shutdown" : "this PC views another");
    auto holder = restart_with_port_taken(Holding::Connection);
    ASSERT_FALSE(network_->lan_online());
    ASSERT_EQ(network_->running_tasks(), 1u) << "no tries under way";
    if (shutdown) {
      run_bounded(runtime_, network_->shutdown());
    } else {
      run_bounded(runtime_, lan_->end_session());
    }
    holder.reset();
    EXPECT_TRUE(wait_until([&] { return network_->running_tasks() == 0; })) << "the tries went on";
    std::this_thread::sleep_for(tries());
    EXPECT_FALSE(lan_->is_online()) << "a try started hosting after it was ended";
    EXPECT_FALSE(network_->lan_online());
  }
}

// The restart after a session this PC viewed finds the listener serving as before, and the
// row Online as the listener's start saved it: nothing is written, so the user's disconnect
// does not wait for the database. A row that something else has set Offline meanwhile is
// saved Online again.
TEST_F(NetworkListenerTest, ARestartThatServesAsBeforeWritesTheDeviceRowOnlyWhenItSaysOtherwise) {
  const auto local = *devices_->local_device();
  ASSERT_EQ(outcome(run_bounded(runtime_, network_->start_lan_services(local.address, local.name))), "ok");
  ASSERT_EQ(stored_status(), DeviceStatus::Online);
  struct Case {
    const char* name;
    std::optional<DeviceStatus> set_meanwhile;
    bool written;
  };
  for (const Case& c : {Case{"row Online", std::nullopt, false}, Case{"row set Offline", DeviceStatus::Offline, true}}) {
    SCOPED_TRACE(c.name);
    if (c.set_meanwhile) {
      ASSERT_TRUE(devices_->set_local_status(*c.set_meanwhile).ok());
    }
    const auto saved_at = stored_last_seen();
    device_clock_.advance(1min);
    // This PC's own connect pauses hosting; its disconnect starts it again.
    run_bounded(runtime_, lan_->end_session());
    run_bounded(runtime_, network_->restart_lan_host_listener());
    ASSERT_TRUE(network_->lan_online());
    EXPECT_EQ(stored_status(), DeviceStatus::Online);
    EXPECT_EQ(stored_last_seen() != saved_at, c.written);
  }
}

// A start that is past its checks when the shutdown begins (its screen capture waits for
// the X server) leaves no flag saying that the LAN side is up, and the device Offline.
TEST_F(NetworkListenerTest, AStartUnderWayWhenTheShutdownBeginsLeavesNoFlagUp) {
  const auto local = *devices_->local_device();
  // The commands' runtime outlives the manager, as in the program: what the start spawned
  // on it may be released from the manager's own runtime after this test has ended.
  static corvane_runtime::Runtime& command = *[] {
    auto* runtime = new corvane_runtime::Runtime("command", 1);
    runtime->start();
    return runtime;
  }();
  xvfb_.freeze();
  auto starting = corvane_runtime::spawn(command.executor(), network_->start_lan_services(local.address, local.name));
  ASSERT_TRUE(wait_until([&] { return lan_->is_online(); })) << "the listener is bound, the capture waits";
  auto stopping = corvane_runtime::spawn(runtime_.executor(), network_->shutdown());
  ASSERT_TRUE(wait_until([&] { return network_->is_shut_down(); }));
  {
    // Another program holds the database: the start's save of the device waits too, while
    // the shutdown goes as far as it can.
    auto held = lock_exclusively();
    xvfb_.thaw();
    ASSERT_TRUE(wait_until([&] { return !lan_->is_online(); }));
  }
  auto started = run_bounded(command, starting.join());
  ASSERT_TRUE(started.ok());
  EXPECT_EQ(outcome(started.value()), "Network error: " + std::string(kShutDownText));
  ASSERT_TRUE(run_bounded(runtime_, stopping.join()).ok());

  EXPECT_FALSE(network_->host_listener_running());
  EXPECT_FALSE(network_->lan_online());
  EXPECT_EQ(stored_status(), DeviceStatus::Offline);
  EXPECT_EQ(devices_->local_device()->status, DeviceStatus::Offline);
}

// While its LAN side serves, the device is online however often signalling fails; once the
// LAN side is down too, the next look at signalling says Offline.
class SignalingBesideLanTest : public NetworkManagerTest {
protected:
  SignalingBesideLanTest() {
    settings_.reconnect_period = 50ms;
    settings_.registration_retry_limit = 100ms;
  }

  void attach_signaling() {
    corvane_network::signaling::SignalingSettings settings;
    settings.connect_timeout = 2s;
    settings.registration_timeout = 2s;
    network_->install_signaling(corvane_network::signaling::SignalingClient::create(server_.url(), std::nullopt, settings));
    auto key = corvane_crypto::DeviceKey::generate();
    ASSERT_TRUE(key.ok());
    network_->set_device_identity(key->document());
  }

  corvane_test::SignalingServer server_;
};

TEST_F(SignalingBesideLanTest, TheDeviceStaysOnlineWhileItsLanSideServes) {
  attach_signaling();
  const auto local = *devices_->local_device();
  run_bounded(runtime_, network_->start(local.address, local.name));
  ASSERT_TRUE(network_->lan_online());
  const auto first = server_.wait_registered(local.address, 5s);
  ASSERT_TRUE(first);
  ASSERT_EQ(stored_status(), DeviceStatus::Online);

  // The server goes on refusing the device: pass after pass finds it unregistered.
  server_.set_registration_rejection("Device banned");
  ASSERT_TRUE(server_.drop(*first));
  ASSERT_TRUE(server_.wait_for("Register", 4, 10s));
  EXPECT_FALSE(network_->registered());
  EXPECT_EQ(stored_status(), DeviceStatus::Online);
  EXPECT_EQ(devices_->local_device()->status, DeviceStatus::Online);

  // Hosting paused, as this PC's own connect to another pauses it: the LAN side still
  // runs, and passes go on finding the device Online.
  run_bounded(runtime_, lan_->end_session());
  ASSERT_FALSE(lan_->is_online());
  EXPECT_TRUE(network_->lan_online());
  ASSERT_TRUE(server_.wait_for("Register", server_.count("Register") + 2, 10s));
  EXPECT_EQ(stored_status(), DeviceStatus::Online);

  // Hosting stopped (the listener cannot start again without a screen to capture): nothing
  // serves, and the next pass says Offline.
  corvane_common::config::CaptureSettings missing_monitor;
  missing_monitor.monitor_index = 5;
  lan_->set_capture_settings(missing_monitor);
  run_bounded(runtime_, network_->restart_lan_host_listener());
  ASSERT_FALSE(network_->host_listener_running());
  ASSERT_FALSE(network_->lan_online());
  EXPECT_TRUE(wait_until([&] { return stored_status() == DeviceStatus::Offline; }));
}

// --- Password verifier.

TEST_F(NetworkManagerTest, TheStoredPasswordDecidesWhoGetsIn) {
  host();
  security_.unattended_access = true;  // requests are answered at once: the password decides
  set_password("correct horse", security_);
  EXPECT_EQ(connect({.password = "correct horse"}), "ok");
  EXPECT_NE(connect({.password = "correct horse"}), "ok") << "the slot is taken";
  run_bounded(runtime_, viewers_.back()->host->reset());
  run_bounded(runtime_, viewers_.front()->host->reset());
  ASSERT_TRUE(wait_until([&] { return !lan_->host()->has_peer(); }));
  EXPECT_EQ(connect({.password = "battery staple"}), kWrongPassword);
  EXPECT_EQ(connect({}), kNeedsPassword);

  // No password required and no unattended access: the stored hash asks for nothing.
  security_.unattended_access = false;
  security_.require_password = false;
  network_->set_security(security_);
  run_bounded(runtime_, network_->sync_host_password());
  auto asking = start_asking(viewer(), {});
  ASSERT_TRUE(wait_for_pending());
  EXPECT_TRUE(run_bounded(runtime_, network_->respond_lan_request(wait_for_pending()->session_id, false)).ok());
  EXPECT_EQ(finish(asking), "Network error: Connection rejected by the remote user");
}

TEST_F(NetworkManagerTest, AnUnusableStoredHashRefusesEveryone) {
  host();
  security_.unattended_access = true;
  set_password("correct horse", security_);
  // A hash without its output: nothing can be checked against it.
  const std::string phc = *auth_->connection_password_hash();
  auth_->set_connection_password_hash(phc.substr(0, phc.rfind('$')));
  run_bounded(runtime_, network_->sync_host_password());

  EXPECT_EQ(connect({.password = "correct horse"}), kWrongPassword);
  EXPECT_EQ(connect({.password = ""}), kNeedsPassword);
  run_bounded(runtime_, network_->approve_session({corvane_common::ids::SessionId{}, key_of(9)}, 127));
  EXPECT_EQ(connect({.request = std::nullopt, .password = "correct horse", .key = key_of(9)}), kWrongPassword)
      << "a session key does not open a locked check";

  // Setting a usable password again opens it.
  set_password("correct horse", security_);
  EXPECT_EQ(connect({.password = "correct horse"}), "ok");
}

TEST_F(NetworkManagerTest, ASessionKeyAloneIsRefusedWhileAPasswordIsRequired) {
  host();
  set_password("correct horse", security_);
  const corvane_common::ids::SessionId session(corvane_core::Uuid::parse("11111111-2222-4333-8444-555555555555").value());
  run_bounded(runtime_, network_->approve_session({session, key_of(7)}, 127));
  EXPECT_EQ(connect({.request = std::nullopt, .key = key_of(7)}), kNeedsPassword);
  EXPECT_EQ(connect({.request = std::nullopt, .password = "wrong", .key = key_of(7)}), kWrongPassword);
  EXPECT_EQ(connect({.request = std::nullopt, .password = "correct horse", .key = key_of(7)}), "ok");
}

// --- LAN requests.

TEST_F(NetworkManagerTest, ALanRequestWaitsForTheUserAndTheAnswerReachesItsPeer) {
  host();
  auto& first = viewer();
  // Blank as shown: what is left of the name once cut shows nothing.
  const std::string cut_blank = std::string(corvane_services::managers::network::kMaxPeerText + 8, ' ') + "Eve";
  auto asking = start_asking(first, {.request = ls::ConnectionRequestTexts{cut_blank, "10.0.0.7\x1b"}});
  auto shown = wait_for_pending();
  ASSERT_TRUE(shown);
  EXPECT_EQ(shown->peer_name, "Remote PC");
  EXPECT_EQ(shown->peer_address, "10.0.0.7\xEF\xBF\xBD");
  EXPECT_LE(shown->expires_in_secs, 45u);

  EXPECT_TRUE(run_bounded(runtime_, network_->respond_lan_request(shown->session_id, true)).ok());
  EXPECT_EQ(finish(asking), "ok");
  EXPECT_TRUE(lan_->host()->has_approved_peer());
  EXPECT_FALSE(network_->pending_connection_request());
  const auto seen = connections();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0], "lan:" + shown->session_id);
  EXPECT_EQ(run_bounded(runtime_, network_->respond_lan_request(shown->session_id, true)).error().to_string(),
            "Invalid operation: This request is no longer pending");
}

TEST_F(NetworkManagerTest, ARefusalClosesTheRequestersSession) {
  host();
  auto asking = start_asking(viewer(), {});
  auto shown = wait_for_pending();
  ASSERT_TRUE(shown);
  EXPECT_TRUE(run_bounded(runtime_, network_->respond_lan_request(shown->session_id.substr(4), false)).ok())
      << "the id without its prefix";
  EXPECT_EQ(finish(asking), "Network error: Connection rejected by the remote user");
  EXPECT_TRUE(wait_until([&] { return !lan_->host()->has_peer(); }));
  EXPECT_TRUE(connections().empty());
}

TEST_F(NetworkManagerTest, AnAnswerNeverReachesAPeerTheUserDidNotSee) {
  host();
  // The first requester gives up and leaves; the user still sees its request.
  auto& first = viewer();
  auto gave_up = start_asking(first, {.decision_timeout = 1s});
  auto stale = wait_for_pending();
  ASSERT_TRUE(stale);
  EXPECT_EQ(finish(gave_up), "Network error: Connection request expired");
  ASSERT_TRUE(wait_until([&] { return !lan_->host()->has_peer(); }));
  EXPECT_EQ(run_bounded(runtime_, network_->respond_lan_request(stale->session_id, true)).error().to_string(),
            "Network error: The requesting PC disconnected before the request was accepted");

  // A second requester from the same address: the first one's answer cannot reach it.
  auto& second = viewer();
  auto asking = start_asking(second, {});
  ASSERT_TRUE(wait_until([&] {
    auto now = network_->pending_connection_request();
    return now && now->session_id != stale->session_id;
  }));
  EXPECT_FALSE(run_bounded(runtime_, network_->respond_lan_request(stale->session_id, true)).ok());
  EXPECT_FALSE(lan_->host()->has_approved_peer());
  EXPECT_TRUE(run_bounded(runtime_, network_->respond_lan_request(network_->pending_connection_request()->session_id, true)).ok());
  EXPECT_EQ(finish(asking), "ok");
}

TEST_F(NetworkManagerTest, AnUnansweredRequestExpires) {
  security_.approval_timeout_secs = 0;  // the shortest window: min_approval_window, 1 s here
  network_->set_security(security_);
  host();
  auto asking = start_asking(viewer(), {});
  EXPECT_EQ(finish(asking), "Network error: Connection request expired");
  EXPECT_FALSE(network_->pending_connection_request());
  EXPECT_TRUE(wait_until([&] { return !lan_->host()->has_peer(); }));
}

TEST_F(NetworkManagerTest, UnattendedAccessNeedsAStoredPassword) {
  host();
  security_.unattended_access = true;
  network_->set_security(security_);
  // No password stored: the user is asked.
  auto asking = start_asking(viewer(), {});
  auto shown = wait_for_pending();
  ASSERT_TRUE(shown);
  EXPECT_TRUE(run_bounded(runtime_, network_->respond_lan_request(shown->session_id, false)).ok());
  EXPECT_EQ(finish(asking), "Network error: Connection rejected by the remote user");
  ASSERT_TRUE(wait_until([&] { return !lan_->host()->has_peer(); }));

  set_password("pw", security_);
  EXPECT_EQ(connect({.password = "pw"}), "ok");
  EXPECT_FALSE(network_->pending_connection_request());
  const auto seen = connections();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].substr(0, 4), "lan:");
}

// --- Approved sessions and their watchdog.

const corvane_common::ids::SessionId kSessionA(corvane_core::Uuid::parse("aaaaaaaa-0000-4000-8000-000000000001").value());
const corvane_common::ids::SessionId kSessionB(corvane_core::Uuid::parse("bbbbbbbb-0000-4000-8000-000000000002").value());

TEST_F(NetworkManagerTest, AnApprovalAdmitsItsViewerOnce) {
  host();
  ASSERT_TRUE(sessions_->create_session_with_id(kSessionA, network_->local_device_id(), {}, 127).ok());
  run_bounded(runtime_, network_->approve_session({kSessionA, key_of(1), {}, "Viewer PC", "123456789"}, 127));
  network_->watch_approval(kSessionA);

  EXPECT_EQ(connect({.request = std::nullopt, .key = key_of(1)}), "ok");
  const auto seen = connections();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0], "p2p:" + kSessionA.to_string());
  EXPECT_FALSE(network_->approved_session_id());
  EXPECT_EQ(sessions_->current()->id, kSessionA);

  // The key has been used: once its viewer leaves, it admits nobody.
  run_bounded(runtime_, viewers_.back()->host->reset());
  ASSERT_TRUE(wait_until([&] { return !lan_->host()->has_peer(); }));
  EXPECT_NE(connect({.request = std::nullopt, .key = key_of(1)}), "ok");
}

// A viewer that comes and goes at once has used its approval all the same.
TEST_F(NetworkManagerTest, AnApprovalIsUsedOnceEvenByAViewerThatLeavesAtOnce) {
  host();
  ASSERT_TRUE(sessions_->create_session_with_id(kSessionA, network_->local_device_id(), {}, 127).ok());
  run_bounded(runtime_, network_->approve_session({kSessionA, key_of(5), {}, "Viewer PC", "123456789"}, 127));
  network_->watch_approval(kSessionA);

  EXPECT_EQ(connect({.request = std::nullopt, .key = key_of(5)}), "ok");
  run_bounded(runtime_, viewers_.back()->host->reset());
  ASSERT_TRUE(wait_until([&] { return !lan_->host()->has_peer(); }));
  EXPECT_NE(connect({.request = std::nullopt, .key = key_of(5)}), "ok") << "the used key admitted a second viewer";
}

class ShortApprovalTest : public NetworkManagerTest {
protected:
  ShortApprovalTest() { settings_.approval_deadline = 300ms; }
};

TEST_F(ShortApprovalTest, ANewerApprovalIsNeverWipedAndALanPeerIsNotTheApprovedViewer) {
  host();
  run_bounded(runtime_, network_->approve_session({kSessionA, key_of(1), {}, "A", "123456789"}, 127));
  network_->watch_approval(kSessionA);
  run_bounded(runtime_, network_->approve_session({kSessionB, key_of(2), {}, "B", "123456789"}, 127));
  ASSERT_TRUE(sessions_->create_session_with_id(kSessionB, network_->local_device_id(), {}, 127).ok());

  // A's watchdog steps aside without touching B; A's key no longer opens the host.
  EXPECT_NE(connect({.request = std::nullopt, .key = key_of(1)}), "ok");
  EXPECT_EQ(network_->approved_session_id(), kSessionB);

  // A LAN peer approved by the user is not B's viewer: B's watchdog looks until its
  // deadline and withdraws B unused.
  auto asking = start_asking(viewer(), {});
  auto shown = wait_for_pending();
  ASSERT_TRUE(shown);
  EXPECT_TRUE(run_bounded(runtime_, network_->respond_lan_request(shown->session_id, true)).ok());
  EXPECT_EQ(finish(asking), "ok");
  EXPECT_EQ(network_->approved_session_id(), kSessionB);
  network_->watch_approval(kSessionB);
  ASSERT_TRUE(wait_until([&] { return !network_->approved_session_id(); }));
  const auto seen = connections();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].substr(0, 4), "lan:");
  ASSERT_TRUE(sessions_->current());
  EXPECT_NE(sessions_->current()->id, kSessionB);
  EXPECT_TRUE(wait_until([&] { return sessions_->pending().empty(); })) << "B's pending session is rejected";
}

TEST_F(ShortApprovalTest, AnApprovalNobodyUsesIsWithdrawn) {
  host();
  ASSERT_TRUE(sessions_->create_session_with_id(kSessionA, network_->local_device_id(), {}, 127).ok());
  run_bounded(runtime_, network_->approve_session({kSessionA, key_of(3), {}, "A", "123456789"}, 127));
  network_->watch_approval(kSessionA);
  ASSERT_TRUE(wait_until([&] { return !network_->approved_session_id(); }));
  // The watchdog rejects the pending session after it has withdrawn the approval.
  EXPECT_TRUE(wait_until([&] { return sessions_->pending().empty(); })) << "the pending session is rejected";
  EXPECT_NE(connect({.request = std::nullopt, .key = key_of(3)}), "ok");
  EXPECT_TRUE(connections().empty());
}

}  // namespace
}  // namespace corvane_services::managers::network
