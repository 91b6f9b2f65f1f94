// The viewer's connect, disconnect and nearby list over real sessions. Two instances live
// in one private network namespace, each on its own address on the namespace's loopback
// (10.77.0.1 hosts, 10.77.0.2 views), so the LAN path sees addresses a peer may use and
// nothing can leave the machine. The signalling cases use the test signalling server and
// its relay, with a second registered client playing the host's signalling half.
#include "corvane_services/services/connection.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <stdexcept>
#include <thread>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <fmt/format.h>

#include "corvane_crypto/device_key.hpp"
#include "corvane_crypto/key_text.hpp"
#include "corvane_crypto/password_key.hpp"
#include "corvane_input/injector.hpp"
#include "corvane_network/host/signaling_host.hpp"
#include "corvane_network/lan_session/connect.hpp"
#include "corvane_network/lan_session/handshake.hpp"
#include "corvane_network/lan_session/outcomes.hpp"
#include "corvane_network/lan_session/settings.hpp"
#include "corvane_network/lan_session/wire.hpp"
#include "corvane_runtime/runtime.hpp"
#include "corvane_runtime/task.hpp"
#include "corvane_test/network_namespace.hpp"
#include "corvane_test/relay.hpp"
#include "corvane_test/run_bounded.hpp"
#include "corvane_test/scoped_env.hpp"
#include "corvane_test/signaling_server.hpp"
#include "corvane_test/subprocess.hpp"
#include "corvane_test/xvfb.hpp"
#include "record_services_fixture.hpp"

namespace corvane_services::managers::connection {
// gtest finds this through argument-dependent lookup, which is why it sits in the record's own
// namespace. Failed comparisons of EndedConnection values, such as the last_end checks, then print
// as "session id: reason" rather than as raw bytes.
void PrintTo(const EndedConnection& end, std::ostream* out) {
  *out << end.session_id.to_string() << ": " << end.reason;
}
}  // namespace corvane_services::managers::connection

namespace corvane_services::services::connection {
namespace {

namespace asio = boost::asio;
namespace disc = corvane_network::discovery::service;
namespace ls = corvane_network::lan_session;
namespace net = managers::network;
namespace sig = corvane_network::signaling;
using namespace std::chrono_literals;
using corvane_core::Result;
using corvane_test::run_bounded;
using corvane_test::wait_until;
using managers::connection::EndedConnection;

// in_namespace adds each of these as a /32 on the namespace's loopback, so both instances can bind
// the same session port, each on an address of its own.
constexpr const char* kHostIp = "10.77.0.1";
constexpr const char* kViewerIp = "10.77.0.2";
// What the host's beacon calls it; its device row (both instances share one database)
// holds another name.
constexpr const char* kHostName = "Alfa";
// On a subnet of its own whose link carries nothing back: where no device answers.
constexpr const char* kSilentIp = "10.77.1.9";

// Turns a connect result into one string, "ok" or the error's full text, so expectations compare
// and print the exact message a user would see.
std::string outcome(const Result<ConnectionInfo>& result) { return result ? "ok" : result.error().to_string(); }

// Runs `body` on a thread of its own inside a fresh network namespace whose loopback also
// carries the two instances' addresses, with a silent subnet beside it. False when
// namespaces cannot be made here.
bool in_namespace(const std::function<void()>& body) {
  // Written on the worker thread and read only after join, which orders the two accesses. It stays
  // false when the namespace cannot be entered, and body then never runs.
  bool entered = false;
  // A thread of its own because entering a namespace changes only the calling thread's network
  // view, so the test's main thread keeps the machine's own.
  std::thread thread([&] {
    if (!corvane_test::enter_new_network_namespace()) return;
    entered = true;
    // Both addresses go on lo, so traffic between the instances never leaves the namespace, yet
    // each side sees the other at a distinct address.
    corvane_test::ip({"addr", "add", std::string(kHostIp) + "/32", "dev", "lo"});
    corvane_test::ip({"addr", "add", std::string(kViewerIp) + "/32", "dev", "lo"});
    corvane_test::ip({"link", "add", "va", "type", "veth", "peer", "name", "vb"});
    corvane_test::ip({"addr", "add", "10.77.1.1/24", "dev", "va"});
    // A veth end carries traffic only while its peer is up too, so both ends are raised.
    corvane_test::ip({"link", "set", "va", "up"});
    corvane_test::ip({"link", "set", "vb", "up"});
    body();
  });
  // Joined before returning, so body and everything it built inside the namespace have finished
  // before the caller reads entered.
  thread.join();
  return entered;
}

// Every LanHost in this file is built with these settings, and the hand-written relay joins reuse
// them. The short limits keep rejection, handshake and dead-peer cases within seconds.
ls::LanSessionSettings short_settings() {
  ls::LanSessionSettings settings;
  settings.rejection_reset_delay = 100ms;
  settings.handshake_timeout = 5s;
  // A peer that vanishes is given up within about three seconds.
  settings.keepalive_idle = 1s;
  settings.keepalive_interval = 1s;
  settings.keepalive_probes = 3;
  // These keepalive and dead-peer limits decide how soon
  // TheViewedConnectionEndsWhenTheHostVanishes hears kConnectionLost after cut_off.
  settings.dead_peer_timeout = 3s;
  return settings;
}

// Drops every packet to and from `ip` inside the calling thread's namespace, as when that PC
// loses its network or its power without closing anything; `false` takes the drop away.
void cut_off(const char* ip, bool cut) {
  // Runs nft with the given arguments. It throws, carrying nft's error output, when nft does not
  // finish or exits non-zero, so a rule that did not apply fails the test at once instead of
  // leaving traffic flowing.
  const auto nft = [](std::vector<std::string> arguments) {
    arguments.insert(arguments.begin(), "nft");
    const auto ran = corvane_test::run_program(arguments);
    if (!ran.finished || ran.exit_code != 0) throw std::runtime_error("nft failed: " + ran.error_output);
  };
  // Deleting the table removes its chain and both rules in one step. This undo must follow a cut:
  // deleting a table that does not exist makes nft exit non-zero, and the helper throws.
  if (!cut) return nft({"delete", "table", "inet", "cut"});
  nft({"add", "table", "inet", "cut"});
  // One chain on the input hook is enough. Both instances sit on the same loopback, so every
  // packet between them passes input, and matching either source or destination catches both
  // directions.
  nft({"add", "chain", "inet", "cut", "input", "{ type filter hook input priority 0 ; }"});
  nft({"add", "rule", "inet", "cut", "input", "ip", "saddr", ip, "drop"});
  nft({"add", "rule", "inet", "cut", "input", "ip", "daddr", ip, "drop"});
}

// One instance's network side: devices, sessions, its LAN host on `ip`:47900, the network
// manager and the connection service.
struct Instance {
  // Members are initialized in declaration order, not in the order of this list. So lan is made
  // after capture and input, and everything the body uses already exists when the body runs. A
  // viewer may pass in its own connection record, as RecordWithHook is passed in.
  Instance(corvane_db::DbPool pool, const char* ip, corvane_common::config::SecurityConfig security,
           corvane_runtime::Executor executor,
           std::shared_ptr<managers::connection::ConnectionManager> record =
               std::make_shared<managers::connection::ConnectionManager>())
      : connection(std::move(record)),
        devices(std::make_shared<managers::device::DeviceManager>(std::move(pool))),
        lan(std::make_shared<managers::lan_session::LanSessionManager>(
            ls::LanHost::create(short_settings()),
            managers::lan_session::LanSessionManagerOptions{{asio::ip::make_address(ip), net::kSessionPort}})) {
    // local.id and local.address come from this device row. The id goes to the network manager,
    // and the address is what the tests compare a viewer's remote_address against.
    local = *devices->register_local_device(ip);
    corvane_common::config::NetworkConfig config;
    config.stun_servers = {};  // nothing is asked beyond this machine
    config.connection_timeout_secs = 1;
    network = net::NetworkManager::create(config, security, sessions, devices, events, local.id, executor,
                                          net::NetworkSettings{.min_approval_window = 1s});
    // All three installs happen before the service is built, so the service receives a network
    // manager already wired with auth, the LAN host parts and discovery.
    network->install_auth(auth);
    network->install_lan_host({lan, capture, input});
    network->install_discovery(discovery);
    (void)lifecycle->mark_running();
    // The service shares these managers through shared pointers, so the tests reach the very
    // objects it uses through host.network, viewer.lan, viewer.sessions and the rest.
    service = std::make_shared<ConnectionService>(connection, devices, sessions, network, lan, auth, events, lifecycle,
                                                  ConnectionSettings{.lan_decision_timeout = 10s});
  }

