// The LAN session manager hosting a real X server's screen on a loopback listener, with a
// real viewer (a second LanHost in viewer mode) connecting, being approved through the
// request handler, receiving JPEG frames and driving the host's pointer and keys.
#include "corvane_services/managers/lan_session.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <sstream>
#include <thread>

#include <boost/asio/ip/tcp.hpp>

#include "corvane_network/lan_session/viewer.hpp"
#include "corvane_network/lan_session/wire.hpp"
#include "corvane_runtime/runtime.hpp"
#include "corvane_runtime/task.hpp"
#include "corvane_runtime/time.hpp"
#include "corvane_test/scoped_env.hpp"
#include "corvane_test/subprocess.hpp"
#include "corvane_test/xvfb.hpp"

namespace corvane_services::managers::lan_session {
namespace {

namespace asio = boost::asio;
namespace ls = corvane_network::lan_session;
using namespace std::chrono_literals;
using corvane_input::injector::InputInjector;

template <class T>
T run(corvane_runtime::Runtime& runtime, asio::awaitable<T> body) {
  auto bounded = corvane_runtime::timeout(15s, std::move(body));
  auto outcome = corvane_runtime::block_on(runtime, std::move(bounded));
  if (!outcome) throw std::runtime_error("a test step did not end within its limit");
  return std::move(*outcome);
}

void run(corvane_runtime::Runtime& runtime, asio::awaitable<void> body) {
  auto bounded = corvane_runtime::timeout(15s, std::move(body));
  if (!corvane_runtime::block_on(runtime, std::move(bounded))) {
    throw std::runtime_error("a test step did not end within its limit");
  }
}

bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds limit = 10s) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!condition()) {
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

// A port that was free a moment ago on 127.0.0.1.
std::uint16_t free_loopback_port() {
  asio::io_context io;
  ls::tcp::acceptor probe(io, {asio::ip::address_v4::loopback(), 0});
  return probe.local_endpoint().port();
}

ls::LanSessionSettings short_settings() {
  ls::LanSessionSettings settings;
  settings.accept_wait = 100ms;
  settings.peer_poll_interval = 50ms;
  settings.rejection_reset_delay = 100ms;
  settings.handshake_timeout = 5s;
  return settings;
}

class LanSessionManagerTest : public ::testing::Test {
protected:
  LanSessionManagerTest()
      : xvfb_(corvane_test::Xvfb::Options{320, 240, 24}),
        display_("DISPLAY", xvfb_.display()),
        port_(free_loopback_port()),
        manager_(ls::LanHost::create(short_settings()),
                 LanSessionManagerOptions{{asio::ip::address_v4::loopback(), port_}}),
        input_(InputInjector::create(xvfb_.display())) {
    runtime_.start();
    // The orchestration's handler, reduced to an immediate accept from a task of its own.
    manager_.set_request_handler([this](std::uint64_t conn_id, const std::array<std::string, 3>& texts) {
      requests_.push_back({conn_id, texts[0], texts[1]});
      if (!approve_) return;
      corvane_runtime::spawn(runtime_.executor(), [this, conn_id]() -> asio::awaitable<void> {
        auto answering = manager_.answer_request(conn_id, true, "", permissions_);
        (void)co_await std::move(answering);
      }).detach();
    });
  }

  ~LanSessionManagerTest() override {
    run(runtime_, viewer_.shutdown());
    run(runtime_, viewer_host_->shutdown());
    run(runtime_, manager_.shutdown());
  }

  void host() { ASSERT_TRUE(run(runtime_, manager_.start_host_listener(capture_, input_)).ok()); }

  corvane_core::Result<void> connect(ls::LanViewer& viewer, ls::Clock::duration decision_timeout = 10s) {
    return run(runtime_, [&]() -> asio::awaitable<corvane_core::Result<void>> {
      auto connecting = ls::connect_any({"127.0.0.1"}, port_, short_settings());
      auto stream = co_await std::move(connecting);
      if (!stream) co_return std::move(stream).error();
      ls::ViewerRequest request;
      request.request = ls::ConnectionRequestTexts{"Viewer PC", "123456789"};
      request.decision_timeout = decision_timeout;
      auto requesting = viewer.request_session(std::move(*stream), std::move(request));
      co_return co_await std::move(requesting);
    }());
  }

  void send(std::uint8_t kind, ls::Bytes payload) {
    ASSERT_TRUE(run(runtime_, viewer_host_->send_record(kind, std::move(payload))).ok());
  }

  ls::Bytes remote_frame(const std::shared_ptr<ls::LanHost>& host) {
    return run(runtime_, [host]() -> asio::awaitable<ls::Bytes> {
      auto frame = co_await host->remote_frame.read();
      co_return *frame;
    }());
  }

  std::pair<int, int> pointer() const { return xvfb_.pointer_location(); }

  struct Request {
    std::uint64_t conn_id;
    std::string name, address;
  };

  corvane_test::Xvfb xvfb_;
  corvane_test::ScopedEnv display_;
  std::uint16_t port_;
  corvane_runtime::Runtime runtime_{"lan-manager-test", 2};
  LanSessionManager manager_;
  CaptureService capture_;
  InputService input_;
  std::vector<Request> requests_;  // touched only on the input task until read after a wait
  bool approve_ = true;
  std::uint32_t permissions_ = 127;
  std::shared_ptr<ls::LanHost> viewer_host_ = ls::LanHost::create(short_settings());
  ls::LanViewer viewer_{viewer_host_};
};

TEST_F(LanSessionManagerTest, ApprovedViewerReceivesFramesAndDrivesPointerAndKeys) {
  host();
  EXPECT_TRUE(manager_.is_online());
  ASSERT_TRUE(connect(viewer_).ok());
  ASSERT_EQ(requests_.size(), 1u);
  EXPECT_EQ(requests_[0].name, "Viewer PC");
  EXPECT_EQ(requests_[0].address, "123456789");
  EXPECT_EQ(requests_[0].conn_id, manager_.host()->approved_conn_id.load());

  ASSERT_TRUE(eventually([&] { return remote_frame(viewer_host_).size() > 2; }));
  const auto frame = remote_frame(viewer_host_);
  EXPECT_EQ(frame[0], 0xFF);
  EXPECT_EQ(frame[1], 0xD8);  // a JPEG image

  send(ls::kind_byte(ls::LanRecordKind::MouseMove), ls::encode_mouse_move(37, 41));
  ASSERT_TRUE(eventually([&] { return pointer() == std::make_pair(37, 41); }));

  // Shift held by the viewer is released when the viewer goes.
  send(ls::kind_byte(ls::LanRecordKind::Key), ls::encode_key(0x10, true, 0, false));
  ASSERT_TRUE(eventually([&] { return input_.injector()->held_keys().size() == 1; }));
  run(runtime_, viewer_host_->reset());
  EXPECT_TRUE(eventually([&] { return input_.injector()->held_keys().empty(); }));
  EXPECT_TRUE(eventually([&] { return manager_.host()->current_conn_id.load() == 0; }));
}

TEST_F(LanSessionManagerTest, InputFollowsPermissionBitsAndApproval) {
  permissions_ = kPermitKeyboard;
  host();
  ASSERT_TRUE(connect(viewer_).ok());
  const auto before = pointer();
  send(ls::kind_byte(ls::LanRecordKind::MouseMove), ls::encode_mouse_move(before.first + 5, before.second + 5));
  send(ls::kind_byte(ls::LanRecordKind::Key), ls::encode_key(0x10, true, 0, false));
  // Events are applied in order, so once the key is held the move was judged too.
  ASSERT_TRUE(eventually([&] { return input_.injector()->held_keys().size() == 1; }));
  EXPECT_EQ(pointer(), before);

  manager_.host()->withdraw_approval(manager_.host()->approved_conn_id.load());
  send(ls::kind_byte(ls::LanRecordKind::Key), ls::encode_key(0x11, true, 0, false));
  send(ls::kind_byte(ls::LanRecordKind::Key), ls::encode_key(0x10, false, 0, false));
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(input_.injector()->held_keys().size(), 1u);  // neither applied
}

TEST_F(LanSessionManagerTest, SecondViewerIsRefusedWhileOneIsConnected) {
  host();
  ASSERT_TRUE(connect(viewer_).ok());
  // No connection is taken while a peer is attached: the second waits in the backlog
  // until its handshake gives up.
  auto impatient = short_settings();
  impatient.handshake_timeout = 1s;
  auto second_host = ls::LanHost::create(impatient);
  ls::LanViewer second(second_host);
  const auto refused = connect(second);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().text(), "P2P handshake timed out");
  EXPECT_EQ(requests_.size(), 1u);
  // The first viewer is still served.
  run(runtime_, [&]() -> asio::awaitable<void> {
    auto frame = co_await viewer_host_->remote_frame.write();
    frame->clear();
  }());
  EXPECT_TRUE(eventually([&] { return !remote_frame(viewer_host_).empty(); }));
  run(runtime_, second.shutdown());
  run(runtime_, second_host->shutdown());
}

