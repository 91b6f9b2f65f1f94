// LanHost over real loopback connections: admission with and without the session key, the
// one-peer rule, the read loop's gate on input, the unapproved-peer timer, decisions,
// frames for the approved peer only, broken peers, and the resets.
#include "corvane_network/lan_session/lan_host.hpp"

#include <gtest/gtest.h>

#include "lan_test_support.hpp"

namespace corvane_network::lan_session {
namespace {

using namespace testing;

struct Admission {
  Result<void> host;
  Result<HandshakeOutcome> viewer;
};

// Runs a viewer's handshake against host->attach_peer over a fresh loopback connection.
awaitable<Admission> admit(std::shared_ptr<LanHost> host, EventSink sink, HandshakeRole viewer) {
  auto pair = co_await loopback_pair();
  const auto executor = co_await boost::asio::this_coro::executor;
  auto attach = corvane_runtime::spawn(executor, host->attach_peer(std::move(pair.server), std::move(sink)));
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

template <class T>
awaitable<T> copy_of(corvane_runtime::RwLock<T>& cell) {
  auto guard = co_await cell.read();
  co_return *guard;
}

class LanHostTest : public RuntimeTest {
protected:
  std::shared_ptr<LanHost> host_ = LanHost::create(fast_settings());
  EventCollector events_;

  void SetUp() override { host_->enabled.store(true); }
  void TearDown() override { run(host_->shutdown()); }
};

TEST_F(LanHostTest, APeerWithoutTheSessionKeyIsHeardOnlyAfterApproval) {
  run([](std::shared_ptr<LanHost> host, EventCollector& events) -> awaitable<void> {
    auto admitted = co_await admit(host, events.sink(), viewer_role());
    if (!admitted.host || !admitted.viewer) {
      ADD_FAILURE() << outcome_text(admitted.host) << " / " << outcome_text(admitted.viewer);
      co_return;
    }
    auto& viewer = *admitted.viewer;
    EXPECT_EQ(host->current_conn_id.load(), 1u);
    EXPECT_EQ(host->approved_conn_id.load(), 0u);
    EXPECT_FALSE(host->approved.load());
    auto attached = co_await host->has_peer();
    EXPECT_TRUE(attached);

    const Bytes move = encode_mouse_move(10, 20);
    const Bytes key = encode_key(0x41, true, 0, false);
    co_await send(viewer, 2, move);
    co_await send(viewer, 4, key);
    auto quiet = co_await events.stays_quiet();
    EXPECT_TRUE(quiet) << "input before approval never reaches the sink";

    const Bytes request = encode_connection_request("Desk \"PC\"\n", "123456789");
    co_await send(viewer, 17, request);
    auto event = co_await events.next();
    EXPECT_TRUE(event && event->value == HostEvent::Value(HostEvent::ConnectionRequest{{"Desk \"PC\"\n", "123456789", ""}, 1}));

    EXPECT_FALSE(host->approve_peer(2)) << "not the current peer";
    EXPECT_TRUE(host->approve_peer(1));
    // Records the host does not take are opened and dropped; the session goes on.
    const Bytes frame(3, 'f');
    const Bytes decision(1, 1);
    co_await send(viewer, 1, frame);
    co_await send(viewer, 18, decision);
    co_await send(viewer, 7, frame);
    co_await send(viewer, 2, move);
    event = co_await events.next();
    EXPECT_TRUE(event && event->value == HostEvent::Value(HostEvent::MouseMove{10, 20}));
    co_await send(viewer, 17, request);
    event = co_await events.next();
    EXPECT_TRUE(event && std::get_if<HostEvent::ConnectionRequest>(&event->value) &&
                std::get<HostEvent::ConnectionRequest>(event->value).conn_id == 1)
        << "a request passes from an approved peer too";
  }(host_, events_));
}

TEST_F(LanHostTest, TheApprovedSessionKeyAdmitsAtOnceAgainAndAgain) {
  run([](std::shared_ptr<LanHost> host, EventCollector& events) -> awaitable<void> {
    co_await host->set_session_key(key_of(0x5e));
    for (std::uint64_t round = 1; round <= 2; ++round) {
      auto admitted = co_await admit(host, events.sink(), viewer_role(std::nullopt, key_of(0x5e)));
      if (!admitted.host || !admitted.viewer) {
        ADD_FAILURE() << outcome_text(admitted.host) << " / " << outcome_text(admitted.viewer);
        co_return;
      }
      EXPECT_TRUE(admitted.viewer->used_session_key);
      EXPECT_EQ(host->current_conn_id.load(), round);
      EXPECT_EQ(host->approved_conn_id.load(), round);
      EXPECT_TRUE(host->approved.load());
      auto woken = corvane_runtime::timeout(1s, host->activity.notified());
      auto stream_woken = co_await std::move(woken);
      EXPECT_TRUE(stream_woken) << "admission wakes the frame stream";

      const Bytes scroll = encode_scroll(0, -3);
      co_await send(*admitted.viewer, 5, scroll);
      auto event = co_await events.next();
      EXPECT_TRUE(event && event->value == HostEvent::Value(HostEvent::Scroll{0, -3}));

      // The viewer leaves: its departure is reported once and the slot is free.
      admitted.viewer->write_half.shutdown_send();
      event = co_await events.next();
      EXPECT_TRUE(event && std::holds_alternative<HostEvent::PeerDisconnected>(event->value));
      auto freed = co_await eventually([&] { return host->current_conn_id.load() == 0; });
      EXPECT_TRUE(freed);
      EXPECT_FALSE(host->approved.load());
      EXPECT_EQ(host->approved_conn_id.load(), 0u);
      auto still_attached = co_await host->has_peer();
      EXPECT_FALSE(still_attached);
      auto quiet = co_await events.stays_quiet();
      EXPECT_TRUE(quiet);
    }
  }(host_, events_));
}

TEST_F(LanHostTest, ASecondPeerIsRefusedAfterItsHandshakeAndTheFirstIsUntouched) {
  run([](std::shared_ptr<LanHost> host, EventCollector& events) -> awaitable<void> {
    auto first = co_await admit(host, events.sink(), viewer_role());
    auto second = co_await admit(host, events.sink(), viewer_role());
    EXPECT_TRUE(first.host && first.viewer);
    EXPECT_EQ(outcome_text(second.host), "Network error: Another peer is already connected");
    if (!first.viewer || !second.viewer) {
      ADD_FAILURE() << "the refused viewer completes its handshake: " << outcome_text(second.viewer);
      co_return;
    }
    auto refused_end = co_await receive(*second.viewer);
    EXPECT_EQ(refused_end, "end") << "the refused peer's connection is closed";
    EXPECT_EQ(host->next_conn_id.load(), 1u) << "a refused peer takes no number";
    EXPECT_EQ(host->current_conn_id.load(), 1u);

    // A failed handshake takes no number either.
    auto pair = co_await loopback_pair();
    const Bytes wrong = frame_bytes(17, 6, Bytes(6, 0));
    co_await write_raw(pair.client, wrong);
    auto attaching = host->attach_peer(std::move(pair.server), events.sink());
    auto failed = co_await std::move(attaching);
    EXPECT_EQ(outcome_text(failed),
              "Network error: Peer uses an incompatible Corvane version (update both PCs)");
    EXPECT_EQ(host->next_conn_id.load(), 1u);

    EXPECT_TRUE(host->approve_peer(1));
    const Bytes button = encode_mouse_button(0, true);
    co_await send(*first.viewer, 3, button);
    auto event = co_await events.next();
    EXPECT_TRUE(event && event->value == HostEvent::Value(HostEvent::MouseButton{0, true}));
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
    auto waiting = co_await admit(host, events.sink(), viewer_role());
    if (!waiting.viewer) co_return ADD_FAILURE();
    auto closed = co_await receive(*waiting.viewer);
    EXPECT_EQ(closed, "end");
    EXPECT_GE(Clock::now() - started, host->settings().unapproved_peer_timeout);
    auto freed = co_await eventually([&] { return host->current_conn_id.load() == 0; });
    EXPECT_TRUE(freed);
    auto still_attached = co_await host->has_peer();
    EXPECT_FALSE(still_attached);
    auto quiet = co_await events.stays_quiet();
    EXPECT_TRUE(quiet) << "an unapproved peer's end reports nothing";

    // An approved peer stays past that time.
    auto approved = co_await admit(host, events.sink(), viewer_role());
    if (!approved.viewer) co_return ADD_FAILURE();
    EXPECT_TRUE(host->approve_peer(2));
    co_await corvane_runtime::sleep(host->settings().unapproved_peer_timeout + 300ms);
    EXPECT_EQ(host->current_conn_id.load(), 2u);
    const Bytes move = encode_mouse_move(1, 1);
    co_await send(*approved.viewer, 2, move);
    auto moved = co_await events.next();
    EXPECT_TRUE(moved);
  }(host_, events_));
}

TEST_F(UnapprovedPeerTimerTest, AnEarlierPeersTimerLeavesTheNextPeerAlone) {
  run([](std::shared_ptr<LanHost> host, EventCollector& events) -> awaitable<void> {
    const auto timeout = host->settings().unapproved_peer_timeout;
    {
      auto early = co_await admit(host, events.sink(), viewer_role());
      if (!early.viewer) co_return ADD_FAILURE();
      early.viewer->write_half.shutdown_both();
    }
    auto freed = co_await eventually([&] { return host->current_conn_id.load() == 0; });
    EXPECT_TRUE(freed);
    // The next peer arrives half a timeout later and is checked once the early peer's time
    // has passed but before its own has.
    co_await corvane_runtime::sleep(timeout / 2);
    auto next = co_await admit(host, events.sink(), viewer_role());
    if (!next.viewer) co_return ADD_FAILURE();
    co_await corvane_runtime::sleep(timeout * 7 / 10);
    EXPECT_EQ(host->current_conn_id.load(), 2u);
    auto attached = co_await host->has_peer();
    EXPECT_TRUE(attached);
  }(host_, events_));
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
      auto admitted = co_await admit(host, events.sink(), viewer_role());
      if (!admitted.viewer) co_return ADD_FAILURE() << broken.name;
      const auto conn_id = host->current_conn_id.load();
      EXPECT_TRUE(host->approve_peer(conn_id));
      co_await write_raw(admitted.viewer->write_half.socket(), broken.bytes);
      if (broken.close_after) admitted.viewer->write_half.shutdown_send();
      auto event = co_await events.next();
      EXPECT_TRUE(event && std::holds_alternative<HostEvent::PeerDisconnected>(event->value)) << broken.name;
      auto freed = co_await eventually([&] { return host->current_conn_id.load() == 0; });
      EXPECT_TRUE(freed) << broken.name;
      auto still_attached = co_await host->has_peer();
      EXPECT_FALSE(still_attached) << broken.name;
      auto closed = co_await receive(*admitted.viewer);
      EXPECT_EQ(closed, "end") << broken.name;
    }(host_, events_, c));
  }
  // Every broken peer took its number; the next one is served as usual.
  run([](std::shared_ptr<LanHost> host, EventCollector& events) -> awaitable<void> {
    auto admitted = co_await admit(host, events.sink(), viewer_role());
    EXPECT_TRUE(admitted.host && admitted.viewer);
    EXPECT_EQ(host->current_conn_id.load(), 6u);
  }(host_, events_));
}

