// The settings service on a real database file and a real data folder: the start-up
// load in every combination of row and settings.json, its failures, and updates (the
// password hash, the repair, failures at each step, concurrent changes).
#include "corvane_services/services/settings.hpp"

#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "corvane_common/config_json.hpp"
#include "corvane_common/paths.hpp"
#include "corvane_db/config_row.hpp"
#include "corvane_db/migrations.hpp"
#include "corvane_network/lan_session/handshake.hpp"
#include "corvane_test/logged_records.hpp"
#include "corvane_test/scoped_env.hpp"
#include "corvane_test/subprocess.hpp"
#include "corvane_test/temp_dir.hpp"

namespace corvane_services::services::settings {
namespace {

namespace config = corvane_common::config;
namespace fs = std::filesystem;
using corvane_common::paths::AppPaths;
using corvane_db::DbPool;
using corvane_db::DbPoolSettings;
using namespace std::chrono_literals;

const std::string kDefaultUrl(config::kDefaultSignalingUrl);
const std::string kGoodUrl = "wss://signal.example.org/ws";
const std::string kHash = "$argon2id$v=19$m=19456,t=2,p=1$c2FsdHNhbHQ$aGFzaGhhc2hoYXNo";

AppConfig first_start() {
  AppConfig config;
  config.general.setup_complete = false;
  return config;
}

template <class Change>
AppConfig changed(AppConfig config, Change change) {
  change(config);
  return config;
}

AppConfig with_hash(AppConfig config, std::string_view hash) {
  config.security.unattended_password_hash = std::string(hash);
  return config;
}

// A row the strict reader refuses for its theme, holding a password hash.
const std::string kThemeFiveRow =
    R"({"general":{"theme":5},"security":{"unattended_password_hash":")" + kHash + R"("}})";

AppConfig with_url(AppConfig config, std::string url) {
  config.network.signaling_url = std::move(url);
  return config;
}

std::string compact(const AppConfig& config) { return config::to_compact_json(config).value(); }
std::string pretty(const AppConfig& config) { return config::to_pretty_json(config).value(); }

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// Scenarios run in a fresh process; this tells them the test's scratch folder.
constexpr const char* kDirVariable = "CORVANE_TEST_DIR";

fs::path scenario_dir() { return corvane_test::scenario_variable(kDirVariable); }

// A scenario opens its own pool on the test's database.
corvane_core::Result<DbPool> scenario_pool() { return DbPool::open(scenario_dir() / "db" / "corvane.db"); }

AppPaths scenario_paths() { return AppPaths::under(scenario_dir() / "xdg" / "Corvane"); }

// In a scenario's process: makes `dir` a read-only bind mount of itself in a mount
// namespace of the process's own, which root cannot write either. Says why it could not.
std::string make_read_only(const fs::path& dir) {
  if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
      ::mount(dir.c_str(), dir.c_str(), nullptr, MS_BIND, nullptr) != 0 ||
      ::mount(nullptr, dir.c_str(), nullptr, MS_BIND | MS_REMOUNT | MS_RDONLY, nullptr) != 0) {
    return "could not make the folder read-only: " + std::string(std::strerror(errno));
  }
  return {};
}

class SettingsTest : public testing::Test {
protected:
  void SetUp() override {
    fs::create_directories(dir_ / "db");
    auto pool = DbPool::open(dir_ / "db" / "corvane.db");
    ASSERT_TRUE(pool.ok()) << pool.error();
    pool_.emplace(std::move(pool).value());
    ASSERT_TRUE(corvane_db::migrations::run(*pool_).ok());
  }

  corvane_test::ChildOptions scenario_options() const {
    return {.environment = {{kDirVariable, dir_.path().string()}}};
  }

  void store_row(const std::string& value) {
    corvane_test::ChildOutcome outcome = corvane_test::run_program(
        {"sqlite3", (dir_ / "db" / "corvane.db").string(),
         "INSERT OR REPLACE INTO settings VALUES ('app_config', CAST(x'" + hex(value) +
             "' AS TEXT), '2025-01-01T00:00:00+00:00')"});
    ASSERT_EQ(outcome.exit_code, 0) << outcome.error_output;
  }

