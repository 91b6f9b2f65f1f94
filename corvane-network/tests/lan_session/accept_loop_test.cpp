// The host's accept loop on a real listener: one peer at a time, the throttle after failed
// handshakes, and its end.
#include <gtest/gtest.h>

#include "corvane_network/lan_session/lan_host.hpp"
#include "lan_test_support.hpp"

namespace corvane_network::lan_session {
namespace {

using namespace testing;

class AcceptLoopTest : public ListeningHostTest {
protected:
  static LanSessionSettings settings() {
    auto settings = fast_settings();
    settings.throttle_unit = 500ms;  // the fourth failure blocks for a second
    return settings;
  }

  AcceptLoopTest() : ListeningHostTest(settings()) {}
};

awaitable<Result<HandshakeOutcome>> connect_viewer(std::uint16_t port, HandshakeRole role = viewer_role()) {
  auto socket = co_await connect_to(port);
  auto handshaking = handshake(std::move(socket), std::move(role), fast_settings());
  co_return co_await std::move(handshaking);
}

// A connection whose handshake fails on the host: a frame of the wrong kind instead of a
// hello. Returns the bytes the host sent before it closed (its hello, or nothing when the
// address was throttled).
awaitable<std::size_t> fail_handshake(std::uint16_t port) {
  auto socket = co_await connect_to(port);
  const Bytes wrong = frame_bytes(17, 6, Bytes(6, 0));
  co_await write_raw(socket, wrong);
  auto [received, clean] = co_await read_to_end(socket);
  co_return received.size();
}

TEST_F(AcceptLoopTest, TakesOnePeerAtATimeAndTheNextWhenTheSlotIsFree) {
  run([](std::shared_ptr<LanHost> host, std::uint16_t port) -> awaitable<void> {
    auto first = co_await connect_viewer(port);
    if (!first) co_return ADD_FAILURE() << outcome_text(first);
    // Approved, so that the unapproved-peer timer does not free the slot meanwhile.
    const bool admitted = co_await eventually([&] { return host->approve_peer(1); });
    EXPECT_TRUE(admitted);

    // The second connection waits in the backlog: its handshake gets no answer meanwhile.
    const auto executor = co_await boost::asio::this_coro::executor;
    auto second = corvane_runtime::spawn(executor, connect_viewer(port));
    co_await corvane_runtime::sleep(300ms);
    EXPECT_FALSE(second.is_finished());
    EXPECT_EQ(host->current_conn_id.load(), 1u);

    first->write_half.shutdown_both();
    auto joined = co_await second.join();
    auto second_outcome = std::move(joined).value();
    EXPECT_TRUE(second_outcome) << outcome_text(second_outcome);
    const bool attached = co_await eventually([&] { return host->current_conn_id.load() == 2; });
    EXPECT_TRUE(attached);
  }(host_, port_));
}

TEST_F(AcceptLoopTest, AnAddressThatKeepsFailingIsRefusedForAWhile) {
  run([](std::uint16_t port) -> awaitable<void> {
    for (int failure = 1; failure <= 4; ++failure) {
      const auto hello_bytes = co_await fail_handshake(port);
      EXPECT_GT(hello_bytes, 0u) << "failure " << failure << " still met the handshake";
    }
    // Blocked: closed at once, without a hello, and without extending the block.
    for (int i = 0; i < 3; ++i) {
      const auto refused_bytes = co_await fail_handshake(port);
      EXPECT_EQ(refused_bytes, 0u);
    }
    co_await corvane_runtime::sleep(1100ms);
    auto admitted = co_await connect_viewer(port);
    EXPECT_TRUE(admitted) << outcome_text(admitted);
    if (admitted) admitted->write_half.shutdown_both();
    // The success forgot the address: three more failures block nothing.
    for (int failure = 1; failure <= 3; ++failure) {
      const auto hello_bytes = co_await fail_handshake(port);
      EXPECT_GT(hello_bytes, 0u) << "failure " << failure << " after the success";
    }
  }(port_));
}

TEST_F(AcceptLoopTest, AHostPasswordAndTheSessionKeyApplyToAcceptedPeers) {
  run([](std::shared_ptr<LanHost> host, EventCollector& events, std::uint16_t port) -> awaitable<void> {
    host->set_password_verifier(verifier_for("hunter2"));
    auto wrong = co_await connect_viewer(port, viewer_role("hunter3"));
    EXPECT_EQ(outcome_text(wrong), "Authentication error: Wrong password or the connection was not approved");
    auto right = co_await connect_viewer(port, viewer_role("hunter2"));
    if (!right) co_return ADD_FAILURE() << outcome_text(right);
    const bool attached = co_await eventually([&] { return host->current_conn_id.load() == 1; });
    EXPECT_TRUE(attached);
    EXPECT_FALSE(host->approved.load()) << "a password admits to the handshake, not to the session";
    const Bytes request = encode_connection_request("pc", "123456789");
    auto sent = co_await write_record(right->write_half, *right->cipher, 17, request);
    EXPECT_TRUE(sent);
    auto event = co_await events.next();
    EXPECT_TRUE(event && std::holds_alternative<HostEvent::ConnectionRequest>(event->value));
  }(host_, events_, port_));
}

}  // namespace
}  // namespace corvane_network::lan_session
