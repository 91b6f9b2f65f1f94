// The host's accept loop on a real listener: one peer in the slot, handshakes of several
// addresses side by side, the throttle after failed handshakes, silent connections,
// squatted slots, slots left unapproved and one-time codes.
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "corvane_network/lan_session/handshake_throttle.hpp"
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
    settings.unapproved_peer_timeout = 1s;
    return settings;
  }

  AcceptLoopTest() : ListeningHostTest(settings()) {}
};

// A connection to the loopback listener from `source`, another loopback address than the
// default when the test needs a second peer address.
awaitable<tcp::socket> connect_from(std::string_view source, std::uint16_t port) {
  tcp::socket socket(co_await boost::asio::this_coro::executor);
  socket.open(tcp::v4());
  socket.bind(tcp::endpoint(boost::asio::ip::make_address_v4(source), 0));
  co_await socket.async_connect(tcp::endpoint(boost::asio::ip::address_v4::loopback(), port),
                                boost::asio::use_awaitable);
  co_return socket;
}

awaitable<Result<HandshakeOutcome>> connect_viewer(std::uint16_t port, HandshakeRole role = viewer_role(),
                                                   std::string_view source = "127.0.0.1") {
  auto socket = co_await connect_from(source, port);
  auto handshaking = handshake(std::move(socket), std::move(role), fast_settings());
  co_return co_await std::move(handshaking);
}

// A connection whose handshake fails on the host: a frame of the wrong kind instead of a
// hello. Returns the bytes the host sent before it closed (its hello, or nothing when the
// address was throttled).
awaitable<std::size_t> fail_handshake(std::uint16_t port, std::string_view source = "127.0.0.1") {
  auto socket = co_await connect_from(source, port);
  const Bytes wrong = frame_bytes(17, 6, Bytes(6, 0));
  co_await write_raw(socket, wrong);
  auto [received, clean] = co_await read_to_end(socket);
  co_return received.size();
}

// A session from `source` that the host approves and the viewer then ends: whether the
// host let the viewer in.
awaitable<bool> open_session(std::shared_ptr<LanHost> host, std::uint16_t port, std::string source,
                             HandshakeRole role = viewer_role()) {
  auto viewer = co_await connect_viewer(port, std::move(role), source);
  if (!viewer) co_return false;
  const bool approved = co_await eventually([&] { return host->approve(host->current_conn_id()); });
  EXPECT_TRUE(approved) << source;
  viewer->write_half.shutdown_both();
  const bool freed = co_await eventually([&] { return !host->has_peer(); });
  EXPECT_TRUE(freed) << source;
  co_return approved;
}

TEST_F(AcceptLoopTest, OnePeerHoldsTheSlotAndTheNextIsServedOnceItIsFree) {
  run([](std::shared_ptr<LanHost> host, std::uint16_t port) -> awaitable<void> {
    auto first = co_await connect_viewer(port);
    if (!first) co_return ADD_FAILURE() << outcome_text(first);
    // Approved, so that the unapproved-peer timer does not free the slot meanwhile.
    const bool admitted = co_await eventually([&] { return host->approve(1); });
    EXPECT_TRUE(admitted);

    // Another address completes its handshake and is refused; the first is untouched.
    auto second = co_await connect_viewer(port, viewer_role(), "127.0.0.2");
    if (!second) co_return ADD_FAILURE() << outcome_text(second);
    auto refused = co_await read_record(second->read_half, *second->cipher);
    EXPECT_TRUE(refused && *refused && (*refused)->kind == 18) << "told after the handshake";
    EXPECT_EQ(host->current_conn_id(), 1u);

    first->write_half.shutdown_both();
    const bool freed = co_await eventually([&] { return !host->has_peer(); });
    EXPECT_TRUE(freed);
    auto third = co_await connect_viewer(port);
    EXPECT_TRUE(third) << outcome_text(third);
    const bool attached = co_await eventually([&] { return host->current_conn_id() == 2; });
    EXPECT_TRUE(attached);
  }(host_, port_));
}

