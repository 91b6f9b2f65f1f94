// Registration, refusal of a request, and routed traffic between two clients, against the
// fixture server.
#include "corvane_network/host/signaling_host.hpp"

#include <string>
#include <variant>

#include <gtest/gtest.h>

#include "corvane_crypto/device_key.hpp"
#include "corvane_crypto/key_text.hpp"
#include "signaling_test_support.hpp"

namespace corvane_network::signaling::testing {
namespace {

using corvane_core::Uuid;
using host::SignalingHost;

Uuid uuid_of(std::string_view text) { return Uuid::parse(text).value(); }

class RegistrationTest : public SignalingTest {
protected:
  // Runs the registration to completion on the fixture's runtime and returns its result. The
  // coroutine lambda captures nothing and takes its inputs as parameters, so they live in the
  // coroutine frame rather than in a temporary lambda object. `host` is held by reference, which
  // holds because `run` blocks until the coroutine ends. `key_` is passed as an lvalue to a
  // by-value parameter, so the fixture keeps its own key for checking the announced public key
  // later.
  Result<void> register_device(SignalingHost& host, std::string address, std::string name) {
    return run([](SignalingHost& h, std::string a, std::string n, corvane_crypto::DeviceKey k) -> awaitable<Result<void>> {
      auto registering = h.register_device(std::move(a), std::move(n), std::move(k));
      co_return co_await std::move(registering);
    }(host, std::move(address), std::move(name), key_));
  }

