// The repair of stored configurations: which signalling URLs are stale, what the
// migration changes, and the line it logs.
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <boost/json/parse.hpp>
#include <gtest/gtest.h>

#include "corvane_common/config.hpp"
#include "corvane_test/logged_records.hpp"

namespace corvane_common::config {
namespace {

const std::string kDefaultStun(kDefaultStunUrl);

TEST(StaleSignalingUrl, MatchesRetiredLoopbackAndPlainDefaultEndpointsByExactBytes) {
  struct Case {
    const char* url;
    bool stale;
  };
  const Case cases[] = {
      {"wss://203.0.113.10:8443/ws", false},  // the default itself
      {"ws://203.0.113.10", true},
      {"ws://203.0.113.10:8443/ws", true},
      {"ws://203.0.113.100:1/x", true},  // the prefix test catches further digits
      {"WS://203.0.113.10", false},
      {"wss://localhost:8443/ws", true},
      {"wss://signal.example.org/localhost/ws", true},
      {"wss://LOCALHOST:8443/ws", false},
      {"ws://127.0.0.1:9000/ws", true},
      {"wss://127.0.0.2:8443/ws", false},
      {"wss://signal.corvane-legacy.example/ws", true},
      {"wss://backup.signal.corvane-legacy.example:443", true},
      {"wss://198.51.100.23:8443/ws", true},
      {"wss://198.51.100.2:8443/ws", false},
      {"", false},
  };
  // Streaming c.url names the failing entry, since the loop gives the cases no other label.
  for (const Case& c : cases) EXPECT_EQ(is_stale_signaling_url(c.url), c.stale) << c.url;
}

// The settings page refuses an address the repair would replace, judged by its own copy of
// the rule: the copy names exactly what the repair matches.
TEST(StaleSignalingUrl, TheSettingsPageKeepsTheSameRule) {
  // Binary mode reads the page bytes unchanged, so the JSON text is compared exactly as stored.
  std::ifstream in(CORVANE_PAGE_STALE_SIGNALING, std::ios::binary);
  // ASSERT ends the test when the file cannot be opened, so parsing never runs on an empty text.
  ASSERT_TRUE(in) << CORVANE_PAGE_STALE_SIGNALING;
  const std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  // boost::json::parse throws on invalid JSON and as_object throws if the top level is not an
  // object, so a malformed page fails the test through the exception.
  const boost::json::object page = boost::json::parse(text).as_object();
  std::vector<std::string> parts;
  // Every element must be a JSON string, since as_string throws otherwise; the std::vector keeps
  // the page's order.
  for (const auto& part : page.at("parts").as_array()) parts.emplace_back(part.as_string());
  // Vector equality compares order as well as content, so the page must list the parts in the same
  // sequence as kStaleSignalingParts.
  EXPECT_EQ(parts, std::vector<std::string>(kStaleSignalingParts.begin(), kStaleSignalingParts.end()));
  EXPECT_EQ(page.at("prefix").as_string(), kDefaultSignalingPlainUrl);
  // A size of exactly two proves the page holds nothing beyond "parts" and "prefix".
  EXPECT_EQ(page.size(), 2U) << text;
}

// migrate() replaces a stale signalling URL with kDefaultSignalingUrl, drops the retired STUN
// server, and supplies kDefaultStun when the list ends up empty; an empty URL is not stale, and a
// loopback STUN entry survives although a loopback signalling URL would not.
TEST(AppConfigMigrate, RepairsOnlyTheSignallingUrlAndTheStunList) {
  struct Case {
    const char* name;
    std::string url;
    std::vector<std::string> stun;
    bool changed;
    std::string expected_url;
    std::vector<std::string> expected_stun;
  };
  // Not stale under the signalling rule, so the cases built on it isolate the STUN repair.
  const std::string good = "wss://signal.example.org/ws";
  const std::string retired_stun = "stun:signal.corvane-legacy.example:3478";
  const std::string other_stun = "stun:other.example:3478";
  const Case cases[] = {
      {"defaults", std::string(kDefaultSignalingUrl), {kDefaultStun}, false,
       std::string(kDefaultSignalingUrl), {kDefaultStun}},
      {"stale url", "ws://localhost:9000", {other_stun}, true, std::string(kDefaultSignalingUrl),
       {other_stun}},
      {"empty url stays", "", {other_stun}, false, "", {other_stun}},
      {"retired stun dropped", good, {retired_stun, other_stun}, true, good, {other_stun}},
      {"order kept", good, {other_stun, retired_stun, kDefaultStun}, true, good,
       {other_stun, kDefaultStun}},
      {"only retired stun", good, {retired_stun}, true, good, {kDefaultStun}},
      {"empty stun list", good, {}, true, good, {kDefaultStun}},
      {"loopback stun kept", good, {"stun:localhost:3478"}, false, good, {"stun:localhost:3478"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Fields migrate must not touch are set to non-default values, so the equality with expected
    // below shows they survive unchanged.
    AppConfig config;
    config.general.theme = "dark";
    config.network.signaling_url = c.url;
    config.network.stun_servers = c.stun;
    config.network.turn_servers = {{"turn:localhost", "u", "p"}};
    config.network.signaling_cert_sha256 = "pin";
    config.security.unattended_password_hash = "hash";

    // expected is copied before migrate runs, so only the URL and the STUN list differ from the
    // input.
    AppConfig expected = config;
    expected.network.signaling_url = c.expected_url;
    expected.network.stun_servers = c.expected_stun;

    // migrate returns whether it changed anything; e.g. "empty stun list" returns true because it
    // adds kDefaultStun.
    EXPECT_EQ(config.migrate(), c.changed);
    EXPECT_EQ(config, expected);
    // A repaired configuration needs no further repair.
    EXPECT_FALSE(config.migrate());
  }
}

// The scenario returns "ok" only when the stale config migrates and a default one does not, so the
// default config must produce no log record.
CORVANE_TEST_LOGGED_SCENARIO(stale_and_fine_migrations) {
  AppConfig stale;
  stale.network.signaling_url = "ws://127.0.0.1:8080/ws";
  AppConfig fine;
  // && short-circuits, so fine.migrate() runs only after the stale one reports a change.
  return stale.migrate() && !fine.migrate() ? std::string("ok") : std::string("wrong result");
}

TEST(AppConfigMigrate, LogsTheReplacedUrlOnly) {
  // run_logged runs the named scenario and yields its returned output together with the records it
  // logged.
  const corvane_test::LoggedRun run = corvane_test::run_logged("stale_and_fine_migrations");
  EXPECT_EQ(run.outcome.output, "ok");
  // Exactly one record: the migration of the default config logs nothing.
  ASSERT_EQ(run.records.size(), 1u);
  const corvane_test::LoggedRecord& record = run.records[0];
  EXPECT_EQ(record.level, "INFO");
  EXPECT_EQ(record.target, "corvane_common::config");
  EXPECT_EQ(record.message, "Migrating stale signaling URL");
  // Object equality allows no extra fields: only the old and the new URL are logged.
  EXPECT_EQ(record.fields, (boost::json::object{{"old_url", "ws://127.0.0.1:8080/ws"},
                                                {"new_url", kDefaultSignalingUrl}}));
}

}  // namespace
}  // namespace corvane_common::config