  // Held as the base type so a test can hand in a subclass such as RecordWithHook.
  std::shared_ptr<managers::connection::ConnectionManager> connection;
  std::shared_ptr<managers::device::DeviceManager> devices;
  corvane_core::models::Device local;
  std::shared_ptr<managers::session::SessionManager> sessions = std::make_shared<managers::session::SessionManager>();
  std::shared_ptr<events::EventBus> events = std::make_shared<events::EventBus>();
  corvane_runtime::BroadcastReceiver<events::AppEvent> seen = events->subscribe();
  std::shared_ptr<auth::AuthService> auth = std::make_shared<auth::AuthService>(
      corvane_core::models::UserProfile{}, auth::OtpKey{}, auth::OtpKey{});
  std::shared_ptr<lifecycle::Lifecycle> lifecycle = std::make_shared<lifecycle::Lifecycle>();
  std::shared_ptr<disc::DiscoveryService> discovery = std::make_shared<disc::DiscoveryService>();
  managers::lan_session::CaptureService capture;
  // Both instances share the test's X server; only the host's input is looked at.
  managers::lan_session::InputService input{corvane_input::injector::InputInjector::create()};
  std::shared_ptr<managers::lan_session::LanSessionManager> lan;
  std::shared_ptr<net::NetworkManager> network;
  std::shared_ptr<ConnectionService> service;
};

// Whether something accepts TCP connections at `ip`:47900 now.
bool serves(const char* ip) {
  // A blocking connect that reports through an error code rather than an exception. It returns
  // true only when the connect succeeds, and the socket closes as it leaves scope.
  asio::io_context io;
  asio::ip::tcp::socket socket(io);
  boost::system::error_code error;
  socket.connect({asio::ip::make_address(ip), net::kSessionPort}, error);
  return !error;
}

class LanConnectTest : public corvane_services_test::RecordServicesTest {
protected:
  // The X server starts first, and DISPLAY then points at it for the fixture's lifetime, before
  // run builds any Instance with its input injector. xvfb_ is declared before display_, so it
  // exists when display_ reads its display.
  LanConnectTest() : xvfb_(corvane_test::Xvfb::Options{160, 120, 24}), display_("DISPLAY", xvfb_.display()) {}

  // The two instances inside the namespace, the host's beacon answering probes, then
  // `body` with both; everything is taken down before the namespace's thread ends.
  void run(corvane_common::config::SecurityConfig host_security,
           const std::function<void(corvane_runtime::Runtime&, Instance& host, Instance& viewer)>& body,
           std::shared_ptr<managers::connection::ConnectionManager> viewer_record =
               std::make_shared<managers::connection::ConnectionManager>()) {
    const bool entered = in_namespace([&] {
      // Made inside the namespace thread, so its sockets and both instances' listeners live in the
      // namespace. It is declared before the instances, so it is destroyed after them.
      corvane_runtime::Runtime runtime("connect-test", 2);
      runtime.start();
      // Both instances use the fixture's one pool. Only the host gets the given security settings;
      // the viewer gets the defaults.
      Instance host(pool(), kHostIp, host_security, runtime.executor());
      Instance viewer(pool(), kViewerIp, {}, runtime.executor(), viewer_record);
      // Both listeners start: the host's so it can be connected to, and the viewer's because an
      // idle viewer hosts too, which expect_ended_and_hosting checks afterwards.
      run_bounded(runtime, host.network->start_lan_host_listener());
      run_bounded(runtime, viewer.network->start_lan_host_listener());
      ASSERT_TRUE(host.lan->is_online() && viewer.lan->is_online());
      // The beacon gives kHostName as its name but carries the host device's real address and
      // kHostIp, so a probe of that IP maps it to that device.
      ASSERT_TRUE(host.discovery
                      ->start(runtime.executor(), {std::string(disc::kBeaconMagic), kHostName, host.local.address,
                                                   kHostIp, "online", disc::kDiscoveryPort, 0})
                      .ok());
      // The beacon opens its sockets on a task of its own; the tests begin once it answers.
      ASSERT_TRUE(wait_until([&] {
        // Probes with a throwaway discovery service rather than the viewer's, so this readiness
        // check adds nothing to the viewer's nearby table. The tests' own connects do their own
        // probing.
        auto probed = run_bounded(runtime, disc::probe_ip(std::make_shared<disc::DiscoveryService>(), kHostIp));
        return probed && *probed;
      }));
      body(runtime, host, viewer);
      // Teardown runs only after body returns. It stops the beacon first, then each side's
      // network, LAN host and capture, viewer before host, all awaited while the namespace still
      // exists.
      host.discovery->stop();
      run_bounded(runtime, host.discovery->wait_stopped());
      for (Instance* side : {&viewer, &host}) {
        run_bounded(runtime, side->network->shutdown());
        run_bounded(runtime, side->lan->shutdown());
        run_bounded(runtime, side->capture.stop());
      }
    });
    // Reported from the test's own thread once the namespace could not be entered. In that case
    // body has not run.
    if (!entered) GTEST_SKIP() << "no permission for network namespaces";
  }

  // Spawned rather than awaited, so the test thread stays free to act as the host's user while the
  // connect waits for a decision.
  corvane_runtime::TaskHandle<Result<ConnectionInfo>> start_connect(corvane_runtime::Runtime& runtime, Instance& viewer,
                                                                    std::string target,
                                                                    std::optional<std::string> password = {}) {
    return corvane_runtime::spawn(runtime.executor(), viewer.service->connect_to_device(target, password));
  }

  // join yields nothing only when the task itself failed. That case becomes an internal error, so
  // callers always get a Result to compare.
  static Result<ConnectionInfo> finish(corvane_runtime::Runtime& runtime,
                                       corvane_runtime::TaskHandle<Result<ConnectionInfo>>& connecting) {
    auto joined = run_bounded(runtime, connecting.join());
    if (!joined) return corvane_core::CoreError::internal("connect task failed");
    return std::move(joined).value();
  }

  // Polls until the host shows a pending request, and returns its session id, which is what
  // respond_lan_request needs. It returns nullopt when wait_until gives up, meaning no request
  // reached the host.
  static std::optional<std::string> wait_for_request(Instance& host) {
    std::optional<managers::network::PendingRequestView> shown;
    if (!wait_until([&] { return (shown = host.network->pending_connection_request()).has_value(); })) {
      return std::nullopt;
    }
    return shown->session_id;
  }

  // The viewer connects to the host by its IP, and the host's user approves.
  Result<ConnectionInfo> connect_approved(corvane_runtime::Runtime& runtime, Instance& host, Instance& viewer) {
    // The connect starts first because the host has a request only once the viewer has asked. A
    // failure at any step comes back as the result, so callers can report it through outcome.
    auto connecting = start_connect(runtime, viewer, kHostIp);
    const auto request = wait_for_request(host);
    if (!request) return corvane_core::CoreError::internal("no request reached the host");
    auto approved = run_bounded(runtime, host.network->respond_lan_request(*request, true));
    if (!approved) return std::move(approved).error();
    return finish(runtime, connecting);
  }

