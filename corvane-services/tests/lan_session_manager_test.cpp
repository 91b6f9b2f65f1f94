// The LAN session manager hosting a real X server's screen on a loopback listener, with a
// real viewer (a second LanHost in viewer mode) connecting, being approved through the
// request handler, receiving JPEG frames and driving the host's pointer and keys.
#include "corvane_services/managers/lan_session.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <optional>
#include <sstream>
#include <thread>

#include <boost/asio/ip/tcp.hpp>

#include "corvane_network/lan_session/viewer.hpp"
#include "corvane_network/lan_session/wire.hpp"
#include "corvane_runtime/runtime.hpp"
#include "corvane_runtime/task.hpp"
#include "corvane_runtime/time.hpp"
#include "corvane_test/run_bounded.hpp"
#include "corvane_test/event_window.hpp"
#include "corvane_test/scoped_env.hpp"
#include "corvane_test/subprocess.hpp"
#include "corvane_test/xvfb.hpp"

namespace corvane_services::managers::lan_session {
namespace {

namespace asio = boost::asio;
namespace ls = corvane_network::lan_session;
using namespace std::chrono_literals;
using corvane_test::run_bounded;
using corvane_test::wait_until;
using corvane_input::injector::InputInjector;

// Notes how a viewer heard its session end (a ViewingEnd, -1 until then).
asio::awaitable<void> note_end(std::shared_ptr<std::atomic<int>> heard, ls::ViewingEnd end) {
  heard->store(static_cast<int>(end));
  co_return;
}

ls::LanSessionSettings short_settings() {
  ls::LanSessionSettings settings;
  settings.rejection_reset_delay = 100ms;
  settings.handshake_timeout = 5s;
  return settings;
}

class LanSessionManagerTest : public ::testing::Test {
protected:
  explicit LanSessionManagerTest(std::vector<std::string> server_arguments = {},
                                 std::chrono::milliseconds still_frame_period = 1s,
                                 std::chrono::milliseconds capture_failure_limit = 20s)
      : xvfb_(corvane_test::Xvfb::Options{320, 240, 24, std::move(server_arguments)}),
        display_("DISPLAY", xvfb_.display()),
        manager_(ls::LanHost::create(short_settings()),
                 LanSessionManagerOptions{{asio::ip::address_v4::loopback(), 0}, still_frame_period,
                                          capture_failure_limit}),
        input_(InputInjector::create(xvfb_.display())) {
    runtime_.start();
    // The orchestration's handler, reduced to an immediate accept from a task of its own.
    manager_.set_request_handler([this](std::uint64_t conn_id, const std::array<std::string, 3>& texts) {
      requests_.push_back({conn_id, texts[0], texts[1]});
      ++request_count_;
      if (!approve_) return;
      corvane_runtime::spawn(runtime_.executor(), [this, conn_id]() -> asio::awaitable<void> {
        auto answering = manager_.answer_request(conn_id, true, "", permissions_);
        (void)co_await std::move(answering);
      }).detach();
    });
  }

  ~LanSessionManagerTest() override {
    run_bounded(runtime_, viewer_.shutdown());
    run_bounded(runtime_, viewer_host_->shutdown());
    run_bounded(runtime_, manager_.shutdown());
    run_bounded(runtime_, capture_.stop());
  }

  // Hosts on a port the system chose, which a parallel test cannot take meanwhile.
  void host() {
    ASSERT_TRUE(run_bounded(runtime_, manager_.start_host_listener(capture_, input_)).ok());
    port_ = manager_.listen_endpoint().port();
  }

  corvane_core::Result<void> connect(ls::LanViewer& viewer, ls::Clock::duration decision_timeout = 10s) {
    return run_bounded(runtime_, [&]() -> asio::awaitable<corvane_core::Result<void>> {
      auto connecting = ls::connect_any({"127.0.0.1"}, port_, short_settings());
      auto stream = co_await std::move(connecting);
      if (!stream) co_return std::move(stream).error();
      ls::ViewerRequest request;
      request.request = ls::ConnectionRequestTexts{"Viewer PC", "123456789"};
      request.decision_timeout = decision_timeout;
      viewing_end_->store(-1);
      request.ended = [heard = viewing_end_](ls::ViewingEnd end) { return note_end(heard, end); };
      auto requesting = viewer.request_session(std::move(*stream), std::move(request));
      co_return co_await std::move(requesting);
    }());
  }

  void send(ls::LanRecordKind kind, ls::Bytes payload) {
    ASSERT_TRUE(viewer_host_->send_record(ls::kind_byte(kind), std::move(payload)).ok());
  }

