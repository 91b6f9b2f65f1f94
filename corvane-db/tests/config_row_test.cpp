// The configuration row on real database files, checked with the sqlite3 tool.
#include "corvane_db/config_row.hpp"

#include <chrono>
#include <fstream>
#include <future>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "corvane_common/config_json.hpp"
#include "corvane_db/migrations.hpp"
#include "corvane_db_test/db_test_support.hpp"

namespace {

using corvane_common::config::AppConfig;
using corvane_common::config::read_from_db;
using corvane_common::config::save_to_db;
using corvane_common::config::StoredConfig;
using corvane_common::config::to_compact_json;
using corvane_db::DbPool;
using corvane_db::DbPoolSettings;
using corvane_db::PooledConnection;
using corvane_db_test::query;
using namespace std::chrono_literals;
using Source = StoredConfig::Source;

// A configuration far from the defaults in every section.
AppConfig unusual_config() {
  // Starts from a default-constructed AppConfig and changes at least one value in every section.
  AppConfig config;
  config.general.theme = "dark";
  config.general.setup_complete = false;
  config.network.signaling_url = "wss://signal.example.org/ws";
  config.network.stun_servers = {"stun:a.example:3478", "stun:b.example:3478"};
  // The TURN username and credential hold a quote, a backslash and a newline, which the JSON text
  // must escape and read back unchanged.
  config.network.turn_servers = {{"turn:t.example", "user \"q\"", "p\\w\n"}};
  // An empty string, which the defaults test shows is stored differently from an absent value
  // (null).
  config.network.signaling_cert_sha256 = "";
  config.security.unattended_password_hash = "$argon2id$v=19$m=19456,t=2,p=1$c2FsdA$aGFzaA";
  // The smallest 32-bit int. It is written as a subtraction because the literal 2147483648 does
  // not fit in int.
  config.display.monitor_index = -2147483647 - 1;
  // 255 is accepted, while 256 in a stored row is unreadable (see the cases table), so this is the
  // top value that reads back.
  config.display.image_quality = 255;
  // The largest 32-bit unsigned value.
  config.audio.sample_rate = 4294967295u;
  config.notifications.sound_enabled = false;
  // Non-ASCII text in the version checks that UTF-8 survives storage.
  config.updates.installed_version = "7.0.0-é";
  return config;
}

// updated_at must be RFC 3339 at +00:00, with no fraction or a 3-, 6- or 9-digit fraction.
const std::regex kUpdatedAt(R"(\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}(\.(\d{3}|\d{6}|\d{9}))?\+00:00)");

class ConfigRowTest : public corvane_db_test::DatabaseFileTest {
protected:
  // Runs the migrations before each test so the settings table exists.
  void SetUp() override { ASSERT_TRUE(corvane_db::migrations::run(pool_).ok()); }

  // The row as the sqlite3 tool sees it: "key|value|updated_at" lines.
  std::string rows() { return query(db_, "SELECT key, value, updated_at FROM settings"); }

  // value_sql is pasted as an SQL expression, so callers can store quoted text, blob literals or
  // bare numbers under the app_config key.
  void store_raw(const std::string& value_sql) {
    query(db_, "INSERT INTO settings VALUES ('app_config', " + value_sql +
                   ", '2025-01-01T00:00:00+00:00')");
  }