TEST_F(LanSessionManagerTest, RejectedOrUnansweredViewerGetsNoFrames) {
  approve_ = false;
  host();
  std::optional<corvane_core::Result<void>> outcome;
  std::thread connecting([&] { outcome.emplace(connect(viewer_)); });
  ASSERT_TRUE(eventually([&] { return manager_.host()->current_conn_id.load() != 0; }));
  std::this_thread::sleep_for(300ms);  // several frame ticks while attached, unapproved
  EXPECT_TRUE(remote_frame(viewer_host_).empty());
  const auto conn_id = manager_.host()->current_conn_id.load();
  ASSERT_TRUE(run(runtime_, manager_.answer_request(conn_id, false, "  Not now  ")).ok());
  connecting.join();
  ASSERT_TRUE(outcome.has_value());
  ASSERT_FALSE(outcome->ok());
  EXPECT_EQ(outcome->error().text(), "Not now");
  EXPECT_TRUE(remote_frame(viewer_host_).empty());
  EXPECT_TRUE(eventually([&] { return manager_.host()->current_conn_id.load() == 0; }));
}

// The viewer's wait for the decision (125 s in use) ends its request and its connection, so
// the host's slot frees long before the host's own wait for an unapproved peer would.
TEST_F(LanSessionManagerTest, UnansweredRequestExpiresAndFreesTheHostsSlot) {
  approve_ = false;
  host();
  const auto started = std::chrono::steady_clock::now();
  const auto expired = connect(viewer_, 400ms);
  ASSERT_FALSE(expired.ok());
  EXPECT_EQ(expired.error().text(), "Connection request expired");
  EXPECT_GE(std::chrono::steady_clock::now() - started, 400ms);
  EXPECT_EQ(requests_.size(), 1u);
  EXPECT_TRUE(remote_frame(viewer_host_).empty());
  EXPECT_TRUE(eventually([&] { return manager_.host()->current_conn_id.load() == 0; }));
  // An answer that comes too late reaches nobody and approves nothing.
  const auto late = run(runtime_, manager_.answer_request(requests_.front().conn_id, true, ""));
  EXPECT_FALSE(manager_.host()->approved.load());
  (void)late;
}

