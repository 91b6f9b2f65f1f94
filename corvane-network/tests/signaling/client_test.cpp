// The signalling client against the fixture server over real loopback sockets.
#include "corvane_network/signaling/client.hpp"

#include <array>
#include <atomic>
#include <string>
#include <variant>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include "corvane_network/host/signaling_host.hpp"
#include "signaling_test_support.hpp"

namespace corvane_network::signaling::testing {
namespace {

using corvane_core::CoreError;
using corvane_test::wait_until;

// Empty on success, otherwise the error's full text, so an assertion can compare whole messages.
std::string text_of(const Result<void>& result) { return result ? "" : result.error().to_string(); }

// Each round uses a fresh server and client, first over plain ws and then over wss with the
// server's certificate pinned.
TEST_F(SignalingTest, ConnectsOverLoopbackWsAndPinnedWssAndDeliversBothWays) {
  for (ServerTls tls : {ServerTls::Off, ServerTls::Pinned}) {
    SignalingServer server(server_options(tls));
    auto client = client_of(server);
    EXPECT_EQ(client->state(), SignalingState::Disconnected);
    ASSERT_TRUE(connect(client)) << text_of(connect(client));
    EXPECT_EQ(client->state(), SignalingState::Connected);
    const auto connection = server.wait_for_connection(1);
    ASSERT_TRUE(connection);

    // A second connect on a connected client opens nothing.
    ASSERT_TRUE(connect(client));
    // The accepted count is still 1, which shows the second connect opened no socket.
    EXPECT_EQ(server.accepted(), 1u);

    ASSERT_TRUE(send(client, message::DiscoverDevices{"office"}));
    const auto query = server.wait_for("DiscoverDevices");
    ASSERT_TRUE(query);
    EXPECT_EQ(query->payload.at("query").as_string(), "office");

    // The subscription exists before the server pushes, so the Pong is published to it.
    auto subscription = client->subscribe();
    ASSERT_TRUE(server.push_text(*connection, R"({"type":"Pong","payload":{"timestamp":7}})"));
    auto received = wait_for(client, subscription, is<message::Pong>, 5s);
    ASSERT_TRUE(received);
    EXPECT_EQ(received->get_if<message::Pong>()->timestamp, 7);

    close(client);
    EXPECT_EQ(client->state(), SignalingState::Disconnected);
    EXPECT_TRUE(server.wait_closed(*connection));
    // After close, a send reports the error instead of reconnecting.
    EXPECT_EQ(text_of(send(client, message::Ping{1})), "Network error: Not connected to signaling server");
  }
}

TEST_F(SignalingTest, SchemeIsComparedWithoutCase) {
  SignalingServer server(server_options(ServerTls::Pinned));
  std::string url = server.url();
  // The first three characters of the server's URL are its scheme, rewritten here in mixed case.
  url.replace(0, 3, "WsS");
  // The fixture's, so that its connection ends before the runtime does.
  auto client = clients_.emplace_back(SignalingClient::create(url, server.certificate_pin(), fast_settings()));
  ASSERT_TRUE(connect(client)) << text_of(connect(client));
  EXPECT_TRUE(server.wait_for_connection(1));
}

// A server on 127.0.0.2 that accepts one connection and never answers, so that an attempt
// to it stays open until the client gives it up; its task ends, true, when the client
// closed the connection after it had heard from it.
corvane_runtime::TaskHandle<bool> mute_server(corvane_runtime::Runtime& runtime, std::uint16_t& port,
                                              std::shared_ptr<std::atomic<bool>> heard) {
  using tcp = boost::asio::ip::tcp;
  // Port 0 lets the system pick a free port. It is written back through `port` before this
  // function returns, so the caller can build the URL from it.
  auto acceptor = std::make_shared<tcp::acceptor>(runtime.executor(),
                                                  tcp::endpoint(boost::asio::ip::make_address("127.0.0.2"), 0));
  port = acceptor->local_endpoint().port();
  // The acceptor is captured in the task, so it outlives this function. Any bytes read set
  // `heard`, and nothing is ever written back.
  return corvane_runtime::spawn(runtime.executor(), [acceptor, heard]() -> awaitable<bool> {
    auto peer = co_await acceptor->async_accept(boost::asio::use_awaitable);
    std::array<char, 4096> buffer{};
    for (;;) {
      auto [error, size] =
          co_await peer.async_read_some(boost::asio::buffer(buffer), boost::asio::as_tuple(boost::asio::use_awaitable));
      // A read error, including the end of stream after the client closes, ends the task with
      // whether anything had been heard first.
      if (error) co_return heard->load();
      heard->store(true);
    }
  });
}

// A client its owner lets go of ends what it started and leaves nothing behind: its
// connection closes, and its subscribers hear that it is gone, whether it was connected
// (with its heartbeat) or still opening a connection that its owner gave up on.
TEST_F(SignalingTest, AClientLetGoOfClosesItsConnectionAndIsFreed) {
  // Blocks until the subscription yields Closed, skipping any messages published before it.
  const auto freed = [&](Subscription& subscription) {
    return run([](Subscription& s) -> awaitable<bool> {
      for (;;) {
        if (std::holds_alternative<corvane_runtime::Closed>(co_await s.recv())) co_return true;
      }
    }(subscription));
  };
  const auto limit = std::chrono::duration_cast<std::chrono::milliseconds>(corvane_test::kTestLimit);
  for (const ServerTls tls : {ServerTls::Off, ServerTls::Pinned}) {
    SCOPED_TRACE(tls == ServerTls::Off ? "ws" : "wss");
    {
      SCOPED_TRACE("connected");
      SignalingServer server(server_options(tls));
      std::optional<std::string> pin;
      if (tls != ServerTls::Off) pin = server.certificate_pin();
      auto client = SignalingClient::create(server.url(), pin, fast_settings());
      ASSERT_TRUE(connect(client));
      const auto connection = server.wait_for_connection(1);
      ASSERT_TRUE(connection);
      client->start_heartbeat(runtime_.executor());
      ASSERT_TRUE(server.wait_for("Ping"));
      auto subscription = client->subscribe();
      // Dropping the test's reference is the only step taken; nothing calls close, so the closed
      // connection and the Closed subscriber must come from the release itself.
      client.reset();
      EXPECT_TRUE(server.wait_closed(*connection, limit)) << "the connection outlived its client";
      EXPECT_TRUE(freed(subscription));
    }
    {
      SCOPED_TRACE("opening");
      std::uint16_t port = 0;
      auto heard = std::make_shared<std::atomic<bool>>(false);
      auto hearing = mute_server(runtime_, port, heard);
      auto settings = fast_settings();
      settings.connect_timeout = 2 * corvane_test::kTestLimit;  // only its owner ends the attempt
      const std::string url = std::string(tls == ServerTls::Off ? "ws" : "wss") + "://127.0.0.2:" + std::to_string(port) + "/";
      auto client = SignalingClient::create(url, std::string(64, 'a'), settings);
      auto subscription = client->subscribe();
      // The spawned task captures its own copy of the client, so the reset below leaves the
      // attempt running; only the abort ends it.
      auto attempt = corvane_runtime::spawn(runtime_.executor(), [client] { return client->connect(); });
      client.reset();
      // Waiting until bytes arrive makes sure the attempt is mid-handshake, not still connecting,
      // when it is aborted.
      ASSERT_TRUE(wait_until([&] { return heard->load(); })) << "the attempt never reached the server";
      attempt.abort();
      // True only if the mute server's read ended after it had heard from the client: the aborted
      // attempt closed its socket.
      EXPECT_TRUE(run([](corvane_runtime::TaskHandle<bool>& h) -> awaitable<bool> {
        auto joined = co_await h.join();
        co_return joined && joined.value();
      }(hearing))) << "the abandoned attempt's connection stayed open";
      EXPECT_TRUE(freed(subscription));
      EXPECT_TRUE(run([](corvane_runtime::TaskHandle<Result<void>>& a) -> awaitable<bool> {
        auto joined = co_await a.join();
        co_return joined.aborted();
      }(attempt)));
    }
  }
}

// One refused connect. `expected_start` must open the error text and `expected_part` must occur
// anywhere in it; an empty part matches any text.
struct Refusal {
  const char* name;
  ServerTls tls;
  std::optional<std::string> pin;  // "server" stands for the server's own pin
  std::optional<std::string> url;  // instead of the server's
  std::string expected_start;
  std::string expected_part;
};

// Each refusal leaves the client Failed. A wrong pin or an untrusted certificate fails during the
// TLS handshake. A malformed pin, plain ws to a non-loopback host, another scheme and a non-URL
// are all refused with their own texts.
TEST_F(SignalingTest, RefusedConnectionsLeaveFailed) {
  const std::string wrong_pin(64, 'a');
  const std::vector<Refusal> cases = {
      {"wrong pin", ServerTls::Pinned, wrong_pin, std::nullopt, "Network error: WebSocket connect failed to wss://",
       "Signaling server certificate does not match the pinned certificate"},
      {"untrusted certificate", ServerTls::Untrusted, std::nullopt, std::nullopt,
       "Network error: WebSocket connect failed to wss://", "certificate"},
      {"malformed pin", ServerTls::Pinned, std::string("12:34"), std::nullopt, "Cryptography error: Invalid certificate pin",
       ""},
      {"plain ws to a remote host", ServerTls::Off, std::nullopt, std::string("ws://192.0.2.10:8080/ws"),
       "Network error: Plain ws:// signaling is allowed only to a loopback host: ws://192.0.2.10:8080/ws", ""},
      {"plain ws in capitals to a remote host", ServerTls::Off, std::nullopt, std::string("WS://example.net/"),
       "Network error: Plain ws:// signaling is allowed only to a loopback host", ""},
      {"another scheme", ServerTls::Off, std::nullopt, std::string("http://127.0.0.2:1/"),
       "Network error: WebSocket connect failed to http://127.0.0.2:1/: it must start with wss://", ""},
      {"no URL at all", ServerTls::Off, std::nullopt, std::string("not a url"),
       "Network error: WebSocket connect failed to not a url: it is not a web address", ""},
  };
  for (const auto& refusal : cases) {
    SCOPED_TRACE(refusal.name);
    SignalingServer server(server_options(refusal.tls));
    auto client = SignalingClient::create(refusal.url.value_or(server.url()), refusal.pin, fast_settings());
    const auto outcome = connect(client);
    ASSERT_FALSE(outcome);
    const std::string text = outcome.error().to_string();
    // Only the start and one part are compared, because the full texts can carry the server's URL
    // with its varying port.
    EXPECT_TRUE(text.starts_with(refusal.expected_start)) << text;
    EXPECT_NE(text.find(refusal.expected_part), std::string::npos) << text;
    EXPECT_EQ(client->state(), SignalingState::Failed);
  }
}

TEST_F(SignalingTest, ConnectDeadlineEndsAnAttemptOnASilentServer) {
  for (ServerTls tls : {ServerTls::Off, ServerTls::Pinned}) {
    SignalingServer server(server_options(tls));
    // The server accepts TCP but never completes the upgrade, so the 300 ms connect timeout ends
    // the attempt. The accepted count of 1 shows the socket was opened before the deadline hit.
    server.set_silent_upgrade(true);
    auto settings = fast_settings();
    settings.connect_timeout = 300ms;
    auto client = client_of(server, settings);
    const auto outcome = connect(client);
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error().to_string(), "Network error: WebSocket connect timed out to " + server.url() +
                                               ". Check Settings → Network signaling URL and firewall.");
    EXPECT_EQ(client->state(), SignalingState::Failed);
    EXPECT_EQ(server.accepted(), 1u);
  }
}

TEST_F(SignalingTest, HeartbeatSendsPingsWhileConnectedAndServerPingsAreAnswered) {
  SignalingServer server(server_options(ServerTls::Pinned));
  auto client = client_of(server);
  ASSERT_TRUE(connect(client));
  const auto connection = server.wait_for_connection(1);
  ASSERT_TRUE(connection);
  client->start_heartbeat(runtime_.executor());
  client->start_heartbeat(runtime_.executor());  // once only

  // Ping timestamps are compared with wall-clock seconds since the epoch. The window from -1 to
  // +10 allows for rounding and for the time the third ping takes to arrive.
  const auto before = std::chrono::duration_cast<std::chrono::seconds>(
                          std::chrono::system_clock::now().time_since_epoch()).count();
  // Waiting for the third Ping shows the heartbeat repeats, not just sends once.
  const auto third = server.wait_for("Ping", 3);
  ASSERT_TRUE(third);
  const auto stamp = third->payload.at("timestamp").as_int64();
  EXPECT_GE(stamp, before - 1);
  EXPECT_LE(stamp, before + 10);

  // A ping started by the server must be answered with a pong by the client.
  ASSERT_TRUE(server.send_ping(*connection));
  EXPECT_TRUE(wait_until([&] { return server.pongs(*connection) >= 1; }));

  // Closed, the heartbeat skips; connected again, it resumes without another start.
  close(client);
  // Counting before reconnecting, then waiting for two more, shows the heartbeat resumed on the
  // new connection without being started again.
  const std::size_t pings = server.count("Ping");
  ASSERT_TRUE(connect(client));
  EXPECT_TRUE(server.wait_for("Ping", pings + 2));
}

// Whether the server ends the connection with a close frame or an abrupt drop, a pending wait ends
// with the same error and the client is left Disconnected.
TEST_F(SignalingTest, ServerCloseFrameAndAbruptDropLeaveDisconnectedAndEndWaits) {
  for (bool abrupt : {false, true}) {
    SCOPED_TRACE(abrupt ? "drop" : "close frame");
    SignalingServer server(server_options(ServerTls::Pinned));
    auto client = client_of(server);
    ASSERT_TRUE(connect(client));
    const auto connection = server.wait_for_connection(1);
    ASSERT_TRUE(connection);
    auto subscription = client->subscribe();

    // The waiter is spawned before the server ends the connection, so it is already waiting. Its
    // 30 s limit does not end it here: the expected text is the closed-connection error.
    auto waiting = corvane_runtime::spawn(
        runtime_.executor(),
        [](std::shared_ptr<SignalingClient> c, Subscription& s) -> awaitable<Result<SignalingMessage>> {
          auto waiting = c->wait_for(s, [](const SignalingMessage& m) { return m.is<message::RegisterAck>(); }, 30s);
          co_return co_await std::move(waiting);
        }(client, subscription));
    ASSERT_TRUE(abrupt ? server.drop(*connection) : server.close(*connection));
    auto outcome = run([](corvane_runtime::TaskHandle<Result<SignalingMessage>>& w) -> awaitable<Result<SignalingMessage>> {
      auto joined = co_await w.join();
      co_return std::move(joined).value();
    }(waiting));
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error().to_string(), "Network error: Signaling connection closed while waiting for message");
    EXPECT_EQ(client->state(), SignalingState::Disconnected);
    EXPECT_EQ(text_of(send(client, message::Ping{1})), "Network error: Not connected to signaling server");

    // The subscriber outlives the connection and sees the next one's messages.
    ASSERT_TRUE(connect(client));
    const auto second = server.wait_for_connection(2);
    ASSERT_TRUE(second);
    ASSERT_TRUE(server.push_text(*second, R"({"type":"Pong","payload":{"timestamp":9}})"));
    auto next = wait_for(client, subscription, is<message::Pong>, 5s);
    EXPECT_TRUE(next);
  }
}