  // The viewer once its session has ended: nothing left of it, and this PC hosting again.
  static void expect_ended_and_hosting(Instance& viewer) {
    EXPECT_FALSE(viewer.service->current_connection());
    EXPECT_FALSE(viewer.lan->has_remote_session());
    EXPECT_FALSE(viewer.sessions->current()) << "the session record ends with it";
    // Polled because the listener comes back after the session ends rather than within the end
    // itself. Both the manager's online state and a real TCP accept on the viewer's address must
    // hold.
    EXPECT_TRUE(wait_until([&] { return viewer.lan->is_online() && serves(kViewerIp); })) << "this PC hosts again";
  }

  corvane_test::Xvfb xvfb_;
  corvane_test::ScopedEnv display_;
};

TEST_F(LanConnectTest, ByIpThenByAddressFramesArriveAndDisconnectHostsAgain) {
  run({}, [&](corvane_runtime::Runtime& runtime, Instance& host, Instance& viewer) {
    // By IP: a probe finds the device; signalling cannot ask, so the host's user does.
    auto connecting = start_connect(runtime, viewer, std::string("  ") + kHostIp + " ");
    const auto request = wait_for_request(host);
    ASSERT_TRUE(request);
    ASSERT_TRUE(run_bounded(runtime, host.network->respond_lan_request(*request, true)).ok());
    auto connected = finish(runtime, connecting);
    ASSERT_TRUE(connected.ok()) << outcome(connected);
    EXPECT_EQ(connected->remote_address, host.local.address) << "the probe's answer names the device";
    EXPECT_EQ(connected->peer_name, kHostName) << "named as the nearby list names it";
    EXPECT_EQ(connected->transport, "p2p");
    EXPECT_FALSE(connected->is_host);
    EXPECT_EQ(viewer.service->current_connection(), *connected);
    EXPECT_TRUE(viewer.lan->has_remote_session());
    EXPECT_FALSE(serves(kViewerIp)) << "viewing takes this PC's one peer slot";
    EXPECT_TRUE(wait_until([&] { return !viewer.lan->host()->remote_frame().empty(); })) << "no frame arrived";
    // The viewer's pointer moves the host's screen.
    ASSERT_TRUE(viewer.lan->host()
                    ->send_record(ls::kind_byte(ls::LanRecordKind::MouseMove), ls::encode_mouse_move(37, 41))
                    .ok());
    // The host injects into the X server the two instances share, so the pointer position read
    // back from that server is where the viewer's move landed.
    EXPECT_TRUE(wait_until([&] { return xvfb_.pointer_location() == std::make_pair(37, 41); }))
        << "the viewer's input was not applied";
    ASSERT_TRUE(viewer.sessions->current());
    EXPECT_EQ(viewer.sessions->current()->id.uuid(), connected->session_id);

    // The user ends it: announced once, and this PC serves its own listener again.
    auto ended = viewer.events->subscribe();
    // ended was subscribed just before this call, so the ConnectionEnded that the disconnect
    // publishes reaches the check below.
    ASSERT_TRUE(run_bounded(runtime, viewer.service->disconnect()).ok());
    EXPECT_FALSE(viewer.service->current_connection());
    // Once nothing is connected, quality reads as a default-constructed ConnectionQuality.
    EXPECT_EQ(viewer.service->connection_quality(), ConnectionQuality{});
    EXPECT_FALSE(viewer.lan->has_remote_session());
    EXPECT_TRUE(viewer.lan->is_online());
    EXPECT_TRUE(serves(kViewerIp));
    // The receive is bounded by two seconds. The result is a variant, so the AppEvent and then its
    // ConnectionEnded alternative are unpacked in turn, each failing the test when absent.
    auto event = run_bounded(runtime, corvane_runtime::timeout(2s, ended.recv()));
    ASSERT_TRUE(event);
    const auto* announced = std::get_if<events::AppEvent>(&*event);
    ASSERT_TRUE(announced);
    const auto* gone = std::get_if<events::ConnectionEnded>(announced);
    ASSERT_TRUE(gone);
    EXPECT_EQ(gone->session_id, connected->session_id);
    EXPECT_EQ(gone->reason, kDisconnectedByUser);
    EXPECT_EQ(viewer.service->last_end(), (EndedConnection{connected->session_id, std::string(kDisconnectedByUser)}));

    // By address: the probe left the device in the nearby table.
    ASSERT_TRUE(wait_until([&] { return host.lan->is_online(); }));
    auto again = start_connect(runtime, viewer, host.local.address);
    const auto second = wait_for_request(host);
    ASSERT_TRUE(second);
    ASSERT_TRUE(run_bounded(runtime, host.network->respond_lan_request(*second, true)).ok());
    auto reconnected = finish(runtime, again);
    ASSERT_TRUE(reconnected.ok()) << outcome(reconnected);
    EXPECT_NE(reconnected->session_id, connected->session_id);
    EXPECT_EQ(reconnected->peer_name, kHostName);
    EXPECT_EQ(viewer.service->last_end(), std::nullopt) << "a new session forgets how the last one ended";
    ASSERT_TRUE(run_bounded(runtime, viewer.service->disconnect()).ok());
  });
}

// The next ConnectionEnded that `seen` receives within `limit`, skipping other events.
std::optional<events::ConnectionEnded> next_end(corvane_runtime::Runtime& runtime,
                                                corvane_runtime::BroadcastReceiver<events::AppEvent>& seen,
                                                corvane_runtime::Clock::duration limit) {
  // Each pass recomputes what is left of one overall deadline, so unrelated events shorten the
  // wait instead of restarting it. For a 10 s limit with an unrelated event at 4 s, the next
  // receive gets 6 s. A timed-out receive returns nullopt.
  const auto deadline = corvane_runtime::Clock::now() + limit;
  for (;;) {
    const auto left = deadline - corvane_runtime::Clock::now();
    if (left <= corvane_runtime::Clock::duration::zero()) return std::nullopt;
    auto received = run_bounded(runtime, corvane_runtime::timeout(left, seen.recv()));
    if (!received) return std::nullopt;
    // A receive that is not an AppEvent, or an AppEvent that is not ConnectionEnded, is passed
    // over, and the loop goes on.
    if (const auto* event = std::get_if<events::AppEvent>(&*received)) {
      if (const auto* ended = std::get_if<events::ConnectionEnded>(event)) return *ended;
    }
  }
}

TEST_F(LanConnectTest, TheViewedConnectionEndsWhenTheHostEndsItOrShutsDown) {
  run({}, [&](corvane_runtime::Runtime& runtime, Instance& host, Instance& viewer) {
    enum class Host { Disconnects, ShutsDown };
    // Disconnects runs first so the host is still up for the second pass. After ShutsDown the host
    // is not restarted, and run's teardown shuts it down once more.
    for (const Host way : {Host::Disconnects, Host::ShutsDown}) {
      SCOPED_TRACE(way == Host::Disconnects ? "the host disconnects" : "the host shuts down");
      // On the second pass the host's listener is still returning from the first pass, so the
      // connect waits for it.
      ASSERT_TRUE(wait_until([&] { return host.lan->is_online(); }));
      auto connected = connect_approved(runtime, host, viewer);
      ASSERT_TRUE(connected.ok()) << outcome(connected);
      ASSERT_TRUE(viewer.service->current_connection());

      auto ended = viewer.events->subscribe();
      if (way == Host::Disconnects) {
        ASSERT_TRUE(run_bounded(runtime, host.service->disconnect()).ok());
      } else {
        // Network manager first, then LAN host, the same order that run's teardown uses.
        run_bounded(runtime, host.network->shutdown());
        run_bounded(runtime, host.lan->shutdown());
      }
      // Bounded by the event: the viewer hears of the end when its stream ends, without
      // any timer of its own; the limit only keeps a missing event from hanging the test.
      const auto gone = next_end(runtime, ended, corvane_test::kTestLimit);
      ASSERT_TRUE(gone) << "the viewer was not told that the host ended the session";
      EXPECT_EQ(gone->session_id, connected->session_id);
      EXPECT_EQ(gone->reason, kEndedByRemote);
      EXPECT_EQ(viewer.service->last_end(), (EndedConnection{connected->session_id, std::string(kEndedByRemote)}));
      expect_ended_and_hosting(viewer);
    }
  });
}

TEST_F(LanConnectTest, TheViewedConnectionEndsWhenTheHostVanishes) {
  run({}, [&](corvane_runtime::Runtime& runtime, Instance& host, Instance& viewer) {
    auto connected = connect_approved(runtime, host, viewer);
    ASSERT_TRUE(connected.ok()) << outcome(connected);
    // A frame arriving shows data flowed before the cut, so the end that follows comes from the
    // drop and not from a session that never started.
    ASSERT_TRUE(wait_until([&] { return !viewer.lan->host()->remote_frame().empty(); })) << "no frame arrived";

    auto ended = viewer.events->subscribe();
    // From here on, no packet between the two addresses is delivered, yet neither side closes its
    // socket. Only the keepalive and dead-peer limits in short_settings can notice.
    cut_off(kHostIp, true);
    // Bounded by the event, which the dead-peer limits bring within seconds; the limit only
    // keeps a missing event from hanging the test.
    const auto gone = next_end(runtime, ended, corvane_test::kTestLimit);
    ASSERT_TRUE(gone) << "the viewer was not told that the host is gone";
    EXPECT_EQ(gone->session_id, connected->session_id);
    EXPECT_EQ(gone->reason, kConnectionLost);
    EXPECT_EQ(viewer.service->last_end(), (EndedConnection{connected->session_id, std::string(kConnectionLost)}));
    expect_ended_and_hosting(viewer);
    // The host's side, which no longer hears the viewer either, lets it go.
    EXPECT_TRUE(wait_until([&] { return !host.lan->host()->has_peer(); })) << "the host keeps a vanished viewer";
    // The drop is lifted before run's teardown shuts both sides down.
    cut_off(kHostIp, false);
  });
}

// The viewer's connection record, which runs `on_set` once on the connect's own thread the
// moment a record is set, before that thread goes on.
class RecordWithHook : public managers::connection::ConnectionManager {
public:
  // The base records the info first, so the hook runs with it already set. std::exchange empties
  // on_set before the call, so the hook runs at most once, and a later set, even one made from
  // inside the hook, finds nothing.
  void set(ConnectionInfo info) override {
    ConnectionManager::set(std::move(info));
    if (auto hook = std::exchange(on_set, nullptr)) hook();
  }
  // Empty by default, in which case set behaves exactly as the base class's.
  std::function<void()> on_set;
};

// The starts and ends of connections that `seen` receives ("Connected", "ConnectionEnded"),
// in order, up to a marker published now on `bus`: everything published before it.
std::vector<std::string> starts_and_ends(corvane_runtime::Runtime& runtime,
                                         corvane_runtime::BroadcastReceiver<events::AppEvent>& seen,
                                         events::EventBus& bus) {
  // The drain needs no timeout: reading stops when this marker comes back, and the order of
  // delivery puts everything published before the marker ahead of it.
  static constexpr const char* kMarker = "the test's marker";
  bus.publish(events::AppEvent{events::SettingsChanged{kMarker}});
  std::vector<std::string> names;
  for (;;) {
    auto received = run_bounded(runtime, seen.recv());
    const auto* event = std::get_if<events::AppEvent>(&received);
    // Any other receive result is added to the list as "missed events", so the caller's comparison
    // fails and shows why.
    if (event == nullptr) {
      names.push_back("missed events");
      return names;
    }
    // Only these two kinds are collected. The marker and any other events are read and skipped.
    if (std::holds_alternative<events::Connected>(*event)) names.push_back("Connected");
    if (std::holds_alternative<events::ConnectionEnded>(*event)) names.push_back("ConnectionEnded");
    const auto* marker = std::get_if<events::SettingsChanged>(event);
    // Other SettingsChanged events are told apart from the marker by their description.
    if (marker != nullptr && marker->description == kMarker) return names;
  }
}

// Counts the session log entries that start with "Session ended", which is how the tests check
// that a session record ended exactly once.
std::size_t ended_lines(const managers::session::SessionManager& sessions) {
  const auto logs = sessions.logs();
  return static_cast<std::size_t>(std::count_if(logs.begin(), logs.end(), [](const auto& entry) {
    return entry.message.starts_with("Session ended");
  }));
}

// The host ends the session the moment the viewer has put it on record: the viewer hears the
// end, and still announces the start first.
TEST_F(LanConnectTest, AHostThatEndsTheSessionAsItIsRecordedEndsItAfterItsStart) {
  // Made before run so it can be handed in as the viewer's record while body sets its hook.
  const auto record = std::make_shared<RecordWithHook>();
  run(
      {},
      [&](corvane_runtime::Runtime& runtime, Instance& host, Instance& viewer) {
        // Subscribed before the connect, so the Connected announcement is on this receiver too.
        auto seen = viewer.events->subscribe();
        std::atomic<bool> end_heard = false;
        // The coroutine lambda captures nothing and takes its receiver and flag as parameters.
        // Parameters live in the coroutine's frame, whereas captures of this temporary lambda
        // would be gone once the full expression ends.
        auto listening = corvane_runtime::spawn(
            runtime.executor(),
            [](corvane_runtime::BroadcastReceiver<events::AppEvent> from,
               std::atomic<bool>& heard) -> asio::awaitable<void> {
              for (;;) {
                auto received = co_await from.recv();
                // When the bus closes, the task returns without setting heard, so the hook's wait
                // below fails.
                if (std::holds_alternative<corvane_runtime::Closed>(received)) co_return;
                const auto* event = std::get_if<events::AppEvent>(&received);
                if (event != nullptr && std::holds_alternative<events::ConnectionEnded>(*event)) break;
              }
              heard = true;
            }(viewer.events->subscribe(), end_heard));
        std::optional<corvane_runtime::TaskHandle<Result<void>>> ending;
        // Runs inside the viewer's connect, right after the record is set. It starts the host's
        // disconnect and holds the connect there until the viewer has published ConnectionEnded,
        // so the end overtakes a connect that has not yet announced its start.
        record->on_set = [&] {
          ending = corvane_runtime::spawn(runtime.executor(), host.service->disconnect());
          // The connect goes on once the viewer has announced the host's end.
          EXPECT_TRUE(wait_until([&] { return end_heard.load(); })) << "the viewer never heard the end";
        };
        auto connected = connect_approved(runtime, host, viewer);
        ASSERT_TRUE(connected.ok()) << outcome(connected);
        // A set handle shows the hook ran during the connect.
        ASSERT_TRUE(ending);
        ASSERT_TRUE(run_bounded(runtime, ending->join()).ok());
        ASSERT_TRUE(run_bounded(runtime, listening.join()));

        // The start is announced before the end, even though the end was heard first.
        EXPECT_EQ(starts_and_ends(runtime, seen, *viewer.events),
                  (std::vector<std::string>{"Connected", "ConnectionEnded"}));
        EXPECT_EQ(ended_lines(*viewer.sessions), 1u);
        expect_ended_and_hosting(viewer);
      },
      record);
}

// The user presses Disconnect as the host ends the session: one end is announced, the
// session record ends once, and both ends finish with this PC hosting again.
TEST_F(LanConnectTest, TheUsersDisconnectRacingTheHostsEndEndsTheSessionOnce) {
  run({}, [&](corvane_runtime::Runtime& runtime, Instance& host, Instance& viewer) {
    enum class First { User, Host };
    // Each order runs twice, so a race that falls one way by chance in one pass can fall the other
    // way in the next.
    for (const First first : {First::User, First::Host, First::User, First::Host}) {
      SCOPED_TRACE(first == First::User ? "the user's disconnect starts first" : "the host's end starts first");
      // Both sides must be hosting again before the next pass connects.
      ASSERT_TRUE(wait_until([&] { return host.lan->is_online() && viewer.lan->is_online(); }));
      auto connected = connect_approved(runtime, host, viewer);
      ASSERT_TRUE(connected.ok()) << outcome(connected);
      // Taken per pass because the log keeps the lines of earlier passes.
      const std::size_t ended_before = ended_lines(*viewer.sessions);

      // Subscribed after the connect, so no Connected is on it. That lets starts_and_ends below
      // expect an empty list once next_end has taken the one end.
      auto seen = viewer.events->subscribe();
      const auto start = [&](Instance& side) {
        return corvane_runtime::spawn(runtime.executor(), side.service->disconnect());
      };
      // Both disconnects are spawned back to back with no wait in between, so they overlap, and
      // the runtime decides which one reaches the session first.
      auto first_task = start(first == First::User ? viewer : host);
      auto second_task = start(first == First::User ? host : viewer);
      // Both must succeed, including the one that finds the session already ending.
      ASSERT_TRUE(run_bounded(runtime, first_task.join()).ok());
      ASSERT_TRUE(run_bounded(runtime, second_task.join()).ok());
      const auto gone = next_end(runtime, seen, corvane_test::kTestLimit);
      ASSERT_TRUE(gone) << "no end was announced";
      EXPECT_EQ(gone->session_id, connected->session_id);
      // Either reason is accepted, depending on which side's end won.
      EXPECT_TRUE(gone->reason == kDisconnectedByUser || gone->reason == kEndedByRemote) << gone->reason;
      EXPECT_EQ(viewer.service->last_end(), (EndedConnection{connected->session_id, gone->reason}))
          << "the end on record is the one announced";
      EXPECT_EQ(starts_and_ends(runtime, seen, *viewer.events), std::vector<std::string>{})
          << "a second end was announced";
      EXPECT_EQ(ended_lines(*viewer.sessions), ended_before + 1) << "the session record ends once";
      expect_ended_and_hosting(viewer);
    }
  });
}

TEST_F(LanConnectTest, EveryRefusalEndsWithItsTextAndThisPcHostsAgain) {
  corvane_common::config::SecurityConfig security;
  // A one-second approval window makes the case whose host never answers expire within about a
  // second.
  security.approval_timeout_secs = 1;
  // With a password required, the viewer's password is checked against the hash set below.
  security.require_password = true;
  run(security, [&](corvane_runtime::Runtime& runtime, Instance& host, Instance& viewer) {
    // The right password is hashed for the host. Each case passes either that password or a
    // different one.
    auto phc = corvane_crypto::hash_password("right horse");
    ASSERT_TRUE(phc.ok());
    host.auth->set_connection_password_hash(*phc);
    run_bounded(runtime, host.network->sync_host_password());

    enum class Host { Rejects, NeverAnswers, Accepts };
    struct Case {
      const char* name;
      std::optional<std::string> password;
      Host host;
      std::string expected;
    };
    // Only Rejects makes the test act as the host's user. NeverAnswers and Accepts leave the host
    // alone, so the approval window's expiry or the password check decides those cases.
    const Case cases[] = {
        {"rejected", "right horse", Host::Rejects, "Network error: Connection rejected by the remote user"},
        {"expired", "right horse", Host::NeverAnswers, "Network error: Connection request expired"},
        {"wrong password", "wrong horse", Host::Accepts,
         "Authentication error: Wrong password or the connection was not approved"},
    };
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      auto connecting = start_connect(runtime, viewer, kHostIp, c.password);
      if (c.host == Host::Rejects) {
        const auto request = wait_for_request(host);
        ASSERT_TRUE(request);
        ASSERT_TRUE(run_bounded(runtime, host.network->respond_lan_request(*request, false)).ok());
      }
      auto result = finish(runtime, connecting);
      EXPECT_EQ(outcome(result), c.expected);
      EXPECT_FALSE(viewer.service->current_connection());
      EXPECT_FALSE(viewer.lan->has_remote_session());
      EXPECT_TRUE(viewer.lan->is_online()) << "a failed attempt leaves this PC hosting";
      EXPECT_TRUE(serves(kViewerIp));
      EXPECT_TRUE(viewer.sessions->pending().empty()) << "no pending record stays behind";
      // Waits for the host to let go of the failed peer, so the next case's request does not meet
      // a busy host.
      ASSERT_TRUE(wait_until([&] { return host.lan->is_online() && !host.lan->host()->has_peer(); }));
    }
  });
}

TEST_F(LanConnectTest, AnIpWithoutADeviceAndABlankTargetFailBeforeAnySession) {
  run({}, [&](corvane_runtime::Runtime& runtime, Instance&, Instance& viewer) {
    // Nothing answers at kSilentIp, so the probe finds no device, and no session record is made.
    auto nobody = start_connect(runtime, viewer, kSilentIp);
    EXPECT_EQ(outcome(finish(runtime, nobody)), "Network error: No Corvane device found at that IP address");
    // Whitespace only trims to an empty target, which is refused before any probe.
    auto blank = start_connect(runtime, viewer, "   ");
    EXPECT_EQ(outcome(finish(runtime, blank)), "Network error: Connection target is empty");
    EXPECT_TRUE(viewer.sessions->pending().empty());
    EXPECT_TRUE(viewer.lan->is_online());
  });
}

// --- Through the signalling server.

class SignalingConnectTest : public corvane_services_test::RecordServicesTest {
protected:
  // The constructor body runs after every member is built, including the relay and the signalling
  // server. So runtime_ starts after them, and SetUp then works on a started runtime.
  SignalingConnectTest() : xvfb_(corvane_test::Xvfb::Options{160, 120, 24}), display_("DISPLAY", xvfb_.display()) {
    runtime_.start();
  }

