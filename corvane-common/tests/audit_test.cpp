// The audit trail against real files: the line form, the loader's skip rules, the
// 5000-entry bound, rotation past 5 MiB, the export form and concurrent records.
#include "corvane_common/audit.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <barrier>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <boost/json/parse.hpp>
#include <gtest/gtest.h>

#include "corvane_platform/wall_clock.hpp"
#include "corvane_test/logged_records.hpp"
#include "corvane_test/temp_dir.hpp"

namespace corvane_common::audit {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using corvane_common::paths::AppPaths;

// 2025-01-31T12:34:56Z
const corvane_core::Timestamp kSecond{std::chrono::sys_days{std::chrono::year{2025} / 1 / 31} +
                                      12h + 34min + 56s};

// The smallest entry the line form writes: a System entry at `when` with no subject and null
// details.
AuditEvent event_at(corvane_core::Timestamp when, std::string action = "Corvane initialized") {
  AuditEvent event;
  event.timestamp = when;
  event.category = AuditCategory::System;
  event.action = std::move(action);
  event.details = nullptr;
  return event;
}

// Read in binary mode, so carriage returns and bytes that are not UTF-8 come back exactly as
// written.
std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// Makes the parent folders first, so a fixture can place a file before AuditLog has created the
// logs folder.
void write_file(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

std::vector<std::string> actions(const std::vector<AuditEvent>& events) {
  std::vector<std::string> out;
  for (const AuditEvent& event : events) out.push_back(event.action);
  return out;
}

// The fraction is written in groups of three digits, using the fewest groups that hold the time
// exactly: a whole second gets none, 120 ms gets ".120", 123456 µs gets six digits and 123456700
// ns gets nine.
TEST(AuditJson, LinesCarryTheShortestFractionAndZ) {
  struct Case {
    corvane_core::Timestamp when;
    const char* timestamp;
  };
  const Case cases[] = {
      {kSecond, "2025-01-31T12:34:56Z"},
      {kSecond + 120ms, "2025-01-31T12:34:56.120Z"},
      {kSecond + 123456us, "2025-01-31T12:34:56.123456Z"},
      {kSecond + 123456700ns, "2025-01-31T12:34:56.123456700Z"},
  };
  for (const Case& c : cases) {
    // Comparing the whole line also fixes the key order, and shows that an absent subject is
    // written as null.
    EXPECT_EQ(to_json_line(event_at(c.when)),
              std::string(R"({"timestamp":")") + c.timestamp +
                  R"(","category":"System","action":"Corvane initialized","subject":null,"details":null})");
  }
}

TEST(AuditJson, EveryCategoryAndSubjectTextRoundTrips) {
  // Casts each value from 0 through 6 to AuditCategory, so every one of them is written and read
  // back under its name.
  for (int i = 0; i <= 6; ++i) {
    AuditEvent event = event_at(kSecond + 7ns, "Incoming connection request (LAN)");
    event.category = static_cast<AuditCategory>(i);
    // Holds a quote, a backslash, a slash, a line feed, a tab, a control byte and a non-ASCII
    // letter. The line must escape the first five and \x01, and keep the slash and "é" as they
    // are.
    event.subject = "Bob \"B\" \\ /\n\t\x01 é (192.0.2.7)";
    event.details = boost::json::object{{"n", 1}, {"list", boost::json::array{true, nullptr}}};
    const std::string line = to_json_line(event);
    EXPECT_NE(line.find(R"x("subject":"Bob \"B\" \\ /\n\t\u0001 é (192.0.2.7)")x"), std::string::npos)
        << line;
    // The round trip also carries the 7 ns fraction and nested details, so the reader loses
    // nothing the writer writes.
    EXPECT_EQ(from_json_line(line), event) << line;
  }
  EXPECT_EQ(category_name(AuditCategory::Authentication), "Authentication");
  EXPECT_EQ(category_from_name("Streaming"), AuditCategory::Streaming);
  // Names match only with exact case.
  EXPECT_EQ(category_from_name("streaming"), std::nullopt);
}

TEST(AuditJson, LinesThatDoNotReadAsEntriesAreSkipped) {
  // The one-digit fraction ".5" is accepted when read, although the writer would write ".500".
  const std::string ts = R"("timestamp":"2025-01-31T12:34:56.5Z")";
  const std::string cat = R"("category":"Security")";
  const std::string act = R"("action":"Connection accepted by user")";
  const std::string det = R"("details":null)";
  const std::string good = "{" + ts + "," + cat + "," + act + "," + det + "}";
  const char* skipped[] = {
      "",
      "not json",
      "[]",
      "42",
      "null",
  };
  for (const char* line : skipped) EXPECT_EQ(from_json_line(line), std::nullopt) << line;

  // Rejected: trailing text or a second value, a cut-short object, each required field missing
  // except subject, a category with the wrong case, an unknown or numeric category, timestamps
  // that are not full date-times, wrong types for action or subject, repeated known keys, and
  // numbers in details beyond the range of a double.
  const std::string skipped_built[] = {
      good + " x",
      good + "{}",
      good.substr(0, good.size() - 5),
      "{" + cat + "," + act + "," + det + "}",
      "{" + ts + "," + act + "," + det + "}",
      "{" + ts + "," + cat + "," + det + "}",
      "{" + ts + "," + cat + "," + act + "}",
      "{" + ts + R"(,"category":"security",)" + act + "," + det + "}",
      "{" + ts + R"(,"category":"Audit",)" + act + "," + det + "}",
      "{" + ts + R"(,"category":6,)" + act + "," + det + "}",
      R"({"timestamp":"yesterday",)" + cat + "," + act + "," + det + "}",
      R"({"timestamp":"2025-01-31",)" + cat + "," + act + "," + det + "}",
      R"({"timestamp":1738326896,)" + cat + "," + act + "," + det + "}",
      "{" + ts + "," + cat + R"(,"action":7,)" + det + "}",
      "{" + ts + "," + cat + "," + act + R"(,"subject":5,)" + det + "}",
      "{" + ts + "," + cat + "," + act + "," + act + "," + det + "}",
      "{" + ts + "," + ts + "," + cat + "," + act + "," + det + "}",
      "{" + ts + "," + cat + "," + act + R"(,"subject":null,"subject":"x",)" + det + "}",
      // Numbers beyond a double would come back as texts no JSON reader takes.
      "{" + ts + "," + cat + "," + act + R"(,"details":1e400})",
      "{" + ts + "," + cat + "," + act + R"(,"details":[1,-2E308]})",
      "{" + ts + "," + cat + "," + act + R"(,"details":{"a":{"b":[800090E1099]}}})",
  };
  for (const std::string& line : skipped_built) {
    EXPECT_EQ(from_json_line(line), std::nullopt) << line;
  }

  AuditEvent expected;
  expected.timestamp = kSecond + 500ms;
  expected.category = AuditCategory::Security;
  expected.action = "Connection accepted by user";
  // Accepted: blanks around the object, an explicit null subject, unknown keys even when repeated
  // or out of range, and a time with an offset. 14:34:56.5+02:00 is 12:34:56.5 UTC, the same
  // instant as ts.
  const std::string loaded[] = {
      good,
      " \t" + good + " \r",
      "{" + ts + "," + cat + "," + act + R"(,"subject":null,)" + det + "}",
      "{" + ts + "," + cat + "," + act + "," + det + R"(,"extra":{"a":[1]},"extra":2})",
      "{" + ts + "," + cat + "," + act + "," + det + R"(,"extra":1e400})",
      R"({"timestamp":"2025-01-31T14:34:56.5+02:00",)" + cat + "," + act + "," + det + "}",
  };
  for (const std::string& line : loaded) EXPECT_EQ(from_json_line(line), expected) << line;

  AuditEvent with_subject = expected;
  // An empty subject text stays distinct from no subject at all.
  with_subject.subject = "";
  with_subject.details = boost::json::array{1, "two"};
  EXPECT_EQ(from_json_line("{" + ts + "," + cat + "," + act +
                           R"(,"subject":"","details":[1,"two"]})"),
            with_subject);
}

TEST(AuditJson, ExportIsAnIndentedArray) {
  // An empty export is "[]" with no line breaks; empty arrays and objects inside details stay "[]"
  // and "{}".
  EXPECT_EQ(to_pretty_json_array({}), "[]");

  AuditEvent second = event_at(kSecond + 120ms, "Session ended: Disconnected by user");
  second.category = AuditCategory::Session;
  second.subject = "Alice";
  second.details = boost::json::object{{"k", boost::json::array{1, boost::json::object{}}},
                                       {"e", boost::json::array{}}};
  // Two-space indentation, in the same key order as the line form.
  EXPECT_EQ(to_pretty_json_array({event_at(kSecond), second}),
            R"([
  {
    "timestamp": "2025-01-31T12:34:56Z",
    "category": "System",
    "action": "Corvane initialized",
    "subject": null,
    "details": null
  },
  {
    "timestamp": "2025-01-31T12:34:56.120Z",
    "category": "Session",
    "action": "Session ended: Disconnected by user",
    "subject": "Alice",
    "details": {
      "k": [
        1,
        {}
      ],
      "e": []
    }
  }
])");
}

std::string line(const std::string& action) { return to_json_line(event_at(kSecond, action)); }

// The current file and its single older generation, "audit.jsonl.1".
fs::path audit_file(const AppPaths& paths) { return paths.logs_dir / "audit.jsonl"; }
fs::path previous_audit_file(const AppPaths& paths) { return paths.logs_dir / "audit.jsonl.1"; }

class AuditFileTest : public testing::Test {
protected:
  // Declared before paths_ because members are initialised in declaration order, and paths_ is
  // built from dir_.
  corvane_test::TempDir dir_;
  // The Corvane folder does not exist at first, so tests can see which calls create it.
  AppPaths paths_ = AppPaths::under(dir_ / "Corvane");
  fs::path file_ = audit_file(paths_);
  fs::path previous_ = previous_audit_file(paths_);
};

TEST_F(AuditFileTest, OpenLoadsTheReadableLinesInFileOrder) {
  // Besides good lines the file holds a blank line, a CRLF ending, a cut-short object, a lowercase
  // category, an entry without details, an unreadable time, an entry without subject (kept), an
  // older time placed later (kept in file order, not sorted) and a last line without a line feed.
  write_file(file_, line("first") + "\n" +
                        "\n" +
                        line("second") + "\r\n" +
                        "{\"timestamp\":\"2025-01-31T12:34:56Z\",\"category\":\"System\"\n" +
                        R"({"timestamp":"2025-01-31T12:34:56Z","category":"system","action":"lower","details":null})" "\n" +
                        R"({"timestamp":"2025-01-31T12:34:56Z","category":"System","action":"no details"})" "\n" +
                        R"({"timestamp":"noon","category":"System","action":"bad time","details":null})" "\n" +
                        R"({"timestamp":"2025-01-31T12:34:56Z","category":"System","action":"no subject","details":null})" "\n" +
                        R"({"timestamp":"2020-01-01T00:00:00Z","category":"Device","action":"older, later in file","subject":"s","details":{}})" "\n" +
                        line("last, without line feed"));
  const AuditLog log = AuditLog::open(paths_);
  EXPECT_EQ(log.file_path(), file_);
  EXPECT_EQ(actions(log.entries()),
            (std::vector<std::string>{"first", "second", "no subject", "older, later in file",
                                      "last, without line feed"}));
  // Index 3 is "older, later in file" and index 2 is "no subject", which loads with no subject.
  EXPECT_EQ(log.entries()[3].subject, "s");
  EXPECT_EQ(log.entries()[2].subject, std::nullopt);
}

TEST_F(AuditFileTest, MissingFilesAndFoldersInTheirPlaceLoadNothing) {
  EXPECT_TRUE(AuditLog::open(paths_).entries().empty());
  // A folder where the file belongs makes open load nothing rather than fail.
  fs::create_directories(file_);  // a folder where the file should be
  EXPECT_TRUE(AuditLog::open(paths_).entries().empty());
}

// A record cut short inside "ö" leaves a last line that is neither whole nor UTF-8; a
// bad byte elsewhere spoils its own line. Only those lines are lost, and the next entry
// starts a line of its own.
TEST_F(AuditFileTest, LinesThatAreNotUtf8CostOnlyThemselves) {
  std::string text;
  for (int i = 1; i <= 100; ++i) text += line(std::to_string(i)) + "\n";
  const std::string cut = line("Session ended: Schr\xC3\xB6" "der");
  // The first form ends with the lead byte of "ö" and no line feed. The second puts a bad line
  // before the good ones and another, ending in CRLF, after them.
  for (const std::string& damaged :
       {text + cut.substr(0, cut.find("\xB6")),
        line("bad \xC3(") + "\n" + text + line("\xFF") + "\r\n"}) {
    write_file(file_, damaged);
    EXPECT_EQ(AuditLog::open(paths_).entries().size(), 100u);

    // If the new entry were appended to the cut-short tail, it would share that unreadable line
    // and be lost; the count of 101 shows it starts a line of its own.
    AuditLog::open(paths_).record(AuditCategory::System, "Corvane initialized", std::nullopt);
    const std::vector<std::string> reopened = actions(AuditLog::open(paths_).entries());
    ASSERT_EQ(reopened.size(), 101u);
    EXPECT_EQ(reopened.front(), "1");
    EXPECT_EQ(reopened[99], "100");
    EXPECT_EQ(reopened.back(), "Corvane initialized");
  }
}

TEST_F(AuditFileTest, KeepsTheNewest5000Entries) {
  std::string text;
  // One entry over the bound: only the oldest, "1", is dropped when loading.
  for (int i = 1; i <= 5001; ++i) text += line(std::to_string(i)) + "\n";
  write_file(file_, text);
  const AuditLog log = AuditLog::open(paths_);
  std::vector<AuditEvent> loaded = log.entries();
  ASSERT_EQ(loaded.size(), 5000u);
  EXPECT_EQ(loaded.front().action, "2");
  EXPECT_EQ(loaded.back().action, "5001");

  // record is callable on a const AuditLog, and it slides the window: at 5000 entries the oldest,
  // "2", goes.
  log.record(AuditCategory::System, "5002", std::nullopt);
  loaded = log.entries();
  ASSERT_EQ(loaded.size(), 5000u);
  EXPECT_EQ(loaded.front().action, "3");
  EXPECT_EQ(loaded.back().action, "5002");
}

TEST_F(AuditFileTest, RecordCreatesTheFolderAndAppendsOneLinePerEntry) {
  const AuditLog log = AuditLog::open(paths_);
  // Opening creates nothing; the first record creates the logs folder.
  ASSERT_FALSE(fs::exists(paths_.logs_dir));
  const auto before = corvane_platform::wall_clock_now();
  log.record(AuditCategory::Security, "Incoming connection request (LAN)", "Bob (192.0.2.7)");
  log.record(AuditCategory::System, "Corvane initialized", std::nullopt);
  const auto after = corvane_platform::wall_clock_now();

  const std::vector<AuditEvent> entries = log.entries();
  ASSERT_EQ(entries.size(), 2u);
  // Times come from the wall clock at the moment of each record, so they fall between the two
  // readings.
  EXPECT_GE(entries[0].timestamp, before);
  EXPECT_LE(entries[1].timestamp, after);
  EXPECT_EQ(entries[0].subject, "Bob (192.0.2.7)");
  EXPECT_TRUE(entries[1].details.is_null());
  // Exactly one line per entry, each ending in a line feed, in the order they were recorded.
  EXPECT_EQ(read_file(file_), to_json_line(entries[0]) + "\n" + to_json_line(entries[1]) + "\n");

  // A copy shares the trail; a reopened trail reads the same entries back.
  const AuditLog copy = log;
  copy.record(AuditCategory::Session, "Session ended: Disconnected by user", std::nullopt);
  EXPECT_EQ(log.entries().size(), 3u);
  EXPECT_EQ(AuditLog::open(paths_).entries(), log.entries());
}

// More requests from peers than the trail holds: the user's decision stays, in memory and
// in the file, and one summary line says what was held back and from where.
TEST_F(AuditFileTest, AFloodOfPeerEntriesLeavesTheDecisionsInPlace) {
  // A fixed steady time, so the limiter's results do not depend on the real clock.
  const auto start = std::chrono::steady_clock::time_point{} + 1000s;
  const AuditLog log = AuditLog::open(paths_);
  log.record(AuditCategory::Security, "Connection rejected by user", "Bob (192.0.2.7)");
  const AuditLog copy = log;  // copies share the allowances too
  int recorded = 0;
  int first = 0;
  // 10000 requests from one source, one millisecond apart and alternating between the two copies,
  // span ten seconds.
  for (int i = 0; i < 2 * static_cast<int>(AuditLog::kMaxEntries); ++i) {
    const AuditLog& by = i % 2 == 0 ? log : copy;
    switch (by.record_from_peer("LAN 192.0.2.9", start + std::chrono::milliseconds(i), AuditCategory::Security,
                                "Incoming connection request (LAN)", "Mallory (192.0.2.9)")) {
      case PeerEntryVerdict::Record: ++recorded; break;
      case PeerEntryVerdict::HoldBackFirst: ++first; break;
      case PeerEntryVerdict::HoldBack: break;
    }
  }
  const PeerEntryLimits limits = log.peer_limits();
  // Only one source burst is recorded, so no refill happens within the loop's ten seconds, and the
  // total allowance does not stop the burst first.
  EXPECT_EQ(recorded, static_cast<int>(limits.source_burst));
  // HoldBackFirst comes once: later holds stay HoldBack until a summary is written.
  EXPECT_EQ(first, 1);

  log.record_held_back(start + 10s);  // not yet due
  // The first hold came within the loop's ten seconds, so this time is at least summary_period
  // after it, and the summary is due.
  log.record_held_back(start + 10s + limits.summary_period);
  // The subject counts every request held back, 10000 minus source_burst, all from the one source,
  // which is therefore also the busiest.
  const std::string summary = std::to_string(2 * AuditLog::kMaxEntries - limits.source_burst) +
                              " from 1 source, most from LAN 192.0.2.9 (" +
                              std::to_string(2 * AuditLog::kMaxEntries - limits.source_burst) + ")";
  for (const std::vector<AuditEvent>& entries : {log.entries(), AuditLog::open(paths_).entries()}) {
    // The earlier decision, the recorded burst and one summary, both in memory and after
    // reopening.
    ASSERT_EQ(entries.size(), 1u + limits.source_burst + 1u);
    EXPECT_EQ(entries.front().action, "Connection rejected by user");
    EXPECT_EQ(entries.back().action, kHeldBackAction);
    EXPECT_EQ(entries.back().subject, summary);
    EXPECT_EQ(entries.back().category, AuditCategory::Security);
  }
}

// A day of requests from ever other sources, one a second, each summary written when it
// comes due, steady or paused after summaries as an attacker might: what the flood
// writes is a small part of what the trail holds, so the decisions before it stay.
TEST_F(AuditFileTest, ADayOfFloodingRotatesNoDecisionAway) {
  const struct {
    const char* name;
    int summaries;  // the flood pauses after this many summaries
    std::chrono::steady_clock::duration pause;
  } patterns[] = {
      {"steady", 1, 0s},
      {"2 min after each summary", 1, 2min},
      {"10 min after each summary", 1, 10min},
      {"an hour after every third summary", 3, 1h},
  };
  for (const auto& pattern : patterns) {
    SCOPED_TRACE(pattern.name);
    const auto start = std::chrono::steady_clock::time_point{} + 1000s;
    const AppPaths paths = AppPaths::under(dir_ / pattern.name);
    const AuditLog log = AuditLog::open(paths);
    // 4500 decisions fill nine tenths of the trail. The flood may therefore write fewer than 500
    // entries before the first decision is pushed out, and the test demands fewer than 250.
    const std::size_t decisions = AuditLog::kMaxEntries * 9 / 10;
    for (std::size_t i = 0; i < decisions; ++i) {
      log.record(AuditCategory::Security, "Connection rejected by user", "Bob " + std::to_string(i));
    }
    auto resume = start;
    int since_pause = 0;
    // 86400 requests, one a second, under names that cycle through 1000 sources; summaries are
    // written as they come due, and pauses start after them.
    for (auto at = start; at < start + 24h; at += 1s) {
      if (const auto due = log.held_back_due(); due && *due <= at) {
        log.record_held_back(at);
        if (++since_pause == pattern.summaries) {
          since_pause = 0;
          resume = at + pattern.pause;
        }
      }
      if (at < resume) continue;
      (void)log.record_from_peer("device " + std::to_string((at - start) / 1s % 1000), at, AuditCategory::Security,
                                 "Incoming connection request (internet)", "Mallory (123123123)");
    }
    const std::string file = read_file(audit_file(paths));
    // Every line beyond the decisions was written by the flood.
    const auto written = static_cast<std::size_t>(std::count(file.begin(), file.end(), '\n')) - decisions;
    EXPECT_LT(written, AuditLog::kMaxEntries / 20);
    for (const std::vector<AuditEvent>& entries : {log.entries(), AuditLog::open(paths).entries()}) {
      ASSERT_FALSE(entries.empty());
      // The first decision is still the oldest entry, in memory and after reopening.
      EXPECT_EQ(entries.front().subject, "Bob 0") << "the flood wrote " << written << " entries";
    }
  }
}

// Sessions opened without anyone's decision, for a day: each one itemised writes its
// request, its acceptance and its arrival, the others are counted in summaries. Opened as
// fast as possible, by one source or by ever new ones, they write no more than the stated
// bound, and the decision before them outlives the file's rotation; three viewers that
// come every five minutes are each counted, itemised or in a summary that names them.
TEST_F(AuditFileTest, SessionsOpenedAsFastAsPossibleRotateNoDecisionAwayAndEachIsCounted) {
  AuditEvent decision = event_at(kSecond, "Connection rejected by user");
  decision.category = AuditCategory::Security;
  decision.subject = "Bob (192.0.2.7)";
  const std::string decision_line = to_json_line(decision) + "\n";
  // A file that the next line rotates, the user's decision last in it and in memory: the
  // decision survives the day only if the day writes less than a file and the memory hold.
  const auto fill_past_rotation = [&](const AppPaths& paths) {
    const std::string filler = line("Corvane initialized") + "\n";
    std::string text;
    while (text.size() + decision_line.size() <= AuditLog::kRotateAboveBytes) text += filler;
    write_file(audit_file(paths), text + decision_line);
  };
  constexpr std::size_t kEntriesPerSession = 3;
  const PeerEntryLimits limits = session_entry_limits();
  // Itemised sessions at most, and summaries at most (the climb to an hour's period, then
  // one an hour).
  const std::size_t bound = kEntriesPerSession * (limits.total_burst + 24h / limits.total_refill) + 6 + 24;
  EXPECT_EQ(bound, 378u);
  const struct {
    const char* name;
    std::vector<std::string> sources;  // in turn, one session each
    std::chrono::steady_clock::duration every;
    std::chrono::steady_clock::duration lasting;
  } patterns[] = {
      {"one source, every 200 ms", {"LAN 192.0.2.9"}, 200ms, 24h},
      {"a new source every 200 ms", {}, 200ms, 24h},
      {"three viewers every five minutes", {"LAN 192.0.2.1", "LAN 192.0.2.2", "LAN 192.0.2.3"}, 5min, 8h},
  };
  for (const auto& pattern : patterns) {
    SCOPED_TRACE(pattern.name);
    const auto start = std::chrono::steady_clock::time_point{} + 1000s;
    const AppPaths paths = AppPaths::under(dir_ / pattern.name);
    fill_past_rotation(paths);
    const AuditLog log = AuditLog::open(paths);
    std::uint64_t opened = 0;
    std::uint64_t itemised = 0;
    std::uint64_t next_source = 0;
    const auto summary_due = [&](std::chrono::steady_clock::time_point at) {
      if (const auto due = log.folded_sessions_due(); due && *due <= at) {
        log.record_folded_sessions(at);
      }
    };
    for (auto at = start; at < start + pattern.lasting; at += pattern.every) {
      summary_due(at);
      // With no sources listed, each tick opens one session under a name never used before.
      const std::size_t turn = pattern.sources.empty() ? 1 : pattern.sources.size();
      for (std::size_t i = 0; i < turn; ++i) {
        const std::string source =
            pattern.sources.empty() ? "device " + std::to_string(next_source++) : pattern.sources[i];
        ++opened;
        // Only an itemised session writes its three entries; every other one must come back as a
        // count in some summary.
        if (log.admit_session(source, at) != SessionVerdict::Itemise) continue;
        ++itemised;
        for (const char* action : {"Incoming connection request (LAN)", "Accepted automatically (unattended access)",
                                   "Remote viewer connected (lan)"}) {
          log.record(AuditCategory::Session, action, source);
        }
      }
    }
    // Two hours past the end, any summary still pending is written.
    summary_due(start + pattern.lasting + 2h);  // the last summary, once due

    std::uint64_t summarised = 0;
    std::size_t summaries = 0;
    for (const auto& entry : log.entries()) {
      if (entry.action != kFoldedSessionsAction) continue;
      ++summaries;
      EXPECT_EQ(entry.category, AuditCategory::Session);
      // Each summary subject begins with its count, and stoull stops at the first non-digit: "7
      // more sessions from ..." gives 7.
      summarised += std::stoull(entry.subject.value_or("0"));
    }
    EXPECT_EQ(itemised + summarised, opened) << "a session that is neither itemised nor counted";
    // The day's first line rotated the file: the day is all in the new one.
    const std::string file = read_file(audit_file(paths));
    const auto written = static_cast<std::size_t>(std::count(file.begin(), file.end(), '\n'));
    // After the rotation the file holds only the day: three lines per itemised session plus the
    // summaries.
    EXPECT_EQ(written, kEntriesPerSession * itemised + summaries);
    EXPECT_LE(written, bound);
    // The rotated generation still ends with the decision that was last in it.
    EXPECT_TRUE(read_file(previous_audit_file(paths)).ends_with(decision_line)) << "the decision rotated away";
    const auto entries = log.entries();
    // The decision stays in memory exactly once.
    EXPECT_EQ(std::count(entries.begin(), entries.end(), decision), 1) << "the decision left the memory";
  }
}

// The summary of one source's sessions names it; of several, the busiest.
TEST_F(AuditFileTest, TheSummaryOfSessionsNamesTheirSource) {
  const auto start = std::chrono::steady_clock::time_point{} + 1000s;
  const AuditLog log = AuditLog::open(paths_);
  const PeerEntryLimits limits = session_entry_limits();
  // All at one instant: the burst is itemised and the 7 over it are folded.
  for (std::uint32_t i = 0; i < limits.source_burst + 7; ++i) (void)log.admit_session("LAN 192.0.2.9", start);
  log.record_folded_sessions(start + limits.summary_period);
  // Seventy seconds later the second source folds 2, and the first source's next session is folded
  // too. Its burst has not refilled, so the second summary counts 3 from 2 sources.
  for (std::uint32_t i = 0; i < limits.source_burst + 2; ++i) (void)log.admit_session("LAN 192.0.2.8", start + 70s);
  (void)log.admit_session("LAN 192.0.2.9", start + 70s);
  log.record_folded_sessions(start + 3h);
  std::vector<std::optional<std::string>> subjects;
  for (const auto& entry : log.entries()) subjects.push_back(entry.subject);
  // A summary of one source names it with no count in parentheses; a summary of several names the
  // busiest and its own count.
  EXPECT_EQ(subjects, (std::vector<std::optional<std::string>>{
                          "7 more sessions from LAN 192.0.2.9",
                          "3 more sessions from 2 sources, most from LAN 192.0.2.8 (2)",
                      }));
}

TEST_F(AuditFileTest, TextsThatAreNotUtf8AreRepairedSoTheFileStaysReadable) {
  const AuditLog log = AuditLog::open(paths_);
  // \xFF starts no well-formed sequence and is replaced by U+FFFD, "\xEF\xBF\xBD", before the
  // entry is kept or written, so reopening reads the same text.
  log.record(AuditCategory::Security, "Incoming connection request (LAN)",
             std::string("Bo\xFF" "b (192.0.2.7)"));
  EXPECT_EQ(log.entries()[0].subject, "Bo\xEF\xBF\xBD" "b (192.0.2.7)");
  EXPECT_EQ(AuditLog::open(paths_).entries(), log.entries());
}

TEST_F(AuditFileTest, RotatesOnceTheFileIsLargerThanFiveMebibytes) {
  write_file(previous_, "an older generation\n");
  // kRotateAboveBytes - 1 bytes plus the line feed: 5242880 bytes, exactly the limit.
  write_file(file_, std::string(AuditLog::kRotateAboveBytes - 1, 'x') + "\n");
  ASSERT_EQ(fs::file_size(file_), 5'242'880u);
  const AuditLog log = AuditLog::open(paths_);

  // Exactly at the limit: appended to.
  log.record(AuditCategory::System, "at the limit", std::nullopt);
  const std::string first = to_json_line(log.entries().back()) + "\n";
  // A file exactly at the limit is not larger than it, so the line is appended.
  EXPECT_EQ(fs::file_size(file_), 5'242'880u + first.size());
  EXPECT_EQ(read_file(previous_), "an older generation\n");

  // Past it: the file becomes the one older generation and the line starts a new one.
  log.record(AuditCategory::System, "past the limit", std::nullopt);
  // The file, now over the limit, replaces the older generation, and the new file holds only the
  // new line.
  EXPECT_EQ(read_file(file_), to_json_line(log.entries().back()) + "\n");
  EXPECT_EQ(fs::file_size(previous_), 5'242'880u + first.size());
  EXPECT_TRUE(read_file(previous_).ends_with("\n" + first));
  // Only two files ever exist: no third generation is kept.
  EXPECT_EQ(std::distance(fs::directory_iterator(paths_.logs_dir), fs::directory_iterator()), 2);
}

// Records racing past the limit rotate once: the full generation survives, and every
// racing line is in one of the two files.
TEST_F(AuditFileTest, RecordsRacingPastTheLimitRotateOnce) {
  constexpr int kThreads = 8;
  // Together with its line feed this is one byte over the limit, so the first record of each round
  // rotates the file.
  const std::string full(AuditLog::kRotateAboveBytes, 'x');
  // The race is lost in some rounds only; thirty make a missed loss unlikely.
  for (int round = 0; round < 30; ++round) {
    SCOPED_TRACE(round);
    // Removed each round, so the check below sees only this round's rotation.
    fs::remove(previous_);
    write_file(file_, full + "\n");
    const AuditLog log = AuditLog::open(paths_);
    std::barrier start(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        start.arrive_and_wait();
        log.record(AuditCategory::Session, std::to_string(t), std::nullopt);
      });
    }
    for (std::thread& thread : threads) thread.join();