// `envelope` is the JSON size of a request with an empty query, and 'x' and 'y' need no escaping.
// So the first query makes a text one byte over the limit, and the second makes one exactly at it.
// The oversized send still reports success but is dropped; the server gets only the 'y' and
// "after" texts, and the connection stays up.
TEST_F(SignalingTest, OutgoingTextsAboveTheLimitAreDroppedAndTheNextIsSent) {
  SignalingServer server(server_options(ServerTls::Off));
  auto client = client_of(server);
  ASSERT_TRUE(connect(client));
  const std::size_t limit = client->settings().max_message_bytes;
  const std::size_t envelope = SignalingMessage(message::DiscoverDevices{""}).to_json().size();
  ASSERT_TRUE(send(client, message::DiscoverDevices{std::string(limit - envelope + 1, 'x')}));
  ASSERT_TRUE(send(client, message::DiscoverDevices{std::string(limit - envelope, 'y')}));
  ASSERT_TRUE(send(client, message::DiscoverDevices{"after"}));
  const auto last = server.wait_for("DiscoverDevices", 2);
  ASSERT_TRUE(last);
  EXPECT_EQ(last->payload.at("query").as_string(), "after");
  const auto first = server.wait_for("DiscoverDevices", 1);
  EXPECT_EQ(first->text.size(), limit);
  EXPECT_EQ(first->payload.at("query").as_string()[0], 'y');
  EXPECT_EQ(server.count("DiscoverDevices"), 2u);
  EXPECT_EQ(client->state(), SignalingState::Connected);
}