  void SetUp() override {
    corvane_services_test::RecordServicesTest::SetUp();
    corvane_common::config::SecurityConfig security;
    security.approval_timeout_secs = 1;
    // The viewer listens on this test's own loopback address; these tests run in no namespace.
    viewer_.emplace(pool(), viewer_loopback_.c_str(), security, runtime_.executor());
    // The one-second directory_deadline is what ends the stalled query in
    // DirectoryAnswersCountOnlyForTheTypedAddress. The other deadlines bound the viewer's other
    // stages of a signalled connect.
    viewer_->network->set_viewer_settings(
        {.answer_grace = 1s, .directory_deadline = 1s, .endpoint_deadline = 300ms, .relay_deadline = 5s});
    sig::SignalingSettings settings;
    settings.connect_timeout = 2s;
    settings.registration_timeout = 2s;
    client_ = sig::SignalingClient::create(server_.url(), std::nullopt, settings);
    auto key = corvane_crypto::DeviceKey::generate();
    ASSERT_TRUE(key.ok());
    viewer_->network->install_signaling(client_);
    viewer_->network->set_device_identity(key->document());
    // The viewer registers under its own device address and the name Viewer, so the directory also
    // lists this PC, which nearby_devices must leave out.
    ASSERT_TRUE(run_bounded(runtime_, viewer_->network->connect_signaling(viewer_->local.address, "Viewer")).ok());

    // The remote device's signalling half.
    remote_ = sig::SignalingClient::create(server_.url(), std::nullopt, settings);
    ASSERT_TRUE(run_bounded(runtime_, remote_->connect()).ok());
    auto remote_key = corvane_crypto::DeviceKey::generate();
    ASSERT_TRUE(remote_key.ok());
    // Registers the remote client under kRemoteAddress with the name Remote, which is the name the
    // relay test expects as peer_name. After this the tests drive remote_ directly.
    corvane_network::host::SignalingHost remote_host(remote_, corvane_core::Uuid{});
    ASSERT_TRUE(run_bounded(runtime_, remote_host.register_device(kRemoteAddress, "Remote", *remote_key)).ok());
  }

