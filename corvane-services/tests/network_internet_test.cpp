// The host side of internet sessions over loopback: the test signalling server routes a
// real viewer's request (its own signalling client) to the network manager, whose LAN host
// serves a real X server's screen; the viewer then opens the session directly or through
// the test relay with the key it was sent.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>

#include <fstream>
#include <sstream>

#include "corvane_common/audit.hpp"
#include "corvane_crypto/key_text.hpp"
#include "corvane_crypto/password_key.hpp"
#include "corvane_network/host/signaling_host.hpp"
#include "corvane_network/lan_session/connect.hpp"
#include "corvane_network/lan_session/viewer.hpp"
#include "corvane_network/lan_session/wire.hpp"
#include "corvane_runtime/runtime.hpp"
#include "corvane_runtime/task.hpp"
#include "corvane_runtime/time.hpp"
#include "corvane_services/app/initialize.hpp"
#include "corvane_services/managers/network.hpp"
#include "corvane_test/relay.hpp"
#include "corvane_test/run_bounded.hpp"
#include "corvane_test/scoped_env.hpp"
#include "corvane_test/temp_dir.hpp"
#include "corvane_test/signaling_server.hpp"
#include "corvane_test/xvfb.hpp"
#include "hostile_peers.hpp"
#include "record_services_fixture.hpp"

namespace corvane_services::managers::network {
namespace {

namespace asio = boost::asio;
namespace ls = corvane_network::lan_session;
namespace sig = corvane_network::signaling;
using namespace std::chrono_literals;
using corvane_core::Result;
using corvane_core::Uuid;
using corvane_input::injector::InputInjector;
using corvane_test::run_bounded;
using corvane_test::wait_until;

constexpr auto kPassword = "correct horse";
constexpr auto kViewerAddress = "222333444";

ls::LanSessionSettings short_settings() {
  ls::LanSessionSettings settings;
  settings.rejection_reset_delay = 100ms;
  settings.handshake_timeout = 5s;
  return settings;
}

Uuid fresh_uuid() { return corvane_common::ids::new_random<SessionId>()->uuid(); }

// The answer the viewer's signalling client received for its request.
struct Answer {
  bool accepted = false;
  std::string reason;
  std::optional<ls::SessionKey> key;
};

class NetworkInternetTest : public corvane_services_test::RecordServicesTest {
protected:
  // `lan_settings` for both sides' LAN hosts and the viewer's connections.
  explicit NetworkInternetTest(bool relay_on_accept = false, ls::LanSessionSettings lan_settings = short_settings())
      : lan_settings_(lan_settings),
        xvfb_(corvane_test::Xvfb::Options{160, 120, 24}),
        display_("DISPLAY", xvfb_.display()),
        input_(InputInjector::create(xvfb_.display())),
        lan_(std::make_shared<lan_session::LanSessionManager>(
            ls::LanHost::create(lan_settings_),
            lan_session::LanSessionManagerOptions{{asio::ip::address_v4::loopback(), 0}})),
        server_(server_options(relay_on_accept)) {
    runtime_.start();
  }

  corvane_test::SignalingServerOptions server_options(bool relay_on_accept) {
    corvane_test::SignalingServerOptions options;
    options.relay_host = relay_.address();
    options.relay_port = relay_.port();
    options.relay_on_accept = relay_on_accept;
    return options;
  }

  void SetUp() override {
    corvane_services_test::RecordServicesTest::SetUp();
    devices_ = std::make_shared<device::DeviceManager>(pool());
    auto local = devices_->local_device();
    ASSERT_TRUE(local.ok());
    local_ = *local;
    auth_ = std::make_shared<services::auth::AuthService>(corvane_core::models::UserProfile{},
                                                          services::auth::OtpKey{}, services::auth::OtpKey{});
    corvane_common::config::NetworkConfig config;
    config.stun_servers.clear();  // nothing leaves the machine
    network_ = NetworkManager::create(config, security_, sessions_, devices_, events_, local_.id, runtime_.executor(),
                                      settings_);
    network_->install_auth(auth_);
    network_->install_lan_host({lan_, capture_, input_});
    auto host_key = corvane_crypto::DeviceKey::generate();
    ASSERT_TRUE(host_key.ok());
    network_->install_signaling(sig::SignalingClient::create(server_.url(), std::nullopt, client_settings()));
    network_->set_device_identity(host_key->document());
    run_bounded(runtime_, network_->start(local_.address, local_.name));
    ASSERT_TRUE(network_->lan_online());
    ASSERT_TRUE(network_->registered());
    port_ = lan_->listen_endpoint().port();

    viewer_client_ = sig::SignalingClient::create(server_.url(), std::nullopt, client_settings());
    auto viewer_key = corvane_crypto::DeviceKey::generate();
    ASSERT_TRUE(viewer_key.ok());
    viewer_inbox_.emplace(viewer_client_->subscribe());
    auto connected = run_bounded(runtime_, viewer_client_->connect());
    ASSERT_TRUE(connected.ok()) << connected.error();
    corvane_network::host::SignalingHost agent(viewer_client_, viewer_id_);
    auto registered = run_bounded(runtime_, agent.register_device(kViewerAddress, "Viewer", *viewer_key));
    ASSERT_TRUE(registered.ok()) << registered.error();
  }

  void TearDown() override {
    run_bounded(runtime_, viewer_->shutdown());
    run_bounded(runtime_, viewer_host_->shutdown());
    if (viewer_client_) run_bounded(runtime_, viewer_client_->close());
    if (network_) run_bounded(runtime_, network_->shutdown());
    run_bounded(runtime_, lan_->shutdown());
    run_bounded(runtime_, capture_.stop());
  }

  static sig::SignalingSettings client_settings() {
    sig::SignalingSettings settings;
    settings.connect_timeout = 2s;
    settings.registration_timeout = 2s;
    return settings;
  }

  void set_password(bool unattended) {
    auto phc = corvane_crypto::hash_password(kPassword);
    ASSERT_TRUE(phc.ok());
    auth_->set_connection_password_hash(*phc);
    auto security = security_;
    security.unattended_access = unattended;
    security.require_password = true;
    network_->set_security(security);
    run_bounded(runtime_, network_->sync_host_password());
  }

  // Sends the viewer's request for this host and waits for the host's answer; `initiator`
  // is the device it names as its own (the viewer's by default).
  corvane_runtime::TaskHandle<Result<Answer>> request(Uuid session_id, std::string name = "Viewer PC",
                                                      std::optional<Uuid> initiator = std::nullopt,
                                                      std::chrono::steady_clock::duration limit = 15s) {
    auto asking = [](std::shared_ptr<sig::SignalingClient> client, sig::message::ConnectRequest request,
                     std::chrono::steady_clock::duration limit) -> asio::awaitable<Result<Answer>> {
      auto subscription = client->subscribe();
      const Uuid session = request.session_id;
      auto sending = client->send(std::move(request));
      if (auto sent = co_await std::move(sending); !sent) co_return std::move(sent).error();
      auto waiting = client->wait_for(
          subscription,
          [session](const sig::SignalingMessage& message) {
            const auto* response = message.get_if<sig::message::ConnectResponse>();
            return response && response->session_id == session;
          },
          limit);
      auto received = co_await std::move(waiting);
      if (!received) co_return std::move(received).error();
      const auto& response = *received->get_if<sig::message::ConnectResponse>();
      Answer answer{response.accepted, response.reason.value_or(""), std::nullopt};
      if (response.session_key) answer.key = corvane_crypto::parse_session_key(*response.session_key);
      co_return answer;
    };
    sig::message::ConnectRequest message{.session_id = session_id,
                                         .target_address = local_.address,
                                         .initiator_id = initiator.value_or(viewer_id_),
                                         .permissions = 255,
                                         .password = std::nullopt,
                                         .initiator_name = std::move(name),
                                         .initiator_address = kViewerAddress};
    return corvane_runtime::spawn(runtime_.executor(), asking(viewer_client_, std::move(message), limit));
  }

  Answer answer_of(corvane_runtime::TaskHandle<Result<Answer>>& asking) {
    auto joined = run_bounded(runtime_, asking.join());
    EXPECT_TRUE(joined.ok());
    if (!joined.ok() || !joined.value().ok()) {
      ADD_FAILURE() << "no answer: " << (joined.ok() ? joined.value().error().to_string() : "task failed");
      return {};
    }
    return *joined.value();
  }

  // Opens the viewer's stream; `relayed` when the relay carries it.
  struct StreamSource {
    std::function<asio::awaitable<Result<asio::ip::tcp::socket>>()> open;
    bool relayed = false;
  };

  // The viewer's session with the key, over a stream opened directly or through the relay.
  std::string open_session(StreamSource source, const Answer& answer, std::optional<std::string> password) {
    return run_bounded(runtime_, [&]() -> asio::awaitable<std::string> {
      auto opening = source.open();
      auto stream = co_await std::move(opening);
      if (!stream) co_return stream.error().to_string();
      ls::ViewerRequest request;
      request.password = std::move(password);
      request.session_key = answer.key;
      request.relayed = source.relayed;
      request.decision_timeout = 10s;
      auto requesting = viewer_->request_session(std::move(*stream), std::move(request));
      auto outcome = co_await std::move(requesting);
      co_return outcome ? std::string("ok") : outcome.error().to_string();
    }(), session_limit_);
  }

  StreamSource direct() {
    return {[port = port_, settings = lan_settings_] { return ls::connect_any({"127.0.0.1"}, port, settings); }};
  }