    const std::string older = read_file(previous_);
    // A second rotation would move the first record's new file into .1 and lose the full
    // generation, so .1 must still begin with it.
    ASSERT_TRUE(older.starts_with(full + "\n")) << older.size() << " bytes rotated";
    // The lines after the full generation in .1 plus the current file must be exactly the eight
    // racing records, each readable.
    std::istringstream lines(older.substr(full.size() + 1) + read_file(file_));
    int count = 0;
    for (std::string text; std::getline(lines, text); ++count) {
      ASSERT_TRUE(from_json_line(text).has_value()) << text.substr(0, 80);
    }
    EXPECT_EQ(count, kThreads);
  }
}

// Only the permission bits, so comparisons ignore anything else status reports.
fs::perms mode_of(const fs::path& path) { return fs::status(path).permissions() & fs::perms::mask; }

// Starts with a new file, then with the files others may read.
CORVANE_TEST_LOGGED_SCENARIO(audit_files_made_wider) {
  const AppPaths paths = AppPaths::under(corvane_test::scenario_variable("CORVANE_TEST_APP_DIR"));
  const fs::path file = audit_file(paths);
  const fs::path previous = previous_audit_file(paths);
  ::umask(022);
  // Under umask 022 an ordinary new file would be 0644, so an owner-only result shows the file is
  // created with its own mode.
  AuditLog::open(paths).record(AuditCategory::System, "Corvane initialized", std::nullopt);
  // Returns a text rather than failing, as the test compares the scenario's output.
  if (mode_of(file) != (fs::perms::owner_read | fs::perms::owner_write)) {
    return std::string("created wider than owner-only");
  }
  // The current file becomes 0644; the older generation is written and made 0664.
  fs::permissions(file, fs::perms::group_read | fs::perms::others_read, fs::perm_options::add);
  write_file(previous, line("older") + "\n");
  fs::permissions(previous, fs::perms::group_write, fs::perm_options::add);
  // The first open narrows both files with a warning each; the second finds them owner-only and
  // must warn no more, as the two expected lines show.
  for (int start = 0; start < 2; ++start) {
    AuditLog::open(paths).record(AuditCategory::System, "Corvane initialized", std::nullopt);
  }
  return std::string("ok");
}