// Unknown types and binary frames are skipped without ending the connection, so the first message
// published is the Pong.
TEST_F(SignalingTest, IncomingFramesAreCheckedBeforeTheyArePublished) {
  SignalingServer server(server_options(ServerTls::Pinned));
  auto client = client_of(server);
  ASSERT_TRUE(connect(client));
  const auto connection = server.wait_for_connection(1);
  auto subscription = client->subscribe();

  // Unknown kinds and binary frames are passed over; the connection stays up.
  ASSERT_TRUE(server.push_text(*connection, R"({"type":"Nope","payload":{}})"));
  ASSERT_TRUE(server.push_binary(*connection, "\x01\x02"));
  ASSERT_TRUE(server.push_text(*connection, R"({"type":"Pong","payload":{"timestamp":3}})"));
  auto first = run([](Subscription& s) -> awaitable<corvane_runtime::BroadcastRecv<SignalingMessage>> {
    co_return co_await s.recv();
  }(subscription));
  ASSERT_TRUE(std::holds_alternative<SignalingMessage>(first));
  EXPECT_EQ(std::get<SignalingMessage>(first), SignalingMessage(message::Pong{3}));
  EXPECT_EQ(client->state(), SignalingState::Connected);

  // A frame over the limit ends the connection before it is buffered whole.
  ASSERT_TRUE(server.push_text(*connection, std::string(client->settings().max_message_bytes + 1, ' ')));
  EXPECT_TRUE(wait_until([&] { return client->state() == SignalingState::Disconnected; }));
  EXPECT_TRUE(server.wait_closed(*connection));
}