TEST_F(LanSessionManagerTest, EndSessionFreesThePortAndHostingAgainServesANewViewer) {
  host();
  ASSERT_TRUE(connect(viewer_).ok());
  run(runtime_, manager_.end_session());
  EXPECT_FALSE(manager_.is_online());
  {
    // The port is free at once: the old accept loop has closed it.
    asio::io_context io;
    boost::system::error_code error;
    ls::tcp::acceptor probe(io);
    probe.open(ls::tcp::v4());
    probe.set_option(ls::tcp::acceptor::reuse_address(true));
    probe.bind({asio::ip::address_v4::loopback(), port_}, error);
    EXPECT_FALSE(error) << error.message();
  }
  // Disconnect, then serve again, twice in a row without waiting.
  host();
  host();
  EXPECT_TRUE(manager_.is_online());
  run(runtime_, viewer_host_->reset());
  ASSERT_TRUE(connect(viewer_).ok());
  EXPECT_TRUE(eventually([&] { return remote_frame(viewer_host_).size() > 2; }));
}

TEST_F(LanSessionManagerTest, StreamSettingsAreClampedJpeg) {
  struct Case {
    std::uint32_t fps;
    std::uint8_t quality;
    const char* compression;
    std::uint32_t want_fps;
    std::uint8_t want_quality;
    long want_period_ms;
  };
  for (const Case& c : {Case{60, 100, "jpeg", 30, 92, 33}, Case{10, 50, "webp", 24, 80, 41},
                        Case{0, 0, "raw", 24, 80, 41}, Case{27, 85, "jpeg", 27, 85, 37}}) {
    corvane_common::config::CaptureSettings configured;
    configured.target_fps = c.fps;
    configured.image_quality = c.quality;
    configured.compression = c.compression;
    manager_.set_capture_settings(configured);
    const auto settings = manager_.stream_settings();
    EXPECT_EQ(settings.compression, "jpeg");
    EXPECT_EQ(settings.target_fps, c.want_fps);
    EXPECT_EQ(settings.image_quality, c.want_quality);
    EXPECT_EQ(LanSessionManager::stream_period(settings.target_fps).count(), c.want_period_ms);
  }
  EXPECT_EQ(LanSessionManager::stream_period(0).count(), 1000);
  EXPECT_EQ(LanSessionManager::stream_period(1000).count(), 16);
}

TEST_F(LanSessionManagerTest, BindFailureIsReportedAndLeavesNothingListening) {
  asio::io_context io;
  ls::tcp::acceptor holder(io, {asio::ip::address_v4::loopback(), port_});
  const auto started = run(runtime_, manager_.start_host_listener(capture_, input_));
  ASSERT_FALSE(started.ok());
  EXPECT_TRUE(started.error().text().starts_with("LAN session bind failed: ")) << started.error().text();
  EXPECT_FALSE(manager_.is_online());
}

}  // namespace
}  // namespace corvane_services::managers::lan_session
