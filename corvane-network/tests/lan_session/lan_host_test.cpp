// LanHost over real loopback connections: admission with and without the session key, the
// one-peer rule, the read loop's gate on input, the unapproved-peer timer, decisions,
// frames for the approved peer only, broken peers, and the resets.
#include "corvane_network/lan_session/lan_host.hpp"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <fstream>

#include <gtest/gtest.h>

#include "corvane_network/lan_session/viewer.hpp"

#include "lan_test_support.hpp"

namespace corvane_network::lan_session {
namespace {

using namespace testing;

struct Admission {
  Result<std::uint64_t> host;
  Result<HandshakeOutcome> viewer;
};

// Runs a viewer's handshake against host->admit over a fresh loopback connection.
awaitable<Admission> admit(std::shared_ptr<LanHost> host, HandshakeRole viewer) {
  auto pair = co_await loopback_pair();
  const auto executor = co_await boost::asio::this_coro::executor;
  auto attach = corvane_runtime::spawn(executor, host->admit(std::move(pair.server)));
  auto viewer_side = handshake(std::move(pair.client), std::move(viewer), host->settings());
  auto viewer_outcome = co_await std::move(viewer_side);
  auto joined = co_await attach.join();
  auto attached = std::move(joined).value();
  co_return Admission{std::move(attached), std::move(viewer_outcome)};
}

awaitable<void> send(HandshakeOutcome& viewer, std::uint8_t kind, const Bytes& payload) {
  auto written = co_await write_record(viewer.write_half, *viewer.cipher, kind, payload);
  EXPECT_TRUE(written) << outcome_text(written);
}

// The next record the viewer receives: its kind and payload, "end", or the error.
awaitable<std::string> receive(HandshakeOutcome& viewer) {
  auto record = co_await read_record(viewer.read_half, *viewer.cipher);
  if (!record) co_return record.error().to_string();
  if (!*record) co_return "end";
  const Bytes& payload = (*record)->payload;
  co_return std::to_string((*record)->kind) + ":" + std::string(payload.begin(), payload.end());
}

class LanHostTest : public RuntimeTest {
protected:
  std::shared_ptr<LanHost> host_ = LanHost::create(fast_settings());
  EventCollector events_;