  // The row's value as stored, or nothing when there is no row.
  std::optional<std::string> row() {
    corvane_test::ChildOutcome outcome = corvane_test::run_program(
        {"sqlite3", (dir_ / "db" / "corvane.db").string(),
         "SELECT hex(value) FROM settings WHERE key = 'app_config'"});
    EXPECT_EQ(outcome.exit_code, 0) << outcome.error_output;
    if (outcome.output.empty()) return std::nullopt;
    return unhex(outcome.output.substr(0, outcome.output.size() - 1));
  }

  void write_settings_file(const std::string& text) {
    fs::create_directories(paths_.config_dir);
    std::ofstream(paths_.config_file, std::ios::binary) << text;
  }

  // The n-th kept unreadable row beside the database.
  fs::path kept_row(int n) const {
    const std::string name(kUnreadableRowFileName);
    return dir_ / "db" /
           (n == 1 ? name : name.substr(0, name.rfind('.')) + "." + std::to_string(n) + ".json");
  }

  std::optional<std::string> settings_file() {
    if (!fs::exists(paths_.config_file)) return std::nullopt;
    return read_file(paths_.config_file);
  }

  std::shared_ptr<SettingsService> load() {
    auto service = SettingsService::load(*pool_, paths_);
    EXPECT_TRUE(service.ok()) << service.error();
    return service.ok() ? *service : nullptr;
  }

  // The row, the live configuration and the file agree on `expected`.
  void expect_everywhere(const SettingsService& service, const AppConfig& expected) {
    EXPECT_EQ(service.get(), expected);
    EXPECT_EQ(row(), compact(expected));
    EXPECT_EQ(settings_file(), pretty(expected));
  }

  static std::string hex(const std::string& bytes) {
    static constexpr char kDigits[] = "0123456789ABCDEF";
    std::string out;
    for (const unsigned char byte : bytes) {
      out += kDigits[byte >> 4];
      out += kDigits[byte & 15];
    }
    return out;
  }
  static std::string unhex(const std::string& digits) {
    std::string out;
    for (std::size_t i = 0; i + 1 < digits.size(); i += 2) {
      out += static_cast<char>(std::stoi(digits.substr(i, 2), nullptr, 16));
    }
    return out;
  }

