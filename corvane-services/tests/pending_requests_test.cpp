// The pending-request store: its refusal rules, bound, windows and pruning, and the
// clean-up of requester texts.
#include "corvane_services/managers/pending_requests.hpp"

#include <gtest/gtest.h>

namespace corvane_services::managers::network {
namespace {

using namespace std::chrono_literals;

struct FakeTime {
  std::chrono::steady_clock::time_point now{std::chrono::steady_clock::time_point{} + 1000s};
  MonotonicClock clock() {
    return [this] { return now; };
  }
};

PendingConnectionRequest request(std::string id, std::string address, bool via_lan, std::chrono::seconds timeout = 15s,
                                 std::uint64_t lan_peer = 0) {
  PendingConnectionRequest r;
  r.session_id = std::move(id);
  r.peer_name = "peer";
  r.peer_address = std::move(address);
  r.timeout = timeout;
  r.lan_peer_id = lan_peer;
  r.via_lan = via_lan;
  return r;
}

TEST(PendingRequests, RefusesTheSameSessionAndASecondLanRequestFromOneAddress) {
  FakeTime time;
  PendingRequests store({}, time.clock());
  const struct {
    PendingConnectionRequest request;
    InsertOutcome expected;
  } cases[] = {
      {request("SES-a", "10.0.0.1", true), InsertOutcome::Stored},
      {request("SES-a", "10.0.0.9", false), InsertOutcome::Duplicate},  // same session
      {request("SES-b", "10.0.0.1", true), InsertOutcome::Duplicate},   // same LAN address
      {request("SES-c", "10.0.0.2", true), InsertOutcome::Stored},
      {request("SES-d", "10.0.0.1", false), InsertOutcome::Stored},  // internet never collides by address
  };
  for (const auto& c : cases) EXPECT_EQ(store.insert(c.request), c.expected) << c.request.session_id;
  EXPECT_EQ(store.size(), 3u);

  store.purge_flagged_pending_requests();
  EXPECT_EQ(store.size(), 1u);
  EXPECT_TRUE(store.remove("SES-d"));
}

TEST(PendingRequests, IsBoundedAndPrunesWhatItsExpiryTaskLeft) {
  FakeTime time;
  PendingRequests store({.max_requests = 2, .prune_after_expiry = 10s}, time.clock());
  EXPECT_EQ(store.insert(request("SES-1", "a", false, 15s)), InsertOutcome::Stored);
  EXPECT_EQ(store.insert(request("SES-2", "b", false, 60s)), InsertOutcome::Stored);
  EXPECT_EQ(store.insert(request("SES-3", "c", false)), InsertOutcome::Full);

  // Expired but within the grace its expiry task has to answer it: still held.
  time.now += 20s;
  EXPECT_EQ(store.insert(request("SES-3", "c", false)), InsertOutcome::Full);
  time.now += 5s;  // 25 s: past 15 s + 10 s
  EXPECT_EQ(store.insert(request("SES-3", "c", false)), InsertOutcome::Stored);
  EXPECT_FALSE(store.remove("SES-1"));
}

TEST(PendingRequests, WindowsDecideWhatIsLiveAndWhatExpired) {
  FakeTime time;
  PendingRequests store({}, time.clock());
  store.insert(request("SES-old", "a", true, 15s, 7));
  time.now += 2s;
  store.insert(request("SES-new", "b", false, 15s));

  auto shown = store.oldest_live();
  ASSERT_TRUE(shown);
  EXPECT_EQ(shown->session_id, "SES-old");
  EXPECT_EQ(shown->expires_in_secs, 13u);

  EXPECT_FALSE(store.take_if_expired("SES-old")) << "still live";
  EXPECT_FALSE(store.take_live("SES-old", false)) << "not an internet request";
  time.now += 13s;  // exactly the deadline of SES-old: expired
  EXPECT_FALSE(store.take_live("SES-old", true));
  EXPECT_EQ(store.oldest_live()->session_id, "SES-new");
  auto expired = store.take_if_expired("SES-old");
  ASSERT_TRUE(expired);
  EXPECT_EQ(expired->lan_peer_id, 7u);
  EXPECT_TRUE(store.take_live("SES-new", false));
  EXPECT_FALSE(store.oldest_live());
}

TEST(PendingRequests, ALanPeerThatLeftGivesWayToTheOneNowWaiting) {
  PendingRequests store;
  store.insert(request("SES-1", "same", true, 15s, 1));
  store.insert(request("SES-i", "same", false, 15s, 0));
  store.purge_lan_requests_except(2);
  EXPECT_EQ(store.insert(request("SES-2", "same", true, 15s, 2)), InsertOutcome::Stored);
  EXPECT_FALSE(store.remove("SES-1"));
  EXPECT_TRUE(store.remove("SES-i")) << "internet requests stay";
}

TEST(PeerText, IsCappedAndSafeToShowLogAndAudit) {
  const std::string long_name(300, 'x');
  const struct {
    std::string raw, shown;
  } cases[] = {
      {"Office PC", "Office PC"},
      {"a\nb\x1b[2Jc", "a\xEF\xBF\xBD" "b\xEF\xBF\xBD[2Jc"},
      {"caf\xC3\xA9", "caf\xC3\xA9"},
      {"bad\xC3(", "bad\xEF\xBF\xBD("},
      {"\xE0\x80\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // overlong '/'
      {"\xC2\x85", "\xEF\xBF\xBD\xEF\xBF\xBD"},                  // C1 control
      {long_name, std::string(kMaxPeerText, 'x')},
      {std::string(127, 'x') + "\xC3\xA9", std::string(127, 'x')},  // never half a character
  };
  for (const auto& c : cases) EXPECT_EQ(peer_text(c.raw), c.shown) << c.raw;
}

TEST(PeerText, BlankMeansOnlyUnicodeWhiteSpace) {
  for (const std::string text : {"", "   ", "\t\n", "\xC2\xA0", "\xE3\x80\x80 "}) EXPECT_TRUE(is_blank(text)) << text;
  for (const std::string text : {"a", " a ", "\xC3\xA9", "\xEF\xBF\xBD"}) EXPECT_FALSE(is_blank(text)) << text;
}

}  // namespace
}  // namespace corvane_services::managers::network