  // Once the host's input task has handled a request sent after everything before it,
  // everything before it was applied or dropped.
  void wait_for_input_applied() {
    const int before = request_count_.load();
    send(ls::LanRecordKind::ConnectionRequest, ls::encode_connection_request("marker", "000000000"));
    ASSERT_TRUE(wait_until([&] { return request_count_.load() > before; }));
  }

  static ls::Bytes remote_frame(const std::shared_ptr<ls::LanHost>& host) { return host->remote_frame(); }

  std::pair<int, int> pointer() const { return xvfb_.pointer_location(); }

  struct Request {
    std::uint64_t conn_id;
    std::string name, address;
  };

  corvane_test::Xvfb xvfb_;
  corvane_test::ScopedEnv display_;
  std::uint16_t port_ = 0;
  corvane_runtime::Runtime runtime_{"lan-manager-test", 2};
  LanSessionManager manager_;
  CaptureService capture_;
  InputService input_;
  std::vector<Request> requests_;  // touched only on the input task until read after a wait
  std::atomic<int> request_count_{0};
  std::atomic<bool> approve_{true};
  std::uint32_t permissions_ = 127;
  std::shared_ptr<ls::LanHost> viewer_host_ = ls::LanHost::create(short_settings());
  ls::LanViewer viewer_{viewer_host_};
  // How the viewer's last session ended, as its `ended` heard it; -1 while it has not.
  std::shared_ptr<std::atomic<int>> viewing_end_ = std::make_shared<std::atomic<int>>(-1);
};

TEST_F(LanSessionManagerTest, ApprovedViewerReceivesFramesAndDrivesPointerAndKeys) {
  host();
  EXPECT_TRUE(manager_.is_online());
  ASSERT_TRUE(connect(viewer_).ok());
  ASSERT_EQ(requests_.size(), 1u);
  EXPECT_EQ(requests_[0].name, "Viewer PC");
  EXPECT_EQ(requests_[0].address, "123456789");
  EXPECT_TRUE(manager_.host()->is_approved(requests_[0].conn_id));

  ASSERT_TRUE(wait_until([&] { return remote_frame(viewer_host_).size() > 2; }));
  const auto frame = remote_frame(viewer_host_);
  EXPECT_EQ(frame[0], 0xFF);
  EXPECT_EQ(frame[1], 0xD8);  // a JPEG image

  send(ls::LanRecordKind::MouseMove, ls::encode_mouse_move(37, 41));
  ASSERT_TRUE(wait_until([&] { return pointer() == std::make_pair(37, 41); }));

  // Shift held by the viewer is released when the viewer goes.
  send(ls::LanRecordKind::Key, ls::encode_key(0x10, true, 0, false));
  ASSERT_TRUE(wait_until([&] { return input_.injector()->held_keys().size() == 1; }));
  run_bounded(runtime_, viewer_host_->reset());
  EXPECT_TRUE(wait_until([&] { return input_.injector()->held_keys().empty(); }));
  EXPECT_TRUE(wait_until([&] { return manager_.host()->current_conn_id() == 0; }));
}

TEST_F(LanSessionManagerTest, EachKindOfInputNeedsItsOwnPermissionBit) {
  host();
  ASSERT_TRUE(connect(viewer_).ok());
  approve_ = false;  // from now on requests are only markers
  corvane_test::EventWindow window(xvfb_.display());
  struct Kind {
    const char* name;
    std::uint32_t needs;
    std::vector<std::pair<ls::LanRecordKind, ls::Bytes>> records;
  };
  int step = 0;
  const auto kinds = [&step]() {
    ++step;  // a new place for every move, so that each one shows
    return std::vector<Kind>{
        {"move", kPermitPointer, {{ls::LanRecordKind::MouseMove, ls::encode_mouse_move(10 + step, 20 + step)}}},
        {"button",
         kPermitPointer,
         {{ls::LanRecordKind::MouseButton, ls::encode_mouse_button(0, true)},
          {ls::LanRecordKind::MouseButton, ls::encode_mouse_button(0, false)}}},
        {"scroll", kPermitPointer, {{ls::LanRecordKind::Scroll, ls::encode_scroll(0, 1)}}},
        {"key",
         kPermitKeyboard,
         {{ls::LanRecordKind::Key, ls::encode_key(0x41, true, 0, false)},
          {ls::LanRecordKind::Key, ls::encode_key(0x41, false, 0, false)}}},
    };
  };
  for (const std::uint32_t mask : {0u, kPermitPointer, kPermitKeyboard, kPermitPointer | kPermitKeyboard, 127u}) {
    manager_.set_permissions(mask);
    for (const auto& kind : kinds()) {
      const auto before = pointer();
      for (const auto& [record, payload] : kind.records) send(record, payload);
      wait_for_input_applied();
      const bool allowed = (mask & kind.needs) != 0;
      const std::string what = std::string(kind.name) + " with permissions " + std::to_string(mask);
      if (std::string_view(kind.name) == "move") {
        if (allowed) {
          EXPECT_TRUE(wait_until([&] { return pointer() != before; })) << what;
        } else {
          EXPECT_EQ(pointer(), before) << what;
        }
      } else if (allowed) {
        // A press and a release each; the server may deliver them after the marker.
        EXPECT_TRUE(window.next_input() && window.next_input()) << what;
      } else {
        EXPECT_TRUE(window.nothing_pending()) << what;
      }
    }
  }
}

TEST_F(LanSessionManagerTest, InputStopsWithTheApproval) {
  host();
  ASSERT_TRUE(connect(viewer_).ok());
  send(ls::LanRecordKind::Key, ls::encode_key(0x10, true, 0, false));
  ASSERT_TRUE(wait_until([&] { return input_.injector()->held_keys().size() == 1; }));
  approve_ = false;
  manager_.host()->withdraw_approval(manager_.host()->current_conn_id());
  send(ls::LanRecordKind::Key, ls::encode_key(0x11, true, 0, false));
  send(ls::LanRecordKind::Key, ls::encode_key(0x10, false, 0, false));
  wait_for_input_applied();
  EXPECT_EQ(input_.injector()->held_keys().size(), 1u) << "neither applied";
}

TEST_F(LanSessionManagerTest, ANewPeerIsNeverHeldToAnEarlierPeersKeysOrInput) {
  host();
  ASSERT_TRUE(connect(viewer_).ok());
  const auto first = manager_.host()->current_conn_id();
  send(ls::LanRecordKind::Key, ls::encode_key(0x10, true, 0, false));
  ASSERT_TRUE(wait_until([&] { return input_.injector()->held_keys().size() == 1; }));
  run_bounded(runtime_, viewer_host_->reset());
  ASSERT_TRUE(wait_until([&] { return manager_.host()->current_conn_id() == 0; }));
  ASSERT_TRUE(connect(viewer_).ok());
  EXPECT_NE(manager_.host()->current_conn_id(), first);
  // The second peer presses a key; the first peer's departure, however late it comes,
  // releases only what the first peer pressed.
  send(ls::LanRecordKind::Key, ls::encode_key(0x11, true, 0, false));
  wait_for_input_applied();
  const auto held = input_.injector()->held_keys();
  ASSERT_EQ(held.size(), 1u);
  EXPECT_EQ(held.front().key_code, 0x11u);
}

TEST_F(LanSessionManagerTest, RejectedOrUnansweredViewerGetsNoFrames) {
  approve_ = false;
  host();
  std::optional<corvane_core::Result<void>> outcome;
  std::thread connecting([&] { outcome.emplace(connect(viewer_)); });
  ASSERT_TRUE(wait_until([&] { return request_count_.load() == 1; }));
  // Several frames started (each after the one before ended) while attached, unapproved.
  const std::uint64_t before = manager_.frames_started();
  ASSERT_TRUE(wait_until([&] { return manager_.frames_started() >= before + 5; }));
  EXPECT_TRUE(remote_frame(viewer_host_).empty());
  const auto conn_id = manager_.host()->current_conn_id();
  ASSERT_TRUE(run_bounded(runtime_, manager_.answer_request(conn_id, false, "  Not now  ")).ok());
  connecting.join();
  ASSERT_TRUE(outcome.has_value());
  ASSERT_FALSE(outcome->ok());
  EXPECT_EQ(outcome->error().text(), "Not now");
  EXPECT_TRUE(remote_frame(viewer_host_).empty());
  EXPECT_TRUE(wait_until([&] { return manager_.host()->current_conn_id() == 0; }));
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
  EXPECT_TRUE(wait_until([&] { return manager_.host()->current_conn_id() == 0; }));
  // An answer that comes too late reaches nobody and approves nothing.
  const auto late = run_bounded(runtime_, manager_.answer_request(requests_.front().conn_id, true, ""));
  EXPECT_FALSE(manager_.host()->has_approved_peer());
  (void)late;
}

TEST_F(LanSessionManagerTest, EndSessionFreesThePortAndHostingAgainServesANewViewer) {
  host();
  ASSERT_TRUE(connect(viewer_).ok());
  run_bounded(runtime_, manager_.end_session());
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
  run_bounded(runtime_, viewer_host_->reset());
  ASSERT_TRUE(connect(viewer_).ok());
  EXPECT_TRUE(wait_until([&] { return remote_frame(viewer_host_).size() > 2; }));
}

// The host finds out that the screen changed from the X server's damage reports, or, on a
// server without them, by comparing the pixels it copied.
struct ScreenReports {
  const char* name;
  std::vector<std::string> server_arguments;
};

const ScreenReports kScreenReports[] = {{"DamageReports", {}}, {"PixelComparison", {"-extension", "DAMAGE"}}};

template <int kStillFrameMillis>
class ScreenStreamTest : public LanSessionManagerTest, public ::testing::WithParamInterface<ScreenReports> {
protected:
  ScreenStreamTest() : LanSessionManagerTest(GetParam().server_arguments, std::chrono::milliseconds(kStillFrameMillis)) {}

