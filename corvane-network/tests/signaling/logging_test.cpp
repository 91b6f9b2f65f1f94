// What the signalling client writes to the log about texts that came from the server.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "corvane_network/host/signaling_host.hpp"
#include "corvane_test/logged_records.hpp"
#include "signaling_test_support.hpp"

namespace corvane_network::signaling::testing {
namespace {

// Five thousand characters, far past the 600-byte bound checked below, so those checks can pass
// only if the logged texts were cut short.
const std::string kLongName(5000, 'A');

CORVANE_TEST_LOGGED_SCENARIO(signaling_server_texts_logged) {
  const std::string& long_name = kLongName;
  {
    corvane_runtime::Runtime runtime("sig-log", 1);
    runtime.start();
    SignalingServer server(server_options(ServerTls::Off));
    // The rejection reason holds a raw newline and the long name, so the registration path has to
    // both clean and shorten the text it logs.
    server.set_registration_rejection("line one\nline two " + long_name);
    auto client = SignalingClient::create(server.url(), std::nullopt, fast_settings());
    const auto connection = corvane_runtime::block_on(runtime, [](std::shared_ptr<SignalingClient> c) -> awaitable<std::string> {
      auto connecting = c->connect();
      auto connected = co_await std::move(connecting);
      co_return connected ? "" : connected.error().to_string();
    }(client));
    // A failed connection ends the scenario with the error's text as its outcome, which then fails
    // the prefix check in the test below.
    if (!connection.empty()) return connection;
    auto subscription = client->subscribe();
    const auto id = server.wait_for_connection(1);
    // An invalid message whose type is the long name plus an escaped control character; the reader
    // must refuse it, and the log must never carry the raw byte.
    server.push_text(*id, "{\"type\":\"" + long_name + "\\u0007\",\"payload\":{}}");
    // A valid message carrying a session key, whose hex must never appear in any logged field.
    server.push_text(*id, R"({"type":"ConnectResponse","payload":{"session_id":"11111111-2222-4333-8444-555555555555","accepted":true,"reason":null,"session_key":"00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff"}})");
    // Blocks until the subscription yields one message, and throws that message away.
    corvane_runtime::block_on(runtime, [](Subscription& s) -> awaitable<void> {
      auto received = co_await s.recv();
      (void)received;
    }(subscription));
    host::SignalingHost host(client, corvane_core::Uuid::parse("00000000-0000-4000-8000-000000000003").value());
    auto key = corvane_crypto::DeviceKey::generate().value();
    // The outcome is "registered" on success or else the error's text; with the server set to
    // reject, the test expects the error text.
    auto outcome = corvane_runtime::block_on(runtime, [](host::SignalingHost& h, corvane_crypto::DeviceKey k) -> awaitable<std::string> {
      auto registering = h.register_device("123456789", "pc", std::move(k));
      auto registered = co_await std::move(registering);
      co_return registered ? std::string("registered") : registered.error().to_string();
    }(host, key));
    // The answers to two requests, logged with their sessions' ids.
    const auto session = corvane_core::Uuid::parse("11111111-2222-4333-8444-555555555555").value();
    // Accepts and then rejects the same session, ignoring both results; only the two log records
    // they leave matter.
    corvane_runtime::block_on(runtime, [](host::SignalingHost& h, corvane_core::Uuid id) -> awaitable<void> {
      auto accepting = h.accept_request(id, "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff");
      (void)co_await std::move(accepting);
      auto rejecting = h.reject_request(id, "busy");
      (void)co_await std::move(rejecting);
    }(host, session));
    corvane_runtime::block_on(runtime, client->close());
    return outcome;
  }
}

TEST(SignalingLogTest, ServerTextsAreCappedAndEscapedAndSessionKeysNeverLogged) {
  // Runs the scenario above by name and returns its outcome together with the log records written
  // while it ran.
  const auto run = corvane_test::run_logged("signaling_server_texts_logged");
  // The reason reaches the screen as the error's text: cleaned like any peer text.
  EXPECT_TRUE(run.outcome.output.starts_with("Network error: line one\xEF\xBF\xBDline two AAA")) << run.outcome.output;

  bool invalid_seen = false;
  bool rejection_seen = false;
  for (const auto& record : run.records) {
    // Serializing all of a record's fields lets the two checks below cover every field at once.
    const std::string line = boost::json::serialize(record.fields);
    // This is the first half of the session key that was pushed and passed to accept_request.
    EXPECT_EQ(line.find("00112233445566778899aabbccddeeff"), std::string::npos) << line;
    EXPECT_EQ(line.find('\a'), std::string::npos) << line;
    if (record.message == "Invalid signaling message") {
      invalid_seen = true;
      // The error for the 5000-character type name must come out under 600 bytes.
      EXPECT_LT(record.fields.at("error").as_string().size(), 600u);
    }
    if (record.message == "Signaling registration rejected") {
      rejection_seen = true;
      const std::string message(record.fields.at("reason").as_string());
      EXPECT_LT(message.size(), 600u);
      EXPECT_EQ(message.find('\n'), std::string::npos) << message;
      // The reason is logged in quotes, with its newline replaced by the same bytes as in the
      // outcome.
      EXPECT_TRUE(message.starts_with("\"line one\xEF\xBF\xBDline two AAA")) << message;
    }
  }
  // Both records must exist, or the per-record checks above would pass without checking anything.
  EXPECT_TRUE(invalid_seen);
  EXPECT_TRUE(rejection_seen);

  std::vector<std::string> answers;
  for (const auto& record : run.records) {
    if (record.message == "Session accepted" || record.message == "Session rejected") {
      answers.push_back(record.message + " " + std::string(record.fields.at("session_id").as_string()));
    }
  }
  // Order matters: the accept record comes before the reject record, and the session id is logged
  // with a SES- prefix.
  EXPECT_EQ(answers, (std::vector<std::string>{"Session accepted SES-11111111-2222-4333-8444-555555555555",
                                               "Session rejected SES-11111111-2222-4333-8444-555555555555"}));
}

}  // namespace
}  // namespace corvane_network::signaling::testing
