// Discoveries over real loopback sockets: against the real STUN server (coturn), and
// against fakes that answer short, for another transaction, with an error or not at all.
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/ip/udp.hpp>
#include <boost/asio/io_context.hpp>

#include "corvane_network/stun/client.hpp"
#include "corvane_runtime/runtime.hpp"
#include "corvane_runtime/task.hpp"
#include "corvane_test/coturn_server.hpp"
#include "corvane_test/logged_records.hpp"
#include "corvane_test/run_bounded.hpp"
#include "corvane_test/stun_fake.hpp"

namespace corvane_network::stun {
namespace {

namespace asio = boost::asio;
using asio::awaitable;
using asio::ip::make_address_v4;
using corvane_test::StunFake;
using Answer = StunFake::Answer;

StunSettings fast_settings() {
  StunSettings settings;
  // 200ms lets a silent fake count as failed quickly instead of stalling the test.
  settings.receive_timeout = 200ms;
  return settings;
}

std::string outcome_text(const corvane_core::Result<std::string>& outcome) {
  // Success and failure become one string, so a single `EXPECT_EQ` checks the address or the error
  // text.
  return outcome ? *outcome : outcome.error().to_string();
}

// Fakes with the given answers, each on a loopback address of its own (127.0.0.11 on).
awaitable<std::vector<std::unique_ptr<StunFake>>> start_fakes(std::vector<Answer> answers) {
  std::vector<std::unique_ptr<StunFake>> fakes;
  for (std::size_t i = 0; i < answers.size(); ++i) {
    // Each fake gets the next consecutive address by index, so several fakes can run side by side
    // without sharing an address.
    const auto address = asio::ip::address_v4(0x7f00000bU + static_cast<std::uint32_t>(i));
    fakes.push_back(co_await StunFake::start(address, answers[i]));
  }
  co_return fakes;
}

awaitable<void> stop_all(std::vector<std::unique_ptr<StunFake>>& fakes) {
  for (auto& fake : fakes) co_await fake->stop();
}

std::vector<std::size_t> requests_of(const std::vector<std::unique_ptr<StunFake>>& fakes) {
  std::vector<std::size_t> counts;
  for (const auto& fake : fakes) counts.push_back(fake->requests());
  return counts;
}

class StunClientTest : public ::testing::Test {
protected:
  StunClientTest() { runtime_.start(); }

  template <class T>
  T run(awaitable<T> body) {
    return corvane_test::run_bounded(runtime_, std::move(body));
  }