  corvane_test::TempDir dir_;
  corvane_test::ScopedEnv xdg_{"XDG_DATA_HOME", (dir_ / "xdg").string()};
  corvane_test::ScopedEnv home_{"HOME", (dir_ / "home").string()};
  AppPaths paths_ = AppPaths::under(dir_ / "xdg" / "Corvane");
  std::optional<DbPool> pool_;
};

// ---- The start-up load -------------------------------------------------------------

struct LoadCase {
  const char* name;
  std::optional<std::string> row;   // stored value; nothing: no row
  std::optional<std::string> file;  // settings.json; nothing: no file
  AppConfig live;
  std::optional<std::string> row_after;
  std::optional<std::string> file_after;
};

class SettingsLoadTest : public SettingsTest, public testing::WithParamInterface<LoadCase> {};

TEST_P(SettingsLoadTest, DecidesTheLiveConfigurationAndWritesBackOnlyWhatItMust) {
  const LoadCase& c = GetParam();
  if (c.row) store_row(*c.row);
  if (c.file) write_settings_file(*c.file);

  const auto service = load();
  ASSERT_NE(service, nullptr);
  EXPECT_EQ(service->get(), c.live);
  EXPECT_EQ(row(), c.row_after);
  EXPECT_EQ(settings_file(), c.file_after);
}

const AppConfig kDark = changed(AppConfig{}, [](AppConfig& c) { c.general.theme = "dark"; });
const AppConfig kDarkUnfinished = changed(kDark, [](AppConfig& c) {
  c.general.setup_complete = false;
});
const AppConfig kLoopbackRow = with_url(kDark, "wss://127.0.0.1:8443/ws");
const AppConfig kNoStun = changed(kDark, [](AppConfig& c) { c.network.stun_servers.clear(); });

INSTANTIATE_TEST_SUITE_P(
    Combinations, SettingsLoadTest,
    testing::Values(
        LoadCase{"FirstStart", std::nullopt, std::nullopt, first_start(), std::nullopt,
                 pretty(first_start())},
        LoadCase{"SetupNeverCompleted", std::nullopt, pretty(first_start()), first_start(),
                 std::nullopt, pretty(first_start())},
        // Without a row only the file's setup flag counts.
        LoadCase{"NoRowFileWithOtherSettings", std::nullopt, pretty(kDark), AppConfig{},
                 std::nullopt, pretty(kDark)},
        LoadCase{"NoRowUnreadableFile", std::nullopt, "{", first_start(), std::nullopt, "{"},
        LoadCase{"RowGovernsTheSetupFlag", compact(kDark), pretty(first_start()), kDark,
                 compact(kDark), pretty(first_start())},
        // The missing file gets first-start content, not the row's.
        LoadCase{"RowWithoutFile", compact(kDarkUnfinished), std::nullopt, kDarkUnfinished,
                 compact(kDarkUnfinished), pretty(first_start())},
        LoadCase{"StaleRowGoodFile", compact(kLoopbackRow), pretty(with_url(AppConfig{}, kGoodUrl)),
                 with_url(kDark, kGoodUrl), compact(kLoopbackRow),
                 pretty(with_url(AppConfig{}, kGoodUrl))},
        // The file repairs itself; the row keeps its address, which lives on in memory only.
        LoadCase{"StaleRowStaleFile", compact(kLoopbackRow),
                 pretty(with_url(kDark, "ws://localhost:1")), kDark, compact(kLoopbackRow),
                 pretty(kDark)},
        LoadCase{"StaleRowNoFile", compact(kLoopbackRow), std::nullopt, kDark,
                 compact(kLoopbackRow), pretty(first_start())},
        // No file to take an address from: the repair changes the live configuration,
        // which is then saved to both.
        LoadCase{"StaleRowUnreadableFile", compact(kLoopbackRow), "{", kDark, compact(kDark),
                 pretty(kDark)},
        LoadCase{"RowWithEmptyStunList", compact(kNoStun), pretty(kDark), kDark, compact(kDark),
                 pretty(kDark)},
        LoadCase{"TruncatedFileIsLeftAlone", compact(kDark), pretty(kDark).substr(0, 300), kDark,
                 compact(kDark), pretty(kDark).substr(0, 300)},
        // An unreadable row is not a first start, but the file's flag is still the best
        // knowledge of the setup; a file made just now says nothing about it. A row that
        // is not JSON leaves the password unusable rather than gone.
        LoadCase{"UnreadableRowFileSaysUnfinished", "{} x", pretty(first_start()),
                 with_hash(first_start(), config::kUnusablePasswordHash), "{} x",
                 pretty(first_start())},
        LoadCase{"UnreadableRowNoFile", "[1]", std::nullopt, AppConfig{}, "[1]",
                 pretty(first_start())},
        // The password hash outlives a fault elsewhere in the row, in either form.
        LoadCase{"UnreadableRowKeepsItsHash", kThemeFiveRow, std::nullopt,
                 with_hash(AppConfig{}, kHash), kThemeFiveRow, pretty(first_start())},
        LoadCase{"UnreadableArrayRowKeepsItsHash", R"([{"theme":5},{},[false,")" + kHash + R"("]])",
                 pretty(kDark), with_hash(AppConfig{}, kHash),
                 R"([{"theme":5},{},[false,")" + kHash + R"("]])", pretty(kDark)},
        LoadCase{"UnreadableRowWithAHashOfTheWrongType",
                 R"({"security":{"unattended_password_hash":7}})", std::nullopt,
                 with_hash(AppConfig{}, config::kUnusablePasswordHash),
                 R"({"security":{"unattended_password_hash":7}})", pretty(first_start())}),
    [](const testing::TestParamInfo<LoadCase>& info) { return std::string(info.param.name); });

CORVANE_TEST_LOGGED_SCENARIO(settings_load) {
  auto pool = scenario_pool();
  if (!pool) return pool.error().to_string();
  auto service = SettingsService::load(*pool, scenario_paths());
  return service ? std::string("ok") : service.error().to_string();
}

TEST_F(SettingsTest, LoadLogsTheRepairItSaves) {
  store_row(compact(kLoopbackRow));
  write_settings_file("{");
  const corvane_test::LoggedRun run = corvane_test::run_logged("settings_load", scenario_options());
  EXPECT_EQ(run.outcome.output, "ok");
  std::vector<std::string> messages;
  for (const auto& record : run.records) messages.push_back(record.target + ": " + record.message);
  EXPECT_EQ(messages, (std::vector<std::string>{
                          "corvane_services::services::settings: Ignoring the settings file",
                          "corvane_common::config: Migrating stale signaling URL"}));
}

TEST_F(SettingsTest, ADatabaseThatCannotBeReadEndsTheLoadAndWritesNothing) {
  const fs::path corrupt = dir_ / "corrupt.db";
  std::ofstream(corrupt) << std::string(4096, 'x');
  auto broken = DbPool::open(corrupt);
  ASSERT_TRUE(broken.ok());
  const auto loaded = SettingsService::load(*broken, paths_);
  ASSERT_FALSE(loaded.ok());
  EXPECT_EQ(loaded.error().to_string(), "Database error: file is not a database");
  EXPECT_EQ(fs::file_size(corrupt), 4096u);
  EXPECT_FALSE(fs::exists(dir_ / "xdg"));

  auto unmigrated = DbPool::open(dir_ / "empty.db");
  ASSERT_TRUE(unmigrated.ok());
  const auto no_table = SettingsService::load(*unmigrated, paths_);
  ASSERT_FALSE(no_table.ok());
  EXPECT_EQ(no_table.error().to_string(), "Database error: no such table: settings");
}

TEST_F(SettingsTest, ARepairThatCannotBeSavedEndsTheLoad) {
  store_row(compact(kLoopbackRow));
  write_settings_file("{");
  // A real refusal by the database, with its own text.
  corvane_test::ChildOutcome trigger = corvane_test::run_program(
      {"sqlite3", (dir_ / "db" / "corvane.db").string(),
       "CREATE TRIGGER refuse BEFORE INSERT ON settings BEGIN SELECT RAISE(ABORT, 'disk is "
       "read-only'); END"});
  ASSERT_EQ(trigger.exit_code, 0) << trigger.error_output;
  const auto row_refused = SettingsService::load(*pool_, paths_);
  ASSERT_FALSE(row_refused.ok());
  EXPECT_EQ(row_refused.error().to_string(), "Database error: disk is read-only");
  EXPECT_EQ(settings_file(), "{");

  // A data folder that cannot be made: the file save fails after the row has been written.
  ASSERT_EQ(corvane_test::run_program({"sqlite3", (dir_ / "db" / "corvane.db").string(),
                                       "DROP TRIGGER refuse"})
                .exit_code,
            0);
  std::ofstream(dir_ / "blocked") << "a file where the data folder's parent should be";
  const auto file_refused = SettingsService::load(*pool_, AppPaths::under(dir_ / "blocked" / "Corvane"));
  ASSERT_FALSE(file_refused.ok());
  EXPECT_EQ(file_refused.error().to_string(), "I/O error: Not a directory (os error 20)");
  EXPECT_EQ(row(), compact(kDark));
}

// An unreadable row costs neither the password nor its own text: the hash it shows
// lives on through the next update and restart, and its value is kept in a file before
// the update replaces the row.
TEST_F(SettingsTest, AnUnreadableRowKeepsItsHashAndItsText) {
  store_row(kThemeFiveRow);
  const auto service = load();
  ASSERT_NE(service, nullptr);
  EXPECT_EQ(service->get().security.unattended_password_hash, kHash);
  EXPECT_FALSE(service->password_needs_reset());
  EXPECT_FALSE(fs::exists(kept_row(1)));

  ASSERT_TRUE(service->update(kDark).ok());
  expect_everywhere(*service, with_hash(kDark, kHash));
  EXPECT_EQ(read_file(kept_row(1)), kThemeFiveRow);
  EXPECT_EQ(fs::status(kept_row(1)).permissions() & fs::perms::mask,
            fs::perms::owner_read | fs::perms::owner_write);

  const auto restarted = load();
  ASSERT_NE(restarted, nullptr);
  EXPECT_EQ(restarted->get(), with_hash(kDark, kHash));
}

// A row that shows no hash plainly fails closed: the live configuration holds a hash no
// password check can pass, through updates and restarts, until a password is set.
TEST_F(SettingsTest, AnUnreadableRowWithoutAPlainHashRefusesPasswordsUntilOneIsSet) {
  const std::string cut = kThemeFiveRow.substr(0, kThemeFiveRow.size() - 10);
  store_row(cut);
  const auto service = load();
  ASSERT_NE(service, nullptr);
  EXPECT_TRUE(service->password_needs_reset());
  const std::optional<std::string> stand_in = service->get().security.unattended_password_hash;
  ASSERT_EQ(stand_in, config::kUnusablePasswordHash);
  const auto verifier =
      corvane_network::lan_session::HostPasswordVerifier::from_stored_hash(*stand_in);
  ASSERT_FALSE(verifier.ok());
  EXPECT_EQ(verifier.error().kind(), corvane_core::CoreError::Kind::Crypto);

  // An update from the front end can clear no hash, not even this one.
  ASSERT_TRUE(service->update(kDark).ok());
  expect_everywhere(*service, with_hash(kDark, config::kUnusablePasswordHash));
  EXPECT_EQ(read_file(kept_row(1)), cut);
  const auto restarted = load();
  ASSERT_NE(restarted, nullptr);
  EXPECT_TRUE(restarted->password_needs_reset());

  ASSERT_TRUE(restarted->set_password_hash(kHash).ok());
  EXPECT_FALSE(restarted->password_needs_reset());
  expect_everywhere(*restarted, with_hash(kDark, kHash));

  // A later unreadable row is kept beside the first, never over it.
  store_row("{");
  const auto again = load();
  ASSERT_NE(again, nullptr);
  ASSERT_TRUE(again->set_password_hash(kHash).ok());
  EXPECT_EQ(read_file(kept_row(1)), cut);
  EXPECT_EQ(read_file(kept_row(2)), "{");
}

// SQLite still reads and writes the open database file in a read-only folder.
CORVANE_TEST_REPORTING_SCENARIO(settings_update_beside_a_read_only_database) {
  if (const std::string failed = make_read_only(scenario_dir() / "db"); !failed.empty()) return failed;
  auto pool = scenario_pool();
  if (!pool) return pool.error().to_string();
  auto loaded = SettingsService::load(*pool, scenario_paths());
  if (!loaded) return "load: " + loaded.error().to_string();
  const auto updated = (*loaded)->update(kDark);
  if (updated) return std::string("the row was replaced");
  if ((*loaded)->get() != with_hash(AppConfig{}, kHash)) return std::string("the live configuration changed");
  return updated.error().to_string();
}

// When the row cannot be kept it is not replaced either.
TEST_F(SettingsTest, AnUnreadableRowThatCannotBeKeptIsNotReplaced) {
  store_row(kThemeFiveRow);
  fs::permissions(dir_ / "db", fs::perms::owner_all);
  const corvane_test::ChildOutcome child =
      corvane_test::run_scenario("settings_update_beside_a_read_only_database", scenario_options());
  EXPECT_EQ(child.output, "I/O error: Read-only file system (os error 30)");
  EXPECT_EQ(row(), kThemeFiveRow);
  EXPECT_FALSE(fs::exists(kept_row(1)));
}

// ---- Updates -----------------------------------------------------------------------

TEST_F(SettingsTest, UpdatesKeepTheStoredHashWhateverTheyCarry) {
  const auto service = load();
  ASSERT_NE(service, nullptr);

  // Without a stored hash, none can be brought in by an update.
  AppConfig incoming = kDark;
  incoming.security.unattended_password_hash = "$argon2id$forged";
  ASSERT_TRUE(service->update(incoming).ok());
  expect_everywhere(*service, kDark);

  ASSERT_TRUE(service->set_password_hash(kHash).ok());
  const AppConfig protected_dark = changed(kDark, [](AppConfig& c) {
    c.security.unattended_password_hash = kHash;
  });
  expect_everywhere(*service, protected_dark);

  for (const std::optional<std::string>& carried : {std::optional<std::string>{},
                                                    std::optional<std::string>{"other"},
                                                    std::optional<std::string>{""}}) {
    AppConfig next = changed(protected_dark, [](AppConfig& c) { c.display.target_fps = 24; });
    next.security.unattended_password_hash = carried;
    ASSERT_TRUE(service->update(next).ok());
    next.security.unattended_password_hash = kHash;
    expect_everywhere(*service, next);
  }
}

TEST_F(SettingsTest, UpdatesRepairStaleEndpointsEverywhere) {
  const auto service = load();
  ASSERT_NE(service, nullptr);
  AppConfig incoming = with_url(kDark, "wss://localhost:8443/ws");
  incoming.network.stun_servers = {"stun:signal.corvane-legacy.example:3478"};
  ASSERT_TRUE(service->update(incoming).ok());
  expect_everywhere(*service, kDark);
}

TEST_F(SettingsTest, GetHandsOutACopy) {
  const auto service = load();
  ASSERT_NE(service, nullptr);
  AppConfig copy = service->get();
  copy.general.theme = "changed";
  copy.network.stun_servers.push_back("stun:more.example");
  EXPECT_EQ(service->get(), first_start());
}

TEST_F(SettingsTest, ALockedDatabaseFailsTheUpdateAndChangesNothing) {
  DbPoolSettings quick;
  quick.busy_timeout = 50ms;
  auto impatient = DbPool::open(dir_ / "db" / "corvane.db", quick);
  ASSERT_TRUE(impatient.ok());
  SettingsService service(kDark, *impatient, paths_);
  ASSERT_TRUE(service.update(kDark).ok());

  auto blocker = corvane_db::Connection::open(dir_ / "db" / "corvane.db", 0ms);
  ASSERT_TRUE(blocker.ok());
  ASSERT_TRUE(blocker->exec("BEGIN EXCLUSIVE").ok());
  const auto locked = service.update(first_start());
  ASSERT_FALSE(locked.ok());
  EXPECT_EQ(locked.error().to_string(), "Database error: database is locked");
  ASSERT_TRUE(blocker->exec("ROLLBACK").ok());
  expect_everywhere(service, kDark);
}

// The service keeps its file in the data folder it was handed, whatever data folder the
// environment would name: a program started on a folder of its own reads and writes there.
TEST_F(SettingsTest, TheFileGoesToTheDataFolderItWasGivenAndNowhereElse) {
  corvane_test::TempDir user;
  const corvane_test::ScopedEnv user_xdg("XDG_DATA_HOME", (user / "xdg").string());
  const corvane_test::ScopedEnv user_home("HOME", (user / "home").string());
  const AppPaths given = AppPaths::under(dir_ / "given" / "Corvane");

  auto loaded = SettingsService::load(*pool_, given);
  ASSERT_TRUE(loaded.ok()) << loaded.error();
  ASSERT_TRUE((*loaded)->update(kDark).ok());
  EXPECT_EQ(read_file(given.config_file), pretty((*loaded)->get()));
  EXPECT_TRUE(fs::is_empty(user.path())) << "something was written below the user's own data folder";
  EXPECT_FALSE(fs::exists(paths_.data_dir));

  // The next start reads the file from there too: a stale address in the row is replaced
  // by the one in the given folder's file.
  store_row(compact(kLoopbackRow));
  AppConfig in_file = kDark;
  in_file.network.signaling_url = "wss://given.example/ws";
  std::ofstream(given.config_file, std::ios::binary | std::ios::trunc) << pretty(in_file);
  auto restarted = SettingsService::load(*pool_, given);
  ASSERT_TRUE(restarted.ok()) << restarted.error();
  EXPECT_EQ((*restarted)->get().network.signaling_url, "wss://given.example/ws");
  EXPECT_TRUE(fs::is_empty(user.path()));
}

TEST_F(SettingsTest, AFileThatCannotBeWrittenFailsTheUpdateAfterTheRowAndLiveChange) {
  SettingsService service(first_start(), *pool_, paths_);
  fs::create_directories(paths_.config_file);  // a folder where the file should be
  const auto refused = service.update(kDark);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().kind(), corvane_core::CoreError::Kind::Io);
  EXPECT_EQ(service.get(), kDark);
  EXPECT_EQ(row(), compact(kDark));
  EXPECT_TRUE(fs::is_directory(paths_.config_file));
}

