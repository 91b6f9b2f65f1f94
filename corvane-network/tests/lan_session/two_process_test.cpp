// A whole session across two processes: this process hosts with its accept loop, a forked
// child is the viewer. Handshakes with and without secrets, records of every kind both
// ways, and the end of the session seen from each side.
#include <gtest/gtest.h>

#include "corvane_network/lan_session/lan_host.hpp"
#include "corvane_test/subprocess.hpp"
#include "lan_test_support.hpp"

namespace corvane_network::lan_session {
namespace {

using namespace testing;

// The viewer's side, run in the child: asks for approval, takes the decision and a frame,
// sends input of every kind (and kinds the host ignores), then half-closes and reads to
// the end. Returns what it saw.
awaitable<std::string> viewer_session(std::uint16_t port, HandshakeRole role) {
  auto socket = co_await connect_to(port);
  auto handshaking = handshake(std::move(socket), std::move(role));
  auto session = co_await std::move(handshaking);
  if (!session) co_return "handshake: " + session.error().to_string();

  std::string seen;
  const auto send = [&](std::uint8_t kind, Bytes payload) -> awaitable<void> {
    auto written = co_await write_record(session->write_half, *session->cipher, kind, payload);
    if (!written) seen += "[send failed: " + written.error().to_string() + "]";
  };
  auto request = send(17, encode_connection_request("Viewer PC", "123456789"));
  co_await std::move(request);
  for (;;) {
    auto record = co_await read_record(session->read_half, *session->cipher);
    if (!record || !*record) co_return seen + "[ended early]";
    const Bytes& payload = (*record)->payload;
    seen += std::to_string((*record)->kind) + ":" + std::string(payload.begin(), payload.end()) + ";";
    if ((*record)->kind == 1) break;  // approved, and the first frame is here
  }
  const std::vector<std::pair<std::uint8_t, Bytes>> records = {
      {2, encode_mouse_move(640, -20)}, {3, encode_mouse_button(1, true)}, {4, encode_key(0x10, true, 0x2a, false)},
      {5, encode_scroll(0, 2)},         {1, Bytes(3, 'x')},               {18, Bytes(1, 1)},
      {9, Bytes(2, 'u')},               {3, encode_mouse_button(1, false)}};
  for (const auto& [kind, payload] : records) {
    auto sending = send(kind, payload);
    co_await std::move(sending);
  }
  session->write_half.shutdown_send();
  auto end = co_await read_record(session->read_half, *session->cipher);
  seen += end && !*end ? "end" : "[no clean end: " + outcome_text(end) + "]";
  co_return seen;
}

// The host's user: approves the request, sends the decision and one frame, then records
// every event until the viewer has gone.
awaitable<std::vector<HostEvent>> host_user(std::shared_ptr<LanHost> host, EventCollector& events) {
  std::vector<HostEvent> seen;
  for (;;) {
    auto event = co_await events.next(10s);
    if (!event) co_return seen;
    seen.push_back(*event);
    if (auto* request = std::get_if<HostEvent::ConnectionRequest>(&event->value)) {
      host->approve_peer(request->conn_id);
      auto delivering = host->deliver_decision(request->conn_id, true, "");
      auto delivered = co_await std::move(delivering);
      EXPECT_TRUE(delivered) << outcome_text(delivered);
      auto queuing = host->queue_frame(Bytes(4, 'J'));
      const bool queued = co_await std::move(queuing);
      EXPECT_TRUE(queued);
    }
    if (std::holds_alternative<HostEvent::PeerDisconnected>(event->value)) co_return seen;
  }
}

class TwoProcessTest : public ListeningHostTest {
protected:
  TwoProcessTest() : ListeningHostTest(fast_settings(), LanSessionMode::Host) {}

  // The viewer derives its password key on a thread of its own, which ThreadSanitizer does
  // not allow in a child forked from a threaded process.
  static bool password_child_unsupported() {
#ifdef __SANITIZE_THREAD__
    return true;
#else
    return false;
#endif
  }

  // Runs the viewer in a child process while this process's host user answers it.
  std::pair<std::string, std::vector<HostEvent>> session_with(HandshakeRole role) {
    auto user = corvane_runtime::spawn(runtime_.executor(), host_user(host_, events_));
    const auto child = corvane_test::run_in_child([&] {
      corvane_runtime::Runtime runtime("viewer", 1);
      return corvane_runtime::block_on(runtime, viewer_session(port_, role));
    });
    EXPECT_TRUE(child.finished);
    auto seen = run([](corvane_runtime::TaskHandle<std::vector<HostEvent>>& task) -> awaitable<std::vector<HostEvent>> {
      auto joined = co_await task.join();
      co_return std::move(joined).value();
    }(user));
    return {child.output, std::move(seen)};
  }

};

const std::vector<HostEvent::Value> kHostSees = {
    HostEvent::ConnectionRequest{{"Viewer PC", "123456789", ""}, 1},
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
  const auto [viewer, host] = session_with(viewer_role());
  EXPECT_EQ(viewer, "18:\x01;1:JJJJ;end");
  EXPECT_EQ(values(host), kHostSees);
}

TEST_F(TwoProcessTest, ASessionWithTheApprovedSessionKey) {
  run(host_->set_session_key(key_of(0x77)));
  const auto [viewer, host] = session_with(viewer_role(std::nullopt, key_of(0x77)));
  EXPECT_EQ(viewer, "18:\x01;1:JJJJ;end");
  EXPECT_EQ(values(host), kHostSees);
}

TEST_F(TwoProcessTest, ASessionWithTheRightPassword) {
  if (password_child_unsupported()) GTEST_SKIP() << "threads in a forked child under ThreadSanitizer";
  host_->set_password_verifier(verifier_for("correct horse"));
  const auto [viewer, host] = session_with(viewer_role("correct horse"));
  EXPECT_EQ(viewer, "18:\x01;1:JJJJ;end");
  EXPECT_EQ(values(host), kHostSees);
}

TEST_F(TwoProcessTest, AWrongPasswordEndsBothSidesAndTheHostKeepsServing) {
  if (password_child_unsupported()) GTEST_SKIP() << "threads in a forked child under ThreadSanitizer";
  host_->set_password_verifier(verifier_for("correct horse"));
  auto user = corvane_runtime::spawn(runtime_.executor(), host_user(host_, events_));
  const auto refused = corvane_test::run_in_child([&] {
    corvane_runtime::Runtime runtime("viewer", 1);
    return corvane_runtime::block_on(runtime, viewer_session(port_, viewer_role("battery staple")));
  });
  EXPECT_EQ(refused.output, "handshake: Authentication error: Wrong password or the connection was not approved");
  EXPECT_EQ(host_->next_conn_id.load(), 0u);

  const auto admitted = corvane_test::run_in_child([&] {
    corvane_runtime::Runtime runtime("viewer", 1);
    return corvane_runtime::block_on(runtime, viewer_session(port_, viewer_role("correct horse")));
  });
  EXPECT_EQ(admitted.output, "18:\x01;1:JJJJ;end");
  auto seen = run([](corvane_runtime::TaskHandle<std::vector<HostEvent>>& task) -> awaitable<std::vector<HostEvent>> {
    auto joined = co_await task.join();
    co_return std::move(joined).value();
  }(user));
  EXPECT_EQ(values(seen), kHostSees);
}

}  // namespace
}  // namespace corvane_network::lan_session
