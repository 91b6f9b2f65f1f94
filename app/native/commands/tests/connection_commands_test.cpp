// The connection commands through dispatch. On one native side over loopback: what they
// answer with no connection and no request, and their error texts. Then two whole native
// sides in a private network namespace, each on its own address of the namespace's
// loopback (10.77.0.1 hosts, 10.77.0.2 views), each driven only through its commands:
// connects by IP and by address, LAN and internet requests accepted and refused on the
// host's side, the state on both sides during the session, input reaching the host's
// screen, and the disconnect. Nothing can leave the machine.
#include <gtest/gtest.h>

#include <clocale>
#include <cstdlib>
#include <functional>
#include <future>
#include <thread>

#include "commands_fixture.hpp"
#include "corvane_db/connection.hpp"
#include "corvane_db/migrations.hpp"
#include "corvane_runtime/task.hpp"
#include "corvane_network/discovery/lan_beacon.hpp"
#include "corvane_test/network_namespace.hpp"
#include "corvane_test/relay.hpp"
#include "corvane_test/signaling_server.hpp"

namespace corvane_app::commands::testing {
namespace {

namespace disc = corvane_network::discovery::service;
using json::parse;

constexpr auto kNoLongerPending = "error: Invalid operation: This request is no longer pending";
constexpr auto kRejected = "error: Network error: Connection rejected by the remote user";

TEST_F(CommandsTest, ConnectionCommandsWithNothingToShow) {
  EXPECT_EQ(answer("get_connection_state"), "null");
  const auto quality = parse(answer("get_connection_quality"));
  EXPECT_EQ(keys_of(quality), "latency_ms,fps,bitrate_kbps,packet_loss_pct,score,resolution_width,resolution_height,");
  EXPECT_EQ(quality, parse(R"({"latency_ms":0,"fps":0.0,"bitrate_kbps":0,"packet_loss_pct":0.0,"score":0,)"
                           R"("resolution_width":0,"resolution_height":0})"));
  EXPECT_EQ(answer("get_pending_connection_request"), "null");
  EXPECT_EQ(answer("disconnect_session"), "null");
  EXPECT_EQ(answer("logout_user"), "null");
  EXPECT_EQ(answer("get_connection_state"), "null");
  // No discovery and no signalling: nobody nearby, and nothing waits for a directory.
  EXPECT_EQ(answer("get_nearby_devices"), "[]");

  struct Case {
    const char* command;
    const char* arguments;
    std::string expected;
  };
  const Case before_running[] = {
      {"connect_to_device", R"({"address":"123456789"})", "error: Invalid operation: Application is still starting"},
  };
  for (const auto& c : before_running) EXPECT_EQ(answer(c.command, parse(c.arguments)), c.expected) << c.arguments;
  ASSERT_TRUE(state_->lifecycle->mark_running().ok());
  const Case cases[] = {
      {"connect_to_device", R"({"address":"   ","password":null})", "error: Network error: Connection target is empty"},
      {"connect_to_device", R"({"address":""})", "error: Network error: Connection target is empty"},
      {"probe_lan_device", R"({"ip":"not an ip"})", "error: Network error: Invalid IP address"},
      {"respond_connection_request", R"({"sessionId":"SES-0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d","accept":true})",
       kNoLongerPending},
      {"respond_connection_request", R"({"sessionId":"","accept":false})", kNoLongerPending},
  };
  for (const auto& c : cases) EXPECT_EQ(answer(c.command, parse(c.arguments)), c.expected) << c.arguments;
  EXPECT_TRUE(state_->sessions->pending().empty()) << "a refused connect leaves no session behind";
}

// The window toolkit sets the process locale from the environment; under one that writes
// the decimal point as a comma the figures still read as written.
TEST_F(CommandsTest, QualityFiguresKeepTheirFractionUnderACommaDecimalLocale) {
  corvane_test::TempDir locales;
  const auto made = std::system(("localedef -i de_DE -f UTF-8 " + (locales.path() / "de_DE.UTF-8").string() +
                                 " >/dev/null 2>&1").c_str());
  corvane_test::ScopedEnv path("LOCPATH", locales.path().string());
  ASSERT_NE(std::setlocale(LC_NUMERIC, "de_DE.UTF-8"), nullptr) << "localedef answered " << made;
  struct RestoreLocale {
    ~RestoreLocale() { std::setlocale(LC_NUMERIC, "C"); }
  } restore;
  ASSERT_EQ(std::localeconv()->decimal_point, std::string(","));

  corvane_core::models::ConnectionInfo viewing;
  viewing.peer_name = "Remote PC";
  viewing.transport = "lan";
  viewing.quality.fps = 29.5f;
  viewing.quality.packet_loss_pct = 0.25f;
  state_->connection->set(viewing);
  const auto shown = parse(answer("get_connection_state"));
  ASSERT_TRUE(shown.is_object()) << shown;
  EXPECT_EQ(shown.at("quality").at("fps"), json::value(29.5));
  EXPECT_EQ(shown.at("quality").at("packet_loss_pct"), json::value(0.25));
}

// A LAN viewer of its own asks the host and waits for the user's answer; the host's side
// is seen only through its commands.
TEST_F(CommandsTest, TheHostsUserAnswersLanRequestsOnce) {
  auto security = state_->network->security();
  security.require_password = false;
  security.unattended_access = false;
  state_->network->set_security(security);
  run_bounded(ui_, state_->network->sync_host_password());
  host();

  const auto ask = [this] { return std::async(std::launch::async, [this] { return connect(std::nullopt); }); };
  const auto wait_for_request = [this]() -> json::value {
    json::value shown;
    EXPECT_TRUE(wait_until([&] { return !(shown = parse(answer("get_pending_connection_request"))).is_null(); }));
    return shown;
  };

  auto refused = ask();
  const auto first = wait_for_request();
  ASSERT_TRUE(first.is_object());
  EXPECT_EQ(keys_of(first), "session_id,peer_name,peer_address,expires_in_secs,");
  const std::string id(first.at("session_id").as_string());
  EXPECT_TRUE(id.starts_with("SES-") && id.size() == 40) << id;
  EXPECT_EQ(first.at("peer_name"), "Viewer PC");
  EXPECT_EQ(first.at("peer_address"), "123456789");
  EXPECT_LE(first.at("expires_in_secs").as_int64(), security.approval_timeout_secs);
  EXPECT_GE(first.at("expires_in_secs").as_int64(), security.approval_timeout_secs - 5);
  EXPECT_EQ(answer("respond_connection_request", json::value{{"sessionId", id}, {"accept", false}}), "null");
  EXPECT_EQ(refused.get(), "Network error: Connection rejected by the remote user");
  EXPECT_EQ(answer("respond_connection_request", json::value{{"sessionId", id}, {"accept", true}}), kNoLongerPending)
      << "answered once";
  EXPECT_EQ(answer("get_pending_connection_request"), "null");
  EXPECT_EQ(answer("get_connection_state"), "null");

  ASSERT_TRUE(wait_until([&] { return !state_->lan_sessions->host()->has_peer(); }));
  auto accepted = ask();
  const std::string second(wait_for_request().at("session_id").as_string());
  EXPECT_NE(second, id);
  EXPECT_EQ(answer("respond_connection_request", json::value{{"sessionId", second}, {"accept", true}}), "null");
  EXPECT_EQ(accepted.get(), "ok");

  const auto audited = [&] {
    std::vector<std::string> lines;
    for (const auto& entry : state_->audit.entries()) {
      if (entry.category == corvane_common::audit::AuditCategory::Security) {
        lines.push_back(entry.action + " / " + entry.subject.value_or(""));
      }
    }
    return lines;
  }();
  EXPECT_EQ(audited, (std::vector<std::string>{"Incoming connection request (LAN) / Viewer PC (123456789)",
                                               "Connection rejected by user / Viewer PC (123456789)",
                                               "Incoming connection request (LAN) / Viewer PC (123456789)",
                                               "Connection accepted by user / Viewer PC (123456789)"}));
}

// --- Two native sides in a network namespace.

constexpr const char* kHostIp = "10.77.0.1";
constexpr const char* kViewerIp = "10.77.0.2";

// One whole native side with its own database, runtimes and LAN host on `ip`.
struct Side {
  Side(const std::filesystem::path& folder, const char* ip, const std::string& display) {
    std::filesystem::create_directories(folder);
    pool.emplace(corvane_db::DbPool::open(folder / "corvane.db").value());
    const auto migrated = corvane_db::migrations::run(*pool);
    if (!migrated) throw std::runtime_error(migrated.error().to_string());
    ui.start();
    net.start();
    state = build_native_side(*pool, net,
                              {.lan_listen = {asio::ip::make_address(ip), svc::managers::network::kSessionPort},
                               .display = display,
                               .discovery = true,
                               .data_dir = folder});
    if (!state->lifecycle->mark_running()) throw std::runtime_error("lifecycle");
    local = *state->devices->local_device();
    following = corvane_runtime::spawn(
        net.executor(), state->connection_service->follow_hosted_connections(state->events->subscribe()));
  }
  // The container's own orderly shutdown, from this thread as the program's main does.
  ~Side() {
    following.abort();
    (void)run_bounded(net, following.join());
    state->shutdown();
  }