  void TearDown() override {
    // Guarded because an assertion in SetUp can return before these are set. The remote closes
    // before the viewer's network and LAN sides shut down.
    if (remote_) run_bounded(runtime_, remote_->close());
    if (viewer_) {
      run_bounded(runtime_, viewer_->network->shutdown());
      run_bounded(runtime_, viewer_->lan->shutdown());
    }
  }

  // The remote side answers the first ConnectRequest it gets with `answer` (nullopt:
  // never), then the viewer's connect is finished.
  std::string connect_answered(std::optional<sig::message::ConnectResponse> answer) {
    // Subscribed before the connect starts, so its ConnectRequest cannot pass unseen.
    auto inbound = remote_->subscribe();
    auto connecting = corvane_runtime::spawn(runtime_.executor(),
                                             viewer_->service->connect_to_device(kRemoteAddress, std::nullopt));
    auto request = run_bounded(runtime_, remote_->wait_for(inbound, [](const sig::SignalingMessage& m) {
      return m.is<sig::message::ConnectRequest>();
    }, 5s));
    EXPECT_TRUE(request.ok());
    // answer is taken by value, so copying the request's session id into it changes only this
    // call's copy. With no answer, the viewer is left to give up on its own deadline.
    if (request && answer) {
      answer->session_id = request->get_if<sig::message::ConnectRequest>()->session_id;
      EXPECT_TRUE(run_bounded(runtime_, remote_->send(*answer)).ok());
    }
    auto joined = run_bounded(runtime_, connecting.join());
    if (!joined) return "task failed";
    return outcome(joined.value());
  }