CORVANE_TEST_LOGGED_SCENARIO(settings_updates_saved_and_refused) {
  auto pool = scenario_pool();
  if (!pool) return pool.error().to_string();
  SettingsService service(first_start(), *pool, scenario_paths());
  if (!service.update(kDark).ok()) return std::string("first update failed");
  const AppPaths paths = scenario_paths();
  fs::remove(paths.config_file);
  fs::create_directories(paths.config_file);
  return service.update(first_start()).ok() ? std::string("second update saved") : std::string("ok");
}

TEST_F(SettingsTest, OnlyAnUpdateThatSucceedsLogs) {
  const corvane_test::LoggedRun run =
      corvane_test::run_logged("settings_updates_saved_and_refused", scenario_options());
  EXPECT_EQ(run.outcome.output, "ok");
  ASSERT_EQ(run.records.size(), 1u);
  EXPECT_EQ(run.records[0].level, "INFO");
  EXPECT_EQ(run.records[0].target, "corvane_services::services::settings");
  EXPECT_EQ(run.records[0].message, "Application settings updated");
  EXPECT_TRUE(run.records[0].fields.empty());
}

CORVANE_TEST_REPORTING_SCENARIO(settings_in_a_read_only_data_folder) {
  if (const std::string failed = make_read_only(scenario_paths().data_dir); !failed.empty()) return failed;
  auto pool = scenario_pool();
  if (!pool) return pool.error().to_string();
  auto service = SettingsService::load(*pool, scenario_paths());
  if (!service) return "load: " + service.error().to_string();
  if ((*service)->get() != first_start()) return "not the first-start configuration";
  const auto updated = (*service)->update(kDark);
  if (updated) return "the update saved the file";
  if ((*service)->get() != kDark) return "the live configuration was not replaced";
  return updated.error().to_string();
}

