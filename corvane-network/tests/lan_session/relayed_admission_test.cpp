// Streams the relay carries, admitted by a real LanHost through the test relay: the
// password proofs of relayed handshakes side by side, the count all relayed streams share,
// and the requesters admitted through the relay before.
#include <algorithm>
#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "corvane_network/lan_session/connect.hpp"
#include "corvane_network/lan_session/lan_host.hpp"
#include "corvane_network/lan_session/outcomes.hpp"
#include "corvane_test/relay.hpp"
#include "lan_test_support.hpp"

namespace corvane_network::lan_session {
namespace {

using namespace testing;

constexpr auto kPassword = "correct horse";

// The host's side and the viewer's side of one stream carried by the relay.
struct Relayed {
  Result<std::uint64_t> host;
  Result<HandshakeOutcome> viewer;
};

class RelayedAdmissionTest : public RuntimeTest {
protected:
  static LanSessionSettings settings() {
    auto settings = fast_settings();
    settings.throttle_unit = 10min;        // every block outlasts the test
    settings.relayed_overall_cap = 10min;  // the one all relayed streams share too
    return settings;
  }

  void SetUp() override {
    host_->start_hosting(events_.sender());
    run(host_->set_password_verifier(verifier_for(kPassword)));
  }
  void TearDown() override { run(host_->shutdown()); }

  // One session through the relay for `requester`, whose viewer proves `password` (and
  // the approved session key when `with_key`). The viewer joins first, so that a host
  // that refuses the stream at once closes a paired stream, which the viewer hears.
  static awaitable<Relayed> through_relay(std::shared_ptr<LanHost> host, RelayTarget where, std::string requester,
                                          std::string password, bool with_key = false) {
    const auto executor = co_await boost::asio::this_coro::executor;
    auto viewer_joining = open_relay(where, "viewer", 5s, host->settings());
    auto viewer_stream = co_await std::move(viewer_joining);
    if (!viewer_stream) {
      const std::string failed = viewer_stream.error().to_string();
      co_return Relayed{corvane_core::CoreError::network(failed), corvane_core::CoreError::network(failed)};
    }
    auto hosting = corvane_runtime::spawn(
        executor, [](std::shared_ptr<LanHost> host, RelayTarget where, std::string requester)
                      -> awaitable<Result<std::uint64_t>> {
          auto joining = open_relay(std::move(where), "host", 5s, host->settings());
          auto stream = co_await std::move(joining);
          if (!stream) co_return std::move(stream).error();
          auto admitting = host->admit_relayed(std::move(*stream), std::move(requester));
          co_return co_await std::move(admitting);
        }(host, where, std::move(requester)));
    auto role = viewer_role(std::move(password), with_key ? std::optional(key_of(0x7a)) : std::nullopt);
    std::get<HandshakeRole::Viewer>(role.value).relayed = true;
    auto viewing = handshake(std::move(*viewer_stream), std::move(role), host->settings());
    auto viewer = co_await std::move(viewing);
    auto joined = co_await hosting.join();
    co_return Relayed{std::move(joined).value(), std::move(viewer)};
  }

  Relayed attempt(std::string requester, std::string password, bool with_key = false) {
    return run(through_relay(host_, next_target(), std::move(requester), std::move(password), with_key));
  }

  // Sessions side by side, one for each requester, all with `password`.
  std::vector<Relayed> side_by_side(const std::vector<std::string>& requesters, std::string password) {
    std::vector<RelayTarget> targets;
    for (std::size_t i = 0; i < requesters.size(); ++i) targets.push_back(next_target());
    return run([](std::shared_ptr<LanHost> host, std::vector<RelayTarget> targets, std::vector<std::string> requesters,
                  std::string password) -> awaitable<std::vector<Relayed>> {
      const auto executor = co_await boost::asio::this_coro::executor;
      std::vector<corvane_runtime::TaskHandle<Relayed>> sessions;
      for (std::size_t i = 0; i < targets.size(); ++i) {
        sessions.push_back(corvane_runtime::spawn(executor, through_relay(host, targets[i], requesters[i], password)));
      }
      std::vector<Relayed> outcomes;
      for (auto& session : sessions) {
        auto joined = co_await session.join();
        outcomes.push_back(std::move(joined).value());
      }
      co_return outcomes;
    }(host_, std::move(targets), requesters, std::move(password)));
  }

  // An honest viewer with the password and the approved key, admitted and then gone.
  void visit(std::string requester) {
    host_->set_session_key(key_of(0x7a));
    auto visited = attempt(std::move(requester), kPassword, true);
    ASSERT_TRUE(visited.host) << outcome_text(visited.host);
    ASSERT_TRUE(visited.viewer) << outcome_text(visited.viewer);
    EXPECT_TRUE(host_->is_approved(*visited.host));
    visited.viewer->write_half.shutdown_both();
    ASSERT_TRUE(run(eventually([&] { return !host_->has_peer(); })));
  }

  static std::string id(int n) { return "requester-" + std::to_string(n); }

  // "judged" for a proof that was checked and failed, "unheard" for a stream closed
  // unchecked, and what else came.
  static std::string verdict(const Relayed& relayed) {
    if (relayed.host) return "admitted";
    if (relayed.host.error().kind() == corvane_core::CoreError::Kind::Auth) return "judged";
    if (relayed.host.error().text() == kThrottledText) return "unheard";
    return relayed.host.error().to_string();
  }

  RelayTarget next_target() {
    return RelayTarget{relay_.address(), relay_.port(), "SES-" + std::to_string(++sessions_), "token", true};
  }