  corvane_runtime::Runtime runtime_{"stun-test", 2};
};

TEST_F(StunClientTest, LearnsTheMappedAddressFromTheRealServer) {
  const corvane_test::CoturnServer coturn("127.0.0.3");
  // What the server sees is the source address the system picks for it.
  asio::io_context context;
  // Connecting a UDP socket sends nothing, but it makes the system choose the source address it
  // would use to reach the server. `local_endpoint` then reads that address back.
  asio::ip::udp::socket probe(context, asio::ip::udp::v4());
  probe.connect({make_address_v4(coturn.address()), coturn.port()});
  const std::string source = probe.local_endpoint().address().to_string();

  // Coturn reports the address it saw the request come from, so the discovered address should
  // equal the probe's source.
  const auto discovered = run(discover_public_ip({coturn.entry()}, fast_settings()));
  EXPECT_EQ(outcome_text(discovered), source) << coturn.log();
}

// Returns the outcome and each fake's request count.
awaitable<std::pair<std::string, std::vector<std::size_t>>> ask_in_turn(std::vector<Answer> answers) {
  auto fakes = co_await start_fakes(std::move(answers));
  std::vector<std::string> entries;
  for (const auto& fake : fakes) entries.push_back(fake->entry());
  auto discovering = discover_public_ip(entries, fast_settings());
  const auto discovered = co_await std::move(discovering);
  // The fakes are stopped before their counts are read. Their request counters stay readable after
  // the stop.
  co_await stop_all(fakes);
  co_return std::pair(outcome_text(discovered), requests_of(fakes));
}

TEST_F(StunClientTest, AsksEachServerOnceUntilOneAnswersWithAnAddress) {
  // The first four fakes each fail in a different way. The fifth answers with the mapped address.
  // The sixth is never asked, which gives counts {1,1,1,1,1,0}.
  const auto [outcome, requests] = run(ask_in_turn(
      {Answer::Short, Answer::Silent, Answer::WrongTransaction, Answer::ErrorResponse, Answer::Mapped, Answer::Mapped}));
  EXPECT_EQ(outcome, StunFake::kMapped.to_string());
  EXPECT_EQ(requests, (std::vector<std::size_t>{1, 1, 1, 1, 1, 0})) << "nothing retransmitted, nothing asked after the answer";
}

TEST_F(StunClientTest, GivesUpWhenNoEntryCanBeAsked) {
  // An empty list, and a list whose entries all fail: a "stuns" scheme, an empty host, and a port
  // above 65535. Both end with the same generic error.
  for (const std::vector<std::string>& entries :
       {std::vector<std::string>{}, std::vector<std::string>{"stuns:stun:localhost", "stun:", "stun:host.example:70000"}}) {
    const auto discovered = run(discover_public_ip(entries, fast_settings()));
    EXPECT_EQ(outcome_text(discovered), "Network error: STUN public IP discovery failed");
  }
}

awaitable<std::vector<std::string>> discover_side_by_side(std::size_t count) {
  std::vector<Answer> answers(1, Answer::Mapped);
  auto fakes = co_await start_fakes(std::move(answers));
  const std::vector<std::string> entries(1, fakes[0]->entry());
  const auto executor = co_await asio::this_coro::executor;
  std::vector<corvane_runtime::TaskHandle<corvane_core::Result<std::string>>> discoveries;
  // Discoveries are spawned concurrently against one fake with default settings. Each must receive
  // the mapped address, so answers cannot be crossed between transactions.
  for (std::size_t i = 0; i < count; ++i) discoveries.push_back(corvane_runtime::spawn(executor, discover_public_ip(entries)));
  std::vector<std::string> outcomes;
  for (auto& discovery : discoveries) {
    auto ended = co_await discovery.join();
    outcomes.push_back(outcome_text(ended.value()));
  }
  co_await stop_all(fakes);
  co_return outcomes;
}

TEST_F(StunClientTest, ConcurrentDiscoveriesEachGetTheirOwnAnswer) {
  EXPECT_EQ(run(discover_side_by_side(8)), std::vector<std::string>(8, StunFake::kMapped.to_string()));
}

// Whether a discovery waiting on a silent server ends as aborted when it is aborted.
awaitable<bool> abort_while_waiting() {
  std::vector<Answer> answers(1, Answer::Silent);
  auto fakes = co_await start_fakes(std::move(answers));
  StunSettings patient;
  // A one-hour timeout means only the abort can end the wait.
  patient.receive_timeout = std::chrono::hours(1);
  const std::vector<std::string> entries(1, fakes[0]->entry());
  const auto executor = co_await asio::this_coro::executor;
  auto discovery = corvane_runtime::spawn(executor, discover_public_ip(entries, patient));
  while (fakes[0]->requests() == 0) co_await corvane_runtime::sleep(1ms);
  discovery.abort();
  const auto ended = co_await discovery.join();
  co_await stop_all(fakes);
  co_return ended.aborted();
}

TEST_F(StunClientTest, AnAbortEndsTheWaitForAnAnswer) { EXPECT_TRUE(run(abort_while_waiting())); }

// Every kind of failing entry, then a good one on its own, its entry written with blanks.
awaitable<std::string> fail_then_succeed() {
  std::vector<Answer> answers = {Answer::Short, Answer::WrongTransaction, Answer::ErrorResponse, Answer::Silent,
                                 Answer::Mapped};
  auto fakes = co_await start_fakes(std::move(answers));
  // These two entries fail before any fake is reached. Going by the expected log, the first is
  // skipped because it does not resolve, and the second fails on send. The loop then adds every
  // fake except the last one, which answers.
  std::vector<std::string> failing = {"stuns:stun:localhost", "stun:[::1]:3478"};
  for (std::size_t i = 0; i + 1 < fakes.size(); ++i) failing.push_back(fakes[i]->entry());
  auto discovering = discover_public_ip(failing, fast_settings());
  std::string report = outcome_text(co_await std::move(discovering));
  // The good entry is padded with blanks. It must still work, and the log keeps it in this
  // untrimmed form.
  const std::vector<std::string> succeeding_entries(1, " " + fakes.back()->entry() + " ");
  auto succeeding = discover_public_ip(succeeding_entries, fast_settings());
  report += "; " + outcome_text(co_await std::move(succeeding));
  co_await stop_all(fakes);
  co_return report;
}

// Each entry's failure is logged with its reason; the caller sees only the last line's text.
CORVANE_TEST_LOGGED_SCENARIO(stun_entries_fail_then_one_answers) {
  // The scenario builds and starts its own runtime and blocks on it, because it runs inside the
  // logged harness rather than in a test fixture.
  corvane_runtime::Runtime runtime("stun-log", 2);
  runtime.start();
  return corvane_runtime::block_on(runtime, fail_then_succeed());
}

TEST(StunClientLoggingTest, LogsWhyEachEntryFailed) {
  // Runs the named scenario and collects its output together with the log records it produced.
  const auto run = corvane_test::run_logged("stun_entries_fail_then_one_answers");
  EXPECT_EQ(run.outcome.output, "Network error: STUN public IP discovery failed; " + StunFake::kMapped.to_string());

  std::vector<std::string> lines;
  for (const auto& record : run.records) {
    // Only this client's records are kept, so log lines from the fakes or the runtime do not
    // affect the comparison.
    if (record.target != "corvane_network::stun") continue;
    std::map<std::string, std::string> fields;
    for (const auto& [name, value] : record.fields) fields[name] = value.as_string().c_str();
    // The fakes' ports change from run to run.
    if (fields["stun"].find("127.0.0.") != std::string::npos) fields["stun"] = "(fake)";
    std::string line = record.level + " " + record.message;
    // `std::map` iterates by field name, so "error" and "ip" always come before "stun" in each
    // line.
    for (const auto& [name, shown] : fields) line += " " + name + "=" + shown;
    lines.push_back(line);
  }
  // One line for each entry in the order given: two bad entries, the four failing fakes, then the
  // success from the separate second discovery.
  const std::vector<std::string> expected = {
      "DEBUG STUN server skipped: it does not resolve stun=stuns:stun:localhost",
      "DEBUG STUN server failed error=Network error: STUN send failed: Address family not supported by protocol "
      "(os error 97) stun=stun:[::1]:3478",
      "DEBUG STUN server failed error=Network error: STUN response too short stun=(fake)",
      "DEBUG STUN server failed error=Network error: STUN transaction mismatch stun=(fake)",
      "DEBUG STUN server failed error=Network error: STUN binding failed stun=(fake)",
      "DEBUG STUN server failed error=Network error: STUN timeout stun=(fake)",
      "INFO Public IP discovered via STUN ip=" + StunFake::kMapped.to_string() + " stun=(fake)",
  };
  EXPECT_EQ(lines, expected);
  // The last record is the success line, and its raw `stun` field still shows the leading blank of
  // the padded entry.
  const auto& found = run.records.back();
  EXPECT_TRUE(found.fields.at("stun").as_string().starts_with(" stun:127.0.0.")) << "the entry as configured, untrimmed";
}

}  // namespace
}  // namespace corvane_network::stun