  // A fresh device key for each test; the `Register` payload's `public_key` is compared against
  // the base64 form of this key.
  corvane_crypto::DeviceKey key_ = corvane_crypto::DeviceKey::generate().value();
};

TEST_F(RegistrationTest, RegistersWithAndWithoutAChallenge) {
  // Each pass builds its own server, client and host, so the challenge setting of one pass cannot
  // leak into the other.
  for (bool challenge : {true, false}) {
    SCOPED_TRACE(challenge ? "challenge" : "no challenge");
    SignalingServer server(server_options(ServerTls::Pinned));
    server.set_registration_challenge(challenge);
    // The nonce holds blanks and the `|` separator. As the proof-text test below shows, it goes
    // into the signed text exactly as received, with no trimming or escaping.
    server.set_challenge_nonce("nonce with spaces | and bars");
    auto client = client_of(server);
    ASSERT_TRUE(connect(client));
    SignalingHost host(client, uuid_of("6f1c2d3e-4a5b-4c6d-8e7f-001122334455"));

    // The name holds quotes, so the check of the announced name also shows that it survives JSON
    // encoding and decoding.
    const auto registered = register_device(host, "123456789", "Desk \"A\"");
    ASSERT_TRUE(registered) << registered.error().to_string();
    EXPECT_TRUE(server.wait_registered("123456789"));

    // The announcement is read back from the server's record of received messages. This covers
    // both passes, because a `Register` is sent whether or not a challenge follows.
    const auto announce = server.wait_for("Register");
    ASSERT_TRUE(announce);
    const auto& payload = announce->payload.as_object();
    EXPECT_EQ(payload.at("device_id").as_string(), "6f1c2d3e-4a5b-4c6d-8e7f-001122334455");
    EXPECT_EQ(payload.at("name").as_string(), "Desk \"A\"");
    EXPECT_EQ(payload.at("public_key").as_string(), corvane_crypto::base64_encode(key_.public_key()));
    EXPECT_EQ(payload.at("app_version").as_string(), "0.2.0");
    EXPECT_EQ(payload.at("protocol_version").as_string(), "2.0");
    // The server verified the proof; it exists exactly when a challenge was sent.
    EXPECT_EQ(server.count("RegisterProof"), challenge ? 1u : 0u);
    if (challenge) {
      const auto proof = server.wait_for("RegisterProof");
      // Only the length of the encoded signature is checked, because its bytes depend on the key
      // generated for this test.
      EXPECT_EQ(proof->payload.at("signature").as_string().size(), 88u);
    }
  }
}

TEST_F(RegistrationTest, ProofTextIsLabelAddressAndNonceAsReceived) {
  // Label, address and nonce are joined by `|`. For address "123456789" and nonce " n|1 " the
  // result keeps the nonce's outer blanks and its inner bar. An empty nonce still leaves the
  // trailing separator.
  EXPECT_EQ(host::registration_proof_text("123456789", " n|1 "), "corvane-register-v1|123456789| n|1 ");
  EXPECT_EQ(host::registration_proof_text("123456789", ""), "corvane-register-v1|123456789|");
}

TEST_F(RegistrationTest, RefusedSilentAndDisconnectedRegistrationsFail) {
  struct Case {
    const char* name;
    std::function<void(SignalingServer&)> arrange;
    bool connected;
    std::string expected;
  };
  // A refusal reason of 5000 characters. The expected error holds only the first `max_server_text`
  // characters of it, so the client cuts server text to that limit before reporting it.
  const std::string long_reason(5000, 'r');
  const std::vector<Case> cases = {
      {"refused", [](SignalingServer& s) { s.set_registration_rejection("Device \"X\" is banned"); }, true,
       "Network error: Device \"X\" is banned"},
      {"refused with an empty message", [](SignalingServer& s) { s.set_registration_rejection(""); }, true,
       "Network error: "},
      {"refused at length", [&](SignalingServer& s) { s.set_registration_rejection(long_reason); }, true,
       "Network error: " + std::string(fast_settings().max_server_text, 'r')},
      {"silent", [](SignalingServer& s) { s.set_silent_registration(true); }, true,
       "Network error: Timed out waiting for signaling message"},
      {"not connected", [](SignalingServer&) {}, false, "Network error: Not connected to signaling server"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SignalingServer server(server_options(ServerTls::Off));
    c.arrange(server);
    auto settings = fast_settings();
    // Shortened so that the silent case gives up after 300ms and does not wait the default 2s.
    settings.registration_timeout = 300ms;
    auto client = client_of(server, settings);
    // The "not connected" case skips `connect`, and registration then fails with the not-connected
    // error instead of a timeout.
    if (c.connected) {
      ASSERT_TRUE(connect(client));
    }
    SignalingHost host(client, uuid_of("00000000-0000-4000-8000-000000000001"));
    const auto outcome = register_device(host, "987654321", "Laptop");
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error().to_string(), c.expected);
    // A failed registration leaves the connection as it was.
    EXPECT_EQ(client->state(), c.connected ? SignalingState::Connected : SignalingState::Disconnected);
  }
}

// The host is built before any connection exists, so the first rejection shows the offline failure
// and the second shows the message that reaches the server.
TEST_F(RegistrationTest, RejectingARequestSendsARefusalWithoutASessionKey) {
  SignalingServer server(server_options(ServerTls::Off));
  auto client = client_of(server);
  SignalingHost host(client, uuid_of("00000000-0000-4000-8000-000000000002"));
  const Uuid session = uuid_of("11111111-2222-4333-8444-555555555555");
  // Holds `host` and `session` by reference. The inner coroutine lambda copies `session` and the
  // reason into its own frame, so only `host` is shared, and it outlives every blocking `run` call
  // here.
  auto reject = [&](std::string reason) {
    return run([](SignalingHost& h, Uuid s, std::string r) -> awaitable<Result<void>> {
      auto rejecting = h.reject_request(s, std::move(r));
      co_return co_await std::move(rejecting);
    }(host, session, std::move(reason)));
  };
  const auto offline = reject("Connection request expired");
  ASSERT_FALSE(offline);
  EXPECT_EQ(offline.error().to_string(), "Network error: Not connected to signaling server");

  ASSERT_TRUE(connect(client));
  ASSERT_TRUE(reject(""));
  const auto refusal = server.wait_for("ConnectResponse");
  ASSERT_TRUE(refusal);
  // Comparing the exact text pins the field order and shows that the refusal carries only
  // `session_id`, `accepted` and `reason`, with no session key field.
  EXPECT_EQ(refusal->text, R"({"type":"ConnectResponse","payload":{"session_id":"11111111-2222-4333-8444-555555555555","accepted":false,"reason":""}})");
}

// Two registered clients in one session: `from` sends, `to` receives through the server.
class RoutedTest : public RegistrationTest {
protected:
  // After registering both clients, the viewer sends a connect request addressed to the host's
  // address. The host must see that request before any test body runs, so the server has joined
  // both clients in `session_` first.
  void SetUp() override {
    viewer_ = client_of(server_);
    host_ = client_of(server_);
    ASSERT_TRUE(connect(viewer_));
    ASSERT_TRUE(connect(host_));
    // These hosts are used only to register. The routed test below sends through the clients alone
    // after these objects have gone.
    SignalingHost viewer_host(viewer_, uuid_of("00000000-0000-4000-8000-00000000000a"));
    SignalingHost host_host(host_, uuid_of("00000000-0000-4000-8000-00000000000b"));
    ASSERT_TRUE(register_device(viewer_host, "111111111", "viewer"));
    ASSERT_TRUE(register_device(host_host, "222222222", "host"));
    // Subscribing before the request is sent means the request cannot arrive before anyone is
    // listening for it.
    auto request_seen = host_->subscribe();
    ASSERT_TRUE(send(viewer_, message::ConnectRequest{.session_id = session_,
                                                      .target_address = "222222222",
                                                      .initiator_id = uuid_of("00000000-0000-4000-8000-00000000000a"),
                                                      .permissions = 127,
                                                      .password = std::nullopt,
                                                      .initiator_name = "viewer",
                                                      .initiator_address = "111111111"}));
    auto request = wait_for(host_, request_seen, is<message::ConnectRequest>, 5s);
    ASSERT_TRUE(request);
  }