  // The Connected events published so far, as "transport:SES-…".
  std::vector<std::string> connections() {
    return run_bounded(runtime_, [](corvane_runtime::BroadcastReceiver<events::AppEvent>& from)
                                     -> asio::awaitable<std::vector<std::string>> {
      std::vector<std::string> seen;
      for (;;) {
        auto next = co_await corvane_runtime::timeout(300ms, from.recv());
        if (!next) co_return seen;
        const auto* event = std::get_if<events::AppEvent>(&*next);
        if (!event) continue;
        if (const auto* connected = std::get_if<events::Connected>(event)) {
          seen.push_back(connected->connection.transport + ":" + SessionId(connected->connection.session_id).to_string());
        } else if (const auto* asked = std::get_if<events::ConnectionRequest>(event)) {
          seen.push_back("request:" + asked->peer_name + "(" + asked->peer_address + ")");
        }
      }
    }(events_seen_));
  }

  bool frame_arrives() {
    return wait_until([&] { return !viewer_host_->take_remote_frame().empty(); });
  }

  const ls::LanSessionSettings lan_settings_;
  // How long one session may take to open; longer where the fixture's deadlines are.
  std::chrono::seconds session_limit_ = 20s;
  corvane_test::Relay relay_;
  corvane_test::Xvfb xvfb_;
  corvane_test::ScopedEnv display_;
  corvane_runtime::Runtime runtime_{"internet-test", 2};
  lan_session::CaptureService capture_;
  lan_session::InputService input_;
  std::shared_ptr<lan_session::LanSessionManager> lan_;
  corvane_test::SignalingServer server_;
  std::shared_ptr<session::SessionManager> sessions_ = std::make_shared<session::SessionManager>();
  std::shared_ptr<events::EventBus> events_ = std::make_shared<events::EventBus>();
  corvane_runtime::BroadcastReceiver<events::AppEvent> events_seen_ = events_->subscribe();
  std::shared_ptr<device::DeviceManager> devices_;
  std::shared_ptr<services::auth::AuthService> auth_;
  corvane_core::models::Device local_;
  corvane_common::config::SecurityConfig security_;
  NetworkSettings settings_{.min_approval_window = 1s,
                            .reconnect_period = 200ms,
                            .signaling_attach_limit = 5s,
                            .endpoint_wait = 3s,
                            .relay_head_start = 300ms,
                            .relay_connect_limit = 3s};
  std::shared_ptr<NetworkManager> network_;
  std::uint16_t port_ = 0;
  Uuid viewer_id_ = fresh_uuid();
  std::shared_ptr<sig::SignalingClient> viewer_client_;
  // Everything the viewer's client receives, from its first connection on.
  std::optional<sig::Subscription> viewer_inbox_;
  std::shared_ptr<ls::LanHost> viewer_host_ = ls::LanHost::create(lan_settings_);
  std::unique_ptr<ls::LanViewer> viewer_ = std::make_unique<ls::LanViewer>(viewer_host_);
};


// A LAN viewer's request that waits for the host's user.
asio::awaitable<std::string> ask_on_lan(ls::LanViewer& viewer, std::uint16_t port) {
  auto connecting = ls::connect_any({"127.0.0.1"}, port, short_settings());
  auto stream = co_await std::move(connecting);
  if (!stream) co_return stream.error().to_string();
  ls::ViewerRequest ask;
  ask.request = ls::ConnectionRequestTexts{"LAN PC", "555666777"};
  ask.decision_timeout = 10s;
  auto requesting = viewer.request_session(std::move(*stream), std::move(ask));
  auto outcome = co_await std::move(requesting);
  co_return outcome ? std::string("ok") : outcome.error().to_string();
}

constexpr auto kWrongPassword = "Authentication error: Wrong password or the connection was not approved";
constexpr auto kNeedsPassword = "Authentication error: The remote PC requires a password";

TEST_F(NetworkInternetTest, ApprovedRequestOpensOneDirectSessionWithItsKey) {
  const Uuid session = fresh_uuid();
  auto asking = request(session, "Viewer\x01PC");
  std::optional<PendingRequestView> shown;
  ASSERT_TRUE(wait_until([&] { return (shown = network_->pending_connection_request()).has_value(); }));
  EXPECT_EQ(shown->session_id, SessionId(session).to_string());
  EXPECT_EQ(shown->peer_name, "Viewer\xEF\xBF\xBDPC") << "control characters never reach the UI";
  EXPECT_EQ(shown->peer_address, kViewerAddress);

  auto accepted = run_bounded(runtime_, network_->respond_connection_request(shown->session_id, true));
  ASSERT_TRUE(accepted.ok()) << accepted.error();
  const Answer answer = answer_of(asking);
  ASSERT_TRUE(answer.accepted) << answer.reason;
  ASSERT_TRUE(answer.key.has_value());

  // The viewer's half of the endpoint exchange: it learns where the host is.
  std::vector<std::string> empty_stun;
  auto host_endpoint = run_bounded(runtime_, publish_p2p_endpoint(viewer_client_, session, empty_stun, 3s));
  ASSERT_TRUE(host_endpoint.ok()) << host_endpoint.error();
  EXPECT_EQ(host_endpoint->port, kSessionPort);

  EXPECT_EQ(open_session(direct(), answer, std::nullopt), "ok");
  EXPECT_TRUE(frame_arrives());
  const auto seen = connections();
  EXPECT_EQ(seen, (std::vector<std::string>{"request:Viewer\xEF\xBF\xBDPC(222333444)",
                                            "p2p:" + SessionId(session).to_string()}));

  // The approval is used once: after the viewer leaves, the same key opens nothing.
  run_bounded(runtime_, viewer_->shutdown());
  ASSERT_TRUE(wait_until([&] { return !lan_->has_active_session(); }));
  EXPECT_EQ(open_session(direct(), answer, std::nullopt), "Network error: P2P peer failed authentication");
}

// The peer's endpoint may come while this side still asks its STUN servers: it is taken
// then, not missed for a wait that can only time out.
TEST_F(NetworkInternetTest, AnEndpointSentWhileStunIsStillAskedIsTaken) {
  const Uuid session = fresh_uuid();
  auto asking = request(session);
  ASSERT_TRUE(wait_until([&] { return network_->pending_connection_request().has_value(); }));

  // A STUN server that holds its answer back until the peer's endpoint has arrived.
  asio::ip::udp::socket stun(runtime_.executor(), {asio::ip::address_v4::loopback(), 0});
  const std::vector<std::string> stun_servers{"127.0.0.1:" + std::to_string(stun.local_endpoint().port())};
  auto publishing =
      corvane_runtime::spawn(runtime_.executor(), publish_p2p_endpoint(viewer_client_, session, stun_servers, 3s));
  std::array<char, 512> binding{};
  asio::ip::udp::endpoint asker;
  run_bounded(runtime_, [&]() -> asio::awaitable<void> {
    co_await stun.async_receive_from(asio::buffer(binding), asker, asio::use_awaitable);
  }());

  const P2pEndpoint host_side{"192.0.2.7", std::nullopt, kSessionPort};
  sig::message::IceCandidate candidate{.session_id = session,
                                       .candidate = ls::endpoint_json(host_side),
                                       .sdp_mid = std::string(kEndpointTag),
                                       .sdp_mline_index = std::nullopt};
  auto sent = run_bounded(runtime_, network_->signaling_client()->send(std::move(candidate)));
  ASSERT_TRUE(sent.ok()) << sent.error();
  auto arrived = run_bounded(runtime_, viewer_client_->wait_for(
                                           *viewer_inbox_,
                                           [session](const sig::SignalingMessage& message) {
                                             const auto* peer = message.get_if<sig::message::IceCandidate>();
                                             return peer && peer->session_id == session;
                                           },
                                           3s));
  ASSERT_TRUE(arrived.ok()) << arrived.error();
  // Now the STUN answer, one nobody can read: there is no public address.
  run_bounded(runtime_, [&]() -> asio::awaitable<void> {
    co_await stun.async_send_to(asio::buffer(binding.data(), 1), asker, asio::use_awaitable);
  }());

  auto joined = run_bounded(runtime_, publishing.join());
  ASSERT_TRUE(joined.ok());
  ASSERT_TRUE(joined.value().ok()) << joined.value().error();
  EXPECT_EQ(*joined.value(), host_side);

  ASSERT_TRUE(run_bounded(runtime_, network_->respond_connection_request(SessionId(session).to_string(), false)).ok());
  EXPECT_FALSE(answer_of(asking).accepted);
}

TEST_F(NetworkInternetTest, DeclinedAndExpiredRequestsTellTheViewerWhy) {
  auto security = security_;
  security.approval_timeout_secs = 0;  // the shortest window the settings allow
  network_->set_security(security);
  struct Case {
    const char* name;
    bool answer;  // the user declines; otherwise nobody answers
    const char* reason;
  };
  for (const Case& c : {Case{"declined", true, "Connection rejected by the remote user"},
                        Case{"expired", false, "Connection request expired"}}) {
    SCOPED_TRACE(c.name);
    const Uuid session = fresh_uuid();
    auto asking = request(session);
    ASSERT_TRUE(wait_until([&] { return network_->pending_connection_request().has_value(); }));
    if (c.answer) {
      auto declined = run_bounded(runtime_, network_->respond_connection_request(SessionId(session).to_string(), false));
      ASSERT_TRUE(declined.ok()) << declined.error();
    }
    const Answer answer = answer_of(asking);
    EXPECT_FALSE(answer.accepted);
    EXPECT_EQ(answer.reason, c.reason);
    EXPECT_FALSE(answer.key.has_value());
    EXPECT_FALSE(network_->pending_connection_request().has_value());
    auto again = run_bounded(runtime_, network_->respond_connection_request(SessionId(session).to_string(), true));
    EXPECT_FALSE(again.ok()) << "an answered or expired request cannot be accepted later";
  }
}

TEST_F(NetworkInternetTest, UnattendedAcceptStillNeedsThePasswordInTheHandshake) {
  set_password(true);
  struct Case {
    std::optional<std::string> password;
    std::string outcome;
  };
  for (const Case& c : {Case{std::nullopt, kNeedsPassword}, Case{"wrong", kWrongPassword}, Case{kPassword, "ok"}}) {
    SCOPED_TRACE(c.password.value_or("key alone"));
    auto asking = request(fresh_uuid());
    const Answer answer = answer_of(asking);
    ASSERT_TRUE(answer.accepted) << answer.reason;
    EXPECT_FALSE(network_->pending_connection_request().has_value()) << "nobody was asked";
    EXPECT_EQ(open_session(direct(), answer, c.password), c.outcome);
  }
  EXPECT_TRUE(frame_arrives());
  EXPECT_EQ(lan_->permissions(), security_.default_permissions & 255u);
}

TEST_F(NetworkInternetTest, AnInternetAcceptAnswersTheWaitingLanViewerWithARefusal) {
  // A LAN viewer waits for the user...
  auto lan_host = ls::LanHost::create(short_settings());
  ls::LanViewer lan_viewer(lan_host);
  auto lan_asking = corvane_runtime::spawn(runtime_.executor(), ask_on_lan(lan_viewer, port_));
  ASSERT_TRUE(wait_until([&] { return network_->pending_connection_request().has_value(); }));

  // ...when the user accepts an internet request: the LAN viewer hears why, at once.
  const Uuid session = fresh_uuid();
  auto asking = request(session);
  ASSERT_TRUE(wait_until([&] { return network_->pending_requests().size() == 2; }));
  auto accepted = run_bounded(runtime_, network_->respond_connection_request(SessionId(session).to_string(), true));
  ASSERT_TRUE(accepted.ok()) << accepted.error();
  EXPECT_TRUE(answer_of(asking).accepted);
  auto lan_outcome = run_bounded(runtime_, lan_asking.join());
  ASSERT_TRUE(lan_outcome.ok());
  EXPECT_EQ(lan_outcome.value(), "Network error: The remote PC accepted another connection");
  EXPECT_EQ(network_->pending_requests().size(), 0u);
  run_bounded(runtime_, lan_host->shutdown());
}

TEST_F(NetworkInternetTest, ARelayMarkGoesWithItsApproval) {
  const auto accept = [&](Uuid session) {
    const std::size_t waiting = network_->pending_requests().size();
    auto asking = request(session);
    EXPECT_TRUE(wait_until([&] { return network_->pending_requests().size() == waiting + 1; }));
    auto accepted = run_bounded(runtime_, network_->respond_connection_request(SessionId(session).to_string(), true));
    EXPECT_TRUE(accepted.ok()) << accepted.error();
    return answer_of(asking);
  };
  const Uuid session = fresh_uuid();
  ASSERT_TRUE(accept(session).accepted);

  // A LAN viewer holds the host's peer slot, so the relay offer for the approval leaves the
  // slot as it is.
  auto lan_host = ls::LanHost::create(short_settings());
  ls::LanViewer lan_viewer(lan_host);
  auto lan_asking = corvane_runtime::spawn(runtime_.executor(), ask_on_lan(lan_viewer, port_));
  ASSERT_TRUE(wait_until([&] { return network_->pending_requests().size() == 1; }));
  // Settled once the endpoint exchange has given up on the silent viewer: the request
  // loop, the monitor, the internet request's expiry, the watchdog and the LAN request's
  // expiry.
  ASSERT_TRUE(wait_until([&] { return network_->running_tasks() == 5u; })) << network_->running_tasks();
  ASSERT_TRUE(server_.offer_relay(session.to_string()).has_value());
  ASSERT_TRUE(wait_until([&] { return network_->running_tasks() == 6u; })) << "no relay task started";
  ASSERT_TRUE(wait_until([&] { return network_->running_tasks() == 5u; })) << "the relay task never ended";

  // Another approval replaces it, and then the same session is approved afresh: its viewer
  // arrives directly, and is recorded so.
  ASSERT_TRUE(accept(fresh_uuid()).accepted);
  EXPECT_EQ(run_bounded(runtime_, lan_asking.join()).value(), "Network error: The remote PC accepted another connection");
  const Answer again = accept(session);
  ASSERT_TRUE(again.accepted);
  EXPECT_EQ(open_session(direct(), again, std::nullopt), "ok");
  EXPECT_TRUE(frame_arrives());
  const auto seen = connections();
  EXPECT_EQ(std::count(seen.begin(), seen.end(), "p2p:" + SessionId(session).to_string()), 1)
      << ::testing::PrintToString(seen);
  EXPECT_EQ(std::count(seen.begin(), seen.end(), "relay:" + SessionId(session).to_string()), 0)
      << ::testing::PrintToString(seen);
  run_bounded(runtime_, lan_host->shutdown());
}

// Endpoint exchanges that wait for the viewer longer than the test runs.
class LongEndpointWaitTest : public NetworkInternetTest {
protected:
  LongEndpointWaitTest() { settings_.endpoint_wait = 5min; }
};

TEST_F(LongEndpointWaitTest, RepeatedUnattendedRequestsStartNoMoreEndpointExchangesThanApprovalsMayBeOpen) {
  // One requester asks again and again under fresh sessions: each request is accepted and
  // replaces the one before, yet no more exchanges of this host's addresses run at once
  // than approvals may be open.
  set_password(true);
  const std::size_t bound = settings_.max_open_approvals;
  for (int round = 1; round <= 40; ++round) {
    auto asking = request(fresh_uuid());
    ASSERT_TRUE(answer_of(asking).accepted) << "request " << round;
  }
  // Besides them: the request loop, the monitor and the latest approval's watchdog.
  EXPECT_TRUE(wait_until([&] { return network_->running_tasks() <= bound + 3; }))
      << network_->running_tasks() << " tasks run";
  EXPECT_LE(server_.count("IceCandidate"), bound);
}

// The host with its audit trail, written as the program writes it: the network side's own
// entries, and the audit thread's entries of the connection events.
class NetworkTrailTest : public NetworkInternetTest {
protected:
  explicit NetworkTrailTest(ls::LanSessionSettings lan_settings = short_settings())
      : NetworkInternetTest(false, lan_settings) {}