  // Accepts the request the remote side got with `key_text`; the server then offers its
  // relay to both sides. The remote side's offer, or nullopt.
  std::optional<sig::message::SessionRelayReady> accept_request(corvane_network::signaling::Subscription& inbound,
                                                                const std::string& key_text) {
    auto request = run_bounded(runtime_, remote_->wait_for(inbound, [](const sig::SignalingMessage& m) {
      return m.is<sig::message::ConnectRequest>();
    }, 5s));
    if (!request) return std::nullopt;
    const auto session_id = request->get_if<sig::message::ConnectRequest>()->session_id;
    // An acceptance with no reason and with key_text as the session key that the viewer must later
    // prove. With relay_on_accept, this acceptance is what makes the server offer its relay.
    const sig::message::ConnectResponse accepted{session_id, true, std::nullopt, key_text};
    if (!run_bounded(runtime_, remote_->send(accepted))) return std::nullopt;
    auto offer = run_bounded(runtime_, remote_->wait_for(inbound, [](const sig::SignalingMessage& m) {
      return m.is<sig::message::SessionRelayReady>();
    }, 5s));
    if (!offer) return std::nullopt;
    return *offer->get_if<sig::message::SessionRelayReady>();
  }

  static corvane_test::SignalingServerOptions server_options(const corvane_test::Relay& relay) {
    corvane_test::SignalingServerOptions options;
    options.relay_host = relay.address();
    options.relay_port = relay.port();
    options.relay_on_accept = true;
    return options;
  }

  static constexpr const char* kRemoteAddress = "987654321";
  // A loopback address of this test's own, so the viewer's listener on the session port
  // meets no other test's: the suite's tests run side by side in separate processes.
  static std::string own_loopback() {
    const std::string_view name = ::testing::UnitTest::GetInstance()->current_test_info()->name();
    // A 32-bit FNV-1a hash of the test's name picks the address. The hash's second-lowest byte
    // gives the third octet, 0 to 255. The low byte, taken mod 254 plus 1, gives the last octet, 1
    // to 254. A low byte of 255, for example, gives 1 + 1 = 2.
    std::uint32_t hash = 2166136261u;
    for (const char c : name) hash = (hash ^ static_cast<unsigned char>(c)) * 16777619u;
    return fmt::format("127.61.{}.{}", (hash >> 8) & 0xFF, 1 + (hash & 0xFF) % 254);
  }
  // Declared first, so the viewer's address exists before SetUp builds the viewer on it.
  const std::string viewer_loopback_ = own_loopback();
  corvane_test::Xvfb xvfb_;
  corvane_test::ScopedEnv display_;
  corvane_runtime::Runtime runtime_{"signaling-connect-test", 2};
  // Declared before server_ because server_options reads the relay's address and port while
  // server_ is constructed.
  corvane_test::Relay relay_;
  corvane_test::SignalingServer server_{server_options(relay_)};
  // Empty until SetUp builds it, which is why TearDown checks it.
  std::optional<Instance> viewer_;
  std::shared_ptr<sig::SignalingClient> client_;
  std::shared_ptr<sig::SignalingClient> remote_;
};

TEST_F(SignalingConnectTest, TheHostsAnswerEndsTheAttemptWithItsText) {
  using sig::message::ConnectResponse;
  struct Case {
    const char* name;
    std::optional<ConnectResponse> answer;
    std::string expected;
  };
  const std::string older = "Network error: The remote PC runs an older Corvane version. Update both PCs.";
  // The session id is left empty here; connect_answered fills in the one from the real request.
  const auto refusing = [](std::string reason) { return ConnectResponse{{}, false, std::move(reason), std::nullopt}; };
  // The words a host refuses for now with, at the longest wait it gives.
  const auto held_off = [](ls::HoldCause cause) {
    // kLongestHoldOff in whole seconds. The expected texts below show this wait as 900 s.
    return ls::refused_for_now_text({cause, std::chrono::duration_cast<std::chrono::seconds>(ls::kLongestHoldOff)});
  };
  // kMaxRefusalReason plus 100 characters, so the text shown must be cut back to exactly
  // kMaxRefusalReason of them.
  const std::string too_long(ls::kMaxRefusalReason + 100, 'x');
  // An acceptance with no session key, or with 63 characters where the relay test's key text has
  // 64, ends in the older-version message.
  const Case cases[] = {
      {"rejected", refusing("Connection rejected by the remote user"),
       "Network error: Connection rejected by the remote user"},
      {"expired", refusing("Connection request expired"), "Network error: Connection request expired"},
      {"too many waiting", refusing(std::string(net::kTooManyRequests)),
       "Network error: Too many connection requests are waiting"},
      {"busy", refusing(std::string(ls::kAnotherPeerText)), "Network error: Another peer is already connected"},
      {"refused for its own failures", refusing(held_off(ls::HoldCause::OwnFailures)),
       "Network error: Connection rejected: the remote PC refuses new sessions from this PC for now, after failed "
       "password attempts; try again in 900 s"},
      {"refused for others' failures", refusing(held_off(ls::HoldCause::OthersFailures)),
       "Network error: Connection rejected: the remote PC refuses new sessions from PCs it has not admitted before "
       "for now, after failed password attempts from other PCs; try again in 900 s"},
      {"longer than any host's", refusing(too_long), "Network error: " + too_long.substr(0, ls::kMaxRefusalReason)},
      {"no reason", ConnectResponse{{}, false, std::nullopt, std::nullopt}, "Network error: Connection rejected"},
      {"no key", ConnectResponse{{}, true, std::nullopt, std::nullopt}, older},
      {"short key", ConnectResponse{{}, true, std::nullopt, std::string(63, 'a')}, older},
      {"never answers", std::nullopt, "Network error: Connection request timed out"},
  };
  // The cases run in turn on the same viewer and remote client, and each must leave no connection
  // and no pending record behind.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(connect_answered(c.answer), c.expected);
    EXPECT_FALSE(viewer_->service->current_connection());
    EXPECT_TRUE(viewer_->sessions->pending().empty());
  }
  // A ConnectRequest the server recorded from the viewer. Its password is null because every
  // connect here passes none.
  const auto sent = server_.wait_for("ConnectRequest");
  ASSERT_TRUE(sent);
  EXPECT_TRUE(sent->payload.as_object().at("password").is_null());
}