  std::shared_ptr<LanHost> host_ = LanHost::create(settings());
  EventCollector events_;
  corvane_test::Relay relay_;
  int sessions_ = 0;
};

// A block that ends leaves the shared count where the fourth failure blocks again: three
// failures in hand are the same state. Eight wrong proofs that arrive together then
// under eight new requesters: only the first is checked, the others find the block it
// earned and are closed unheard, as if they had come one after another.
TEST_F(RelayedAdmissionTest, WrongProofsSideBySideAreJudgedOneAtATime) {
  for (int guess = 1; guess <= 3; ++guess) EXPECT_EQ(verdict(attempt(id(guess), "wrong")), "judged") << guess;

  std::vector<std::string> strangers;
  for (int n = 10; n < 18; ++n) strangers.push_back(id(n));
  const auto outcomes = side_by_side(strangers, "wrong");
  std::vector<std::string> verdicts;
  for (const auto& outcome : outcomes) verdicts.push_back(verdict(outcome));
  EXPECT_EQ(std::count(verdicts.begin(), verdicts.end(), "judged"), 1) << ::testing::PrintToString(verdicts);
  EXPECT_EQ(std::count(verdicts.begin(), verdicts.end(), "unheard"), 7) << ::testing::PrintToString(verdicts);
  EXPECT_TRUE(host_->is_relay_blocked(id(99))) << "a new requester meets the block as well";
  // The viewer checked is told its password is wrong; those closed unheard, none of which
  // failed before, that the host refuses PCs it has not admitted before for now, and when
  // to try again.
  constexpr std::string_view kRefusedForNow =
      "Connection rejected: the remote PC refuses new sessions from PCs it has not admitted before for now, after "
      "failed password attempts from other PCs; try again in ";
  for (std::size_t i = 0; i < outcomes.size(); ++i) {
    ASSERT_FALSE(outcomes[i].viewer.ok()) << strangers[i];
    const std::string reading(outcomes[i].viewer.error().text());
    if (verdicts[i] == "judged") {
      EXPECT_EQ(reading, kWrongPasswordText) << strangers[i];
      continue;
    }
    ASSERT_TRUE(reading.starts_with(kRefusedForNow) && reading.ends_with(" s")) << strangers[i] << ": " << reading;
    const auto wait = std::chrono::seconds(std::stoll(reading.substr(kRefusedForNow.size())));
    EXPECT_GT(wait, 0s) << reading;
    EXPECT_LE(wait, settings().relayed_overall_cap) << reading;
  }
}

// A relayed success forgets its own requester's count and no other: a stranger that
// comes after it finds the shared count as the failures before it left it.
TEST_F(RelayedAdmissionTest, ASuccessClearsNoBlockButItsOwn) {
  for (int guess = 1; guess <= 3; ++guess) EXPECT_EQ(verdict(attempt(id(guess), "wrong")), "judged") << guess;
  visit("honest");
  std::vector<std::string> verdicts;
  for (int guess = 4; guess <= 7; ++guess) verdicts.push_back(verdict(attempt(id(guess), "wrong")));
  EXPECT_EQ(verdicts, (std::vector<std::string>{"judged", "unheard", "unheard", "unheard"}))
      << "the success handed strangers their free guesses again";
}

// Requesters admitted through the relay before keep their way in while strangers keep the
// shared count blocked; each is judged by its own count, and newcomers wait out the block.
TEST_F(RelayedAdmissionTest, ViewersAdmittedBeforeComeBackDuringAnAttack) {
  // Viewers in turn, each admitted once.
  for (const char* viewer : {"first", "second"}) visit(viewer);

  for (int guess = 1; guess <= 4; ++guess) EXPECT_EQ(verdict(attempt(id(guess), "wrong")), "judged") << guess;
  EXPECT_EQ(verdict(attempt(id(5), "wrong")), "unheard");
  ASSERT_TRUE(host_->is_relay_blocked("newcomer"));

  EXPECT_FALSE(host_->is_relay_blocked("second"));
  visit("second");
  // The other one typing the password wrong is heard, and pays with its own count only.
  for (int typo = 1; typo <= 3; ++typo) EXPECT_EQ(verdict(attempt("first", "typo")), "judged") << typo;
  EXPECT_FALSE(host_->is_relay_blocked("first"));
  EXPECT_FALSE(host_->is_relay_blocked("second"));
  EXPECT_TRUE(host_->is_relay_blocked("newcomer"));
}

// An attended host may ask for no password: the session key alone is the relayed proof
// then, judged and counted as a password is, and a requester blocked by its own wrong keys
// is refused unheard, its viewer told why and when to try again.
TEST_F(RelayedAdmissionTest, AKeyOnlyProofIsRefusedForNowToo) {
  run(host_->set_password_verifier(std::nullopt));
  host_->set_session_key(key_of(0x11));  // not the key the viewers prove
  for (int guess = 1; guess <= 4; ++guess) {
    const Relayed relayed = attempt(id(1), "", true);
    EXPECT_EQ(outcome_text(relayed.host), "Network error: P2P peer failed authentication") << guess;
    EXPECT_EQ(outcome_text(relayed.viewer), "Network error: P2P peer failed authentication") << guess;
  }
  host_->set_session_key(key_of(0x7a));
  const Relayed blocked = attempt(id(1), "", true);
  EXPECT_EQ(verdict(blocked), "unheard");
  ASSERT_FALSE(blocked.viewer.ok());
  const std::string reading(blocked.viewer.error().text());
  EXPECT_TRUE(reading.starts_with("Connection rejected: the remote PC refuses new sessions from this PC for now, after "
                                  "failed password attempts; try again in "))
      << reading;
}

}  // namespace
}  // namespace corvane_network::lan_session