TEST_F(AcceptLoopTest, ASilentConnectionDelaysNobodyElse) {
  run([](std::shared_ptr<LanHost> host, std::uint16_t port) -> awaitable<void> {
    // Connected, and never says a word: its handshake waits for the whole time limit.
    auto silent = co_await connect_from("127.0.0.2", port);
    auto viewer = co_await connect_viewer(port);
    EXPECT_TRUE(viewer) << outcome_text(viewer);
    const bool attached = co_await eventually([&] { return host->current_conn_id() == 1; });
    EXPECT_TRUE(attached) << "admitted while the silent handshake still waits";
    silent.close();
  }(host_, port_));
}

TEST_F(AcceptLoopTest, AnAddressThatSquatsTheSlotCannotTakeItAgainBeforeTheNextViewer) {
  run([](std::shared_ptr<LanHost> host, std::uint16_t port) -> awaitable<void> {
    auto squatter = co_await connect_viewer(port, viewer_role(), "127.0.0.2");
    if (!squatter) co_return ADD_FAILURE() << outcome_text(squatter);
    // More connections from the squatter's address find the slot taken.
    for (int i = 0; i < 5; ++i) {
      auto queued = co_await connect_viewer(port, viewer_role(), "127.0.0.2");
      if (!queued) continue;  // refused before its handshake
      auto told = co_await read_record(queued->read_half, *queued->cipher);
      EXPECT_TRUE(told && *told && (*told)->kind == 18) << "refused after its handshake";
    }
    // Nobody approves it; its time runs out and its address is refused for a while.
    auto ended = co_await read_record(squatter->read_half, *squatter->cipher);
    EXPECT_TRUE(ended && !*ended);
    const bool freed = co_await eventually([&] { return !host->has_peer(); });
    EXPECT_TRUE(freed);
    auto again = co_await connect_viewer(port, viewer_role(), "127.0.0.2");
    EXPECT_FALSE(again) << "the squatter is refused before its hello";
    auto viewer = co_await connect_viewer(port);
    EXPECT_TRUE(viewer) << outcome_text(viewer);
    const bool attached = co_await eventually([&] { return host->current_conn_id() == 2; });
    EXPECT_TRUE(attached) << "the real viewer gets the slot on its first try";
  }(host_, port_));
}

// The block lapses after a second here; whether the tries in it come soon enough to meet it
// depends on the machine, so that it refuses is shown where blocks cannot lapse.
TEST_F(AcceptLoopTest, AnAddressThatKeepsFailingIsServedAgainOnceItsBlockLapses) {
  run([](std::shared_ptr<LanHost> host, std::uint16_t port) -> awaitable<void> {
    for (int failure = 1; failure <= 4; ++failure) co_await fail_handshake(port);
    // Tries while blocked must not keep the block alive.
    for (int i = 0; i < 3; ++i) co_await fail_handshake(port);
    co_await corvane_runtime::sleep(1100ms);
    auto admitted = co_await connect_viewer(port);
    EXPECT_TRUE(admitted) << outcome_text(admitted);
    // An approval, not a mere attachment, is a success that forgets the address.
    const bool approved = co_await eventually([&] { return host->approve(1); });
    EXPECT_TRUE(approved);
    if (admitted) admitted->write_half.shutdown_both();
    const bool freed = co_await eventually([&] { return !host->has_peer(); });
    EXPECT_TRUE(freed);
    // Three more failures block nothing.
    for (int failure = 1; failure <= 3; ++failure) {
      const auto hello_bytes = co_await fail_handshake(port);
      EXPECT_GT(hello_bytes, 0u) << "failure " << failure << " after the success";
    }
  }(host_, port_));
}