  void SetUp() override {
    NetworkInternetTest::SetUp();
    network_->install_audit(trail_);
    audit_writer_.emplace(corvane_runtime::spawn(runtime_.executor(), app::audit_event_loop(events_->subscribe(), trail_)));
  }

  // The writer has ended before the runtime goes: a loop left parked on the bus would keep
  // the bus and itself alive.
  void TearDown() override {
    NetworkInternetTest::TearDown();
    audit_writer_->abort();
    (void)run_bounded(runtime_, audit_writer_->join());
  }

  // The trail's entries as "action / subject", oldest first, without the summaries of what
  // it held back.
  std::vector<std::string> trail_lines() const {
    std::vector<std::string> lines;
    for (const auto& entry : trail_.entries()) {
      if (entry.action != corvane_common::audit::kHeldBackAction) {
        lines.push_back(entry.action + " / " + entry.subject.value_or("-"));
      }
    }
    return lines;
  }

  std::size_t sessions_accepted() const {
    const auto logs = sessions_->logs();
    return static_cast<std::size_t>(std::count_if(logs.begin(), logs.end(), [](const auto& line) {
      return line.message.rfind("Session accepted: ", 0) == 0;
    }));
  }

  corvane_common::audit::AuditLog trail_ = corvane_common::audit::AuditLog::memory_only();
  std::optional<corvane_runtime::TaskHandle<void>> audit_writer_;
};

TEST_F(NetworkTrailTest, AViewerThatSpentTheTrailsAllowanceAndCrowdedTheApprovalsIsStillOnRecord) {
  set_password(true);
  // Requests under six made-up devices spend what the trail writes for all sources...
  for (int device = 0; device < 6; ++device) {
    const Uuid made_up = fresh_uuid();
    for (int round = 0; round < 5; ++round) {
      auto asking = request(fresh_uuid(), "Decoy", made_up);
      ASSERT_TRUE(answer_of(asking).accepted);
    }
  }
  // ...then the viewer asks...
  const Uuid session = fresh_uuid();
  auto asking = request(session);
  const Answer answer = answer_of(asking);
  ASSERT_TRUE(answer.accepted) << answer.reason;
  // ...and one more device asks forty times, each request replacing its approval before.
  const Uuid replacing = fresh_uuid();
  for (int round = 0; round < 40; ++round) {
    auto again = request(fresh_uuid(), "Decoy", replacing);
    ASSERT_TRUE(answer_of(again).accepted) << "request " << round;
  }
  // A replaced approval took its pending session with it; the viewer's is still there.
  const auto pending = sessions_->pending();
  EXPECT_EQ(pending.size(), settings_.max_open_approvals);
  EXPECT_TRUE(std::any_of(pending.begin(), pending.end(), [&](const auto& p) { return p.id.uuid() == session; }));

  EXPECT_EQ(open_session(direct(), answer, kPassword), "ok");
  EXPECT_TRUE(frame_arrives());
  EXPECT_EQ(connections(), (std::vector<std::string>{"p2p:" + SessionId(session).to_string()}));
  ASSERT_TRUE(sessions_->current().has_value());
  EXPECT_EQ(sessions_->current()->id.uuid(), session);
  // The viewer's request, its acceptance and its session, in this order, after the
  // thirty requests of the devices before it, whose acceptances went with the sessions
  // that never came.
  ASSERT_TRUE(wait_until([&] { return trail_lines().size() == 30 + 3; })) << trail_lines().size() << " entries";
  const auto lines = trail_lines();
  EXPECT_EQ(std::vector<std::string>(lines.end() - 3, lines.end()),
            (std::vector<std::string>{"Incoming connection request (internet) / Viewer PC (222333444)",
                                      "Accepted automatically (unattended access) / Viewer PC",
                                      "Remote viewer connected (p2p) / Viewer PC"}));
}

// A viewer that holds the session asks for it again and again: it is on record once, and
// its requests are in the trail within the allowance of any source.
TEST_F(NetworkTrailTest, RepeatedRequestsOfAViewerThatHoldsTheSessionMakeNoNewRecord) {
  set_password(true);
  const auto count = [&](std::string_view prefix) {
    const auto lines = trail_lines();
    return static_cast<std::size_t>(
        std::count_if(lines.begin(), lines.end(), [&](const std::string& line) { return line.rfind(prefix, 0) == 0; }));
  };
  struct Case {
    const char* name;
    bool with_key;  // admitted with an approval's key; otherwise accepted on its LAN request
  };
  for (const Case& c : {Case{"asked on the LAN", false}, Case{"arrived with its key", true}}) {
    SCOPED_TRACE(c.name);
    const std::size_t accepted_before = sessions_accepted();
    const std::size_t requests_before = count("Incoming connection request (LAN)");
    const std::size_t sessions_before = count("Remote viewer connected");
    std::optional<ls::SessionKey> key;
    if (c.with_key) {
      auto asking = request(fresh_uuid());
      key = answer_of(asking).key;
      ASSERT_TRUE(key.has_value());
    }
    corvane_services_test::RawViewer viewer(runtime_);
    ASSERT_EQ(viewer.open("127.0.0.1", port_, kPassword, key), "ok");
    if (!c.with_key) {
      ASSERT_TRUE(viewer.send_request("Repeater", "555000111"));
      ASSERT_EQ(viewer.answer(10s), "accepted");
    }
    ASSERT_EQ(viewer.send_requests(2000, "Repeater", 100000000), 2000);
    // Input is applied in the order it came: once the pointer has moved, every request
    // before it has been heard.
    const int x = c.with_key ? 30 : 40;
    ASSERT_TRUE(viewer.move(x, 20));
    ASSERT_TRUE(wait_until([&] { return xvfb_.pointer_location() == std::make_pair(x, 20); }));
    EXPECT_EQ(viewer.answer(1s), "silent") << "a repeated request was answered";
    const auto seen = connections();
    EXPECT_EQ(seen.size(), 1u) << "connections announced: " << seen.size();
    EXPECT_EQ(sessions_accepted() - accepted_before, 1u);
    EXPECT_TRUE(wait_until([&] { return count("Remote viewer connected") > sessions_before; }));
    EXPECT_EQ(count("Remote viewer connected") - sessions_before, 1u);
    EXPECT_LE(count("Incoming connection request (LAN)") - requests_before, trail_.peer_limits().source_burst);

    viewer.close();
    ASSERT_TRUE(wait_until([&] { return !lan_->has_active_session(); }));
  }
}

// An approval that signalling can no longer carry to the viewer opens nothing: the trail
// keeps the user's decision and, after it, why nothing came of it.
TEST_F(NetworkTrailTest, AnApprovalThatCouldNotBeSentIsOnRecordAsNotOpened) {
  set_password(false);
  const Uuid session = fresh_uuid();
  auto asking = request(session);
  ASSERT_TRUE(wait_until([&] { return network_->pending_connection_request().has_value(); }));
  server_.stop();
  ASSERT_TRUE(wait_until([&] { return !network_->registered(); }));
  const auto approving = run_bounded(runtime_, network_->respond_connection_request(SessionId(session).to_string(), true));
  ASSERT_FALSE(approving.ok());
  (void)run_bounded(runtime_, asking.join());
  const std::string viewer = " / Viewer PC (" + std::string(kViewerAddress) + ")";
  const auto lines = trail_lines();
  const auto decision = std::find(lines.begin(), lines.end(), "Connection accepted by user" + viewer);
  ASSERT_NE(decision, lines.end()) << ::testing::PrintToString(lines);
  EXPECT_EQ(std::vector<std::string>(decision + 1, lines.end()),
            std::vector<std::string>{"Accepted connection not opened: " + std::string(approving.error().text()) + viewer})
      << ::testing::PrintToString(lines);
}

// A viewer that comes with its key is on record (its held entries, its session and its
// Connected event) before its first frame leaves the host and before its first input is
// applied, whatever replaces it afterwards.
class ArrivalTrailTest : public NetworkTrailTest {
protected:
  // Unattended access on or off, the stored password and its check unchanged.
  void set_unattended(bool unattended) {
    auto security = security_;
    security.unattended_access = unattended;
    security.require_password = true;
    network_->set_security(security);
    run_bounded(runtime_, network_->sync_host_password());
  }