// The remote device's half of a relayed session: it joins the relay as the host and
// admits whoever proves the session key.
asio::awaitable<Result<std::uint64_t>> host_through_relay(std::shared_ptr<ls::LanHost> host,
                                                          sig::message::SessionRelayReady offer) {
  // Joins the relay as host for the offer's session, using the offer's token, then hands the
  // socket to the LanHost. admit yields the admitted peer's id once the viewer passes the
  // handshake.
  asio::ip::tcp::socket socket(co_await asio::this_coro::executor);
  boost::system::error_code error;
  co_await socket.async_connect({asio::ip::make_address(offer.relay_host), offer.relay_port},
                                asio::redirect_error(asio::use_awaitable, error));
  // A failed relay connect comes back as a network error, which the test sees when it joins this
  // task.
  if (error) co_return corvane_core::CoreError::network(error.message());
  auto joining = ls::relay_join(socket, "host", corvane_common::ids::SessionId(offer.session_id).to_string(),
                                offer.token, short_settings());
  CORVANE_CO_TRY(co_await std::move(joining));
  co_return co_await host->admit(std::move(socket));
}

TEST_F(SignalingConnectTest, WithoutADirectPathTheRelayCarriesTheKeyedSessionBothWays) {
  // 64 characters that parse as a session key. The same text is sent to the viewer in the
  // acceptance.
  const std::string key_text(64, '7');
  const auto key = corvane_crypto::parse_session_key(key_text);
  ASSERT_TRUE(key);
  auto remote_lan = ls::LanHost::create(short_settings());
  // Events of the remote host, including the input the viewer sends, arrive on remote_input.
  auto [remote_events, remote_input] = corvane_runtime::channel<ls::HostEvent>(64);
  remote_lan->start_hosting(std::move(remote_events));
  // Admission now needs proof of this key, which the viewer gets only from the acceptance.
  remote_lan->set_session_key(*key);
  // The viewer hosts first, so the test can see hosting come back after the relayed session ends.
  run_bounded(runtime_, viewer_->network->start_lan_host_listener());

  auto inbound = remote_->subscribe();
  auto connecting = corvane_runtime::spawn(runtime_.executor(),
                                           viewer_->service->connect_to_device(kRemoteAddress, std::nullopt));
  const auto offer = accept_request(inbound, key_text);
  ASSERT_TRUE(offer);
  EXPECT_EQ(offer->role, "host");
  // Spawned once the offer is known, so the remote joins the relay while the viewer's connect is
  // still running.
  auto hosting = corvane_runtime::spawn(runtime_.executor(), host_through_relay(remote_lan, *offer));
  auto joined = run_bounded(runtime_, connecting.join());
  ASSERT_TRUE(joined);
  const auto& connected = joined.value();
  ASSERT_TRUE(connected.ok()) << outcome(connected);
  EXPECT_EQ(connected->transport, "relay");
  EXPECT_EQ(connected->remote_address, kRemoteAddress);
  EXPECT_EQ(connected->peer_name, "Remote") << "named as the directory names it";
  EXPECT_EQ(viewer_->service->current_connection(), *connected);
  auto admitted = run_bounded(runtime_, hosting.join());
  ASSERT_TRUE(admitted && admitted.value().ok());
  EXPECT_EQ(remote_lan->peer_admitted_with(*key), *admitted.value()) << "the viewer proved the session's key";
  EXPECT_TRUE(remote_lan->is_approved(*admitted.value()));
  // One pairing shows that both sides met through the relay exactly once.
  EXPECT_EQ(relay_.pairings(), 1u);

  // A frame from the host and input from the viewer cross the relay.
  const ls::Bytes frame = {0xFF, 0xD8, 0x42};
  // The bytes queued here must arrive at the viewer unchanged, compared byte for byte below.
  ASSERT_TRUE(remote_lan->queue_frame(frame));
  EXPECT_TRUE(wait_until([&] { return viewer_->lan->host()->remote_frame() == frame; }));
  ASSERT_TRUE(
      viewer_->lan->host()->send_record(ls::kind_byte(ls::LanRecordKind::MouseMove), ls::encode_mouse_move(5, 6)).ok());
  // The outer check is the five-second timeout; the inner one is the channel's own value.
  auto input = run_bounded(runtime_, corvane_runtime::timeout(5s, remote_input.recv()));
  ASSERT_TRUE(input && *input);
  const auto* moved = std::get_if<ls::HostEvent::MouseMove>(&(*input)->value);
  ASSERT_TRUE(moved);
  EXPECT_EQ(std::make_pair(moved->x, moved->y), std::make_pair(5, 6));

  ASSERT_TRUE(run_bounded(runtime_, viewer_->service->disconnect()).ok());
  EXPECT_TRUE(wait_until([&] { return !remote_lan->has_peer(); })) << "the relayed session ends on both sides";
  EXPECT_TRUE(wait_until([&] { return viewer_->lan->is_online(); })) << "this PC hosts again";
  run_bounded(runtime_, remote_lan->shutdown());
}

// A host's hello that asks for no password, and in place of its tag `answer`: a host
// that refuses the viewer's proof for now, or one that pretends to.
ls::Bytes hello_and_answer(const ls::Bytes& answer) {
  // Each record is a frame header, made of the kind byte and the body's length, followed by the
  // body. Hello comes first, and the KeyConfirm carries answer in place of a real tag, all in one
  // buffer sent with one write.
  std::array<std::uint8_t, 32> key{};
  key.fill(9);
  ls::Bytes frames;
  for (const auto& [kind, body] : {std::pair{ls::LanRecordKind::Hello, ls::HandshakeHello::encode(0, key, {})},
                                   std::pair{ls::LanRecordKind::KeyConfirm, answer}}) {
    const auto header = ls::encode_frame_header(ls::kind_byte(kind), static_cast<std::uint32_t>(body.size()));
    frames.insert(frames.end(), header.begin(), header.end());
    frames.insert(frames.end(), body.begin(), body.end());
  }
  return frames;
}

// The answer of a host that refuses for now, byte by byte: the mark, the cause, the
// reserved byte and the wait in seconds, big-endian.
ls::Bytes refusal_answer(std::uint8_t cause, std::uint8_t reserved, std::uint32_t seconds) {
  // The mark goes in without a terminator. For 120 seconds the last four bytes are 00 00 00 78;
  // for 0xFFFFFFFF they are FF FF FF FF.
  const std::string_view mark = "corvane:refused-for-now:v1";
  ls::Bytes answer(mark.begin(), mark.end());
  answer.push_back(cause);
  answer.push_back(reserved);
  // Shifts of 24, 16, 8 and 0 put the highest byte first.
  for (int shift = 24; shift >= 0; shift -= 8) answer.push_back(static_cast<std::uint8_t>(seconds >> shift));
  return answer;
}