TEST_F(LanHostTest, DecisionsReachTheWaitingPeerAndARejectionClosesIt) {
  run([](std::shared_ptr<LanHost> host, EventCollector& events) -> awaitable<void> {
    auto none = co_await host->deliver_decision(0, true, "");
    EXPECT_EQ(outcome_text(none), "Network error: No session is waiting for approval");

    auto accepted = co_await admit(host, events.sink(), viewer_role());
    if (!accepted.viewer) co_return ADD_FAILURE();
    auto stale = co_await host->deliver_decision(7, true, "");
    EXPECT_EQ(outcome_text(stale), "Network error: The requesting PC is no longer connected");
    EXPECT_TRUE(host->approve_peer(1));
    auto delivered = co_await host->deliver_decision(1, true, "welcome");
    EXPECT_TRUE(delivered);
    auto decision = co_await receive(*accepted.viewer);
    EXPECT_EQ(decision, "18:\x01welcome");
    accepted.viewer->write_half.shutdown_send();
    auto freed = co_await eventually([&] { return host->current_conn_id.load() == 0; });
    EXPECT_TRUE(freed);

    auto rejected = co_await admit(host, events.sink(), viewer_role());
    if (!rejected.viewer) co_return ADD_FAILURE();
    auto rejected_sent = co_await host->deliver_decision(2, false, "Connection rejected by the remote user");
    EXPECT_TRUE(rejected_sent);
    // The decision arrives, then the end of the stream once the peer was removed.
    auto rejection = co_await receive(*rejected.viewer);
    EXPECT_EQ(rejection, std::string("18:") + '\0' + "Connection rejected by the remote user");
    auto closed = co_await receive(*rejected.viewer);
    EXPECT_EQ(closed, "end");
    EXPECT_EQ(host->current_conn_id.load(), 0u);
    auto still_attached = co_await host->has_peer();
    EXPECT_FALSE(still_attached);
  }(host_, events_));
}