  // Requests of six made-up devices spend what the trail writes for all sources, so that
  // the next request's entries are held back until it comes to something.
  void spend_the_trails_allowance() {
    for (int device = 0; device < 6; ++device) {
      const Uuid made_up = fresh_uuid();
      for (int round = 0; round < 5; ++round) {
        auto asking = request(fresh_uuid(), "Decoy", made_up);
        ASSERT_TRUE(answer_of(asking).accepted);
      }
    }
  }

  bool on_record(Uuid session) const {
    const auto current = sessions_->current();
    return current && current->id.uuid() == session;
  }

  std::vector<std::string> viewer_lines() const {
    std::vector<std::string> lines;
    for (const auto& line : trail_lines()) {
      if (line.find("Viewer PC") != std::string::npos) lines.push_back(line);
    }
    return lines;
  }
};

const std::vector<std::string> kArrivedViewerLines{"Incoming connection request (internet) / Viewer PC (222333444)",
                                                   "Accepted automatically (unattended access) / Viewer PC",
                                                   "Remote viewer connected (p2p) / Viewer PC"};

TEST_F(ArrivalTrailTest, AViewerIsOnRecordBeforeItsFirstFrameAndItsFirstInput) {
  set_password(true);
  struct Case {
    const char* name;
    bool input;  // its first input; otherwise its first frame
  };
  for (const Case& c : {Case{"first frame", false}, Case{"first input", true}}) {
    SCOPED_TRACE(c.name);
    const Uuid session = fresh_uuid();
    auto asking = request(session);
    const Answer answer = answer_of(asking);
    ASSERT_TRUE(answer.accepted) << answer.reason;
    corvane_services_test::RawViewer viewer(runtime_);
    ASSERT_EQ(viewer.open("127.0.0.1", port_, kPassword, answer.key), "ok");
    if (c.input) {
      ASSERT_TRUE(viewer.move(37, 23));
      ASSERT_TRUE(wait_until([&] { return xvfb_.pointer_location() == std::make_pair(37, 23); }));
    } else {
      ASSERT_EQ(viewer.frames(1, 10s), 1);
    }
    EXPECT_TRUE(on_record(session)) << "it was served before its session was on record";
    EXPECT_EQ(connections(), (std::vector<std::string>{"p2p:" + SessionId(session).to_string()}));
    viewer.close();
    ASSERT_TRUE(wait_until([&] { return !lan_->has_active_session(); }));
  }
}

TEST_F(ArrivalTrailTest, AViewerWhoseSlotTheUsersChoiceTakesStaysOnRecord) {
  set_password(true);
  spend_the_trails_allowance();
  const Uuid session = fresh_uuid();
  auto asking = request(session);
  const Answer answer = answer_of(asking);
  ASSERT_TRUE(answer.accepted) << answer.reason;
  // Another request waits for the user...
  set_unattended(false);
  const Uuid chosen = fresh_uuid();
  auto choosing = request(chosen, "Chosen PC", fresh_uuid());
  ASSERT_TRUE(wait_until([&] { return network_->pending_connection_request().has_value(); }));
  // ...when the unattended viewer arrives, and the user accepts the other one at once.
  corvane_services_test::RawViewer viewer(runtime_);
  ASSERT_EQ(viewer.open("127.0.0.1", port_, kPassword, answer.key), "ok");
  ASSERT_EQ(viewer.frames(1, 10s), 1);
  auto accepted = run_bounded(runtime_, network_->respond_connection_request(SessionId(chosen).to_string(), true));
  ASSERT_TRUE(accepted.ok()) << accepted.error();
  ASSERT_TRUE(answer_of(choosing).accepted);
  EXPECT_EQ(viewer.answer(10s), "closed") << "the replaced viewer kept its slot";
  EXPECT_TRUE(wait_until([&] { return viewer_lines() == kArrivedViewerLines; }))
      << ::testing::PrintToString(viewer_lines());
  EXPECT_GE(sessions_accepted(), 1u);
}

// A LAN viewer that the user or unattended access accepts is on record (its session and
// its Connected event) before its first frame leaves the host and before its first input
// is applied. The session manager's clock is read as the session is recorded: it notes
// whether the viewer was served by then, and where the way for its frames and input is
// open already it lets the viewer be served first, so that what slips past the record
// shows every time rather than by chance.
class LanArrivalTrailTest : public ArrivalTrailTest {
protected:
  LanArrivalTrailTest() {
    sessions_ = std::make_shared<session::SessionManager>([this] {
      observe_record();
      return corvane_services::system_now();
    });
  }