TEST_F(AuditFileTest, FilesAreOwnerOnlyAndWiderOnesAreNarrowedWithAWarning) {
  const corvane_test::LoggedRun run = corvane_test::run_logged(
      "audit_files_made_wider", {.environment = {{"CORVANE_TEST_APP_DIR", (dir_ / "Corvane").string()}}});
  EXPECT_EQ(run.outcome.output, "ok");
  for (const fs::path& path : {file_, previous_}) {
    EXPECT_EQ(mode_of(path), fs::perms::owner_read | fs::perms::owner_write) << path;
  }
  // Each warning gives the former mode in octal and the path.
  const std::string message = "WARN Audit file was readable by others; narrowed to owner-only ";
  EXPECT_EQ(corvane_test::record_lines(run), (std::vector<std::string>{
                      message + R"({"mode":"0644","path":")" + file_.string() + R"("})",
                      message + R"({"mode":"0664","path":")" + previous_.string() + R"("})"}));
}

TEST_F(AuditFileTest, AnUnwritableFileLeavesTheEntryInMemory) {
  // Writing fails because a folder stands where the file belongs, yet the entry stays in memory.
  fs::create_directories(file_);  // a folder where the file should be
  const AuditLog log = AuditLog::open(paths_);
  log.record(AuditCategory::System, "Corvane initialized", std::nullopt);
  EXPECT_EQ(actions(log.entries()), std::vector<std::string>{"Corvane initialized"});
}

