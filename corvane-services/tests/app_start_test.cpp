// The whole native side started headless as its own process (the native side driver)
// inside network namespaces: start-up, registration with the test signalling server, the
// named threads, a second start on the same data folder, the shutdown on SIGTERM, and the
// start-up failures that a damaged data folder provokes.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "corvane_common/paths.hpp"
#include "corvane_db/db_pool.hpp"
#include "corvane_db/migrations.hpp"
#include "corvane_services/services/settings.hpp"
#include "corvane_test/subprocess.hpp"
#include "corvane_test/temp_dir.hpp"
#include "corvane_test/text_file.hpp"
#include "corvane_test/veth_pair.hpp"

namespace {

using namespace std::chrono_literals;
using corvane_test::BackgroundProgram;
using corvane_test::read_text;
using corvane_test::VethPair;
namespace fs = std::filesystem;

void write_text(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

// A line a started program or server writes; the default limit only guards against a hang.
std::optional<std::string> wait_for_line(const fs::path& path, const std::string& prefix,
                                         std::chrono::milliseconds limit = 120s) {
  return corvane_test::wait_for_line(path, prefix, limit);
}

// The names of the threads of process `pid`.
std::multiset<std::string> thread_names(int pid) {
  std::multiset<std::string> names;
  for (const auto& task : fs::directory_iterator(fs::path("/proc") / std::to_string(pid) / "task")) {
    std::string name;
    std::getline(std::ifstream(task.path() / "comm"), name);
    names.insert(name);
  }
  return names;
}

// A data folder whose stored configuration names `signaling_url`, as a user who
// configured a server leaves it.
void configure(const fs::path& xdg_data_home, const std::string& signaling_url) {
  const auto paths = corvane_common::paths::AppPaths::under(xdg_data_home / "Corvane");
  ASSERT_TRUE(corvane_common::paths::create_dirs(paths).ok());
  auto pool = corvane_db::DbPool::open(paths.db_path);
  ASSERT_TRUE(pool.ok()) << pool.error();
  ASSERT_TRUE(corvane_db::migrations::run(*pool).ok());
  auto settings = corvane_services::services::settings::SettingsService::load(*pool, paths);
  ASSERT_TRUE(settings.ok()) << settings.error();
  auto config = (*settings)->get();
  config.network.signaling_url = signaling_url;
  ASSERT_TRUE((*settings)->update(config).ok());
  pool->close();
}

class NativeSideTest : public ::testing::Test {
protected:
  void SetUp() override {
    if (!VethPair::available()) GTEST_SKIP() << "no permission for network namespaces";
    pair_.emplace();
    server_.emplace(pair_->in_a({CORVANE_SIGNALING_SERVER, "--address", "127.0.0.2", "--report-registrations"}),
                    (dir_ / "server.log").string());
    const auto port = wait_for_line(dir_ / "server.log", "port=");
    ASSERT_TRUE(port) << read_text(dir_ / "server.log");
    configure(data_home(), "ws://127.0.0.2:" + *port);
  }

  fs::path data_home() const { return dir_ / "data"; }
  fs::path data_dir() const { return data_home() / "Corvane"; }

  // Starts the native side on machine A; its output goes to `log`.
  BackgroundProgram start_on_a(const fs::path& log) {
    return BackgroundProgram(pair_->in_a({"env", "XDG_DATA_HOME=" + data_home().string(), CORVANE_NATIVE_DRIVER}),
                             log.string());
  }

  // The local device's address once the start-up logged it; empty (a failure) when it did not.
  static std::string initialized_address(const fs::path& log) {
    const auto initialized = wait_for_line(log, "initialized ");
    EXPECT_TRUE(initialized) << read_text(log);
    return initialized ? initialized->substr(0, initialized->find(' ')) : std::string();
  }

  corvane_test::TempDir dir_;
  std::optional<VethPair> pair_;
  std::optional<BackgroundProgram> server_;
};

TEST_F(NativeSideTest, StartsRegistersAndShutsDownInOrderOnSigterm) {
  const auto log = dir_ / "first.log";
  auto native = start_on_a(log);
  const std::string address = initialized_address(log);
  ASSERT_EQ(address.size(), 9u) << read_text(log);
  EXPECT_TRUE(wait_for_line(log, "lifecycle Running")) << read_text(log);
  EXPECT_NE(read_text(log).find("Corvane initialized"), std::string::npos) << read_text(log);

  // Registered, as the server saw it and as the native side knows it.
  EXPECT_TRUE(wait_for_line(dir_ / "server.log", "registered " + address)) << read_text(dir_ / "server.log");
  EXPECT_TRUE(wait_for_line(log, "registered")) << read_text(log);

  // Each loop's thread names itself once it runs, which a loaded machine can leave until
  // after the registration: looked at until the audit thread has, with a hang guard.
  auto names = thread_names(native.pid());
  for (const auto until = std::chrono::steady_clock::now() + 60s;
       names.count("corvane-audit") == 0 && std::chrono::steady_clock::now() < until;
       names = thread_names(native.pid())) {
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_EQ(names.count("corvane-net"), 1u);
  EXPECT_GE(names.count("qx-net"), 1u);
  EXPECT_EQ(names.count("corvane-audit"), 1u);
  EXPECT_EQ(names.count("corvane-db-pool"), 1u);

  EXPECT_EQ(native.stop(), 0) << read_text(log);
  const std::string output = read_text(log);
  EXPECT_TRUE(wait_for_line(log, "stopped ", 0ms)) << output;
  EXPECT_TRUE(wait_for_line(log, "lifecycle Stopped", 0ms)) << output;
  const auto network_down = output.find("Network manager shut down");
  const auto all_down = output.find("Corvane shut down");
  ASSERT_NE(network_down, std::string::npos) << output;
  ASSERT_NE(all_down, std::string::npos) << output;
  EXPECT_LT(network_down, all_down);

  const std::string audit = read_text(data_dir() / "logs" / "audit.jsonl");
  EXPECT_NE(audit.find("\"action\":\"Corvane initialized\""), std::string::npos) << audit;
}

TEST_F(NativeSideTest, SecondStartKeepsTheAddressAndTheStoredRecords) {
  const auto first_log = dir_ / "first.log";
  std::string address;
  {
    auto first = start_on_a(first_log);
    address = initialized_address(first_log);
    ASSERT_FALSE(address.empty());
    ASSERT_EQ(first.stop(), 0) << read_text(first_log);
  }
  const auto secrets = read_text(data_dir() / "config" / "secrets.key");
  const auto identity = read_text(data_dir() / "config" / "device_identity.pk8");
  EXPECT_EQ(secrets.size(), 64u);
  EXPECT_EQ(identity.size(), 83u);

  const auto second_log = dir_ / "second.log";
  auto second = start_on_a(second_log);
  EXPECT_EQ(initialized_address(second_log), address);
  EXPECT_TRUE(wait_for_line(dir_ / "server.log", "registered " + address)) << read_text(dir_ / "server.log");
  EXPECT_EQ(second.stop(), 0) << read_text(second_log);

  EXPECT_EQ(read_text(data_dir() / "config" / "secrets.key"), secrets);
  EXPECT_EQ(read_text(data_dir() / "config" / "device_identity.pk8"), identity);
  const std::string audit = read_text(data_dir() / "logs" / "audit.jsonl");
  std::size_t starts = 0;
  for (auto at = audit.find("Corvane initialized"); at != std::string::npos; at = audit.find("Corvane initialized", at + 1)) {
    ++starts;
  }
  EXPECT_EQ(starts, 2u) << audit;
}

TEST_F(NativeSideTest, LanDiscoveryAnswersAProbe) {
  const auto log = dir_ / "native.log";
  auto native = start_on_a(log);
  const std::string address = initialized_address(log);
  ASSERT_FALSE(address.empty());

  corvane_test::ProgramOptions options;
  options.deadline = 20s;
  const auto found = corvane_test::run_program(pair_->in_b({CORVANE_LAN_DRIVER, "find", VethPair::kAddressA, "5"}), options);
  EXPECT_NE(found.output.find("probe " + std::string(VethPair::kAddressA) + " "), std::string::npos) << found.output;
  EXPECT_NE(found.output.find(" " + address + "\n"), std::string::npos) << "address " << address << "\n" << found.output;
  EXPECT_EQ(native.stop(), 0) << read_text(log);
}

// A data folder damaged in one way; the start-up either ends with `failure` or goes on,
// logging `logged`; either way the damaged file is left as it was.
struct DamageCase {
  const char* name;
  // Damages the data folder below XDG_DATA_HOME; returns the file whose bytes must stay.
  fs::path (*damage)(const fs::path& data_home);
  const char* failure;  // the driver's "failed: " text, or null when start-up goes on
  const char* logged;   // a text the run logs
  // The pool's connection wait, shortened for a case that would otherwise sit it out.
  const char* pool_wait_ms = nullptr;
};

const DamageCase kDamageCases[] = {
    {"DataFolderUnderAFile",
     [](const fs::path& home) {
       write_text(home, "a file where the data folder's parent should be");
       return home;
     },
     "I/O error: ", nullptr},
    {"CorruptDatabase",
     [](const fs::path& home) {
       write_text(home / "Corvane" / "corvane.db", std::string(4096, 'x'));
       return home / "Corvane" / "corvane.db";
     },
     "Database error: ", nullptr},
    {"UnopenableDatabase",
     [](const fs::path& home) {
       // A folder where the database file should be: SQLite cannot open it at all.
       fs::create_directories(home / "Corvane" / "corvane.db");
       return home / "Corvane" / "corvane.db";
     },
     "Database error: Pool creation failed: timed out waiting for connection: ", nullptr, "500"},
    {"SecretsFileOfWrongLength",
     [](const fs::path& home) {
       write_text(home / "Corvane" / "config" / "secrets.key", std::string(63, 's'));
       return home / "Corvane" / "config" / "secrets.key";
     },
     nullptr, "Install secrets file is corrupt"},
    {"UnreadableDeviceKey",
     [](const fs::path& home) {
       // A folder where the key file should be: it exists but cannot be read.
       fs::create_directories(home / "Corvane" / "config" / "device_identity.pk8");
       write_text(home / "Corvane" / "config" / "secrets.key", std::string(64, 'k'));
       return home / "Corvane" / "config" / "secrets.key";
     },
     nullptr, "Could not load install secrets; using ephemeral ones"},
    {"GarbageDeviceKey",
     [](const fs::path& home) {
       write_text(home / "Corvane" / "config" / "device_identity.pk8", "not a key");
       return home / "Corvane" / "config" / "device_identity.pk8";
     },
     nullptr, "Invalid device key"},
    {"MalformedAuditLines",
     [](const fs::path& home) {
       write_text(home / "Corvane" / "logs" / "audit.jsonl",
                  "{\"timestamp\":\"2025-07-11T09:00:00Z\",\"category\":\"System\",\"action\":\"Before\","
                  "\"subject\":null,\"details\":null}\n"
                  "{not json\n"
                  "\xff\xfe\n");
       return home / "Corvane" / "logs" / "audit.jsonl";
     },
     nullptr, "Corvane initialized"},
};

class DamagedDataFolderTest : public ::testing::TestWithParam<DamageCase> {};

TEST_P(DamagedDataFolderTest, EndsWithItsTextOrGoesOnAndKeepsTheStoredFile) {
  if (!VethPair::available()) GTEST_SKIP() << "no permission for network namespaces";
  const DamageCase& damage = GetParam();
  corvane_test::TempDir dir;
  const fs::path home = dir / "data";
  const fs::path kept = damage.damage(home);
  const bool kept_is_file = fs::is_regular_file(kept);
  const std::string before = kept_is_file ? read_text(kept) : std::string();

  // A namespace of its own with no route anywhere: the default signalling server is
  // configured and must stay unreachable.
  std::vector<std::string> argv = {"unshare", "--net", "env", "XDG_DATA_HOME=" + home.string(),
                                   CORVANE_NATIVE_DRIVER};
  if (damage.pool_wait_ms != nullptr) argv.insert(argv.end(), {"--pool-wait-ms", damage.pool_wait_ms});
  if (damage.failure != nullptr) {
    const auto outcome = corvane_test::run_program(argv);
    ASSERT_TRUE(outcome.finished);
    EXPECT_EQ(outcome.exit_code, 1) << outcome.output;
    const auto at = outcome.output.find("failed: ");
    ASSERT_NE(at, std::string::npos) << outcome.output;
    EXPECT_EQ(outcome.output.compare(at + 8, std::strlen(damage.failure), damage.failure), 0) << outcome.output;
  } else {
    const auto log = dir / "native.log";
    BackgroundProgram native(argv, log.string());
    ASSERT_TRUE(wait_for_line(log, "initialized ")) << read_text(log);
    EXPECT_EQ(native.stop(), 0) << read_text(log);
    EXPECT_NE(read_text(log).find(damage.logged), std::string::npos) << read_text(log);
  }
  EXPECT_EQ(fs::is_regular_file(kept), kept_is_file);
  if (kept_is_file) {
    const std::string after = read_text(kept);
    // The audit trail keeps what it held and only gains lines.
    EXPECT_EQ(after.substr(0, before.size()), before);
    if (kept.filename() != "audit.jsonl") {
      EXPECT_EQ(after, before);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, DamagedDataFolderTest, ::testing::ValuesIn(kDamageCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