TEST_F(AcceptLoopTest, AHostPasswordAndTheSessionKeyApplyToAcceptedPeers) {
  run([](std::shared_ptr<LanHost> host, EventCollector& events, std::uint16_t port) -> awaitable<void> {
    co_await host->set_password_verifier(verifier_for("hunter2"));
    auto wrong = co_await connect_viewer(port, viewer_role("hunter3"));
    EXPECT_EQ(outcome_text(wrong), "Authentication error: Wrong password or the connection was not approved");
    auto right = co_await connect_viewer(port, viewer_role("hunter2"));
    if (!right) co_return ADD_FAILURE() << outcome_text(right);
    const bool attached = co_await eventually([&] { return host->current_conn_id() == 1; });
    EXPECT_TRUE(attached);
    EXPECT_FALSE(host->has_approved_peer()) << "a password admits to the handshake, not to the session";
    const Bytes request = encode_connection_request("pc", "123456789");
    auto sent = co_await write_record(right->write_half, *right->cipher, 17, request);
    EXPECT_TRUE(sent);
    auto event = co_await events.next();
    EXPECT_TRUE(event && std::holds_alternative<HostEvent::ConnectionRequest>(event->value));
  }(host_, events_, port_));
}

// Blocks that cannot lapse within a test, a wait for approval that never runs out, and
// handshakes that outlast the test once their hello came, which is due at once: each is
// longer than the hang guard lets a test run.
class AcceptLoopUnapprovedTest : public ListeningHostTest {
protected:
  static LanSessionSettings settings() {
    auto settings = fast_settings();
    settings.throttle_unit = kTestLimit;
    settings.unapproved_peer_timeout = 5 * kTestLimit;
    settings.handshake_timeout = kTestLimit;
    settings.accepted_hello_timeout = 200ms;
    return settings;
  }

  AcceptLoopUnapprovedTest() : ListeningHostTest(settings()) {}
};

TEST_F(AcceptLoopUnapprovedTest, AnAddressThatKeepsFailingIsRefused) {
  run([](std::uint16_t port) -> awaitable<void> {
    for (int failure = 1; failure <= 4; ++failure) {
      const auto hello_bytes = co_await fail_handshake(port);
      EXPECT_GT(hello_bytes, 0u) << "failure " << failure << " still met the handshake";
    }
    // Blocked: closed at once, without a hello.
    for (int i = 0; i < 3; ++i) {
      const auto refused_bytes = co_await fail_handshake(port);
      EXPECT_EQ(refused_bytes, 0u);
    }
    // Another address is served meanwhile.
    const auto other_bytes = co_await fail_handshake(port, "127.0.0.2");
    EXPECT_GT(other_bytes, 0u);
  }(port_));
}

TEST_F(AcceptLoopUnapprovedTest, AnAddressThatKeepsLeavingTheSlotUnapprovedIsRefused) {
  run([](std::shared_ptr<LanHost> host, std::uint16_t port) -> awaitable<void> {
    struct Way {
      std::string_view source;
      bool rejected;  // turned away by the host rather than closing itself
    };
    for (const Way way : {Way{"127.0.0.2", false}, Way{"127.0.0.3", true}}) {
      for (std::uint32_t stay = 1; stay <= HandshakeThrottle::kFreeCounts + 1; ++stay) {
        auto peer = co_await connect_viewer(port, viewer_role(), way.source);
        if (!peer) co_return ADD_FAILURE() << way.source << ", stay " << stay << ": " << outcome_text(peer);
        const bool attached = co_await eventually([&] { return host->has_peer(); });
        EXPECT_TRUE(attached);
        if (way.rejected) {
          auto rejecting = host->deliver_decision(host->current_conn_id(), false, "Rejected");
          auto rejected = co_await std::move(rejecting);
          EXPECT_TRUE(rejected) << outcome_text(rejected);
        } else {
          peer->write_half.shutdown_send();
        }
        const bool freed = co_await eventually([&] { return !host->has_peer(); });
        EXPECT_TRUE(freed);
      }
      auto again = co_await connect_viewer(port, viewer_role(), way.source);
      EXPECT_FALSE(again) << way.source << " is refused before its hello";
    }
    auto viewer = co_await connect_viewer(port);
    EXPECT_TRUE(viewer) << outcome_text(viewer);
    const bool attached = co_await eventually([&] { return host->has_peer(); });
    EXPECT_TRUE(attached) << "another address still gets the slot";
  }(host_, port_));
}

