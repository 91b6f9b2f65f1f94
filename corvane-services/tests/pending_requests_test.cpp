// The pending-request store: its refusal rules, bound, windows and pruning, and the
// clean-up of requester texts.
#include "corvane_services/managers/pending_requests.hpp"

#include <gtest/gtest.h>

#include "corvane_services/managers/outbound.hpp"

namespace corvane_services::managers::network {
namespace {

using namespace std::chrono_literals;

struct FakeTime {
  std::chrono::steady_clock::time_point now{std::chrono::steady_clock::time_point{} + 1000s};
  MonotonicClock clock() {
    return [this] { return now; };
  }
};

corvane_core::Uuid device(std::uint8_t n) { return corvane_core::Uuid(corvane_core::Uuid::Bytes{n}); }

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

TEST(PendingRequests, OneRequesterHoldsOnlyAFewPlacesWhateverItClaims) {
  FakeTime time;
  PendingRequests store({.max_requests = 6, .max_per_requester = 2}, time.clock());
  const DeviceId flooder(device(1));
  const DeviceId other(device(2));
  const auto from_device = [](std::string id, const DeviceId& device) {
    auto r = request(std::move(id), "same address", false);
    r.peer_device_id = device;
    return r;
  };
  const struct {
    PendingConnectionRequest request;
    InsertOutcome expected;
  } cases[] = {
      // An internet requester is the device its requests name, whatever name or address.
      {from_device("SES-i1", flooder), InsertOutcome::Stored},
      {from_device("SES-i2", flooder), InsertOutcome::Stored},
      {from_device("SES-i3", flooder), InsertOutcome::RequesterFull},
      {from_device("SES-i4", other), InsertOutcome::Stored},
      // A LAN requester is its connection, whatever address it claims.
      {request("SES-l1", "10.0.0.1", true, 15s, 7), InsertOutcome::Stored},
      {request("SES-l2", "10.0.0.2", true, 15s, 7), InsertOutcome::Stored},
      {request("SES-l3", "10.0.0.3", true, 15s, 7), InsertOutcome::RequesterFull},
      {request("SES-l4", "10.0.0.4", true, 15s, 8), InsertOutcome::Stored},
      // The global bound stays.
      {from_device("SES-i5", DeviceId(device(3))), InsertOutcome::Full},
  };
  for (const auto& c : cases) EXPECT_EQ(store.insert(c.request), c.expected) << c.request.session_id;

  // A place taken back is free again.
  EXPECT_TRUE(store.remove("SES-i1"));
  EXPECT_EQ(store.insert(from_device("SES-i6", flooder)), InsertOutcome::Stored);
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
      // A C1 control is one character, replaced once like any other control.
      {"\xC2\x85", "\xEF\xBF\xBD"},                                   // U+0085
      {"a\xC2\x80" "b\xC2\x9B" "c\xC2\x9F", "a\xEF\xBF\xBD" "b\xEF\xBF\xBD" "c\xEF\xBF\xBD"},  // U+0080, U+009B, U+009F
      {"\xC2\xA0\xC2\xA9", "\xC2\xA0\xC2\xA9"},                     // NBSP and the copyright sign stay
      {long_name, std::string(kMaxPeerText, 'x')},
      {std::string(127, 'x') + "\xC3\xA9", std::string(127, 'x')},  // never half a character
      // Format characters are dropped: they can make a name read as another one.
      {"\xE2\x80\xAEgpj.exe", "gpj.exe"},                               // U+202E right-to-left override
      {"a\xE2\x80\xAA\xE2\x80\xAB\xE2\x80\xAC\xE2\x80\xADz", "az"},  // U+202A-D embeddings, pop
      {"a\xE2\x81\xA6\xE2\x81\xA7\xE2\x81\xA8\xE2\x81\xA9z", "az"},  // U+2066-9 isolates
      {"a\xE2\x80\x8E\xE2\x80\x8F\xD8\x9Cz", "az"},                 // U+200E/F marks, U+061C
      {"P\xE2\x80\x8B" "C\xE2\x80\x8C\xE2\x80\x8D\xE2\x81\xA0", "PC"},  // U+200B-D, U+2060 zero width
      {"\xEF\xBB\xBFname\xC2\xAD", "name"},                            // byte order mark, soft hyphen
      {"x\xF3\xA0\x80\x81\xF3\xA0\x81\xA1y", "xy"},                 // U+E0001, U+E0061 tags
      {"\xE2\x80\x90\xE2\x80\xAF\xD8\xA7", "\xE2\x80\x90\xE2\x80\xAF\xD8\xA7"},  // a hyphen, NNBSP, Arabic alef stay
      {std::string(127, 'x') + "\xE2\x80\xAE" + "y", std::string(127, 'x') + "y"},  // dropped ones take no room
      // Line and paragraph separators end a line like CR and LF.
      {"a\xE2\x80\xA8" "b\xE2\x80\xA9" "c", "a\xEF\xBF\xBD" "b\xEF\xBF\xBD" "c"},
      // Fillers and the other default-ignorable characters show nothing: dropped.
      {"P\xE1\x85\x9F\xE1\x85\xA0\xE3\x85\xA4\xEF\xBE\xA0" "C", "PC"},  // U+115F, U+1160, U+3164, U+FFA0
      {"a\xCD\x8F\xE1\x9E\xB4\xE1\xA0\x8B\xEF\xB8\x8F" "b", "ab"},        // U+034F, U+17B4, U+180B, U+FE0F
      {"x\xF3\xA0\x84\x80y", "xy"},                                               // U+E0100 variation selector
      // Marks and blank glyphs are kept: on a base they are part of a name.
      {"e\xCC\x81\xE2\xA0\x80\xE0\xA4\x95\xE0\xA4\xBF", "e\xCC\x81\xE2\xA0\x80\xE0\xA4\x95\xE0\xA4\xBF"},
  };
  for (const auto& c : cases) EXPECT_EQ(peer_text(c.raw), c.shown) << c.raw;
}

// Blank: nothing visible. White space, invisible characters (fillers included), blank
// glyphs, and combining marks with no visible character to show on.
TEST(PeerText, BlankMeansNothingVisible) {
  for (const std::string text : {"", "   ", "\t\n", "\xC2\xA0", "\xE3\x80\x80 ", "\xE2\x80\x8B", " \xE2\x80\xAE ",
                                 "\xE3\x85\xA4", "\xE1\x85\x9F\xE1\x85\xA0", "\xEF\xBE\xA0 \xE2\x80\xA8",
                                 "\xE2\xA0\x80",                        // U+2800 braille blank
                                 "\xE2\xA0\x80 \xE2\xA0\x80\xE3\x85\xA4",  // with a space and a filler
                                 "\xF0\x9D\x85\x99",                    // U+1D159 null notehead
                                 "\xCC\x81",                            // U+0301 combining acute, no base
                                 "\xCC\x81\xCC\x83\xCD\xA3\xE2\x83\x9D",    // U+0301, U+0303, U+0363, U+20DD (enclosing)
                                 " \xE0\xA4\x83",                       // U+0903 spacing mark on a space
                                 "\xE2\xA0\x80\xCC\x81\xF3\xA0\x84\x80",    // a mark on a blank glyph, U+E0100
                                 "\xF0\x96\xBF\xA4"}) {                   // U+16FE4 Khitan filler
    EXPECT_TRUE(is_blank(text)) << text;
  }
  for (const std::string text : {"a", " a ", "\xC3\xA9", "\xEF\xBF\xBD", "e\xCC\x81", "\xCC\x81x",
                                 "\xE0\xA4\x95\xE0\xA4\xBF",  // Devanagari ka with vowel sign i
                                 "\xE2\xA0\x80" "a", "\xE2\xA0\x81", "\xEF\xBF\xBC", "\x01"}) {
    EXPECT_FALSE(is_blank(text)) << text;
  }
}

// A declining answer's reason becomes the viewer's error: cleaned, and none when nothing
// visible is left of it.
TEST(PeerText, ADeclinedRequestShowsItsReasonCleanedOrTheDefault) {
  const struct {
    std::optional<std::string> reason;
    std::string shown;
  } cases[] = {
      {std::nullopt, "Network error: Connection rejected"},
      {"Connection rejected by the remote user", "Network error: Connection rejected by the remote user"},
      {"\xE2\x80\xAEnot online\x1b[2J", "Network error: not online\xEF\xBF\xBD[2J"},
      {"", "Network error: Connection rejected"},
      {"\xE2\x80\x8B\xE2\xA0\x80\xCC\x81 ", "Network error: Connection rejected"},
  };
  for (const auto& c : cases) EXPECT_EQ(declined(c.reason).to_string(), c.shown) << c.reason.value_or("(none)");
}

}  // namespace
}  // namespace corvane_services::managers::network
