// What the session protocol logs, as the process's logging writes it: the admission and
// departure lines with their fields, and never a secret or a text the peer chose.
#include <gtest/gtest.h>

#include <boost/json/serialize.hpp>

#include "corvane_network/lan_session/connect.hpp"
#include "corvane_network/lan_session/lan_host.hpp"
#include "corvane_test/logged_records.hpp"
#include "lan_test_support.hpp"

namespace corvane_network::lan_session {
namespace {

using namespace testing;

constexpr std::string_view kPassword = "swordfish-7";
constexpr std::string_view kPeerName = "Evil\"\nPC\x1b[31m";

// Viewers that the host logs about: one with the wrong password, one left waiting for
// approval until the host closes it, and one with the session key that then sends a record
// it did not seal.
awaitable<std::string> wrong_password_viewer(std::uint16_t port, LanSessionSettings settings) {
  auto socket = co_await connect_to(port);
  auto handshaking = handshake(std::move(socket), viewer_role("wrong"), settings);
  auto refused = co_await std::move(handshaking);
  co_return outcome_text(refused);
}

awaitable<std::string> waiting_viewer(std::uint16_t port, LanSessionSettings settings) {
  auto socket = co_await connect_to(port);
  auto handshaking = handshake(std::move(socket), viewer_role(std::string(kPassword)), settings);
  auto waiting = co_await std::move(handshaking);
  if (!waiting) co_return outcome_text(waiting);
  const Bytes request = encode_connection_request(kPeerName, "123456789");
  auto sent = co_await write_record(waiting->write_half, *waiting->cipher, 17, request);
  auto end = co_await read_record(waiting->read_half, *waiting->cipher);
  co_return outcome_text(sent) + ", " + (end && !*end ? "closed" : "not closed");
}

awaitable<std::string> forging_viewer(std::uint16_t port, LanSessionSettings settings) {
  auto connecting = connect_any({"127.0.0.1"}, port, settings);
  auto socket = co_await std::move(connecting);
  if (!socket) co_return outcome_text(socket);
  auto handshaking = handshake(std::move(*socket), viewer_role(std::string(kPassword), key_of(0x3c)), settings);
  auto approved = co_await std::move(handshaking);
  if (!approved) co_return outcome_text(approved);
  const Bytes forged = frame_bytes(2, 24, Bytes(24, 0));
  co_await write_raw(approved->write_half.socket(), forged);
  auto end = co_await read_record(approved->read_half, *approved->cipher);
  co_return end && !*end ? "closed" : "not closed";
}

// Run in a child with logging set up; returns the listener's port and each viewer's end.
awaitable<std::string> scenario() {
  auto settings = fast_settings();
  settings.unapproved_peer_timeout = 300ms;
  // The viewer that waits out its time would otherwise get every peer from 127.0.0.1
  // refused for a while.
  settings.throttle_unit = Clock::duration::zero();
  auto host = LanHost::create(settings);
  co_await host->set_password_verifier(verifier_for(std::string(kPassword)));
  host->set_session_key(key_of(0x3c));
  EventCollector events;
  host->start_hosting(events.sender());
  auto listener = co_await loopback_listener();
  const auto port = port_of(listener);
  const auto executor = co_await boost::asio::this_coro::executor;
  auto loop = corvane_runtime::spawn(executor, host->accept_loop(std::move(listener)));

  std::string report = std::to_string(port);
  report += "; " + co_await wrong_password_viewer(port, settings);
  report += "; " + co_await waiting_viewer(port, settings);
  report += "; " + co_await forging_viewer(port, settings);
  loop.abort();
  co_await loop.join();
  co_await host->shutdown();
  co_return report;
}

CORVANE_TEST_LOGGED_SCENARIO(lan_session_admissions) {
  corvane_runtime::Runtime runtime("log-test", 2);
  runtime.start();
  return corvane_runtime::block_on(runtime, scenario());
}

TEST(LanSessionLoggingTest, LogsAdmissionsAndFailuresWithoutSecretsOrPeerTexts) {
  const auto run = corvane_test::run_logged("lan_session_admissions");
  const std::string report = run.outcome.output;
  const std::string port = report.substr(0, report.find(';'));
  EXPECT_EQ(report, port + "; Authentication error: Wrong password or the connection was not approved; ok, closed; closed");

  std::vector<std::string> lines;
  for (const auto& record : run.records) {
    if (record.target != "corvane_network::lan_session") continue;
    std::string line = record.level + " " + record.message;
    for (const auto& [name, value] : record.fields) {
      std::string shown = value.is_string() ? std::string(value.as_string()) : boost::json::serialize(value);
      if (name == "peer" || name == "addr") shown = shown.substr(0, shown.rfind(':'));  // ephemeral ports
      line += " " + std::string(name) + "=" + shown;
    }
    lines.push_back(line);
  }
  std::vector<std::string> expected = {
      "INFO P2P/LAN session host listening port=" + port,
      "INFO P2P peer connected inbound peer=127.0.0.1",
      "WARN Inbound P2P host attach failed error=Authentication error: Wrong password or the connection was not "
      "approved peer=127.0.0.1",
      "INFO P2P peer connected inbound peer=127.0.0.1",
      "INFO P2P peer connected without session key; awaiting approval conn_id=1",
      "INFO Closing P2P peer that was never approved conn_id=1",
      "INFO P2P peer connected inbound peer=127.0.0.1",
      "INFO P2P peer authenticated with session key conn_id=2",
      "WARN P2P host read failed error=Cryptography error: P2P record authentication failed",
  };
  // The connecting side's line may come before or after the host's line for that peer,
  // and the host's admissions run side by side: the lines are compared as a whole.
  const auto connected = std::find(lines.begin(), lines.end(), "INFO P2P TCP connected addr=127.0.0.1");
  ASSERT_NE(connected, lines.end());
  lines.erase(connected);
  std::sort(lines.begin(), lines.end());
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(lines, expected);

  const std::string all = run.outcome.stdout_text + run.outcome.stderr_text;
  EXPECT_EQ(all.find(kPassword), std::string::npos);
  EXPECT_EQ(all.find("Evil"), std::string::npos) << "the peer's name is not logged";
}

}  // namespace
}  // namespace corvane_network::lan_session