// A table of eight sources, whose blocks outlast the test once they have begun: longer
// than the hang guard lets a test run, the blocks of the counts past the table too.
class AcceptLoopFullTableTest : public ListeningHostTest {
protected:
  static LanSessionSettings settings() {
    auto settings = fast_settings();
    settings.throttle_unit = kTestLimit;
    settings.overflow_cap = 2 * kTestLimit;
    settings.throttle_sources = 8;
    return settings;
  }

  AcceptLoopFullTableTest() : ListeningHostTest(settings()) {}
};

TEST_F(AcceptLoopFullTableTest, AFullTableStillThrottlesEveryNewSource) {
  run([](std::uint16_t port) -> awaitable<void> {
    // Tries from `source` until the host refuses one unheard: its number, 0 when the host
    // heard all forty.
    const auto first_refused = [port](std::string source) -> awaitable<int> {
      for (int attempt = 1; attempt <= 40; ++attempt) {
        if (co_await fail_handshake(port, source) == 0) co_return attempt;
      }
      co_return 0;
    };
    // All places but one taken by addresses that failed until they were blocked.
    for (std::size_t n = 0; n + 1 < settings().throttle_sources; ++n) {
      const int refused = co_await first_refused("127.0.0." + std::to_string(10 + n));
      EXPECT_EQ(refused, 5) << "filling source " << n;
    }
    EXPECT_EQ(co_await first_refused("127.0.0.30"), 5) << "the source that takes the last place";
    EXPECT_EQ(co_await first_refused("127.0.0.31"), 5) << "a source that finds the table full";
    EXPECT_EQ(co_await first_refused("127.0.0.32"), 1) << "newcomers share the count of the full table";
    EXPECT_EQ(co_await fail_handshake(port, "127.0.0.10"), 0u) << "no block was lifted to make room";
  }(port_));
}

// The review's fill, scaled to the table: strangers from one network take every place and
// keep failing past it. Honest viewers still get in, one after the other, while it lasts:
// one admitted before the fill, from the strangers' own network, and a new one from
// another network.
TEST_F(AcceptLoopFullTableTest, ViewersAdmittedBeforeAndOtherNetworksGetInPastAFullTable) {
  run([](std::shared_ptr<LanHost> host, std::uint16_t port) -> awaitable<void> {
    co_await host->set_password_verifier(verifier_for("hunter2"));
    const bool before = co_await open_session(host, port, "127.0.0.2", viewer_role("hunter2"));
    EXPECT_TRUE(before) << "admitted before the fill";
    for (std::size_t n = 0; n < settings().throttle_sources; ++n) {
      EXPECT_GT(co_await fail_handshake(port, "127.0.0." + std::to_string(10 + n)), 0u) << "filling source " << n;
    }
    int judged = 0;
    for (int n = 0; n < 10 && co_await fail_handshake(port, "127.0.0." + std::to_string(30 + n)) > 0; ++n) ++judged;
    // The host counts a failure just after it has closed the connection, so on a busy
    // machine the next newcomer can be heard before the last failure is counted.
    EXPECT_TRUE(judged == 4 || judged == 5) << "newcomers from the strangers' network count together: " << judged;
    EXPECT_EQ(co_await fail_handshake(port, "127.0.0.50"), 0u) << "and stay blocked together";

    for (const std::string source : {"127.0.0.2", "127.0.1.2", "127.0.0.2"}) {
      const bool let_in = co_await open_session(host, port, source, viewer_role("hunter2"));
      EXPECT_TRUE(let_in) << source << " during the attack";
    }
  }(host_, port_));
}

// A person's sessions, with the time between them scaled down: a minute of the person's
// passes in kMinute. Whatever a source has opened before, its next session comes.
class AcceptLoopSessionsTest : public ListeningHostTest {
protected:
  static constexpr Clock::duration kMinute = 5ms;

  static LanSessionSettings settings() {
    auto settings = fast_settings();
    settings.throttle_unit = 1s;
    return settings;
  }

  AcceptLoopSessionsTest() : ListeningHostTest(settings()) {}