// The server stops reading after the first DiscoverDevices. With queues of 2 and 1 and a 300 ms
// write timeout, 64 sends of 512 KiB cannot all fit, so the stalled write ends the connection.
TEST_F(SignalingTest, AWriterStalledByAServerThatStopsReadingEndsTheConnectionAndReleasesSenders) {
  SignalingServer server(server_options(ServerTls::Off));
  server.set_stall_on("DiscoverDevices");
  auto settings = fast_settings();
  settings.outgoing_capacity = 2;
  settings.frame_capacity = 1;
  settings.write_timeout = 300ms;
  auto client = client_of(server, settings);
  ASSERT_TRUE(connect(client));
  // Far more than the socket buffers and the two queues hold: most senders wait for room.
  std::vector<corvane_runtime::TaskHandle<Result<void>>> senders;
  for (int i = 0; i < 64; ++i) {
    senders.push_back(corvane_runtime::spawn(
        runtime_.executor(), client->send(message::DiscoverDevices{std::string(512 * 1024, 'q')})));
  }
  std::size_t refused = 0;
  // Sends that finished before the stall succeed. Every other one must be released with "Not
  // connected" rather than left waiting, and at least one must be.
  for (auto& sender : senders) {
    const std::string outcome = run([](corvane_runtime::TaskHandle<Result<void>>& s) -> awaitable<std::string> {
      auto joined = co_await s.join();
      const auto& result = joined.value();
      co_return result ? std::string() : result.error().to_string();
    }(sender));
    if (outcome.empty()) continue;
    EXPECT_EQ(outcome, "Network error: Not connected to signaling server");
    ++refused;
  }
  EXPECT_GT(refused, 0u);
  EXPECT_EQ(client->state(), SignalingState::Disconnected);
}

TEST_F(SignalingTest, AServerThatFallsSilentEndsTheConnection) {
  SignalingServer server(server_options(ServerTls::Off));
  // Heartbeats come every 100 ms and the idle timeout is 1 s. From the first Ping on, nothing
  // arrives from the server, and the client is expected to leave Connected.
  server.set_stall_on("Ping");  // the server neither reads nor answers from then on
  auto settings = fast_settings();
  settings.heartbeat_interval = 100ms;
  settings.idle_timeout = 1s;
  auto client = client_of(server, settings);
  ASSERT_TRUE(connect(client));
  client->start_heartbeat(runtime_.executor());
  ASSERT_TRUE(server.wait_for("Ping", 1, 5s));
  EXPECT_TRUE(wait_until([&] { return client->state() != SignalingState::Connected; }))
      << "a connection nothing arrives on says it is connected";
}

}  // namespace
}  // namespace corvane_network::signaling::testing