// A read-only data folder (a read-only bind mount, which root cannot write either), in a
// scenario's process with its own mount namespace.
TEST_F(SettingsTest, AReadOnlyDataFolderLeavesTheLoadGoingAndFailsTheFileSave) {
  fs::create_directories(paths_.data_dir);
  fs::permissions(paths_.data_dir, fs::perms::owner_all);
  const corvane_test::ChildOutcome child =
      corvane_test::run_scenario("settings_in_a_read_only_data_folder", scenario_options());
  EXPECT_EQ(child.output, "I/O error: Read-only file system (os error 30)");
  EXPECT_EQ(row(), compact(kDark));
  EXPECT_TRUE(fs::is_empty(paths_.data_dir));
}

// Whole changes are serialised: a password set while another update runs is never
// lost, and the row, the live configuration and the file end up the same.
TEST_F(SettingsTest, ConcurrentChangesNeverLoseTheHashOrDisagree) {
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE(round);
    SettingsService service(kDark, *pool_, paths_);
    const std::string hash = kHash + std::to_string(round);
    AppConfig incoming = kDark;
    incoming.display.target_fps = static_cast<std::uint32_t>(round);
    std::thread password([&] { EXPECT_TRUE(service.set_password_hash(hash).ok()); });
    std::thread front_end([&] { EXPECT_TRUE(service.update(incoming).ok()); });
    password.join();
    front_end.join();
    incoming.security.unattended_password_hash = hash;
    expect_everywhere(service, incoming);
  }
}

TEST_F(SettingsTest, ReadersSeeOnlyWholeConfigurationsWhileUpdatesRun) {
  // Every configuration here pairs its language with its theme.
  const auto paired = [](const std::string& theme) {
    AppConfig config = kDark;
    config.general.theme = theme;
    config.general.language = "l" + theme;
    return config;
  };
  SettingsService service(paired("start"), *pool_, paths_);
  std::atomic<bool> done{false};
  std::atomic<int> torn{0};
  std::thread reader([&] {
    while (!done) {
      const AppConfig seen = service.get();
      if (seen.general.language != "l" + seen.general.theme) ++torn;
    }
  });
  std::vector<std::thread> writers;
  for (int t = 0; t < 4; ++t) {
    writers.emplace_back([&, t] {
      for (int n = 0; n < 10; ++n) EXPECT_TRUE(service.update(paired(std::to_string(t * 100 + n))).ok());
    });
  }
  for (std::thread& writer : writers) writer.join();
  done = true;
  reader.join();
  EXPECT_EQ(torn.load(), 0);
  expect_everywhere(service, service.get());
}

}  // namespace
}  // namespace corvane_services::services::settings