  // Watches the next session record, for a viewer whose first frame (or first input) is
  // what would be served.
  void watch_next_record(std::optional<std::pair<int, int>> input) {
    target_ = input;
    frames_before_ = lan_->frames_sent();
    served_before_record_ = false;
    observed_ = false;
    watching_ = true;
  }

  bool served() const {
    return target_ ? xvfb_.pointer_location() == *target_ : lan_->frames_sent() > frames_before_;
  }

  void observe_record() {
    if (!watching_.exchange(false)) return;
    if (lan_->host()->has_approved_peer()) {
      const auto deadline = std::chrono::steady_clock::now() + 5s;
      while (!served() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
    }
    served_before_record_ = served();
    observed_ = true;
  }

  std::atomic<bool> watching_{false};
  std::atomic<bool> observed_{false};
  std::atomic<bool> served_before_record_{false};
  // Where its first input moves the pointer; none when its first frame is watched.
  std::optional<std::pair<int, int>> target_;
  std::uint64_t frames_before_ = 0;
};

TEST_F(LanArrivalTrailTest, AnAcceptedLanViewerIsOnRecordBeforeItsFirstFrameAndItsFirstInput) {
  set_password(true);
  struct Case {
    const char* name;
    bool user;   // the user accepts it; otherwise unattended access
    std::optional<std::pair<int, int>> input;  // where its first input moves the pointer; otherwise its first frame
  };
  for (const Case& c : {Case{"unattended, first frame", false, std::nullopt},
                        Case{"unattended, first input", false, std::pair{37, 23}},
                        Case{"user, first frame", true, std::nullopt}, Case{"user, first input", true, std::pair{41, 29}}}) {
    SCOPED_TRACE(c.name);
    set_unattended(!c.user);
    (void)connections();  // what earlier cases announced
    const auto before = sessions_->current();
    corvane_services_test::RawViewer viewer(runtime_);
    ASSERT_EQ(viewer.open("127.0.0.1", port_, kPassword), "ok");
    watch_next_record(c.input);
    ASSERT_TRUE(viewer.send_request("LAN PC", "555000111"));
    std::string shown;
    std::optional<corvane_runtime::TaskHandle<Result<void>>> responding;
    if (c.user) {
      ASSERT_TRUE(wait_until([&] { return network_->pending_connection_request().has_value(); }));
      shown = network_->pending_connection_request()->session_id;
      responding.emplace(corvane_runtime::spawn(runtime_.executor(), network_->respond_connection_request(shown, true)));
    }
    ASSERT_EQ(viewer.answer(10s), "accepted");
    if (c.input) {
      ASSERT_TRUE(viewer.move(c.input->first, c.input->second));
    } else {
      ASSERT_GE(viewer.frames(1, 10s), 1);
    }
    ASSERT_TRUE(wait_until([&] { return observed_.load(); })) << "no session was recorded";
    if (c.input) {
      ASSERT_TRUE(wait_until([&] { return xvfb_.pointer_location() == *c.input; }));
    }
    EXPECT_FALSE(served_before_record_) << "it was served before its session was on record";
    if (responding) {
      auto answered = run_bounded(runtime_, responding->join());
      ASSERT_TRUE(answered.ok() && answered.value().ok());
    }
    const auto after = sessions_->current();
    EXPECT_TRUE(after && (!before || after->id != before->id)) << "its session is not on record";
    const auto seen = connections();
    EXPECT_EQ(std::count_if(seen.begin(), seen.end(), [](const std::string& s) { return s.rfind("lan:", 0) == 0; }),
              1)
        << ::testing::PrintToString(seen);
    viewer.close();
    ASSERT_TRUE(wait_until([&] { return !lan_->has_active_session(); }));
  }
}


// The host turns to the relay once the direct path's head start has passed, yet its viewer
// comes directly after all: it is recorded as it came.
TEST_F(NetworkTrailTest, AViewerThatComesDirectlyAfterTheRelayHeadStartIsRecordedAsDirect) {
  set_password(true);
  const Uuid session = fresh_uuid();
  auto asking = request(session);
  const Answer answer = answer_of(asking);
  ASSERT_TRUE(answer.accepted) << answer.reason;
  ASSERT_TRUE(server_.offer_relay(session.to_string()).has_value());
  ASSERT_TRUE(wait_until([&] { return relay_.joins() == 1; })) << "the host never turned to the relay";

  EXPECT_EQ(open_session(direct(), answer, kPassword), "ok");
  EXPECT_TRUE(frame_arrives());
  EXPECT_EQ(connections(), (std::vector<std::string>{"p2p:" + SessionId(session).to_string()}));
  EXPECT_TRUE(wait_until([&] {
    const auto lines = trail_lines();
    return !lines.empty() && lines.back() == "Remote viewer connected (p2p) / Viewer PC";
  })) << ::testing::PrintToString(trail_lines());
  EXPECT_EQ(relay_.pairings(), 0u);
}

// The relay path runs two password handshakes and the relay's pairing between two
// sides that each wait for the other: its deadlines are ones that hold on a slow build
// (sanitizers) too. One relay task at a time, so each must give its place back.
ls::LanSessionSettings patient_settings() {
  ls::LanSessionSettings settings = short_settings();
  settings.handshake_timeout = 60s;
  return settings;
}

class NetworkRelayTest : public NetworkInternetTest {
protected:
  static constexpr auto kPatientWait = 30s;

  NetworkRelayTest() : NetworkRelayTest(patient_settings(), kPatientWait) {
    settings_.relay_connect_limit = kPatientWait;
    settings_.max_relay_offers = 1;
    session_limit_ = 3 * kPatientWait;
  }
  NetworkRelayTest(ls::LanSessionSettings lan_settings, std::chrono::seconds viewer_relay_wait)
      : NetworkInternetTest(true, lan_settings), viewer_relay_wait_(viewer_relay_wait) {}

  const std::chrono::seconds viewer_relay_wait_;

  // The viewer's way in when no direct path opens: the offer the server sent it.
  StreamSource through_relay(Uuid session) {
    return {[this, session]() -> asio::awaitable<Result<asio::ip::tcp::socket>> {
      auto waiting = viewer_client_->wait_for(
          *viewer_inbox_,
          [session](const sig::SignalingMessage& message) {
            const auto* offer = message.get_if<sig::message::SessionRelayReady>();
            return offer && offer->session_id == session && offer->role == "viewer";
          },
          viewer_relay_wait_);
      auto offered = co_await std::move(waiting);
      if (!offered) co_return std::move(offered).error();
      const auto& offer = *offered->get_if<sig::message::SessionRelayReady>();
      // The test's signalling server is on loopback, and so is its relay.
      ls::RelayTarget target{offer.relay_host, offer.relay_port, SessionId(session).to_string(), offer.token, true};
      auto opening = ls::open_relay(std::move(target), "viewer", viewer_relay_wait_, lan_settings_);
      co_return co_await std::move(opening);
    }, true};
  }
};

TEST_F(NetworkRelayTest, RelayCarriesFramesAndInputWhenNoDirectPathOpens) {
  set_password(true);
  const Uuid session = fresh_uuid();
  auto asking = request(session);
  const Answer answer = answer_of(asking);
  ASSERT_TRUE(answer.accepted) << answer.reason;
  // A repeated offer for the same session starts no second host join.
  ASSERT_TRUE(server_.offer_relay(session.to_string()).has_value());

  EXPECT_EQ(open_session(through_relay(session), answer, kPassword), "ok");
  EXPECT_TRUE(frame_arrives());
  ASSERT_TRUE(viewer_host_->send_record(ls::kind_byte(ls::LanRecordKind::MouseMove), ls::encode_mouse_move(50, 40)).ok());
  EXPECT_TRUE(wait_until([&] { return xvfb_.pointer_location() == std::make_pair(50, 40); }));
  EXPECT_EQ(connections(), (std::vector<std::string>{"relay:" + SessionId(session).to_string()}));
  EXPECT_EQ(relay_.pairings(), 1u);
  EXPECT_EQ(relay_.refused_joins(), 0u);
  EXPECT_GT(relay_.bytes_carried(), 0u);
}

TEST_F(NetworkRelayTest, EachApprovedSessionInTurnGetsItsRelay) {
  // More sessions in a row than relay tasks may run at once: each task gives its place back
  // when it ends, and every session is carried.
  set_password(true);
  for (int round = 1; round <= 3; ++round) {
    SCOPED_TRACE("session " + std::to_string(round));
    const Uuid session = fresh_uuid();
    auto asking = request(session);
    const Answer answer = answer_of(asking);
    ASSERT_TRUE(answer.accepted) << answer.reason;
    ASSERT_EQ(open_session(through_relay(session), answer, kPassword), "ok");
    EXPECT_TRUE(frame_arrives());

    // The viewer leaves; the next one comes with a viewer of its own.
    run_bounded(runtime_, viewer_->shutdown());
    run_bounded(runtime_, viewer_host_->shutdown());
    ASSERT_TRUE(wait_until([&] { return !lan_->has_active_session(); }));
    viewer_host_ = ls::LanHost::create(lan_settings_);
    viewer_ = std::make_unique<ls::LanViewer>(viewer_host_);
  }
  EXPECT_EQ(relay_.pairings(), 3u);
  EXPECT_EQ(relay_.refused_joins(), 0u);
}

TEST_F(NetworkInternetTest, ShutdownEndsEveryTaskAndLaterRequestsGoUnheard) {
  auto asking = request(fresh_uuid());
  ASSERT_TRUE(wait_until([&] { return network_->pending_connection_request().has_value(); }));
  EXPECT_TRUE(wait_until([&] { return network_->running_tasks() >= 3u; }))
      << "the request loop, the monitor and the expiry task";

  run_bounded(runtime_, network_->shutdown());
  EXPECT_EQ(network_->running_tasks(), 0u);
  EXPECT_FALSE(network_->registered());
  EXPECT_FALSE(network_->pending_connection_request().has_value());
  run_bounded(runtime_, network_->start(local_.address, local_.name));
  EXPECT_EQ(network_->running_tasks(), 0u) << "a start after shutdown starts nothing";
  EXPECT_FALSE(network_->lan_online());
  EXPECT_EQ(server_.accepted(), 2u) << "nothing reconnected";
}

// Every relayed viewer arrives from the relay's one address, so a wrong password through
// the relay counts against the device that asked for the session and, unless that device
// was admitted through the relay before, against all relayed viewers together, each with
// the doubling a LAN address gets, the common count up to a short cap only.
class RelayThrottleTest : public NetworkRelayTest {
protected:
  explicit RelayThrottleTest(ls::LanSessionSettings settings = long_blocks())
      : NetworkRelayTest(settings, kPatientWait) {}