// The remote device's half of a relayed session written by hand: it joins the relay as the
// host, sends `frames` and holds its end until the viewer hangs up.
asio::awaitable<void> answer_through_relay(sig::message::SessionRelayReady offer, ls::Bytes frames) {
  asio::ip::tcp::socket socket(co_await asio::this_coro::executor);
  boost::system::error_code error;
  co_await socket.async_connect({asio::ip::make_address(offer.relay_host), offer.relay_port},
                                asio::redirect_error(asio::use_awaitable, error));
  // Connect and join failures end the task quietly; the test sees their effect through the
  // viewer's result.
  if (error) co_return;
  auto joining = ls::relay_join(socket, "host", corvane_common::ids::SessionId(offer.session_id).to_string(),
                                offer.token, short_settings());
  if (!co_await std::move(joining)) co_return;
  // After the frames are written, reading continues until the viewer closes or an error occurs.
  // This keeps the relay leg open, so the viewer's handling of the answer decides the outcome.
  co_await asio::async_write(socket, asio::buffer(frames), asio::redirect_error(asio::use_awaitable, error));
  std::array<std::uint8_t, 256> sink{};
  while (!error) co_await socket.async_read_some(asio::buffer(sink), asio::redirect_error(asio::use_awaitable, error));
}

// A host refuses a proof for now only on the relay: there the program's viewer shows its
// refusal, with no longer a wait than a host's longest block, and takes an answer that is
// not one in every byte for a proof that failed.
TEST_F(SignalingConnectTest, ThroughTheRelayOnlyAWellFormedRefusalForNowIsShown) {
  // The viewer hosts first, so each case can check that hosting comes back.
  run_bounded(runtime_, viewer_->network->start_lan_host_listener());
  struct Case {
    const char* name;
    ls::Bytes answer;
    std::string expected;
  };
  // Cause bytes 1 and 2 give the two texts of the earlier test. A wait of 0xFFFFFFFF seconds is
  // shown as 900 s, and a reserved byte of 1 turns the same answer into a failed proof.
  const Case cases[] = {
      {"own failures", refusal_answer(1, 0, 120),
       "Network error: Connection rejected: the remote PC refuses new sessions from this PC for now, after failed "
       "password attempts; try again in 120 s"},
      {"the widest wait", refusal_answer(2, 0, 0xFFFFFFFF),
       "Network error: Connection rejected: the remote PC refuses new sessions from PCs it has not admitted before "
       "for now, after failed password attempts from other PCs; try again in 900 s"},
      {"reserved byte set", refusal_answer(1, 1, 120), "Network error: P2P peer failed authentication"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto inbound = remote_->subscribe();
    auto connecting = corvane_runtime::spawn(runtime_.executor(),
                                             viewer_->service->connect_to_device(kRemoteAddress, std::nullopt));
    const auto offer = accept_request(inbound, std::string(64, '7'));
    ASSERT_TRUE(offer);
    auto hosting = corvane_runtime::spawn(runtime_.executor(), answer_through_relay(*offer, hello_and_answer(c.answer)));
    auto joined = run_bounded(runtime_, connecting.join());
    ASSERT_TRUE(joined);
    EXPECT_EQ(outcome(joined.value()), c.expected);
    // The hand-written host must have finished, which it does once the viewer hangs up.
    EXPECT_TRUE(run_bounded(runtime_, hosting.join()));
    EXPECT_FALSE(viewer_->service->current_connection());
    EXPECT_TRUE(wait_until([&] { return viewer_->lan->is_online(); })) << "this PC hosts again";
  }
}

TEST_F(SignalingConnectTest, ARelayThatFailsLeavesThisPcHostingWithNothingClaimed) {
  // The relay refuses to pair, so the accepted request cannot become a session.
  relay_.set_refusing(true);
  run_bounded(runtime_, viewer_->network->start_lan_host_listener());
  ASSERT_TRUE(viewer_->lan->is_online());
  auto inbound = remote_->subscribe();
  auto connecting = corvane_runtime::spawn(runtime_.executor(),
                                           viewer_->service->connect_to_device(kRemoteAddress, std::nullopt));
  ASSERT_TRUE(accept_request(inbound, std::string(64, '7')));
  auto joined = run_bounded(runtime_, connecting.join());
  ASSERT_TRUE(joined);
  // Only failure is required here, not a particular text.
  EXPECT_FALSE(joined.value().ok());
  EXPECT_FALSE(viewer_->service->current_connection());
  EXPECT_FALSE(viewer_->lan->has_remote_session());
  EXPECT_TRUE(viewer_->sessions->pending().empty());
  EXPECT_FALSE(viewer_->sessions->current());
  EXPECT_TRUE(viewer_->lan->is_online()) << "hosting ended for the relay comes back";
  // The viewer's listener accepts again on this test's own loopback address.
  EXPECT_TRUE(serves(viewer_loopback_.c_str()));
}

TEST_F(SignalingConnectTest, DirectoryAnswersCountOnlyForTheTypedAddress) {
  // A registered address resolves to itself.
  auto exact = run_bounded(runtime_, viewer_->network->resolve_target(kRemoteAddress));
  ASSERT_TRUE(exact.ok());
  EXPECT_EQ(exact->target, kRemoteAddress);
  // The directory matches parts of addresses; the typed text stays the target.
  auto partial = run_bounded(runtime_, viewer_->network->resolve_target("98765"));
  ASSERT_TRUE(partial.ok());
  EXPECT_EQ(partial->target, "98765");
  // A server that stops answering ends the question at its deadline.
  server_.set_stall_on("DiscoverDevices");
  // An address no one registered, asked while DiscoverDevices stalls, so only the one-second
  // directory_deadline from SetUp can end the query.
  auto silent = run_bounded(runtime_, viewer_->network->resolve_target("555000111"));
  ASSERT_FALSE(silent.ok());
  EXPECT_EQ(silent.error().to_string(), std::string("Network error: ") + std::string(net::kDirectoryTimedOut));
}

TEST_F(SignalingConnectTest, NearbyDevicesMergeTheLanTableAndTheDirectoryOnce) {
  const auto beacon = [](std::string name, std::string address, std::string ip) {
    return disc::LanBeacon{std::string(disc::kBeaconMagic), std::move(name), std::move(address), std::move(ip),
                           "online", disc::kDiscoveryPort, 0};
  };
  // Recorded straight into the viewer's table with a sender IP that matches the beacon's, as a
  // beacon heard on the LAN would be. One beacon is for the registered remote under a LAN name;
  // the other is for a device the directory does not know.
  ASSERT_EQ(viewer_->discovery->record_beacon(beacon("Remote on LAN", kRemoteAddress, "10.1.2.3"),
                                              boost::asio::ip::make_address("10.1.2.3")),
            disc::HeardBeacon::Recorded);
  ASSERT_EQ(viewer_->discovery->record_beacon(beacon("LAN only", "111222333", "10.1.2.4"),
                                              boost::asio::ip::make_address("10.1.2.4")),
            disc::HeardBeacon::Recorded);
  // Merges the LAN table with the directory's answer, which holds Remote and this PC itself.
  const auto nearby = run_bounded(runtime_, viewer_->service->nearby_devices());
  std::vector<std::string> seen;
  for (const auto& device : nearby) seen.push_back(device.address + "|" + device.ip + "|" + device.name);
  EXPECT_EQ(seen, (std::vector<std::string>{"111222333|10.1.2.4|LAN only", "987654321|10.1.2.3|Remote on LAN"}))
      << "the device both lists hold keeps its LAN entry, and this PC is not its own neighbour";
  // Exactly one directory query per nearby_devices call.
  EXPECT_EQ(server_.count("DiscoverDevices"), 1u);
}

}  // namespace
}  // namespace corvane_services::services::connection