  // Initialized when the fixture is constructed, so the pool exists before SetUp runs the
  // migrations on it.
  DbPool pool_ = open_pool();
};

TEST_F(ConfigRowTest, SavedConfigurationReadsBackAndIsStoredAsCompactJson) {
  const AppConfig config = unusual_config();
  ASSERT_TRUE(save_to_db(pool_, config).ok());

  auto stored = read_from_db(pool_);
  ASSERT_TRUE(stored.ok()) << stored.error();
  EXPECT_EQ(stored->source, Source::Row);
  EXPECT_EQ(stored->config, config);

  // count(*) of 1 shows a single row under app_config whose value is exactly the compact JSON of
  // the saved config.
  EXPECT_EQ(query(db_, "SELECT count(*), key, value FROM settings"),
            "1|app_config|" + to_compact_json(config).value() + "\n");
  const std::string updated_at = query(db_, "SELECT updated_at FROM settings");
  // query output ends in a newline, which is cut off before matching the regex.
  EXPECT_TRUE(std::regex_match(updated_at.substr(0, updated_at.size() - 1), kUpdatedAt))
      << updated_at;
}

TEST_F(ConfigRowTest, DefaultsAreStoredWithEveryKeyAndNullForAbsentTexts) {
  ASSERT_TRUE(save_to_db(pool_, AppConfig::defaults()).ok());
  const std::string value = query(db_, "SELECT value FROM settings");
  // Absent optional texts are written as null rather than left out, and every section's keys are
  // present.
  for (const char* member : {"\"monitor_index\":-1", "\"turn_servers\":[]",
                             "\"signaling_cert_sha256\":null",
                             "\"unattended_password_hash\":null", "\"setup_complete\":true"}) {
    EXPECT_NE(value.find(member), std::string::npos) << member;
  }
  // Compact JSON carries no spaces at all.
  EXPECT_EQ(value.find(' '), std::string::npos);
}

TEST_F(ConfigRowTest, SecondSaveReplacesTheOneRow) {
  ASSERT_TRUE(save_to_db(pool_, unusual_config()).ok());
  const std::string first_time = query(db_, "SELECT updated_at FROM settings");
  // Waits so the second updated_at is later even when only millisecond precision is kept.
  std::this_thread::sleep_for(2ms);
  ASSERT_TRUE(save_to_db(pool_, AppConfig::defaults()).ok());

  EXPECT_EQ(query(db_, "SELECT count(*) FROM settings"), "1\n");
  EXPECT_EQ(read_from_db(pool_)->config, AppConfig::defaults());
  // RFC 3339 texts of one offset order as the instants do.
  EXPECT_GT(query(db_, "SELECT updated_at FROM settings"), first_time);
}

TEST_F(ConfigRowTest, WithoutARowNothingWasEverSaved) {
  // With no row, the read succeeds with source NoRow and the defaults, not an error.
  auto stored = read_from_db(pool_);
  ASSERT_TRUE(stored.ok()) << stored.error();
  EXPECT_EQ(stored->source, Source::NoRow);
  EXPECT_EQ(stored->config, AppConfig::defaults());
}

TEST_F(ConfigRowTest, StoredTextsAndWhatTheyReadAs) {
  AppConfig fps_60;
  fps_60.display.target_fps = 60;
  const std::string hash = *unusual_config().security.unattended_password_hash;
  // The defaults plus the password hash, which is what an unreadable row gives when its hash can
  // still be found.
  const AppConfig protected_defaults = [&] {
    AppConfig config;
    config.security.unattended_password_hash = hash;
    return config;
  }();
  // The defaults with kUnusablePasswordHash, which is what an unreadable row gives when the reader
  // cannot tell its password hash.
  const AppConfig closed = [] {
    AppConfig config;
    config.security.unattended_password_hash = std::string(corvane_common::config::kUnusablePasswordHash);
    return config;
  }();
  struct Case {
    std::string value_sql;
    Source source;
    AppConfig config;
    // An empty part is found in any problem text, so readable rows pass this check whatever the
    // problem says.
    const char* problem_part;  // in the reason an unreadable row gives
    // The raw stored value that an unreadable row reports; empty for readable rows.
    std::string unreadable_value;
  };
  // Readable rows: {} and [] both give the defaults, surrounding whitespace is accepted, and an
  // unknown member is skipped. Unreadable rows give the unusable hash when the reader cannot tell
  // the hash: trailing text, empty text, the blob holding a NUL byte, or a bare number. Rows with
  // a wrong-typed or out-of-range value, a TURN server without a credential, a duplicate section,
  // or the two-byte blob instead give AppConfig{}, with no hash set.
  const Case cases[] = {
      {"'{}'", Source::Row, AppConfig::defaults(), "", ""},
      {"'[]'", Source::Row, AppConfig::defaults(), "", ""},
      {"' {\"display\":{\"target_fps\":60}}\n\t'", Source::Row, fps_60, "", ""},
      // An eighth member is read past and not kept.
      {"'{\"display\":{\"target_fps\":60},\"plugins\":{\"x\":[1,2]}}'", Source::Row, fps_60, "", ""},
      // An unreadable row gives the defaults, but keeps its password hash where it can
      // tell it and holds the unusable one where it cannot.
      {"'{\"general\":{\"theme\":5},\"security\":{\"unattended_password_hash\":\"" + hash + "\"}}'",
       Source::Unreadable, protected_defaults, "line 1",
       "{\"general\":{\"theme\":5},\"security\":{\"unattended_password_hash\":\"" + hash + "\"}}"},
      {"'{} x'", Source::Unreadable, closed, "trailing characters", "{} x"},
      {"'{\"display\":{\"target_fps\":30.0}}'", Source::Unreadable, {}, "line 1",
       "{\"display\":{\"target_fps\":30.0}}"},
      {"'{\"display\":{\"image_quality\":256}}'", Source::Unreadable, {}, "line 1",
       "{\"display\":{\"image_quality\":256}}"},
      {"'{\"display\":{\"monitor_index\":\"0\"}}'", Source::Unreadable, {}, "line 1",
       "{\"display\":{\"monitor_index\":\"0\"}}"},
      {"'{\"network\":{\"turn_servers\":[{\"url\":\"u\",\"username\":\"n\"}]}}'",
       Source::Unreadable, {}, "credential", "{\"network\":{\"turn_servers\":[{\"url\":\"u\",\"username\":\"n\"}]}}"},
      {"'{\"general\":{},\"general\":{}}'", Source::Unreadable, {}, "duplicate field `general`",
       "{\"general\":{},\"general\":{}}"},
      {"''", Source::Unreadable, closed, "EOF", ""},
      {"X'7B7D'", Source::Unreadable, {}, "not text", "{}"},
      {"X'7B2200FF'", Source::Unreadable, closed, "not text", std::string("{\"\0\xFF", 4)},
      // The column's text affinity stores a number as its text.
      {"5", Source::Unreadable, closed, "invalid type: integer", "5"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value_sql);
    // Each case starts from an empty table so that exactly one row is read.
    query(db_, "DELETE FROM settings");
    store_raw(c.value_sql);
    auto stored = read_from_db(pool_);
    ASSERT_TRUE(stored.ok()) << stored.error();
    EXPECT_EQ(stored->source, c.source);
    EXPECT_EQ(stored->config, c.config);
    EXPECT_NE(stored->problem.find(c.problem_part), std::string::npos) << stored->problem;
    EXPECT_EQ(stored->unreadable_value, c.unreadable_value);
  }
}

TEST_F(ConfigRowTest, UnknownMembersAreDroppedByTheNextSave) {
  // Holds an unknown top-level member and an unknown member inside general, next to a known theme.
  store_raw("'{\"plugins\":1,\"general\":{\"theme\":\"dark\",\"old\":true}}'");
  auto stored = read_from_db(pool_);
  ASSERT_TRUE(stored.ok());
  ASSERT_TRUE(save_to_db(pool_, stored->config).ok());
  const std::string value = query(db_, "SELECT value FROM settings");
  EXPECT_EQ(value.find("plugins"), std::string::npos);
  EXPECT_EQ(value.find("old"), std::string::npos);
  // Both unknown members are gone after the save. The value starts with the general section and
  // its kept theme, and the comma shows that more known general keys follow.
  EXPECT_EQ(value.rfind("{\"general\":{\"theme\":\"dark\",", 0), 0u) << value;
}

TEST_F(ConfigRowTest, DatabaseFailuresAreErrorsWithSqliteTextAndLeaveTheRow) {
  ASSERT_TRUE(save_to_db(pool_, unusual_config()).ok());
  const std::string before = rows();

  // A writer holding the database's write lock past the busy timeout.
  DbPoolSettings quick;
  // The impatient pool waits only 50 ms for a lock, so the failures below come quickly.
  quick.busy_timeout = 50ms;
  DbPool impatient = open_pool(quick);
  // The blocker opens with no busy timeout and takes the write lock with BEGIN EXCLUSIVE. The read
  // failing too shows this lock keeps readers out as well.
  auto blocker = corvane_db::Connection::open(db_, 0ms);
  ASSERT_TRUE(blocker.ok());
  ASSERT_TRUE(blocker->exec("BEGIN EXCLUSIVE").ok());
  const auto locked = save_to_db(impatient, AppConfig::defaults());
  ASSERT_FALSE(locked.ok());
  // Unlike the repositories, the config save gives the bare SQLite text with no "Save ... failed"
  // context.
  EXPECT_EQ(locked.error().to_string(), "Database error: database is locked");
  const auto locked_read = read_from_db(impatient);
  ASSERT_FALSE(locked_read.ok());
  EXPECT_EQ(locked_read.error().to_string(), "Database error: database is locked");
  ASSERT_TRUE(blocker->exec("ROLLBACK").ok());
  // The failed save left the earlier row exactly as it was.
  EXPECT_EQ(rows(), before);

  // With the table dropped, both save and read report SQLite's "no such table" text.
  query(db_, "DROP TABLE settings");
  const auto no_table = save_to_db(pool_, AppConfig::defaults());
  ASSERT_FALSE(no_table.ok());
  EXPECT_EQ(no_table.error().to_string(), "Database error: no such table: settings");
  const auto no_table_read = read_from_db(pool_);
  ASSERT_FALSE(no_table_read.ok());
  EXPECT_EQ(no_table_read.error().to_string(), "Database error: no such table: settings");
}

TEST(ConfigRowCorruptFile, ReadingAndSavingFailWithTheDatabaseError) {
  corvane_test::TempDir dir;
  const auto db = dir / "corvane.db";
  // 4096 bytes that do not form an SQLite header. Opening the pool still succeeds, and only the
  // first statement finds the damage.
  std::ofstream(db) << std::string(4096, 'x');
  auto pool = DbPool::open(db);
  ASSERT_TRUE(pool.ok()) << pool.error();
  const auto read = read_from_db(*pool);
  ASSERT_FALSE(read.ok());
  EXPECT_EQ(read.error().to_string(), "Database error: file is not a database");
  const auto saved = save_to_db(*pool, AppConfig::defaults());
  ASSERT_FALSE(saved.ok());
  EXPECT_EQ(saved.error().to_string(), "Database error: file is not a database");
  // The size is unchanged, so the failed save did not rewrite the file.
  EXPECT_EQ(std::filesystem::file_size(db), 4096u);
}

TEST_F(ConfigRowTest, ANinthSaverWaitsForAConnectionAndOneTooLateFails) {
  std::vector<PooledConnection> held;
  // Takes every connection the pool can give, so the next saver must wait.
  for (std::size_t i = 0; i < DbPool::kMaxConnections; ++i) held.push_back(pool_.get().value());

  auto ninth = std::async(std::launch::async, [&] { return save_to_db(pool_, unusual_config()); });
  // After 100 ms the save is still waiting on the pool, and the empty rows() shows it has not
  // written anything.
  EXPECT_EQ(ninth.wait_for(100ms), std::future_status::timeout);
  EXPECT_EQ(rows(), "");
  // Returns one connection to the pool, which lets the waiting save go ahead.
  held.pop_back();
  ASSERT_EQ(ninth.wait_for(10s), std::future_status::ready);
  const auto saved = ninth.get();
  EXPECT_TRUE(saved.ok()) << saved.error();
  EXPECT_EQ(read_from_db(pool_)->config, unusual_config());

  DbPoolSettings short_wait;
  short_wait.connection_timeout = 200ms;
  // A separate pool that gives up on a connection after 200 ms.
  DbPool small = open_pool(short_wait);
  std::vector<PooledConnection> all;
  // Every connection of the small pool is held, so the save cannot get one.
  for (std::size_t i = 0; i < DbPool::kMaxConnections; ++i) all.push_back(small.get().value());
  const auto too_late = save_to_db(small, AppConfig::defaults());
  ASSERT_FALSE(too_late.ok());
  EXPECT_EQ(too_late.error().to_string(),
            "Database error: Connection acquire failed: timed out waiting for connection");
  // The failed save on the small pool left the row written through pool_ unchanged.
  EXPECT_EQ(read_from_db(pool_)->config, unusual_config());
}

TEST_F(ConfigRowTest, ConcurrentSaversLeaveOneWholeRow) {
  // 8 threads each save 10 times through one pool, all writing the same row.
  constexpr int kSavers = 8;
  constexpr int kSaves = 10;
  std::vector<std::future<bool>> savers;
  for (int t = 0; t < kSavers; ++t) {
    savers.push_back(std::async(std::launch::async, [&, t] {
      AppConfig config;
      bool all_saved = true;
      for (int n = 0; n < kSaves; ++n) {
        // Each save has a distinct bandwidth t*100+n, so the stored value tells which saver wrote
        // it and at which step. For example, saver 3's last save is 309.
        config.network.bandwidth_limit_kbps = static_cast<std::uint32_t>(t * 100 + n);
        // The save comes before the &&, so it still runs after an earlier failure; only the result
        // is combined.
        all_saved = save_to_db(pool_, config).ok() && all_saved;
      }
      return all_saved;
    }));
  }
  for (auto& saver : savers) EXPECT_TRUE(saver.get());
  EXPECT_EQ(query(db_, "SELECT count(*) FROM settings"), "1\n");
  auto stored = read_from_db(pool_);
  ASSERT_TRUE(stored.ok());
  // Row and not Unreadable means no save left a half-written value.
  ASSERT_EQ(stored->source, Source::Row);
  // The last save of one of the savers.
  EXPECT_EQ(stored->config.network.bandwidth_limit_kbps % 100, static_cast<unsigned>(kSaves - 1));
}

}  // namespace