  // A block outlasts the test, the block of all relayed viewers too: between the failure
  // that starts one and the request it must meet, each wait is bounded by the hang guard only.
  static ls::LanSessionSettings long_blocks() {
    auto settings = short_settings();
    settings.throttle_unit = 10min;
    settings.relayed_overall_cap = settings.throttle_unit;
    return settings;
  }

  // One session through the relay, asked for by device `requester` and opened with
  // `password`: the viewer's outcome, kRefusedForNow when its request was refused for now
  // (and retry_in_ is when to try again).
  std::string attempt(Uuid requester, std::string password) {
    const Uuid session = fresh_uuid();
    auto asking = request(session, "Viewer PC", requester);
    const Answer answer = answer_of(asking);
    if (!answer.accepted) {
      if (const auto retry_in = retry_in_of(answer.reason)) {
        retry_in_ = *retry_in;
        return kRefusedForNow;
      }
      return "refused: " + answer.reason;
    }
    return open_session(through_relay(session), answer, std::move(password));
  }

  // When a refusal for now, for the requester's own failures or for those of others, says
  // to try again.
  static std::optional<std::chrono::seconds> retry_in_of(const std::string& reason) {
    for (const std::string_view prefix :
         {"Connection rejected: the remote PC refuses new sessions from this PC for now, after failed password "
          "attempts; try again in ",
          "Connection rejected: the remote PC refuses new sessions from PCs it has not admitted before for now, after "
          "failed password attempts from other PCs; try again in "}) {
      if (reason.starts_with(prefix) && reason.ends_with(" s")) {
        return std::chrono::seconds(std::stoll(reason.substr(prefix.size())));
      }
    }
    return std::nullopt;
  }

  static constexpr auto kRefusedForNow = "refused for now";
  std::chrono::seconds retry_in_{0};
};

// A requester whose relayed proofs are blocked is told so in the answer to its request,
// with when to try again, and no session waits for it; its next request after that time
// is judged again.
TEST_F(RelayThrottleTest, ARequesterTheRelayRefusesIsToldSoInTheAnswerAndNoSessionWaits) {
  set_password(true);
  const Uuid guesser = fresh_uuid();
  for (int guess = 1; guess <= 4; ++guess) EXPECT_EQ(attempt(guesser, "wrong"), kWrongPassword) << guess;
  const Uuid session = fresh_uuid();
  auto asking = request(session, "Viewer PC", guesser);
  const Answer answer = answer_of(asking);
  EXPECT_FALSE(answer.accepted);
  EXPECT_FALSE(answer.key.has_value());
  // Its own block from the fourth failure: two units, which the cap cuts to 15 minutes.
  const auto retry_in = retry_in_of(answer.reason);
  EXPECT_TRUE(retry_in.has_value()) << answer.reason;
  EXPECT_GT(retry_in.value_or(0s), lan_settings_.throttle_cap - 1min);
  EXPECT_LE(retry_in.value_or(0s), lan_settings_.throttle_cap);
  const auto pending = sessions_->pending();
  EXPECT_TRUE(std::none_of(pending.begin(), pending.end(), [&](const auto& p) { return p.id.uuid() == session; }))
      << "a session waits for a request that was refused";
  EXPECT_FALSE(network_->approved_session_id() == SessionId(session));
  EXPECT_EQ(relay_.pairings(), 4u);
}

TEST_F(RelayThrottleTest, WrongPasswordsThroughTheRelayAreSlowedPerRequesterAndOverall) {
  set_password(true);
  // A blocked viewer is told so in the answer to its request.
  const std::string blocked = kRefusedForNow;
  const Uuid guesser = fresh_uuid();
  for (int guess = 1; guess <= 3; ++guess) EXPECT_EQ(attempt(guesser, "wrong"), kWrongPassword) << guess;
  // A relayed success clears its own requester's count, and not the one all relayed
  // viewers share: the next failure through the relay is the fourth, and blocks them all.
  EXPECT_EQ(attempt(viewer_id_, kPassword), "ok");
  run_bounded(runtime_, viewer_->shutdown());
  ASSERT_TRUE(wait_until([&] { return !lan_->has_active_session(); }));
  EXPECT_EQ(attempt(guesser, "wrong"), kWrongPassword);
  EXPECT_EQ(attempt(guesser, "wrong"), blocked) << "the guesser's fifth guess reached the password check";
  EXPECT_EQ(attempt(fresh_uuid(), "wrong"), blocked) << "the success handed a stranger its free guesses again";

  // The viewer admitted through the relay before is judged by its own count: the
  // stranger's guesses do not keep it out.
  EXPECT_EQ(attempt(viewer_id_, kPassword), "ok");
  EXPECT_EQ(relay_.pairings(), 6u) << "a blocked requester's host still joined the relay";
}

// The price of the common count: a viewer never seen waits out the block that strangers'
// guesses earned all relayed viewers, but that block stops doubling at a short cap. A cap
// short enough to wait out may also have passed before the viewer asks on a slow machine.
class RelayThrottleShortCapTest : public RelayThrottleTest {
protected:
  RelayThrottleShortCapTest() : RelayThrottleTest(short_cap()) {}

  static ls::LanSessionSettings short_cap() {
    auto settings = long_blocks();
    settings.relayed_overall_cap = 2s;
    return settings;
  }
};

TEST_F(RelayThrottleShortCapTest, AViewerNeverSeenWaitsOutTheStrangersBlockOnlyUpToItsCap) {
  set_password(true);
  const Uuid guesser = fresh_uuid();
  for (int guess = 1; guess <= 4; ++guess) EXPECT_EQ(attempt(guesser, "wrong"), kWrongPassword) << guess;
  const Uuid newcomer = fresh_uuid();
  std::string honest = attempt(newcomer, kPassword);
  for (int retry = 1; retry <= 2 && honest == kRefusedForNow; ++retry) {
    EXPECT_LE(retry_in_, lan_settings_.relayed_overall_cap);
    std::this_thread::sleep_for(retry_in_);  // as it was told
    honest = attempt(newcomer, kPassword);
  }
  EXPECT_EQ(honest, "ok") << "the stranger's guesses kept the new viewer out";
  EXPECT_EQ(relay_.pairings(), 5u) << "a blocked requester's host still joined the relay";
}

// A viewer with the password that reconnects as fast as it can, each time a new session
// accepted unattended: every session opens and is announced, and the trail itemises the
// first few and counts the others in summaries that name their source, so that reconnecting
// rotates nothing out of the trail.
class ReconnectingViewerTest : public NetworkTrailTest {
protected:
  ReconnectingViewerTest() {
    auto limits = corvane_common::audit::session_entry_limits();
    // Every summary comes this long after the first session it counts, however long the
    // test has run: the period does not double.
    limits.summary_period = 300ms;
    limits.max_summary_period = limits.summary_period;
    trail_ = corvane_common::audit::AuditLog::memory_only({}, limits);
  }