  // A session from `source` that the host's user approves (or that comes with the `key`
  // approved before), and that the viewer then ends: whether it opened, was approved and
  // its departure reached the host's events.
  awaitable<bool> session_from(std::string source, std::optional<SessionKey> key = std::nullopt) {
    auto viewer = co_await connect_viewer(port_, viewer_role(std::nullopt, key), source);
    if (!viewer) co_return false;
    const bool approved = key ? co_await eventually([&] { return host_->has_approved_peer(); })
                              : co_await eventually([&] { return host_->approve(host_->current_conn_id()); });
    EXPECT_TRUE(approved);
    viewer->write_half.shutdown_both();
    auto departure = co_await events_.next();
    const bool departed = departure && std::holds_alternative<HostEvent::PeerDisconnected>(departure->value);
    EXPECT_TRUE(departed) << "a session without its departure";
    const bool freed = co_await eventually([&] { return !host_->has_peer(); });
    co_return approved && departed && freed;
  }

  // Sessions from `sources` in turn, `rounds` times, a round every `every`: how many
  // did not open.
  awaitable<int> refused_of(std::vector<std::string> sources, int rounds, Clock::duration every) {
    int refused = 0;
    for (int round = 0; round < rounds; ++round) {
      const auto next = Clock::now() + every;
      for (const auto& source : sources) refused += (co_await session_from(source)) ? 0 : 1;
      co_await corvane_runtime::sleep_until(next);
    }
    co_return refused;
  }
};

TEST_F(AcceptLoopSessionsTest, APersonsSessionsAreNeverRefused) {
  const auto refused = [&](const std::vector<std::string>& sources, int rounds, Clock::duration every) {
    // Hundreds of sessions: each round under the hang guard, so that a hang fails and
    // however long a slow machine takes for all of them does not.
    int refused = 0;
    for (int round = 0; round < rounds; ++round) refused += corvane_test::run_bounded(runtime_, refused_of(sources, 1, every));
    return refused;
  };
  std::vector<std::string> eight;
  for (int viewer = 2; viewer <= 9; ++viewer) eight.push_back("127.0.0." + std::to_string(viewer));
  EXPECT_EQ(refused(eight, 1, 0s), 0) << "eight viewers, one session each, back to back";
  // A viewer whose network dropped reconnects ten times within a minute, then every two
  // minutes for eight hours.
  EXPECT_EQ(refused({"127.0.0.10"}, 10, kMinute / 10), 0) << "ten reconnects within a minute";
  EXPECT_EQ(refused({"127.0.0.10"}, 8 * 30, 2 * kMinute), 0) << "every two minutes for eight hours";
  EXPECT_EQ(refused({"127.0.0.11", "127.0.0.12", "127.0.0.13"}, 8 * 12, 5 * kMinute), 0)
      << "three viewers, each every five minutes for eight hours";
}

TEST_F(AcceptLoopSessionsTest, ASessionTheUserApprovedComesHoweverOftenItsSourceReconnected) {
  run([this]() -> awaitable<void> {
    const std::vector<std::string> source{"127.0.0.2"};
    EXPECT_EQ(co_await refused_of(source, 20, 0s), 0);
    const std::optional<SessionKey> approved = key_of(0x5e);
    host_->set_session_key(approved, LanHost::KeyUse::Once);
    const bool came = co_await session_from(source.front(), approved);
    EXPECT_TRUE(came) << "the approved viewer was refused";
  }());
}

// A viewer from `source` that has sent its hello and holds its handshake open without a
// proof.
awaitable<tcp::socket> begin_guess(std::string_view source, std::uint16_t port) {
  auto socket = co_await connect_from(source, port);
  auto hello = co_await read_handshake_frame(socket, kind_byte(LanRecordKind::Hello), kHelloMinLength, kHelloMaxLength);
  if (!hello) throw std::runtime_error("the host sent no hello: " + hello.error().to_string());
  const auto pair = corvane_crypto::x25519_keypair();
  const Bytes own = HandshakeHello::encode(0, pair->public_key(), "");
  co_await write_raw(socket, frame_bytes(kind_byte(LanRecordKind::Hello), static_cast<std::uint32_t>(own.size()), own));
  co_return socket;
}