  // An approved viewer that holds its first frame, of a screen that a client of its own
  // can draw on.
  corvane_test::EventWindow& watched_screen() {
    window_.emplace(xvfb_.display());
    host();
    EXPECT_TRUE(connect(viewer_).ok());
    EXPECT_TRUE(wait_until([&] { return manager_.frames_sent() >= 1 && !remote_frame(viewer_host_).empty(); }));
    return *window_;
  }

  std::optional<corvane_test::EventWindow> window_;
};

using StillScreenTest = ScreenStreamTest<1000>;
// A still period far beyond the test: a frame after the first one can only come from a change.
using ChangedScreenTest = ScreenStreamTest<3'600'000>;

TEST_P(StillScreenTest, IsSentAboutOnceASecondNotEveryTick) {
  watched_screen();
  const std::uint64_t before = manager_.frames_sent();
  const std::uint64_t started = manager_.frames_started();
  std::this_thread::sleep_for(5s);
  const std::uint64_t sent = manager_.frames_sent() - before;
  // Every tick still looks (about 150 in 5 s); about 5 of them send.
  EXPECT_GT(manager_.frames_started() - started, 30u);
  EXPECT_GE(sent, 2u);
  EXPECT_LE(sent, 12u);
}

TEST_P(ChangedScreenTest, AChangedPixelIsSentAtTheNextTick) {
  auto& window = watched_screen();
  const std::uint64_t sent = manager_.frames_sent();
  const auto first = remote_frame(viewer_host_);
  window.fill(100, 100, 1, 1, 0xFF2010);
  ASSERT_TRUE(wait_until([&] { return manager_.frames_sent() > sent; }));
  EXPECT_TRUE(wait_until([&] { return remote_frame(viewer_host_) != first; }));
  // And another, where the first change was.
  const std::uint64_t again = manager_.frames_sent();
  const auto second = remote_frame(viewer_host_);
  window.fill(100, 100, 1, 1, 0x10F020);
  ASSERT_TRUE(wait_until([&] { return manager_.frames_sent() > again; }));
  EXPECT_TRUE(wait_until([&] { return remote_frame(viewer_host_) != second; }));
}

INSTANTIATE_TEST_SUITE_P(Screens, StillScreenTest, ::testing::ValuesIn(kScreenReports),
                         [](const auto& info) { return std::string(info.param.name); });
INSTANTIATE_TEST_SUITE_P(Screens, ChangedScreenTest, ::testing::ValuesIn(kScreenReports),
                         [](const auto& info) { return std::string(info.param.name); });

// A capture that fails, or that a client holding the display keeps waiting, gives the viewer
// its last frame again once per still period, so that the viewer, which lets go of a host
// that sends nothing, does not take this one for lost. Once it has not worked for the
// failure limit, this side ends the session and the viewer hears that the host ended it;
// one that works again before then leaves the session be.
class CaptureTroubleTest : public LanSessionManagerTest {
protected:
  static constexpr auto kStill = 1s;
  static constexpr auto kLimit = 4s;
  CaptureTroubleTest() : LanSessionManagerTest({}, kStill, kLimit) {}