  std::string answer(const std::string& name, json::value payload = json::object{}) {
    return describe(dispatch_call(state, ui, name, std::move(payload)));
  }
  std::future<std::string> answer_later(std::string name, json::value payload) {
    return std::async(std::launch::async,
                      [this, name = std::move(name), payload = std::move(payload)] { return answer(name, payload); });
  }
  // The request the user is shown, once there is one.
  json::value wait_for_request() {
    json::value shown;
    EXPECT_TRUE(wait_until([&] { return !(shown = parse(answer("get_pending_connection_request"))).is_null(); }));
    return shown;
  }

  corvane_runtime::Runtime ui{"side-ui", 2};
  corvane_runtime::Runtime net{"side-net", 2};
  std::optional<corvane_db::DbPool> pool;
  std::shared_ptr<svc::app::AppServices> state;
  corvane_core::models::Device local;
  corvane_runtime::TaskHandle<void> following;
};

class TwoSidesTest : public ::testing::Test {
protected:
  TwoSidesTest()
      : xvfb_(corvane_test::Xvfb::Options{160, 120, 24}),
        display_("DISPLAY", xvfb_.display()),
        data_("XDG_DATA_HOME", dir_.path().string()) {}

  // The two sides inside the namespace, the host's LAN side up and its beacon answering
  // probes, then `body`; everything is taken down before the namespace's thread ends.
  void run(const std::function<void(Side& host, Side& viewer)>& body) {
    bool entered = false;
    std::thread thread([&] {
      if (!corvane_test::enter_new_network_namespace()) return;
      entered = true;
      for (const char* ip : {kHostIp, kViewerIp}) {
        corvane_test::ip({"addr", "add", std::string(ip) + "/32", "dev", "lo"});
      }
      Side host(dir_ / "host", kHostIp, xvfb_.display());
      Side viewer(dir_ / "viewer", kViewerIp, xvfb_.display());
      auto security = host.state->network->security();
      security.require_password = false;
      security.unattended_access = false;
      host.state->network->set_security(security);
      run_bounded(host.ui, host.state->network->sync_host_password());
      for (Side* side : {&host, &viewer}) {
        run_bounded(side->ui, side->state->network->start_lan_host_listener());
        ASSERT_TRUE(side->state->lan_sessions->is_online());
      }
      ASSERT_TRUE(host.state->network->discovery()
                      ->start(host.net.executor(), {std::string(disc::kBeaconMagic), host.local.name,
                                                    host.local.address, kHostIp, "online", disc::kDiscoveryPort, 0})
                      .ok());
      ASSERT_TRUE(wait_until([&] {
        auto probed = run_bounded(host.ui, disc::probe_ip(std::make_shared<disc::DiscoveryService>(), kHostIp));
        return probed && *probed;
      }));
      // A JSON answer of an unexpected shape fails the test instead of ending the process.
      try {
        body(host, viewer);
      } catch (const std::exception& error) {
        ADD_FAILURE() << "the scenario stopped: " << error.what();
      }
    });
    thread.join();
    if (!entered) GTEST_SKIP() << "no permission for network namespaces";
  }