  // The sessions the trail's summaries count, by the subjects that name `source`.
  std::uint64_t summarised(const std::string& source) const {
    std::uint64_t sessions = 0;
    for (const auto& entry : trail_.entries()) {
      if (entry.action != corvane_common::audit::kFoldedSessionsAction) continue;
      const std::string subject = entry.subject.value_or("");
      EXPECT_TRUE(subject.ends_with(" more sessions from " + source)) << subject;
      sessions += std::stoull(subject);
    }
    return sessions;
  }
};

TEST_F(ReconnectingViewerTest, AViewerThatKeepsReconnectingGetsEverySessionAndTheTrailCountsThem) {
  set_password(true);
  constexpr std::size_t kSessions = 30;
  const auto count = [&](std::string_view prefix) {
    const auto lines = trail_lines();
    return static_cast<std::size_t>(
        std::count_if(lines.begin(), lines.end(), [&](const std::string& line) { return line.rfind(prefix, 0) == 0; }));
  };
  std::vector<std::string> outcomes;
  for (std::size_t attempt = 1; attempt <= kSessions; ++attempt) {
    corvane_services_test::RawViewer viewer(runtime_);
    const std::string opened = viewer.open("127.0.0.1", port_, kPassword);
    if (opened != "ok") {
      outcomes.push_back(opened);
      continue;
    }
    ASSERT_TRUE(viewer.send_request("Reconnector", "555000111"));
    outcomes.push_back(viewer.answer(std::chrono::duration_cast<std::chrono::milliseconds>(corvane_test::kTestLimit)));
    viewer.close();
    ASSERT_TRUE(wait_until([&] { return !lan_->has_active_session(); }));
  }
  EXPECT_EQ(outcomes, std::vector<std::string>(kSessions, "accepted"));
  EXPECT_EQ(sessions_accepted(), kSessions);
  EXPECT_EQ(connections().size(), kSessions) << "Connected events";
  // The trail: the first sessions with their arrivals, as many requests as any source
  // writes, and every other session counted in a summary of the viewer's address.
  const std::size_t itemised = trail_.peer_limits(corvane_common::audit::PeerEntries::Sessions).source_burst;
  EXPECT_TRUE(wait_until([&] { return summarised("LAN 127.0.0.1") == kSessions - itemised; }))
      << summarised("LAN 127.0.0.1") << " sessions summarised";
  EXPECT_EQ(count("Remote viewer connected (lan) / Reconnector"), itemised);
  EXPECT_EQ(count("Incoming connection request (LAN)"), trail_.peer_limits().source_burst);
}

// Sessions that nobody decided on, opened back to back through the manager's own paths,
// with the trail written as the program writes it and ended as an orderly shutdown ends it.
class UnattendedTrailTest : public NetworkInternetTest {
protected:
  void TearDown() override {
    if (writer_) writer_->abort();
    NetworkInternetTest::TearDown();
  }

  // A fresh trail for the manager, with the program's audit writer.
  void open_trail(const corvane_common::audit::AuditLog& trail) {
    network_->install_audit(trail);
    finish_ = corvane_runtime::Notify();
    writer_.emplace(
        corvane_runtime::spawn(runtime_.executor(), app::audit_event_loop(events_->subscribe(), trail, finish_)));
  }

  // The writer's orderly end: what is queued, then what the summaries still count.
  void finish_trail() {
    finish_.notify_one();
    ASSERT_TRUE(run_bounded(runtime_, writer_->join()).ok());
    writer_.reset();
  }

  // Whether the host published a Connected event to `seen`: by then the trail has counted
  // the session or the writer holds its event. The viewer's own outcome may come first.
  bool host_connected(corvane_runtime::BroadcastReceiver<events::AppEvent>& seen) {
    return run_bounded(runtime_, [](corvane_runtime::BroadcastReceiver<events::AppEvent>& from)
                                     -> asio::awaitable<bool> {
      for (;;) {
        auto next = co_await from.recv();
        if (std::holds_alternative<corvane_runtime::Closed>(next)) co_return false;
        const auto* event = std::get_if<events::AppEvent>(&next);
        if (event && std::holds_alternative<events::Connected>(*event)) co_return true;
      }
    }(seen));
  }

  // A session of `device`'s, accepted unattended and opened with its key, then closed.
  bool internet_session(Uuid device) {
    auto seen = events_->subscribe();
    auto asking = request(fresh_uuid(), "Viewer PC", device);
    const Answer answer = answer_of(asking);
    if (!answer.accepted) return false;
    corvane_services_test::RawViewer viewer(runtime_);
    if (viewer.open("127.0.0.1", port_, kPassword, answer.key) != "ok" || !host_connected(seen)) return false;
    viewer.close();
    return wait_until([&] { return !lan_->has_active_session(); });
  }

  // A LAN viewer's session, accepted unattended on its request, then closed.
  bool lan_session() {
    auto seen = events_->subscribe();
    corvane_services_test::RawViewer viewer(runtime_);
    if (viewer.open("127.0.0.1", port_, kPassword) != "ok" || !viewer.send_request("Reconnector", "555000111")) {
      return false;
    }
    const bool accepted =
        viewer.answer(std::chrono::duration_cast<std::chrono::milliseconds>(corvane_test::kTestLimit)) == "accepted";
    if (!accepted || !host_connected(seen)) return false;
    viewer.close();
    return wait_until([&] { return !lan_->has_active_session(); });
  }

  // What the trail's entries say of the sessions and the requests: each line, each
  // session itemised or counted in a summary, each request written or counted as held back.
  struct Reading {
    std::size_t lines = 0;
    std::size_t summaries = 0;
    std::uint64_t sessions_itemised = 0;
    std::uint64_t sessions_summarised = 0;
    std::uint64_t requests_written = 0;
    std::uint64_t requests_held_back = 0;
  };
  static Reading read(const std::vector<corvane_common::audit::AuditEvent>& entries) {
    Reading reading;
    for (const auto& entry : entries) {
      ++reading.lines;
      const std::string subject = entry.subject.value_or("");
      if (entry.action == corvane_common::audit::kFoldedSessionsAction) {
        ++reading.summaries;
        reading.sessions_summarised += std::stoull(subject);
      } else if (entry.action == corvane_common::audit::kHeldBackAction) {
        ++reading.summaries;
        reading.requests_held_back += std::stoull(subject);
      } else if (entry.action.starts_with("Remote viewer connected")) {
        ++reading.sessions_itemised;
      } else if (entry.action.starts_with("Incoming connection request")) {
        ++reading.requests_written;
      }
    }
    return reading;
  }

  std::optional<corvane_runtime::TaskHandle<void>> writer_;
  corvane_runtime::Notify finish_;
};

// Entries that an allowance of `limits` lets through in `lasting`.
std::uint64_t allowed(const corvane_common::audit::PeerEntryLimits& limits, std::chrono::steady_clock::duration lasting) {
  return limits.total_burst + static_cast<std::uint64_t>(lasting / limits.total_refill);
}

// Summaries of `limits` in `lasting`: those whose periods fit, and the one the end writes.
std::uint64_t summaries(const corvane_common::audit::PeerEntryLimits& limits,
                        std::chrono::steady_clock::duration lasting) {
  const auto longest = std::max(limits.max_summary_period, limits.summary_period);
  std::uint64_t count = 1;
  auto period = limits.summary_period;
  for (auto at = period; at <= lasting; at += period) {
    ++count;
    period = std::min(2 * period, longest);
  }
  return count;
}

// The whole trail that peers nobody decided on can write in `lasting`: the requests the
// request allowance lets through, each itemised session with at most its request (when
// that was held back), its acceptance and its arrival, and the summaries of both.
std::uint64_t trail_bound(std::chrono::steady_clock::duration lasting) {
  const auto requests = corvane_common::audit::PeerEntryLimits{};
  const auto sessions = corvane_common::audit::session_entry_limits();
  return allowed(requests, lasting) + 3 * allowed(sessions, lasting) + summaries(requests, lasting) +
         summaries(sessions, lasting);
}

TEST_F(UnattendedTrailTest, SessionsNobodyDecidedOnStayWithinTheTrailsBoundAndEachIsCounted) {
  EXPECT_LE(trail_bound(24h), 582u) << "the bound the trail states for a day";
  set_password(true);
  const auto decoys = [&] {
    // Requests that never come to a session spend the requests' allowance first, so that
    // the sessions' own requests are held back and written with them.
    for (int device = 0; device < 6; ++device) {
      const Uuid made_up = fresh_uuid();
      for (int round = 0; round < 5; ++round) {
        auto asking = request(fresh_uuid(), "Decoy", made_up);
        EXPECT_TRUE(answer_of(asking).accepted);
      }
    }
  };
  const struct {
    const char* name;
    std::function<void()> before;
    std::function<bool()> session;
    std::size_t sessions;
  } patterns[] = {
      {"internet: requests that never come, then ever new devices", decoys,
       [&] { return internet_session(fresh_uuid()); }, 24},
      {"internet: one device reconnecting", [] {}, [&] { return internet_session(viewer_id_); }, 10},
      {"LAN: one viewer reconnecting", [] {}, [&] { return lan_session(); }, 10},
  };
  for (const auto& pattern : patterns) {
    SCOPED_TRACE(pattern.name);
    const auto trail = corvane_common::audit::AuditLog::memory_only();
    open_trail(trail);
    const auto start = std::chrono::steady_clock::now();
    pattern.before();
    std::uint64_t opened = 0;
    for (std::size_t i = 0; i < pattern.sessions; ++i) opened += pattern.session() ? 1 : 0;
    const auto lasting = std::chrono::steady_clock::now() - start;
    finish_trail();
    EXPECT_EQ(opened, pattern.sessions);
    const Reading reading = read(trail.entries());
    EXPECT_EQ(reading.sessions_itemised + reading.sessions_summarised, opened)
        << reading.sessions_itemised << " itemised, " << reading.sessions_summarised << " summarised";
    EXPECT_LE(reading.lines, trail_bound(lasting));
  }
}

// The program ends in order while sessions are still counted for a summary that is not
// yet due: the real audit writer puts every session and every request in the file.
TEST_F(UnattendedTrailTest, AnOrderlyShutdownWritesWhatTheSummariesStillCount) {
  const corvane_test::TempDir dir;
  const auto paths = corvane_common::paths::AppPaths::under(dir.path());
  auto session_limits = corvane_common::audit::session_entry_limits();
  session_limits.summary_period = 300ms;
  const auto trail = corvane_common::audit::AuditLog::open(paths, {}, session_limits);
  network_->install_audit(trail);
  app::NativeThreads threads;
  threads.spawn_audit_writer(*events_, trail);
  set_password(true);
  const auto file = [&] {
    std::vector<corvane_common::audit::AuditEvent> entries;
    std::ifstream in(paths.logs_dir / "audit.jsonl");
    for (std::string line; std::getline(in, line);) {
      if (auto entry = corvane_common::audit::from_json_line(line)) entries.push_back(std::move(*entry));
    }
    return entries;
  };
  constexpr std::size_t kFirst = 12;
  constexpr std::size_t kThen = 6;
  for (std::size_t i = 0; i < kFirst; ++i) ASSERT_TRUE(lan_session()) << "session " << i + 1;
  ASSERT_TRUE(wait_until([&] { return read(file()).sessions_summarised > 0; })) << "no first summary";
  for (std::size_t i = 0; i < kThen; ++i) ASSERT_TRUE(lan_session()) << "session " << kFirst + i + 1;

  // The program's end: the network side, then the threads, the audit writer's last.
  run_bounded(runtime_, network_->shutdown());
  threads.stop();
  const Reading reading = read(file());
  EXPECT_EQ(reading.sessions_itemised + reading.sessions_summarised, kFirst + kThen)
      << reading.sessions_itemised << " itemised, " << reading.sessions_summarised << " summarised";
  EXPECT_EQ(reading.requests_written + reading.requests_held_back, kFirst + kThen)
      << reading.requests_written << " written, " << reading.requests_held_back << " held back";
}

// An attended host (a password, no unattended access) judges a relayed requester as its LAN
// host will before the user sees the request, again when the user approves it, and when it
// joins the relay: a requester blocked by its own failed passwords is refused with the wait,
// and the block that strangers' guesses put on every requester never seen before costs no
// session that the user approved.
class AttendedRelayTest : public NetworkRelayTest {
protected:
  AttendedRelayTest() : NetworkRelayTest(long_blocks(), kPatientWait) {
    settings_.relay_connect_limit = kPatientWait;
    settings_.max_approval_window = 10min;
    security_.approval_timeout_secs = 600;  // a request waits for the user past every guess
    session_limit_ = 3 * kPatientWait;
  }