  // Waits until `count` frames, each the same as `shown`, have reached the viewer.
  bool frames_again(const ls::Bytes& shown, int count) {
    int seen = 0;
    return wait_until([&] {
      const auto frame = viewer_host_->take_remote_frame();
      if (!frame.empty()) {
        EXPECT_EQ(frame, shown) << "a frame other than the last one shown";
        ++seen;
      }
      return seen >= count;
    });
  }
};

TEST_F(CaptureTroubleTest, TheLastFrameGoesAgainUntilTheLimitEndsTheSession) {
  // Whatever the test's end, the display is let go and closed, so the session can end.
  std::unique_ptr<Display, void (*)(Display*)> held(XOpenDisplay(xvfb_.display().c_str()), [](Display* display) {
    XUngrabServer(display);
    XCloseDisplay(display);
  });
  Display* holder = held.get();
  ASSERT_NE(holder, nullptr);
  struct Trouble {
    const char* name;
    std::function<void()> begin, end;
  };
  const Trouble troubles[] = {
      {"the capture fails", [&] { run_bounded(runtime_, capture_.stop()); },
       [&] { ASSERT_TRUE(run_bounded(runtime_, capture_.start(manager_.stream_settings())).ok()); }},
      {"a client holds the display",
       [&] {
         XGrabServer(holder);
         XSync(holder, False);
       },
       [&] {
         XUngrabServer(holder);
         XSync(holder, False);
       }},
  };
  host();
  for (const auto& trouble : troubles) {
    for (const bool works_again : {true, false}) {
      SCOPED_TRACE(std::string(trouble.name) + (works_again ? ", then works again" : ", past the limit"));
      (void)viewer_host_->take_remote_frame();  // one the last session left
      ASSERT_TRUE(connect(viewer_).ok());
      ASSERT_TRUE(wait_until([&] { return !remote_frame(viewer_host_).empty(); }));
      const auto shown = viewer_host_->take_remote_frame();  // a still screen: every frame alike
      const auto began = std::chrono::steady_clock::now();
      trouble.begin();
      ASSERT_TRUE(frames_again(shown, 2)) << "no frame while the capture gives none";
      if (works_again) {
        trouble.end();
        // Past the limit, counted from the trouble's start, the session is still there.
        std::this_thread::sleep_until(began + kLimit + kStill);
        EXPECT_EQ(viewing_end_->load(), -1) << "a capture that works again ended the session";
        EXPECT_TRUE(manager_.host()->has_approved_peer());
        run_bounded(runtime_, viewer_host_->reset());
      } else {
        EXPECT_TRUE(wait_until([&] { return viewing_end_->load() != -1; }));
        EXPECT_GE(std::chrono::steady_clock::now() - began, kLimit - kStill) << "ended long before the limit";
        EXPECT_EQ(viewing_end_->load(), static_cast<int>(ls::ViewingEnd::Closed)) << "the host was taken for lost";
        trouble.end();
      }
      ASSERT_TRUE(wait_until([&] { return !manager_.host()->has_peer(); }));
    }
  }
}

// A frame held up by a display server that stopped answering goes on using its X connection
// on the blocking pool after the stream is aborted: the end of the hosting waits for it.
TEST_F(CaptureTroubleTest, TheEndOfHostingWaitsForTheFrameAtWork) {
  host();
  ASSERT_TRUE(connect(viewer_).ok());
  ASSERT_TRUE(wait_until([&] { return !remote_frame(viewer_host_).empty(); }));
  const auto shown = viewer_host_->take_remote_frame();
  xvfb_.freeze();
  struct Thaw {
    corvane_test::Xvfb& xvfb;
    ~Thaw() { xvfb.thaw(); }
  } thaw_at_the_end{xvfb_};
  // The second frame since is the last one again, sent while the stream's frame waits for
  // the server.
  ASSERT_TRUE(frames_again(shown, 2));

  auto ending = corvane_runtime::spawn(runtime_.executor(), manager_.end_session());
  std::this_thread::sleep_for(kStill);
  EXPECT_FALSE(ending.is_finished()) << "the hosting ended while its frame was at work";
  xvfb_.thaw();
  ASSERT_TRUE(run_bounded(runtime_, ending.join()).ok());
  EXPECT_FALSE(manager_.is_online());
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
  ls::tcp::acceptor holder(io, {asio::ip::address_v4::loopback(), 0});
  LanSessionManager manager(ls::LanHost::create(short_settings()),
                            LanSessionManagerOptions{{asio::ip::address_v4::loopback(), holder.local_endpoint().port()}});
  const auto started = run_bounded(runtime_, manager.start_host_listener(capture_, input_));
  ASSERT_FALSE(started.ok());
  EXPECT_TRUE(started.error().text().starts_with("LAN session bind failed: ")) << started.error().text();
  EXPECT_FALSE(manager.is_online());
  EXPECT_EQ(manager.host()->mode(), ls::LanSessionMode::Idle) << "nothing hosts";
  run_bounded(runtime_, manager.shutdown());
}

}  // namespace
}  // namespace corvane_services::managers::lan_session