  // Both sides registered with a signalling server inside the namespace.
  static void register_both(corvane_test::SignalingServer& server, Side& host, Side& viewer) {
    for (Side* side : {&host, &viewer}) {
      sig::SignalingSettings settings;
      settings.connect_timeout = 2s;
      settings.registration_timeout = 2s;
      auto key = corvane_crypto::DeviceKey::generate();
      ASSERT_TRUE(key.ok());
      side->state->network->install_signaling(sig::SignalingClient::create(server.url(), std::nullopt, settings));
      side->state->network->set_device_identity(key->document());
      // The whole network start: signalling, and the loop that hears incoming requests.
      run_bounded(side->ui, side->state->network->start(side->local.address, side->local.name));
      ASSERT_TRUE(side->state->network->registered());
    }
  }

  // The viewer's connect to `target`, which the host's user sees and refuses; the id of
  // the refused request.
  static std::string refuse_connect(Side& host, Side& viewer, const std::string& target) {
    auto refused = viewer.answer_later("connect_to_device", {{"address", target}});
    const auto request = host.wait_for_request();
    if (!request.is_object()) return "";
    EXPECT_EQ(request.at("peer_address"), json::value(viewer.local.address));
    const std::string id(request.at("session_id").as_string());
    EXPECT_EQ(host.answer("respond_connection_request", {{"sessionId", id}, {"accept", false}}), "null");
    EXPECT_EQ(refused.get(), kRejected);
    return id;
  }