  static ls::LanSessionSettings long_blocks() {
    auto settings = patient_settings();
    settings.throttle_unit = 10min;        // every block outlasts the test,
    settings.relayed_overall_cap = 10min;  // the one never-seen requesters share too
    return settings;
  }

  struct Reading {
    bool shown = false;  // the host's user saw the request
    std::string outcome;  // the viewer's: "ok", its error, or "refused: " and the reason
  };

  // Whether the request of `session` has been shown to the host's user.
  bool was_shown(Uuid session) {
    run_bounded(runtime_, [](corvane_runtime::BroadcastReceiver<events::AppEvent>& from,
                             std::set<Uuid>& shown) -> asio::awaitable<void> {
      for (;;) {
        auto next = co_await corvane_runtime::timeout(1ms, from.recv());
        if (!next) co_return;
        const auto* event = std::get_if<events::AppEvent>(&*next);
        const auto* asked = event ? std::get_if<events::ConnectionRequest>(event) : nullptr;
        if (asked) shown.insert(asked->session_id);
      }
    }(events_seen_, shown_));
    return shown_.contains(session);
  }

  // One session through the relay asked for by `requester`, which the host's user approves
  // once it is shown, and opened with `password`.
  Reading attempt(Uuid requester, std::string password) {
    const Uuid session = fresh_uuid();
    auto asking = request(session, "Viewer PC", requester, corvane_test::kTestLimit);
    Reading reading;
    EXPECT_TRUE(wait_until([&] { return asking.is_finished() || was_shown(session); }));
    reading.shown = was_shown(session);
    if (reading.shown) {
      (void)run_bounded(runtime_, network_->respond_connection_request(SessionId(session).to_string(), true));
    }
    const Answer answer = answer_of(asking);
    if (!answer.accepted) {
      reading.outcome = "refused: " + answer.reason;
      return reading;
    }
    reading.outcome = open_session(through_relay(session), answer, std::move(password));
    return reading;
  }

  // The wait that a refusal for now gives, when it is one for the requester's own failures.
  static std::optional<std::chrono::seconds> own_wait(const std::string& outcome) {
    return wait_in(outcome, "refused: Connection rejected: the remote PC refuses new sessions from this PC for now, "
                            "after failed password attempts; try again in ");
  }
  // The same for the block that requesters never seen before share.
  static std::optional<std::chrono::seconds> shared_wait(const std::string& outcome) {
    return wait_in(outcome, "refused: Connection rejected: the remote PC refuses new sessions from PCs it has not "
                            "admitted before for now, after failed password attempts from other PCs; try again in ");
  }
  static std::optional<std::chrono::seconds> wait_in(const std::string& outcome, std::string_view prefix) {
    if (!outcome.starts_with(prefix) || !outcome.ends_with(" s")) return std::nullopt;
    return std::chrono::seconds(std::stoll(outcome.substr(prefix.size())));
  }

  std::set<Uuid> shown_;
};

// A requester whose own wrong passwords blocked its relayed viewer is refused with the
// wait, and its request is never shown to the user, who could only approve a session that
// then never opens.
TEST_F(AttendedRelayTest, ARequesterBlockedByItsOwnFailuresIsRefusedWithTheWaitUnshown) {
  set_password(false);
  const Uuid guesser = fresh_uuid();
  for (int guess = 1; guess <= 4; ++guess) {
    const Reading reading = attempt(guesser, "wrong");
    EXPECT_TRUE(reading.shown) << guess;
    EXPECT_EQ(reading.outcome, kWrongPassword) << guess;
  }
  const Reading blocked = attempt(guesser, kPassword);
  EXPECT_FALSE(blocked.shown) << "the user was asked about a session the host would refuse";
  const auto wait = own_wait(blocked.outcome);
  EXPECT_TRUE(wait.has_value()) << blocked.outcome;
  EXPECT_GT(wait.value_or(0s), lan_settings_.throttle_cap - 1min);
  EXPECT_LE(wait.value_or(0s), lan_settings_.throttle_cap);
  EXPECT_EQ(relay_.pairings(), 4u);
}

// A requester whose own failures block it while its request waits for the user: the user's
// approval is answered with the refusal and its wait, not an acceptance that then waits for
// a relay the host never joins. The user reads why and the same wait, and the trail keeps
// the approval with what became of it.
TEST_F(AttendedRelayTest, ARequesterBlockedWhileItsRequestWaitsIsRefusedWhenTheUserApproves) {
  const auto trail = corvane_common::audit::AuditLog::memory_only();
  network_->install_audit(trail);
  set_password(false);
  const Uuid guesser = fresh_uuid();
  const Uuid waiting = fresh_uuid();
  auto asking = request(waiting, "Viewer PC", guesser, corvane_test::kTestLimit);
  ASSERT_TRUE(wait_until([&] { return was_shown(waiting); }));
  for (int guess = 1; guess <= 4; ++guess) EXPECT_EQ(attempt(guesser, "wrong").outcome, kWrongPassword) << guess;

  const auto approving = run_bounded(runtime_, network_->respond_connection_request(SessionId(waiting).to_string(), true));
  ASSERT_FALSE(approving.ok()) << "the user is told the approval came to nothing";
  const Answer answer = answer_of(asking);
  EXPECT_FALSE(answer.accepted) << "accepted, and then left waiting";
  EXPECT_FALSE(answer.key.has_value());
  const auto wait = own_wait("refused: " + answer.reason);
  ASSERT_TRUE(wait.has_value()) << answer.reason;
  EXPECT_FALSE(network_->approved_session_id() == SessionId(waiting));

  const std::string why = "The requesting PC is refused for now after failed password attempts; it was told to try "
                          "again in " + std::to_string(wait->count()) + " s";
  EXPECT_EQ(approving.error().to_string(), "Network error: " + why);
  // The user's decision, and right after it what came of it, under the same requester.
  std::vector<std::string> lines;
  for (const auto& entry : trail.entries()) lines.push_back(entry.action + " / " + entry.subject.value_or("-"));
  const auto decision = std::find(lines.rbegin(), lines.rend(), "Connection accepted by user / Viewer PC (" +
                                                                    std::string(kViewerAddress) + ")");
  ASSERT_NE(decision, lines.rend()) << ::testing::PrintToString(lines);
  EXPECT_EQ(std::vector<std::string>(decision.base(), lines.end()),
            std::vector<std::string>{"Accepted connection not opened: " + why + " / Viewer PC (" +
                                     std::string(kViewerAddress) + ")"})
      << ::testing::PrintToString(lines);
}

// Strangers' wrong passwords, guessed unattended, block every requester never seen before.
// Unattended, such a requester is refused in words of what happened and with the wait;
// attended, it is still shown, and the session its user approves opens through the relay.
TEST_F(AttendedRelayTest, StrangersGuessesCostNoSessionTheUserApproves) {
  set_password(true);
  for (int stranger = 1; stranger <= 4; ++stranger) {
    EXPECT_EQ(attempt(fresh_uuid(), "wrong").outcome, kWrongPassword) << stranger;
  }
  const Uuid newcomer = fresh_uuid();
  const Reading unattended = attempt(newcomer, kPassword);
  EXPECT_FALSE(unattended.shown);
  const auto wait = shared_wait(unattended.outcome);
  EXPECT_TRUE(wait.has_value()) << unattended.outcome;
  EXPECT_LE(wait.value_or(0s), lan_settings_.relayed_overall_cap);

  set_password(false);
  const Reading approved = attempt(newcomer, kPassword);
  EXPECT_TRUE(approved.shown);
  EXPECT_EQ(approved.outcome, "ok") << "strangers' guesses cost a session the user approved";
  EXPECT_TRUE(frame_arrives());
  EXPECT_EQ(relay_.pairings(), 5u);
}

}  // namespace
}  // namespace corvane_services::managers::network