const std::string kWrongPassword = "Authentication error: Wrong password or the connection was not approved";

TEST_F(AcceptLoopTest, ConnectionsThatSendNoProofNeitherHoldNorSpoilACode) {
  run([](std::shared_ptr<LanHost> host, std::uint16_t port) -> awaitable<void> {
    co_await host->set_password_verifier(verifier_for("hunter2"));
    const auto offered = host->offer_one_time_code("135790", 60s);
    EXPECT_TRUE(offered && *offered);
    // As many as the code has attempts, and one more, from as many networks: one never
    // speaks, the others stop after their hello.
    std::vector<tcp::socket> idle;
    idle.push_back(co_await connect_from("127.0.2.2", port));
    for (const auto* from : {"127.0.3.3", "127.0.4.4", "127.0.5.5"}) idle.push_back(co_await begin_guess(from, port));
    auto viewer = co_await connect_viewer(port, viewer_role("135790"));
    EXPECT_TRUE(viewer) << outcome_text(viewer);
    const bool attached = co_await eventually([&] { return host->has_peer(); });
    EXPECT_TRUE(attached);
    EXPECT_EQ(host->one_time_codes(), 0u) << "the code served its viewer and is gone";
  }(host_, port_));
}

TEST_F(AcceptLoopTest, HandshakesSideBySideCannotGuessACodeMoreOftenThanItAllows) {
  run([](std::shared_ptr<LanHost> host, std::uint16_t port) -> awaitable<void> {
    co_await host->set_password_verifier(verifier_for("hunter2"));
    const auto attempts = fast_settings().one_time_code_attempts;
    const std::vector<std::string> sources{"127.0.0.2", "127.0.0.3", "127.0.0.4"};
    if (sources.size() != attempts) co_return ADD_FAILURE() << "one source per attempt";
    const auto offered = host->offer_one_time_code("246801", 60s);
    EXPECT_TRUE(offered && *offered);

    // Wrong proofs of handshakes side by side count once each, and use the code up.
    std::vector<tcp::socket> guessing;
    for (const auto& from : sources) guessing.push_back(co_await begin_guess(from, port));
    const Bytes tag(kKeyConfirmLength, 0x5a);
    for (auto& socket : guessing) {
      co_await write_raw(socket, frame_bytes(kind_byte(LanRecordKind::KeyConfirm), kKeyConfirmLength, tag));
    }
    const bool withdrawn = co_await eventually([&] { return host->one_time_codes() == 0u; });
    EXPECT_TRUE(withdrawn);
    auto late = co_await connect_viewer(port, viewer_role("246801"), "127.0.0.10");
    EXPECT_EQ(outcome_text(late), kWrongPassword) << "a guess more than the code allows";
  }(host_, port_));
}

TEST_F(AcceptLoopUnapprovedTest, SilentConnectionsGiveTheirSlotsBackAndCountAgainstTheirAddresses) {
  run([](std::shared_ptr<LanHost> host, std::uint16_t port) -> awaitable<void> {
    co_await host->set_password_verifier(verifier_for("hunter2"));
    // Every handshake slot open to new addresses held by one that connects and never says a
    // word, each from a network of its own (each has heard the host's hello, so its
    // handshake is under way).
    std::vector<tcp::socket> silent;
    for (std::size_t i = 0; i + settings().admitted_handshakes < settings().max_concurrent_handshakes; ++i) {
      silent.push_back(co_await connect_from("127.0." + std::to_string(10 + i) + ".10", port));
      auto hello = co_await read_handshake_frame(silent.back(), kind_byte(LanRecordKind::Hello), kHelloMinLength,
                                                 kHelloMaxLength);
      EXPECT_TRUE(hello) << outcome_text(hello);
    }
    // The viewer stays connected while the host is watched for it.
    Result<HandshakeOutcome> viewer = corvane_core::CoreError::internal("not run");
    for (int tries = 0; tries < 100 && !viewer; ++tries) {
      if (tries > 0) co_await corvane_runtime::sleep(50ms);
      viewer = co_await connect_viewer(port, viewer_role("hunter2"));
    }
    if (!viewer) co_return ADD_FAILURE() << "the silent connections kept the viewer out";
    const bool attached = co_await eventually([&] { return host->has_peer(); });
    EXPECT_TRUE(attached);

    // An address that keeps connecting in silence is refused before the hello like any
    // address that keeps failing.
    for (std::uint32_t failure = 2; failure <= HandshakeThrottle::kFreeCounts + 1; ++failure) {
      auto again = co_await connect_from("127.0.10.10", port);
      auto [received, clean] = co_await read_to_end(again);
      EXPECT_GT(received.size(), 0u) << "failure " << failure << " still met the handshake";
    }
    auto refused = co_await connect_from("127.0.10.10", port);
    auto [received, clean] = co_await read_to_end(refused);
    EXPECT_EQ(received.size(), 0u);
  }(host_, port_));
}

