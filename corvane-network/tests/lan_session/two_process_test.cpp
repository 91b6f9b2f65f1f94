// A whole session across two processes: this process hosts with its accept loop, the
// viewer is the session-peer program (session_peer.cpp). Handshakes with and without
// secrets, records of every kind both ways, and the end of the session seen from each side.
//
// The viewer is a program started afresh rather than a fork of this process: a child
// forked while this process's runtime threads run can inherit a lock that one of them held
// (the sanitizers' allocators do not survive that) and hang.
#include <gtest/gtest.h>

#include "corvane_network/lan_session/lan_host.hpp"
#include "corvane_test/subprocess.hpp"
#include "lan_test_support.hpp"

namespace corvane_network::lan_session {
namespace {

using namespace testing;

// The host's user: approves the request, sends the decision and one frame, then records
// every event until the viewer has gone.
awaitable<std::vector<HostEvent>> host_user(std::shared_ptr<LanHost> host, EventCollector& events) {
  std::vector<HostEvent> seen;
  for (;;) {
    auto event = co_await events.next(20s);
    if (!event) co_return seen;
    seen.push_back(*event);
    if (std::holds_alternative<HostEvent::ConnectionRequest>(event->value)) {
      host->approve(event->conn_id);
      auto delivering = host->deliver_decision(event->conn_id, true, "");
      auto delivered = co_await std::move(delivering);
      EXPECT_TRUE(delivered) << outcome_text(delivered);
      EXPECT_TRUE(host->queue_frame(Bytes(4, 'J')));
    }
    if (std::holds_alternative<HostEvent::PeerDisconnected>(event->value)) co_return seen;
  }
}

awaitable<std::vector<HostEvent>> joined_events(corvane_runtime::TaskHandle<std::vector<HostEvent>>& task) {
  auto joined = co_await task.join();
  co_return std::move(joined).value();
}

class TwoProcessTest : public ListeningHostTest {
protected:

  // Runs the viewer program with `options`; what it printed.
  std::string run_viewer(const std::vector<std::string>& options) {
    std::vector<std::string> argv = {CORVANE_SESSION_PEER, std::to_string(port_)};
    argv.insert(argv.end(), options.begin(), options.end());
    const auto viewer = corvane_test::run_program(argv);
    EXPECT_TRUE(viewer.finished);
    EXPECT_EQ(viewer.error_output, "");
    return viewer.output;
  }

  // The viewer's transcript and what this process's host user saw meanwhile.
  std::pair<std::string, std::vector<HostEvent>> session_with(const std::vector<std::string>& options) {
    auto user = corvane_runtime::spawn(runtime_.executor(), host_user(host_, events_));
    const std::string viewer = run_viewer(options);
    return {viewer, run(joined_events(user))};
  }
};

const std::string kViewerSees = "18:\x01;1:JJJJ;end";

const std::vector<HostEvent::Value> kHostSees = {
    HostEvent::ConnectionRequest{{"Viewer PC", "123456789", ""}},
    HostEvent::MouseMove{640, -20},
    HostEvent::MouseButton{1, true},
    HostEvent::Key{0x10, true, 0x2a, false},
    HostEvent::Scroll{0, 2},
    HostEvent::MouseButton{1, false},
    HostEvent::PeerDisconnected{},
};

std::vector<HostEvent::Value> values(const std::vector<HostEvent>& events) {
  std::vector<HostEvent::Value> out;
  for (const auto& event : events) out.push_back(event.value);
  return out;
}

TEST_F(TwoProcessTest, ASessionWithoutSecrets) {
  const auto [viewer, host] = session_with({});
  EXPECT_EQ(viewer, kViewerSees);
  EXPECT_EQ(values(host), kHostSees);
}

TEST_F(TwoProcessTest, ASessionWithTheApprovedSessionKey) {
  host_->set_session_key(key_of(0x77));
  const auto [viewer, host] = session_with({"--session-key", "0x77"});
  EXPECT_EQ(viewer, kViewerSees);
  EXPECT_EQ(values(host), kHostSees);
}

TEST_F(TwoProcessTest, ASessionWithTheRightPassword) {
  run(host_->set_password_verifier(verifier_for("correct horse")));
  const auto [viewer, host] = session_with({"--password", "correct horse"});
  EXPECT_EQ(viewer, kViewerSees);
  EXPECT_EQ(values(host), kHostSees);
}

TEST_F(TwoProcessTest, AWrongPasswordEndsBothSidesAndTheHostKeepsServing) {
  run(host_->set_password_verifier(verifier_for("correct horse")));
  auto user = corvane_runtime::spawn(runtime_.executor(), host_user(host_, events_));
  EXPECT_EQ(run_viewer({"--password", "battery staple"}),
            "handshake: Authentication error: Wrong password or the connection was not approved");
  EXPECT_FALSE(host_->has_peer());
  EXPECT_EQ(run_viewer({"--password", "correct horse"}), kViewerSees);
  const auto seen = run(joined_events(user));
  EXPECT_EQ(values(seen), kHostSees);
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen.front().conn_id, 1u) << "the failed handshake took no connection number";
}

}  // namespace
}  // namespace corvane_network::lan_session