  // The viewer's connect with `arguments`, accepted by the host's user: the connect's
  // answer and the id of the request the host answered.
  static std::pair<std::string, std::string> accept_connect(Side& host, Side& viewer, json::value arguments) {
    auto connecting = viewer.answer_later("connect_to_device", std::move(arguments));
    const auto request = host.wait_for_request();
    if (!request.is_object()) return {connecting.get(), ""};
    const std::string id(request.at("session_id").as_string());
    EXPECT_EQ(host.answer("respond_connection_request", {{"sessionId", id}, {"accept", true}}), "null");
    return {connecting.get(), id};
  }

  corvane_test::TempDir dir_;
  corvane_test::Xvfb xvfb_;
  corvane_test::ScopedEnv display_;
  corvane_test::ScopedEnv data_;
};

// The state's members in their order, and its session's UUID.
std::string checked_state(const json::value& shown) {
  if (!shown.is_object()) {
    ADD_FAILURE() << "no connection: " << shown;
    return "";
  }
  EXPECT_EQ(keys_of(shown),
            "id,session_id,peer_device_id,peer_name,is_host,quality,encrypted,local_address,remote_address,transport,"
            "reconnect_attempts,");
  EXPECT_EQ(keys_of(shown.at("quality")),
            "latency_ms,fps,bitrate_kbps,packet_loss_pct,score,resolution_width,resolution_height,");
  for (const char* id : {"id", "session_id", "peer_device_id"}) EXPECT_EQ(shown.at(id).as_string().size(), 36u) << id;
  return std::string(shown.at("session_id").as_string());
}

TEST_F(TwoSidesTest, LanConnectsByIpAndAddressAnsweredOnTheHost) {
  run([&](Side& host, Side& viewer) {
    // By IP, refused by the host's user.
    ASSERT_FALSE(refuse_connect(host, viewer, kHostIp).empty());
    EXPECT_EQ(viewer.answer("get_connection_state"), "null");
    EXPECT_EQ(host.answer("get_connection_state"), "null");

    // The probe left the host in the viewer's nearby list; the page can ask it again too.
    const auto listed = json::value{{"name", host.local.name}, {"address", host.local.address}, {"ip", kHostIp},
                                    {"status", "online"}};
    EXPECT_EQ(parse(viewer.answer("get_nearby_devices")), json::value(json::array{listed}));
    EXPECT_EQ(parse(viewer.answer("probe_lan_device", json::value{{"ip", kHostIp}})), listed);

    // By address, accepted.
    ASSERT_TRUE(wait_until([&] { return !host.state->lan_sessions->host()->has_peer(); }));
    const auto [connected, second] =
        accept_connect(host, viewer, {{"address", host.local.address}, {"password", nullptr}});
    ASSERT_TRUE(connected.starts_with("\"SES-")) << connected;
    const std::string session(parse(connected).as_string());
    EXPECT_TRUE(session.starts_with("SES-") && session.size() == 40) << session;

    const auto viewing = parse(viewer.answer("get_connection_state"));
    EXPECT_EQ(checked_state(viewing), session.substr(4));
    EXPECT_EQ(viewing.at("is_host"), false);
    EXPECT_EQ(viewing.at("remote_address"), json::value(host.local.address));
    json::value hosting;
    EXPECT_TRUE(wait_until([&] { return !(hosting = parse(host.answer("get_connection_state"))).is_null(); }));
    EXPECT_EQ(checked_state(hosting), second.substr(4));
    EXPECT_EQ(hosting.at("is_host"), true);
    EXPECT_EQ(hosting.at("transport"), "lan");
    EXPECT_EQ(keys_of(parse(viewer.answer("get_connection_quality"))),
              "latency_ms,fps,bitrate_kbps,packet_loss_pct,score,resolution_width,resolution_height,");

    // While viewing, the page's input moves the host's screen, and the frames are the host's.
    EXPECT_EQ(viewer.answer("send_mouse_move", json::value{{"x", 37}, {"y", 41}}), "null");
    EXPECT_TRUE(wait_until([&] { return xvfb_.pointer_location() == std::make_pair(37, 41); }));
    EXPECT_EQ(viewer.answer("send_mouse_button", json::value{{"button", 0}, {"pressed", false}}), "null");
    std::vector<std::uint8_t> frame;
    EXPECT_TRUE(wait_until([&] {
      auto outcome = dispatch_call(viewer.state, viewer.ui, "get_capture_frame");
      if (auto* bytes = std::get_if<std::vector<std::uint8_t>>(&outcome)) frame = std::move(*bytes);
      return !frame.empty();
    }));
    ASSERT_GE(frame.size(), 2u);
    EXPECT_EQ(frame[0], 0xFF);
    EXPECT_EQ(frame[1], 0xD8);

    // The user ends it; this PC hosts again, and a second disconnect or a logout is no error.
    EXPECT_EQ(viewer.answer("disconnect_session"), "null");
    EXPECT_EQ(viewer.answer("get_connection_state"), "null");
    EXPECT_TRUE(wait_until([&] { return host.answer("get_connection_state") == "null"; })) << "the host's ends with it";
    EXPECT_EQ(viewer.answer("send_mouse_move", json::value{{"x", 1}, {"y", 2}}), "error: No remote session");
    EXPECT_TRUE(viewer.state->lan_sessions->is_online()) << "this PC hosts again";
    EXPECT_EQ(viewer.answer("disconnect_session"), "null");
    EXPECT_EQ(viewer.answer("logout_user"), "null");
  });
}

// A PC in a session is not offline, on either side: the viewer's connect pauses its own
// hosting, and its LAN side still runs.
TEST_F(TwoSidesTest, BothSidesOfASessionReportTheirLanSideOnline) {
  run([&](Side& host, Side& viewer) {
    const auto lan_online = [](Side& side) { return parse(side.answer("get_network_status")).at("lan_online"); };
    for (Side* side : {&host, &viewer}) {
      // The LAN half of the network start, on top of what the scenario started.
      const auto started = run_bounded(side->ui, side->state->network->start_lan_services(side->local.address,
                                                                                          side->local.name));
      ASSERT_TRUE(started.ok()) << started.error();
      EXPECT_EQ(lan_online(*side), json::value(true));
    }
    const auto [connected, id] = accept_connect(host, viewer, {{"address", kHostIp}});
    ASSERT_TRUE(connected.starts_with("\"SES-")) << connected;
    ASSERT_TRUE(wait_until([&] { return host.answer("get_connection_state") != "null"; }));
    ASSERT_FALSE(viewer.state->lan_sessions->is_online()) << "the viewer's hosting is paused while it views";
    EXPECT_EQ(lan_online(viewer), json::value(true));
    EXPECT_EQ(lan_online(host), json::value(true));

    EXPECT_EQ(viewer.answer("disconnect_session"), "null");
    EXPECT_TRUE(viewer.state->lan_sessions->is_online());
    EXPECT_EQ(lan_online(viewer), json::value(true));
    run_bounded(viewer.ui, viewer.state->network->shutdown());
    EXPECT_EQ(lan_online(viewer), json::value(false)) << "shut down, the LAN side is offline";
  });
}

// The status the page polls says how the session it saw ended, and forgets it once the next
// one starts.
TEST_F(TwoSidesTest, TheNetworkStatusSaysHowTheLastSessionEnded) {
  run([&](Side& host, Side& viewer) {
    const auto last_end = [](Side& side) { return parse(side.answer("get_network_status")).at("last_session_end"); };
    EXPECT_EQ(last_end(viewer), json::value(nullptr)) << "no session has ended";
    // A session's id as "SES-" and its UUID; the status gives the UUID.
    const auto ended = [](const std::string& session, const char* reason) {
      return json::value{{"session_id", session.substr(4)}, {"reason", reason}};
    };
    const auto id_of = [](const std::string& connected) { return std::string(parse(connected).as_string()); };

    // The host's user ends it: for the viewer, the remote computer did.
    const auto [first, first_id] = accept_connect(host, viewer, {{"address", kHostIp}});
    ASSERT_TRUE(first.starts_with("\"SES-")) << first;
    ASSERT_TRUE(wait_until([&] { return host.answer("get_connection_state") != "null"; }));
    EXPECT_EQ(host.answer("disconnect_session"), "null");
    EXPECT_TRUE(wait_until([&] { return viewer.answer("get_connection_state") == "null"; }));
    EXPECT_EQ(last_end(viewer), ended(id_of(first), "remote"));
    EXPECT_EQ(last_end(host), ended(first_id, "user"));

    // The viewer's user ends the next one; while it lasts, none is told.
    ASSERT_TRUE(wait_until([&] {
      return host.state->lan_sessions->is_online() && !host.state->lan_sessions->host()->has_peer();
    }));
    const auto [second, second_id] = accept_connect(host, viewer, {{"address", kHostIp}});
    ASSERT_TRUE(second.starts_with("\"SES-")) << second;
    EXPECT_EQ(last_end(viewer), json::value(nullptr));
    EXPECT_EQ(viewer.answer("disconnect_session"), "null");
    EXPECT_EQ(last_end(viewer), ended(id_of(second), "user"));
  });
}

TEST_F(TwoSidesTest, ANameChosenWhileRunningIsTheOneNearbyPeersSee) {
  run([&](Side& host, Side& viewer) {
    ASSERT_NE(host.local.name, "Front desk");
    EXPECT_EQ(host.answer("set_device_name", json::value{{"name", "Front desk"}}), "null");
    const auto probed = parse(viewer.answer("probe_lan_device", json::value{{"ip", kHostIp}}));
    ASSERT_TRUE(probed.is_object()) << probed;
    EXPECT_EQ(probed.at("name"), json::value("Front desk"));
  });
}

// A name that could not be saved goes to no peer: they go on hearing the saved one, and
// the page reads why.
TEST_F(TwoSidesTest, ANameThatCouldNotBeSavedIsNotAnnounced) {
  run([&](Side& host, Side& viewer) {
    const std::string saved = host.local.name;
    ASSERT_NE(saved, "Front desk");
    {
      // Another program holds the host's database.
      auto other = corvane_db::Connection::open(dir_.path() / "host" / "corvane.db", std::chrono::milliseconds(0));
      ASSERT_TRUE(other.ok()) << other.error();
      ASSERT_TRUE(other->exec("BEGIN EXCLUSIVE").ok());
      EXPECT_EQ(host.answer("set_device_name", json::value{{"name", "Front desk"}}),
                "error: Database error: Save device failed: database is locked");
    }
    const auto probed = parse(viewer.answer("probe_lan_device", json::value{{"ip", kHostIp}}));
    ASSERT_TRUE(probed.is_object()) << probed;
    EXPECT_EQ(probed.at("name"), json::value(saved));
    // Connection requests and registrations name the device from here.
    EXPECT_EQ(host.state->devices->local_device()->name, saved);
    EXPECT_EQ(parse(host.answer("get_local_device")).at("name"), json::value(saved));
  });
}

TEST_F(TwoSidesTest, InternetRequestsAnsweredOnTheHost) {
  run([&](Side& host, Side& viewer) {
    // On the namespace's own loopback: plain ws:// goes only to a loopback host.
    corvane_test::Relay relay;
    corvane_test::SignalingServerOptions options;
    options.relay_host = relay.address();
    options.relay_port = relay.port();
    options.relay_on_accept = true;
    corvane_test::SignalingServer server(options);
    register_both(server, host, viewer);

    const auto first = refuse_connect(host, viewer, host.local.address);
    ASSERT_FALSE(first.empty());
    EXPECT_EQ(host.answer("respond_connection_request", {{"sessionId", first}, {"accept", true}}), kNoLongerPending);

    const auto [connected, second] = accept_connect(host, viewer, {{"address", host.local.address}});
    EXPECT_NE(second, first);
    ASSERT_TRUE(connected.starts_with("\"SES-")) << connected;
    EXPECT_EQ(parse(connected), json::value(second)) << "one session on both sides";

    const auto viewing = parse(viewer.answer("get_connection_state"));
    EXPECT_EQ(checked_state(viewing), second.substr(4));
    EXPECT_EQ(viewing.at("is_host"), false);
    json::value hosting;
    EXPECT_TRUE(wait_until([&] { return !(hosting = parse(host.answer("get_connection_state"))).is_null(); }));
    EXPECT_EQ(checked_state(hosting), second.substr(4));
    EXPECT_EQ(hosting.at("is_host"), true);

    EXPECT_EQ(viewer.answer("send_mouse_move", json::value{{"x", 11}, {"y", 13}}), "null");
    EXPECT_TRUE(wait_until([&] { return xvfb_.pointer_location() == std::make_pair(11, 13); }));
    EXPECT_EQ(viewer.answer("disconnect_session"), "null");
    EXPECT_EQ(viewer.answer("get_connection_state"), "null");
    EXPECT_TRUE(wait_until([&] { return host.answer("get_connection_state") == "null"; })) << "the host's ends with it";
  });
}

TEST_F(TwoSidesTest, ShutdownEndsTheViewersConnectionAndSession) {
  run([&](Side& host, Side& viewer) {
    const auto [connected, id] = accept_connect(host, viewer, {{"address", kHostIp}});
    ASSERT_TRUE(connected.starts_with("\"SES-")) << connected;
    ASSERT_NE(viewer.answer("get_connection_state"), "null");
    const auto active = parse(viewer.answer("get_active_session"));
    ASSERT_TRUE(active.is_object()) << active;
    EXPECT_EQ(active.at("id"), json::value(parse(connected).as_string().subview(4)));

    // The second shutdown answers as the first, and what the page reads stays empty.
    for (int round = 0; round < 2; ++round) {
      EXPECT_EQ(viewer.answer("shutdown_app"), "null") << "round " << round;
      EXPECT_EQ(viewer.answer("get_connection_state"), "null") << "round " << round;
      EXPECT_EQ(viewer.answer("get_active_session"), "null") << "round " << round;
      EXPECT_FALSE(viewer.state->sessions->current()) << "round " << round;
    }
  });
}

}  // namespace
}  // namespace corvane_app::commands::testing