TEST_F(AuditFileTest, MemoryOnlyTrailWritesNoFile) {
  const AuditLog log = AuditLog::memory_only();
  EXPECT_EQ(log.file_path(), std::nullopt);
  EXPECT_TRUE(log.entries().empty());
  log.record(AuditCategory::System, "Corvane initialized", std::nullopt);
  // rfind at position 0 tests only the prefix: the export is an indented array with at least one
  // entry.
  EXPECT_EQ(to_pretty_json_array(log.entries()).rfind("[\n  {\n    \"timestamp\": ", 0), 0u);
  // A memory-only trail creates nothing, not even folders.
  EXPECT_TRUE(fs::is_empty(dir_.path()));
}

TEST_F(AuditFileTest, ConcurrentRecordsKeepEveryLineWholeAndOneOrder) {
  const AuditLog log = AuditLog::open(paths_);
  constexpr int kThreads = 8;
  constexpr int kRecords = 200;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      // Long subjects, so that torn appends would show.
      const std::string subject(3000, static_cast<char>('a' + t));
      for (int n = 0; n < kRecords; ++n) {
        log.record(AuditCategory::Session, std::to_string(t) + "/" + std::to_string(n), subject);
      }
    });
  }
  for (std::thread& thread : threads) thread.join();

  EXPECT_EQ(log.entries().size(), static_cast<std::size_t>(kThreads * kRecords));
  std::istringstream lines(read_file(file_));
  std::vector<std::string> file_order;
  for (std::string text; std::getline(lines, text);) {
    const auto entry = from_json_line(text);
    ASSERT_TRUE(entry.has_value()) << text.substr(0, 80);
    file_order.push_back(entry->action);
  }
  EXPECT_EQ(file_order.size(), static_cast<std::size_t>(kThreads * kRecords));
  std::vector<std::string> memory_order;
  for (const auto& entry : log.entries()) memory_order.push_back(entry.action);
  // Memory and file agree on one order, so each record reaches both in the same turn.
  EXPECT_TRUE(memory_order == file_order) << "the export and the file disagree on the order";
  EXPECT_EQ(AuditLog::open(paths_).entries().size(), static_cast<std::size_t>(kThreads * kRecords));
}

}  // namespace
}  // namespace corvane_common::audit