// Connections that never finish their handshake hold their slots for the whole test, which
// the hang guard ends first.
class AcceptLoopSlotsTest : public ListeningHostTest {
protected:
  static LanSessionSettings settings() {
    auto settings = fast_settings();
    settings.throttle_unit = kTestLimit;
    settings.accepted_hello_timeout = kTestLimit;
    settings.handshake_timeout = kTestLimit;
    return settings;
  }

  AcceptLoopSlotsTest() : ListeningHostTest(settings()) {}
};

// Silent connections from `sources` (as many as it has), each holding a handshake slot,
// until the host refuses one: those it took.
awaitable<std::vector<tcp::socket>> hold_slots(std::uint16_t port, std::vector<std::string> sources) {
  std::vector<tcp::socket> held;
  for (const auto& source : sources) {
    auto socket = co_await connect_from(source, port);
    auto hello = co_await read_handshake_frame(socket, kind_byte(LanRecordKind::Hello), kHelloMinLength,
                                               kHelloMaxLength);
    if (!hello) break;
    held.push_back(std::move(socket));
  }
  co_return held;
}

// Strangers hold every handshake slot they can get, first from one network, then from many.
// Honest viewers get in all the same, in turn: a new one from another network while one
// network floods, and one admitted before, whatever floods.
TEST_F(AcceptLoopSlotsTest, StrangersLeaveSlotsToOtherNetworksAndToViewersAdmittedBefore) {
  run([](std::shared_ptr<LanHost> host, std::uint16_t port) -> awaitable<void> {
    const bool before = co_await open_session(host, port, "127.0.0.2");
    EXPECT_TRUE(before) << "admitted before the flood";

    std::vector<std::string> one_network;
    for (int n = 10; n < 30; ++n) one_network.push_back("127.0.0." + std::to_string(n));
    auto flood = co_await hold_slots(port, one_network);
    EXPECT_EQ(flood.size(), settings().prefix_handshakes) << "slots one network holds";
    const bool other_network = co_await open_session(host, port, "127.0.1.2");
    EXPECT_TRUE(other_network) << "a new viewer from another network during the flood";
    const bool known = co_await open_session(host, port, "127.0.0.2");
    EXPECT_TRUE(known) << "the viewer admitted before, from the flooding network";

    std::vector<std::string> many_networks;
    for (int n = 2; n < 30; ++n) many_networks.push_back("127.0." + std::to_string(10 + n) + ".10");
    auto more = co_await hold_slots(port, many_networks);
    EXPECT_EQ(flood.size() + more.size(), settings().max_concurrent_handshakes - settings().admitted_handshakes)
        << "slots strangers hold";
    auto stranger = co_await connect_viewer(port, viewer_role(), "127.0.200.2");
    EXPECT_FALSE(stranger) << "a new viewer finds the strangers' slots taken";
    const bool kept = co_await open_session(host, port, "127.0.0.2");
    EXPECT_TRUE(kept) << "the viewer admitted before keeps a slot";
  }(host_, port_));
}

}  // namespace
}  // namespace corvane_network::lan_session