TEST_F(LanHostTest, FramesGoOnlyToTheApprovedPeerWhileHosting) {
  run([](std::shared_ptr<LanHost> host, EventCollector& events) -> awaitable<void> {
    auto admitted = co_await admit(host, events.sink(), viewer_role());
    if (!admitted.viewer) co_return ADD_FAILURE();
    const Bytes image(4, 'j');
    auto sent_idle = co_await host->queue_frame(image);
    EXPECT_FALSE(sent_idle) << "mode is still Idle";
    {
      auto mode = co_await host->mode.write();
      *mode = LanSessionMode::Host;
    }
    auto sent_unapproved = co_await host->queue_frame(image);
    EXPECT_FALSE(sent_unapproved) << "the peer is not approved";
    EXPECT_TRUE(host->approve_peer(1));
    auto sent_approved = co_await host->queue_frame(image);
    EXPECT_TRUE(sent_approved);
    auto frame = co_await receive(*admitted.viewer);
    EXPECT_EQ(frame, "1:jjjj");
    host->withdraw_approval(1);
    auto sent_withdrawn = co_await host->queue_frame(image);
    EXPECT_FALSE(sent_withdrawn);
  }(host_, events_));
}

TEST_F(LanHostTest, ResetEndsAnApprovedPeerAndReportsItsDeparture) {
  run([](std::shared_ptr<LanHost> host, EventCollector& events) -> awaitable<void> {
    {
      auto sink = co_await host->event_sink.write();
      *sink = events.sink();
    }
    co_await host->set_session_key(key_of(1));
    {
      auto frame = co_await host->remote_frame.write();
      *frame = Bytes(3, 1);
    }
    auto admitted = co_await admit(host, events.sink(), viewer_role(std::nullopt, key_of(1)));
    if (!admitted.viewer) co_return ADD_FAILURE();
    co_await host->reset();

    auto event = co_await events.next();
    EXPECT_TRUE(event && std::holds_alternative<HostEvent::PeerDisconnected>(event->value));
    auto quiet = co_await events.stays_quiet();
    EXPECT_TRUE(quiet) << "reported once";
    auto closed = co_await receive(*admitted.viewer);
    EXPECT_EQ(closed, "end");
    EXPECT_FALSE(host->enabled.load());
    EXPECT_EQ(host->current_conn_id.load(), 0u);
    EXPECT_FALSE(host->approved.load());
    auto key = co_await copy_of(host->session_key);
    EXPECT_FALSE(key.has_value());
    auto mode = co_await copy_of(host->mode);
    EXPECT_EQ(mode, LanSessionMode::Idle);
    auto sink = co_await copy_of(host->event_sink);
    EXPECT_FALSE(sink);
    auto remote_frame = co_await copy_of(host->remote_frame);
    EXPECT_TRUE(remote_frame.empty());

    co_await host->reset();  // with nothing attached it only clears again
    EXPECT_EQ(host->current_conn_id.load(), 0u);
  }(host_, events_));
}

TEST_F(LanHostTest, AViewerSendsRecordsOnlyWhileViewing) {
  run([](std::shared_ptr<LanHost> host) -> awaitable<void> {
    const Bytes move = encode_mouse_move(5, 6);
    auto idle_send = co_await host->send_record(2, move);
    EXPECT_TRUE(idle_send) << "not viewing: nothing to do";
    {
      auto mode = co_await host->mode.write();
      *mode = LanSessionMode::Viewer;
    }
    auto no_stream = co_await host->send_record(2, move);
    EXPECT_EQ(outcome_text(no_stream), "Network error: LAN session stream unavailable");

    auto pair = co_await loopback_pair();
    auto ciphers = make_ciphers();
    auto ours = split_stream(std::move(pair.client)).value();
    auto theirs = split_stream(std::move(pair.server)).value();
    co_await host->install_writer(std::move(ours.write), ciphers.viewer, host->take_conn_id());
    auto sent = co_await host->send_record(2, move);
    EXPECT_TRUE(sent);
    auto record = co_await read_record(theirs.read, *ciphers.host);
    EXPECT_TRUE(record && *record && (*record)->kind == 2 && (*record)->payload == move);
  }(host_));
}

}  // namespace
}  // namespace corvane_network::lan_session