  message::IceCandidate candidate(std::uint32_t index) const {
    // The index goes into both the candidate text and `sdp_mline_index`. The receiver checks order
    // by `sdp_mline_index`, and the lagging check rebuilds whole messages with this helper.
    return message::IceCandidate{session_, "c" + std::to_string(index), std::nullopt, index};
  }

  SignalingServer server_{server_options(ServerTls::Pinned)};
  std::shared_ptr<SignalingClient> viewer_;
  std::shared_ptr<SignalingClient> host_;
  Uuid session_ = uuid_of("99999999-8888-4777-8666-555555555555");
};

TEST_F(RoutedTest, TenThousandMessagesArriveInOrderAndALaggingSubscriberIsToldWhatItMissed) {
  constexpr std::uint32_t kCount = 10000;
  // Flow control: the sender stops after every 128 candidates until the receiver acknowledges
  // them. 10000 / 128 gives 78 full windows (9984 candidates). The last 16 candidates go out
  // without an acknowledgement, because the final `(index + 1) % kWindow` never reaches zero.
  constexpr std::uint32_t kWindow = 128;  // below the broadcast's 256, so the reader keeps up
  auto keeping_up = host_->subscribe();
  auto lagging = host_->subscribe();
  auto acks = viewer_->subscribe();

  // The receiving side acknowledges every window, and the sender waits for it: the
  // subscriber that keeps up never falls more than a window behind.
  auto receiving = corvane_runtime::spawn(
      runtime_.executor(),
      [](std::shared_ptr<SignalingClient> host, Subscription& from, Uuid session) -> awaitable<std::string> {
        for (std::uint32_t expected = 0; expected < kCount;) {
          auto received = co_await from.recv();
          // A `Lagged` notice or a closed channel means the reader fell too far behind, which the
          // window is meant to prevent.
          if (!std::holds_alternative<SignalingMessage>(received)) co_return "lagged or closed at " + std::to_string(expected);
          const auto* candidate = std::get<SignalingMessage>(received).get_if<message::IceCandidate>();
          // Anything other than a candidate that reaches the host is skipped without advancing
          // `expected`.
          if (candidate == nullptr) continue;
          if (candidate->sdp_mline_index != expected) co_return "out of order at " + std::to_string(expected);
          // After the 128th candidate (index 127), `expected` becomes 128 and the acknowledgement
          // carries "128". This matches the sender's check of `index + 1` at index 127.
          if (++expected % kWindow == 0) {
            auto acking = host->send(message::SessionDescription{session, std::to_string(expected), "ack"});
            if (!co_await std::move(acking)) co_return "ack failed";
          }
        }
        co_return "";
      }(host_, keeping_up, session_));

  for (std::uint32_t index = 0; index < kCount; ++index) {
    ASSERT_TRUE(send(viewer_, candidate(index)));
    if ((index + 1) % kWindow == 0) {
      auto ack = wait_for(viewer_, acks, is<message::SessionDescription>, 10s);
      ASSERT_TRUE(ack) << ack.error().to_string();
      ASSERT_EQ(ack->get_if<message::SessionDescription>()->sdp, std::to_string(index + 1));
    }
  }
  // Waits for the receiving task to finish. An empty string means all 10000 candidates arrived in
  // order. Any other text names the first failure and where it happened.
  const std::string failure = run([](corvane_runtime::TaskHandle<std::string>& r) -> awaitable<std::string> {
    auto joined = co_await r.join();
    co_return std::move(joined).value();
  }(receiving));
  EXPECT_EQ(failure, "");

  // The one that never read is told how many were overwritten, then goes on with the
  // newest 256 in order.
  auto rest = run([](Subscription& s) -> awaitable<std::vector<corvane_runtime::BroadcastRecv<SignalingMessage>>> {
    std::vector<corvane_runtime::BroadcastRecv<SignalingMessage>> got;
    for (int i = 0; i < 257; ++i) got.push_back(co_await s.recv());
    co_return got;
  }(lagging));
  ASSERT_TRUE(std::holds_alternative<corvane_runtime::Lagged>(rest[0]));
  // 10000 sent minus the 256 still buffered gives 9744 skipped.
  EXPECT_EQ(std::get<corvane_runtime::Lagged>(rest[0]).skipped, kCount - 256);
  for (std::uint32_t i = 1; i < rest.size(); ++i) {
    ASSERT_TRUE(std::holds_alternative<SignalingMessage>(rest[i]));
    // With i running from 1 to 256, `kCount - 256 + i - 1` runs from 9744 to 9999. These are the
    // newest candidates, in send order.
    EXPECT_EQ(std::get<SignalingMessage>(rest[i]), SignalingMessage(candidate(kCount - 256 + i - 1)));
  }
}

}  // namespace
}  // namespace corvane_network::signaling::testing
