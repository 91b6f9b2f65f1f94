// The WebRTC offer transport publishing through a real signalling connection.
#include "corvane_network/transport/webrtc.hpp"

#include <gtest/gtest.h>

#include "../signaling/signaling_test_support.hpp"

namespace corvane_network::transport {
namespace {

using namespace corvane_network::signaling::testing;
using corvane_core::Uuid;

// Fixed so the published IceCandidate payload can be compared as exact text.
const Uuid kSession = Uuid::parse("0a0b0c0d-0e0f-4a1b-8c2d-3e4f50617283").value();

// The helpers drive the transport's coroutines to completion through `run`, returning an empty
// string on success or the error's text, so tests compare outcomes as strings.
class WebRtcTest : public SignalingTest {
protected:
  std::string offer(WebRtcTransport& transport) {
    auto outcome = run([](WebRtcTransport& t) -> awaitable<Result<void>> { co_return co_await t.offer(kSession); }(transport));
    return outcome ? "" : outcome.error().to_string();
  }
  std::string send(WebRtcTransport& transport) {
    // Three bytes of 7; only the error matters, since no test here expects a send to succeed.
    auto outcome = run([](WebRtcTransport& t) -> awaitable<Result<void>> { std::vector<std::uint8_t> payload(3, 7);
      auto sending = t.send(1, std::move(payload));
      co_return co_await std::move(sending);
    }(transport));
    return outcome ? "" : outcome.error().to_string();
  }
  void close(WebRtcTransport& transport) {
    run([](WebRtcTransport& t) -> awaitable<void> { co_await t.close(); }(transport));
  }
};

// Two STUN URLs and one TURN URL, so three candidates are expected.
TEST_F(WebRtcTest, OfferPublishesTheFixedDescriptionAndOneCandidatePerServerUrl) {
  SignalingServer server(server_options(ServerTls::Off));
  auto client = client_of(server);
  ASSERT_TRUE(connect(client));
  corvane_common::config::NetworkConfig network;
  network.stun_servers = {"stun:a.example:3478", "stun:b.example:3478"};
  network.turn_servers = {{"turn:t.example:3478", "user", "secret"}};
  WebRtcTransport transport(client, WebRtcConfig::from_network(network));

  // Before any offer, sending fails as not connected.
  EXPECT_EQ(send(transport), "Network error: WebRTC transport not connected");
  ASSERT_EQ(offer(transport), "");
  EXPECT_TRUE(transport.is_connected());
  EXPECT_EQ(transport.session_id(), kSession);

  // Reads the message as the signalling server received it, so this checks what went over the
  // connection, not what the transport holds.
  const auto description = server.wait_for("SessionDescription");
  ASSERT_TRUE(description);
  const std::string sdp(description->payload.at("sdp").as_string());
  EXPECT_EQ(sdp,
            "v=0\r\no=corvane 0 0 IN IP4 127.0.0.1\r\ns=Corvane\r\nt=0 0\r\na=group:BUNDLE 0\r\n"
            "m=application 8444 UDP/DTLS/SCTP webrtc-datachannel\r\nc=IN IP4 0.0.0.0\r\na=mid:0\r\na=offer\r\n"
            "a=ice-ufrag:qx\r\na=ice-pwd:qbrtnsl\r\n");
  // The size check fails alongside the text check when only the byte count is wrong.
  EXPECT_EQ(sdp.size(), 197u);
  EXPECT_EQ(description->payload.at("sdp_type").as_string(), "offer");
  // Waits for the third IceCandidate, then checks that no fourth arrived; the third still names
  // the same host address and port 8444 as the description's media line.
  const auto third = server.wait_for("IceCandidate", 3);
  ASSERT_TRUE(third);
  EXPECT_EQ(server.count("IceCandidate"), 3u);
  EXPECT_EQ(third->text, R"({"type":"IceCandidate","payload":{"session_id":"0a0b0c0d-0e0f-4a1b-8c2d-3e4f50617283",)"
                         R"("candidate":"candidate:1 1 UDP 2130706431 127.0.0.1 8444 typ host","sdp_mid":"0","sdp_mline_index":0}})");

  // After the offer the transport counts as connected, but sending fails because no media channel
  // is open.
  EXPECT_EQ(send(transport), "Network error: WebRTC media channel closed");
  // Closing returns the transport to its state before the offer, so send gives the first error
  // again.
  close(transport);
  EXPECT_FALSE(transport.is_connected());
  EXPECT_EQ(send(transport), "Network error: WebRTC transport not connected");
}

TEST_F(WebRtcTest, TheIcePasswordComesFromTheConfiguration) {
  WebRtcConfig config;
  config.ice_password = "other12";
  // The password is read from the configuration and appears as the description's last line.
  EXPECT_TRUE(offer_sdp(config, "offer").ends_with("a=ice-pwd:other12\r\n"));
}

TEST_F(WebRtcTest, OfferWithoutSignallingFailsAndStaysIdle) {
  // The client is never connected, so the offer fails at signalling.
  auto client = signaling::SignalingClient::create("ws://127.0.0.2:9/", std::nullopt, fast_settings());
  WebRtcTransport transport(client, WebRtcConfig{});
  EXPECT_EQ(offer(transport), "Network error: Not connected to signaling server");
  EXPECT_FALSE(transport.is_connected());
  // A failed offer leaves no session id behind.
  EXPECT_EQ(transport.session_id(), std::nullopt);
}

}  // namespace
}  // namespace corvane_network::transport