  void SetUp() override { host_->start_hosting(events_.sender()); }
  void TearDown() override { run(host_->shutdown()); }
};

TEST_F(LanHostTest, APeerWithoutTheSessionKeyIsHeardOnlyAfterApproval) {
  run([](std::shared_ptr<LanHost> host, EventCollector& events) -> awaitable<void> {
    auto admitted = co_await admit(host, viewer_role());
    if (!admitted.host || !admitted.viewer) {
      ADD_FAILURE() << outcome_text(admitted.host) << " / " << outcome_text(admitted.viewer);
      co_return;
    }
    auto& viewer = *admitted.viewer;
    EXPECT_EQ(host->current_conn_id(), 1u);
    EXPECT_FALSE(host->has_approved_peer());
    EXPECT_TRUE(host->has_peer());

    const Bytes move = encode_mouse_move(10, 20);
    const Bytes key = encode_key(0x41, true, 0, false);
    co_await send(viewer, 2, move);
    co_await send(viewer, 4, key);
    auto quiet = co_await events.stays_quiet();
    EXPECT_TRUE(quiet) << "input before approval never reaches the sink";

    const Bytes request = encode_connection_request("Desk \"PC\"\n", "123456789");
    co_await send(viewer, 17, request);
    auto event = co_await events.next();
    EXPECT_EQ(event, event_of(HostEvent::ConnectionRequest{{"Desk \"PC\"\n", "123456789", ""}}, 1));

    EXPECT_FALSE(host->approve(2)) << "not the current peer";
    EXPECT_TRUE(host->approve(1));
    // Records the host does not take are opened and dropped; the session goes on.
    const Bytes frame(3, 'f');
    const Bytes decision(1, 1);
    co_await send(viewer, 1, frame);
    co_await send(viewer, 18, decision);
    co_await send(viewer, 7, frame);
    co_await send(viewer, 2, move);
    event = co_await events.next();
    EXPECT_EQ(event, event_of(HostEvent::MouseMove{10, 20}, 1));
    co_await send(viewer, 17, request);
    event = co_await events.next();
    EXPECT_TRUE(event && std::holds_alternative<HostEvent::ConnectionRequest>(event->value) && event->conn_id == 1)
        << "a request passes from an approved peer too";
  }(host_, events_));
}

TEST_F(LanHostTest, TheApprovedSessionKeyAdmitsAtOnceAgainAndAgain) {
  run([](std::shared_ptr<LanHost> host, EventCollector& events) -> awaitable<void> {
    host->set_session_key(key_of(0x5e));
    for (std::uint64_t round = 1; round <= 2; ++round) {
      auto admitted = co_await admit(host, viewer_role(std::nullopt, key_of(0x5e)));
      if (!admitted.host || !admitted.viewer) {
        ADD_FAILURE() << outcome_text(admitted.host) << " / " << outcome_text(admitted.viewer);
        co_return;
      }
      EXPECT_TRUE(admitted.viewer->used_session_key);
      EXPECT_EQ(host->current_conn_id(), round);
      EXPECT_TRUE(host->is_approved(round));
      auto woken = corvane_runtime::timeout(1s, host->activity().notified());
      auto stream_woken = co_await std::move(woken);
      EXPECT_TRUE(stream_woken) << "admission wakes the frame stream";

      const Bytes scroll = encode_scroll(0, -3);
      co_await send(*admitted.viewer, 5, scroll);
      auto event = co_await events.next();
      EXPECT_EQ(event, event_of(HostEvent::Scroll{0, -3}, round));

      // The viewer leaves: its departure is reported once and the slot is free.
      admitted.viewer->write_half.shutdown_send();
      event = co_await events.next();
      EXPECT_EQ(event, event_of(HostEvent::PeerDisconnected{}, round));
      auto freed = co_await eventually([&] { return host->current_conn_id() == 0; });
      EXPECT_TRUE(freed);
      EXPECT_FALSE(host->has_approved_peer());
      EXPECT_FALSE(host->has_peer());
      auto quiet = co_await events.stays_quiet();
      EXPECT_TRUE(quiet);
    }
  }(host_, events_));
}

TEST_F(LanHostTest, ASecondPeerIsRefusedAfterItsHandshakeAndTheFirstIsUntouched) {
  run([](std::shared_ptr<LanHost> host, EventCollector& events) -> awaitable<void> {
    auto first = co_await admit(host, viewer_role());
    auto second = co_await admit(host, viewer_role());
    EXPECT_TRUE(first.host && first.viewer);
    EXPECT_EQ(outcome_text(second.host), "Network error: Another peer is already connected");
    if (!first.viewer || !second.viewer) {
      ADD_FAILURE() << "the refused viewer completes its handshake: " << outcome_text(second.viewer);
      co_return;
    }
    auto told = co_await receive(*second.viewer);
    EXPECT_EQ(told, std::string("18:") + '\0' + "Another peer is already connected");
    auto refused_end = co_await receive(*second.viewer);
    EXPECT_EQ(refused_end, "end") << "the refused peer's connection is closed";

    EXPECT_EQ(host->current_conn_id(), 1u);

    // A failed handshake takes no number either.
    auto pair = co_await loopback_pair();
    const Bytes wrong = frame_bytes(17, 6, Bytes(6, 0));
    co_await write_raw(pair.client, wrong);
    auto attaching = host->admit(std::move(pair.server));
    auto failed = co_await std::move(attaching);
    EXPECT_EQ(outcome_text(failed),
              "Network error: Peer uses an incompatible Corvane version (update both PCs)");

    EXPECT_TRUE(host->approve(1));
    const Bytes button = encode_mouse_button(0, true);
    co_await send(*first.viewer, 3, button);
    auto event = co_await events.next();
    EXPECT_EQ(event, event_of(HostEvent::MouseButton{0, true}, 1));
    // Neither refusal took a number: the next peer is the second.
    first.viewer->write_half.shutdown_both();
    const bool freed = co_await eventually([&] { return !host->has_peer(); });
    EXPECT_TRUE(freed);
    auto next = co_await admit(host, viewer_role());
    EXPECT_EQ(outcome_text(next.host), "ok");
    EXPECT_EQ(host->current_conn_id(), 2u);
  }(host_, events_));
}

// A host whose unapproved-peer timer runs one second.
class UnapprovedPeerTimerTest : public LanHostTest {
protected:
  static LanSessionSettings timer_settings() {
    auto settings = fast_settings();
    settings.unapproved_peer_timeout = 1s;
    return settings;
  }
  UnapprovedPeerTimerTest() { host_ = LanHost::create(timer_settings()); }
};

TEST_F(UnapprovedPeerTimerTest, APeerNobodyApprovesIsClosedAfterItsTime) {
  run([](std::shared_ptr<LanHost> host, EventCollector& events) -> awaitable<void> {
    const auto started = Clock::now();
    auto waiting = co_await admit(host, viewer_role());
    if (!waiting.viewer) co_return ADD_FAILURE();
    auto closed = co_await receive(*waiting.viewer);
    EXPECT_EQ(closed, "end");
    EXPECT_GE(Clock::now() - started, host->settings().unapproved_peer_timeout);
    auto freed = co_await eventually([&] { return host->current_conn_id() == 0; });
    EXPECT_TRUE(freed);
    EXPECT_FALSE(host->has_peer());
    auto quiet = co_await events.stays_quiet();
    EXPECT_TRUE(quiet) << "an unapproved peer's end reports nothing";

    // An approved peer stays past that time.
    auto approved = co_await admit(host, viewer_role());
    if (!approved.viewer) co_return ADD_FAILURE();
    EXPECT_TRUE(host->approve(2));
    co_await corvane_runtime::sleep(host->settings().unapproved_peer_timeout + 300ms);
    EXPECT_EQ(host->current_conn_id(), 2u);
    const Bytes move = encode_mouse_move(1, 1);
    co_await send(*approved.viewer, 2, move);
    auto moved = co_await events.next();
    EXPECT_TRUE(moved);
  }(host_, events_));
}

TEST_F(UnapprovedPeerTimerTest, AnEarlierPeersTimerLeavesTheNextPeerAlone) {
  run([](std::shared_ptr<LanHost> host) -> awaitable<void> {
    const auto timeout = host->settings().unapproved_peer_timeout;
    {
      auto early = co_await admit(host, viewer_role());
      if (!early.viewer) co_return ADD_FAILURE();
      early.viewer->write_half.shutdown_both();
    }
    auto freed = co_await eventually([&] { return host->current_conn_id() == 0; });
    EXPECT_TRUE(freed);
    // The next peer arrives half a timeout later and is checked once the early peer's time
    // has passed but before its own has.
    co_await corvane_runtime::sleep(timeout / 2);
    auto next = co_await admit(host, viewer_role());
    if (!next.viewer) co_return ADD_FAILURE();
    co_await corvane_runtime::sleep(timeout * 7 / 10);
    EXPECT_EQ(host->current_conn_id(), 2u);
    EXPECT_TRUE(host->has_peer());
  }(host_));
}

TEST_F(LanHostTest, ABrokenPeerIsDroppedAndTheHostServesTheNext) {
  struct Case {
    std::string name;
    Bytes bytes;
    bool close_after;
  };
  const std::vector<Case> cases = {
      {"4 GiB length", frame_bytes(1, 0xffffffff), false},
      {"garbage", Bytes(64, 0xa5), false},
      {"a body that is not sealed", frame_bytes(2, 24, Bytes(24, 0)), false},
      {"truncated frame", frame_bytes(2, 24, Bytes(10, 0)), true},
      {"header cut short", Bytes{2, 0, 0}, true},
  };
  for (const auto& c : cases) {
    run([](std::shared_ptr<LanHost> host, EventCollector& events, Case broken) -> awaitable<void> {
      auto admitted = co_await admit(host, viewer_role());
      if (!admitted.viewer) co_return ADD_FAILURE() << broken.name;
      const auto conn_id = host->current_conn_id();
      EXPECT_TRUE(host->approve(conn_id));
      co_await write_raw(admitted.viewer->write_half.socket(), broken.bytes);
      if (broken.close_after) admitted.viewer->write_half.shutdown_send();
      auto event = co_await events.next();
      EXPECT_EQ(event, event_of(HostEvent::PeerDisconnected{}, conn_id)) << broken.name;
      auto freed = co_await eventually([&] { return host->current_conn_id() == 0; });
      EXPECT_TRUE(freed) << broken.name;
      EXPECT_FALSE(host->has_peer()) << broken.name;
      auto closed = co_await receive(*admitted.viewer);
      EXPECT_EQ(closed, "end") << broken.name;
    }(host_, events_, c));
  }
  // Every broken peer took its number; the next one is served as usual.
  run([](std::shared_ptr<LanHost> host) -> awaitable<void> {
    auto admitted = co_await admit(host, viewer_role());
    EXPECT_TRUE(admitted.host && admitted.viewer);
    EXPECT_EQ(host->current_conn_id(), 6u);
  }(host_));
}

TEST_F(LanHostTest, DecisionsReachTheWaitingPeerAndARejectionClosesIt) {
  run([](std::shared_ptr<LanHost> host) -> awaitable<void> {
    auto none = co_await host->deliver_decision(0, true, "");
    EXPECT_EQ(outcome_text(none), "Network error: No session is waiting for approval");

    auto accepted = co_await admit(host, viewer_role());
    if (!accepted.viewer) co_return ADD_FAILURE();
    auto stale = co_await host->deliver_decision(7, true, "");
    EXPECT_EQ(outcome_text(stale), "Network error: The requesting PC is no longer connected");
    EXPECT_TRUE(host->approve(1));
    auto delivered = co_await host->deliver_decision(1, true, "welcome");
    EXPECT_TRUE(delivered);
    auto decision = co_await receive(*accepted.viewer);
    EXPECT_EQ(decision, "18:\x01welcome");
    accepted.viewer->write_half.shutdown_send();
    auto freed = co_await eventually([&] { return host->current_conn_id() == 0; });
    EXPECT_TRUE(freed);

    auto rejected = co_await admit(host, viewer_role());
    if (!rejected.viewer) co_return ADD_FAILURE();
    auto rejected_sent = co_await host->deliver_decision(2, false, "Connection rejected by the remote user");
    EXPECT_TRUE(rejected_sent);
    // The decision arrives, then the end of the stream once the peer was removed.
    auto rejection = co_await receive(*rejected.viewer);
    EXPECT_EQ(rejection, std::string("18:") + '\0' + "Connection rejected by the remote user");
    auto closed = co_await receive(*rejected.viewer);
    EXPECT_EQ(closed, "end");
    EXPECT_EQ(host->current_conn_id(), 0u);
    EXPECT_FALSE(host->has_peer());
  }(host_));
}

TEST_F(LanHostTest, FramesGoOnlyToTheApprovedPeer) {
  run([](std::shared_ptr<LanHost> host) -> awaitable<void> {
    auto admitted = co_await admit(host, viewer_role());
    if (!admitted.viewer) co_return ADD_FAILURE();
    const Bytes image(4, 'j');
    EXPECT_FALSE(host->queue_frame(image)) << "the peer is not approved";
    EXPECT_TRUE(host->approve(1));
    EXPECT_TRUE(host->queue_frame(image));
    auto frame = co_await receive(*admitted.viewer);
    EXPECT_EQ(frame, "1:jjjj");
    host->withdraw_approval(1);
    EXPECT_FALSE(host->queue_frame(image));
  }(host_));
}

// Resident memory of this process in bytes.
std::size_t resident_bytes() {
  std::ifstream statm("/proc/self/statm");
  std::size_t pages = 0;
  std::size_t resident = 0;
  statm >> pages >> resident;
  return resident * static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
}

TEST_F(LanHostTest, AViewerThatStopsReadingCostsTheHostOneWaitingFrame) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "a sanitizer's quarantine holds freed memory, so resident size says nothing here";
#endif
  run([](std::shared_ptr<LanHost> host) -> awaitable<void> {
    auto admitted = co_await admit(host, viewer_role());
    if (!admitted.viewer) co_return ADD_FAILURE();
    EXPECT_TRUE(host->approve(1));
    // The viewer never reads: after the socket buffers fill, every frame waits.
    const std::size_t before = resident_bytes();
    for (int i = 0; i < 300; ++i) {
      EXPECT_TRUE(host->queue_frame(Bytes(1024 * 1024, static_cast<std::uint8_t>(i))));
      co_await corvane_runtime::sleep(1ms);
    }
    const std::size_t grown = resident_bytes() - std::min(before, resident_bytes());
    EXPECT_LT(grown, 48u * 1024 * 1024) << "300 MiB of frames were queued; at most one may wait";
  }(host_));
}

TEST_F(LanHostTest, AFloodOfInputWaitsForRoomInsteadOfGrowingAQueue) {
  run([](std::shared_ptr<LanHost> host) -> awaitable<void> {
    EventCollector small(4);
    host->start_hosting(small.sender());
    auto admitted = co_await admit(host, viewer_role());
    if (!admitted.viewer) co_return ADD_FAILURE();
    EXPECT_TRUE(host->approve(1));
    for (std::int32_t i = 0; i < 500; ++i) co_await send(*admitted.viewer, 2, encode_mouse_move(i, i));
    // Nothing is dropped: the read loop waited while the queue was full.
    for (std::int32_t i = 0; i < 500; ++i) {
      auto event = co_await small.next();
      if (event != event_of(HostEvent::MouseMove{i, i}, 1)) co_return ADD_FAILURE() << "move " << i;
    }
  }(host_));
}

TEST_F(LanHostTest, ASingleUseKeyAdmitsItsFirstPeerAndNoOther) {
  run([](std::shared_ptr<LanHost> host, EventCollector& events) -> awaitable<void> {
    host->set_session_key(key_of(0x6a), LanHost::KeyUse::Once);
    auto first = co_await admit(host, viewer_role(std::nullopt, key_of(0x6a)));
    if (!first.host || !first.viewer) co_return ADD_FAILURE() << outcome_text(first.host);
    EXPECT_EQ(host->admitted_once_with(key_of(0x6a)), *first.host);
    first.viewer->write_half.shutdown_send();
    auto event = co_await events.next();
    EXPECT_EQ(event, event_of(HostEvent::PeerDisconnected{}, *first.host));
    auto freed = co_await eventually([&] { return !host->has_peer(); });
    EXPECT_TRUE(freed);

    // Gone, it is still the one the key admitted; the key admits nobody else.
    EXPECT_EQ(host->admitted_once_with(key_of(0x6a)), *first.host);
    auto second = co_await admit(host, viewer_role(std::nullopt, key_of(0x6a)));
    EXPECT_FALSE(second.host);
    EXPECT_FALSE(host->has_peer());

    // A new key starts afresh.
    host->set_session_key(key_of(0x6b), LanHost::KeyUse::Once);
    EXPECT_EQ(host->admitted_once_with(key_of(0x6a)), 0u);
    auto third = co_await admit(host, viewer_role(std::nullopt, key_of(0x6b)));
    if (!third.host) co_return ADD_FAILURE() << outcome_text(third.host);

    // Taken back, a key tells whom it admitted, in the same step.
    host->arm_session_key(key_of(0x6c));
    EXPECT_EQ(host->disarm_session_key(key_of(0x6c)), 0u) << "armed, and nobody came";
    EXPECT_EQ(host->disarm_session_key(key_of(0x6b)), *third.host);
    EXPECT_EQ(host->disarm_session_key(key_of(0x6b)), 0u) << "taken back already";
  }(host_, events_));
}

// An armed key's viewer that proved the password takes the slot only from the hosted peer
// the key was armed to replace; anyone else there keeps it, and the viewer hears why.
TEST_F(LanHostTest, AnArmedKeyTakesTheSlotOnlyFromThePeerItWasArmedToReplace) {
  run([](std::shared_ptr<LanHost> host, EventCollector& events) -> awaitable<void> {
    co_await host->set_password_verifier(verifier_for("pw"));
    auto first = co_await admit(host, viewer_role("pw"));
    if (!first.host || !first.viewer) co_return ADD_FAILURE() << outcome_text(first.host);
    host->approve(*first.host);

    struct Case {
      const char* name;
      std::uint8_t key;
      std::uint64_t replaces;
    };
    // No SCOPED_TRACE: its trace belongs to the thread it was made on, and the body may
    // resume on another.
    const std::array<Case, 2> cases{Case{"armed to replace nobody", 0x71, 0},
                                    Case{"armed to replace another", 0x72, 99}};
    for (const Case& c : cases) {
      host->arm_session_key(key_of(c.key), c.replaces);
      auto refused = co_await admit(host, viewer_role("pw", key_of(c.key)));
      EXPECT_EQ(outcome_text(refused.host), "Network error: Another peer is already connected") << c.name;
      if (refused.host || !refused.viewer) co_return ADD_FAILURE() << c.name << ": the slot was taken";
      auto told = co_await receive(*refused.viewer);
      EXPECT_EQ(told, std::string("18:") + '\0' + "Another peer is already connected") << c.name;
      EXPECT_EQ(host->current_conn_id(), *first.host) << c.name;
    }

    host->arm_session_key(key_of(0x73), *first.host);
    auto returning = co_await admit(host, viewer_role("pw", key_of(0x73)));
    if (!returning.host) co_return ADD_FAILURE() << outcome_text(returning.host);
    EXPECT_EQ(host->current_conn_id(), *returning.host);
    EXPECT_TRUE(host->is_approved(*returning.host));
    auto event = co_await events.next();
    EXPECT_EQ(event, event_of(HostEvent::PeerDisconnected{}, *first.host)) << "the replaced peer's keys are released";
    auto ended = co_await receive(*first.viewer);
    EXPECT_EQ(ended, "end");
  }(host_, events_));
}

TEST_F(LanHostTest, ResetEndsAnApprovedPeerAndReportsItsDeparture) {
  run([](std::shared_ptr<LanHost> host, EventCollector& events) -> awaitable<void> {
    host->set_session_key(key_of(1));
    host->store_remote_frame(Bytes(3, 1));
    auto admitted = co_await admit(host, viewer_role(std::nullopt, key_of(1)));
    if (!admitted.viewer) co_return ADD_FAILURE();
    EXPECT_EQ(host->mode(), LanSessionMode::Host);
    co_await host->reset();

    auto event = co_await events.next();
    EXPECT_EQ(event, event_of(HostEvent::PeerDisconnected{}, 1));
    auto quiet = co_await events.stays_quiet();
    EXPECT_TRUE(quiet) << "reported once";
    auto closed = co_await receive(*admitted.viewer);
    EXPECT_EQ(closed, "end");
    EXPECT_EQ(host->current_conn_id(), 0u);
    EXPECT_FALSE(host->has_approved_peer());
    EXPECT_EQ(host->mode(), LanSessionMode::Idle);
    EXPECT_TRUE(host->remote_frame().empty());

    // Not hosting any more, and the session key is forgotten: nobody attaches.
    auto late = co_await admit(host, viewer_role(std::nullopt, key_of(1)));
    EXPECT_FALSE(late.host);
    co_await host->reset();  // with nothing attached it only clears again
    EXPECT_EQ(host->current_conn_id(), 0u);
  }(host_, events_));
}

// The viewer's end of a session against a LanHost serving it from this process.
class ViewingTest : public LanHostTest {
protected:
  std::shared_ptr<LanHost> viewing_ = LanHost::create(fast_settings());
  void TearDown() override {
    run(viewing_->shutdown());
    LanHostTest::TearDown();
  }
};

// Serves one viewer request: admits it, answers its request with `accept` (and `reason`),
// then leaves the session to the test.
awaitable<Result<void>> view(std::shared_ptr<LanHost> host, EventCollector& events, bool accept,
                             std::unique_ptr<LanViewer>& viewer, std::string reason = "", ViewingEnded ended = {}) {
  auto pair = co_await loopback_pair();
  const auto executor = co_await boost::asio::this_coro::executor;
  auto serving = corvane_runtime::spawn(executor, host->admit(std::move(pair.server)));
  auto answering = corvane_runtime::spawn(executor, [host, &events, accept, reason]() -> awaitable<void> {
    auto request = co_await events.next();
    if (!request) co_return;
    if (accept) host->approve(request->conn_id);
    auto deciding = host->deliver_decision(request->conn_id, accept, reason);
    (void)co_await std::move(deciding);
  });
  ViewerRequest request;
  request.request = ConnectionRequestTexts{"viewer", "123456789"};
  request.ended = std::move(ended);
  auto requesting = viewer->request_session(std::move(pair.client), std::move(request));
  auto outcome = co_await std::move(requesting);
  (void)co_await serving.join();
  (void)co_await answering.join();
  co_return outcome;
}

TEST_F(ViewingTest, TheModeSaysViewerExactlyWhileTheSessionIsUp) {
  run([](std::shared_ptr<LanHost> host, std::shared_ptr<LanHost> viewing, EventCollector& events) -> awaitable<void> {
    auto viewer = std::make_unique<LanViewer>(viewing);
    auto rejected = co_await view(host, events, false, viewer);
    EXPECT_EQ(outcome_text(rejected), "Network error: Connection rejected by the remote user");
    EXPECT_EQ(viewing->mode(), LanSessionMode::Idle) << "a rejected request leaves no session";
    const bool host_freed = co_await eventually([&] { return !host->has_peer(); });
    EXPECT_TRUE(host_freed);

    auto accepted = co_await view(host, events, true, viewer);
    EXPECT_EQ(outcome_text(accepted), "ok");
    EXPECT_EQ(viewing->mode(), LanSessionMode::Viewer);
    EXPECT_TRUE(viewing->send_record(2, encode_mouse_move(3, 4)));
    auto moved = co_await events.next();
    EXPECT_TRUE(moved && moved->value == HostEvent::Value(HostEvent::MouseMove{3, 4}));

    // The host ends the session: the viewer's side knows at once.
    co_await host->end_peer();
    const bool ended = co_await eventually([&] { return viewing->mode() == LanSessionMode::Idle; });
    EXPECT_TRUE(ended);
    EXPECT_TRUE(viewing->send_record(2, encode_mouse_move(3, 4))) << "not viewing: nothing to send";
  }(host_, viewing_, events_));
}

awaitable<void> count_end(std::shared_ptr<std::atomic<int>> ends, ViewingEnd end) {
  EXPECT_EQ(end, ViewingEnd::Closed) << "a host that closes its stream has not stopped answering";
  ++*ends;
  co_return;
}

// A hearing of the end for one session, counted in `ends`; `held` expires once nothing
// holds it any more, so that nothing can call it again.
ViewingEnded end_heard(std::shared_ptr<std::atomic<int>> ends, std::weak_ptr<void>& held) {
  auto holder = std::make_shared<int>(0);
  held = holder;
  return [ends, holder](ViewingEnd end) { return count_end(ends, end); };
}

TEST_F(ViewingTest, OnlyTheEndThatTheHostMakesIsHeardAsTheHosts) {
  run([](std::shared_ptr<LanHost> host, std::shared_ptr<LanHost> viewing, EventCollector& events) -> awaitable<void> {
    auto ends = std::make_shared<std::atomic<int>>(0);
    auto viewer = std::make_unique<LanViewer>(viewing);

    // This PC ends its own session: nothing is heard, then or later.
    std::weak_ptr<void> first_held;
    auto first = co_await view(host, events, true, viewer, "", end_heard(ends, first_held));
    EXPECT_EQ(outcome_text(first), "ok");
    co_await viewing->end_peer();
    auto departure = co_await events.next();
    EXPECT_TRUE(departure && std::holds_alternative<HostEvent::PeerDisconnected>(departure->value));
    const bool first_let_go = co_await eventually([&] { return first_held.expired(); });
    EXPECT_TRUE(first_let_go) << "the ended session still holds what hears its end";
    EXPECT_EQ(ends->load(), 0);

    // The host ends it: heard once, after the session is gone, and not again.
    std::weak_ptr<void> second_held;
    auto second = co_await view(host, events, true, viewer, "", end_heard(ends, second_held));
    EXPECT_EQ(outcome_text(second), "ok");
    co_await host->end_peer();
    const bool ended = co_await eventually([&] { return ends->load() >= 1; });
    EXPECT_TRUE(ended) << "the viewing side did not hear the host's end";
    EXPECT_EQ(viewing->mode(), LanSessionMode::Idle);
    const bool second_let_go = co_await eventually([&] { return second_held.expired(); });
    EXPECT_TRUE(second_let_go) << "the ended session still holds what hears its end";
    EXPECT_EQ(ends->load(), 1);
  }(host_, viewing_, events_));
}

awaitable<void> note_end(std::shared_ptr<std::atomic<int>> heard, ViewingEnd end) {
  heard->store(static_cast<int>(end));
  co_return;
}

// A viewed host sends a frame at least once a second, even of a still screen. One that sends
// nothing for the silence bound is let go of as lost, though its stream stays open, as a
// relay keeps it open for a host lost behind it; frames that come within the bound keep the
// session.
TEST_F(ViewingTest, AHostThatSendsNothingForTheSilenceBoundIsLost) {
  run([](std::shared_ptr<LanHost> host, EventCollector& events) -> awaitable<void> {
    auto settings = fast_settings();
    // Frames a twentieth of the bound apart: a loaded machine's late wake-ups stay far inside it.
    settings.silent_host_timeout = 4s;
    const auto gap = settings.silent_host_timeout / 20;
    auto viewing = LanHost::create(settings);
    auto viewer = std::make_unique<LanViewer>(viewing);
    auto heard = std::make_shared<std::atomic<int>>(-1);
    // Made apart from the co_await: GCC 12 destroys a capturing lambda made in its
    // expression twice.
    ViewingEnded hearing = [heard](ViewingEnd end) { return note_end(heard, end); };
    auto accepted = co_await view(host, events, true, viewer, "", std::move(hearing));
    EXPECT_EQ(outcome_text(accepted), "ok");
    // Taken before the last frame is queued: the viewer cannot have read it earlier.
    auto quiet = Clock::now();
    for (int sent = 0; sent < 20; ++sent) {
      quiet = Clock::now();
      EXPECT_TRUE(host->queue_frame(Bytes{0xFF, 0xD8, 0xFF, 0xD9}));
      co_await corvane_runtime::sleep(gap);
    }
    EXPECT_EQ(heard->load(), -1) << "frames within the bound did not keep the session";
    EXPECT_EQ(viewing->mode(), LanSessionMode::Viewer);

    const bool ended = co_await eventually([&] { return heard->load() != -1; });
    EXPECT_TRUE(ended) << "a silent host kept its viewer";
    EXPECT_GE(Clock::now() - quiet, settings.silent_host_timeout);
    EXPECT_EQ(heard->load(), static_cast<int>(ViewingEnd::Lost));
    EXPECT_EQ(viewing->mode(), LanSessionMode::Idle);
    // The stream closed with it: the host lets its viewer go too.
    const bool host_freed = co_await eventually([&] { return !host->has_peer(); });
    EXPECT_TRUE(host_freed);
    co_await viewing->shutdown();
  }(host_, events_));
}

// A host's reason for a refusal becomes the viewer's error, which the page shows: what a
// host sends there is cleaned like every peer text, and a reason with nothing visible is
// none.
TEST_F(ViewingTest, AHostsRefusalReasonReachesTheViewerCleaned) {
  const struct {
    std::string reason;
    std::string shown;
  } cases[] = {
      {"Busy\x1b]0;owned\x07\r\n\xE2\x80\xAEgpj.exe\xC2\x9B", "Network error: Busy\uFFFD]0;owned\uFFFD\uFFFD\uFFFDgpj.exe\uFFFD"},
      {" \xE2\x81\xA6Not now\xE2\x81\xA9\xE2\x80\x8B ", "Network error: Not now"},
      {"\xE2\xA0\x80\xCC\x81\xE3\x85\xA4", "Network error: Connection rejected by the remote user"},
      {"Not \xFF\xFE here", "Network error: Not \uFFFD\uFFFD here"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.shown);
    run([](std::shared_ptr<LanHost> host, std::shared_ptr<LanHost> viewing, EventCollector& events,
           std::string reason, std::string shown) -> awaitable<void> {
      auto viewer = std::make_unique<LanViewer>(viewing);
      auto rejected = co_await view(host, events, false, viewer, reason);
      EXPECT_EQ(outcome_text(rejected), shown);
      const bool host_freed = co_await eventually([&] { return !host->has_peer(); });
      EXPECT_TRUE(host_freed);
    }(host_, viewing_, events_, c.reason, c.shown));
  }
}

TEST_F(ViewingTest, AViewerMayGoMidSessionWithoutShutdown) {
  run([](std::shared_ptr<LanHost> host, std::shared_ptr<LanHost> viewing, EventCollector& events) -> awaitable<void> {
    auto viewer = std::make_unique<LanViewer>(viewing);
    auto accepted = co_await view(host, events, true, viewer);
    EXPECT_EQ(outcome_text(accepted), "ok");
    viewer.reset();
    // The session's read loop outlives the LanViewer and keeps reading frames.
    EXPECT_TRUE(host->queue_frame(Bytes(5, 'f')));
    const bool received = co_await eventually([&] { return viewing->remote_frame() == Bytes(5, 'f'); });
    EXPECT_TRUE(received);
  }(host_, viewing_, events_));
}

TEST_F(LanHostTest, AViewingSessionNeverReplacesAPeerBeingServed) {
  run([](std::shared_ptr<LanHost> host) -> awaitable<void> {
    auto admitted = co_await admit(host, viewer_role());
    if (!admitted.viewer) co_return ADD_FAILURE();
    auto pair = co_await loopback_pair();
    auto ciphers = make_ciphers();
    auto ours = split_stream(std::move(pair.client)).value();
    auto attaching = host->attach_viewing(std::move(ours.write), ciphers.viewer);
    auto attached = co_await std::move(attaching);
    EXPECT_EQ(outcome_text(attached), "Network error: Another peer is already connected");
    EXPECT_EQ(host->current_conn_id(), 1u);
    EXPECT_EQ(host->mode(), LanSessionMode::Host);
  }(host_));
}

}  // namespace
}  // namespace corvane_network::lan_session
