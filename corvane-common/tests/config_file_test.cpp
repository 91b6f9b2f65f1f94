// The data folder's layout and the settings.json mirror, on real folders: the layout,
// folder and file modes, the exact content, the failures, and saves killed midway.
#include "corvane_common/config_file.hpp"

#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <sstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "corvane_common/config_json.hpp"
#include "corvane_common/paths.hpp"
#include "corvane_test/scoped_env.hpp"
#include "corvane_test/temp_dir.hpp"

namespace corvane_common::config {
namespace {

namespace fs = std::filesystem;
using corvane_common::paths::AppPaths;
using corvane_test::ScopedEnv;

unsigned mode_of(const fs::path& path) {
  struct stat info{};
  return ::stat(path.c_str(), &info) == 0 ? info.st_mode & 07777 : 0;
}

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

class DataFolderTest : public testing::Test {
protected:
  fs::path data_dir() const { return dir_ / "xdg" / "Corvane"; }
  // The folders as the program resolves them for this environment.
  AppPaths paths() const { return AppPaths::under(data_dir()); }

  corvane_test::TempDir dir_;
  ScopedEnv xdg_{"XDG_DATA_HOME", (dir_ / "xdg").string()};
  ScopedEnv home_{"HOME", (dir_ / "home").string()};
};

TEST_F(DataFolderTest, ResolveLaysOutTheFolderAndCreatesNothing) {
  auto paths = AppPaths::resolve();
  ASSERT_TRUE(paths.ok()) << paths.error();
  EXPECT_EQ(paths->data_dir, data_dir());
  EXPECT_EQ(paths->logs_dir, data_dir() / "logs");
  EXPECT_EQ(paths->config_dir, data_dir() / "config");
  EXPECT_EQ(paths->cache_dir, data_dir() / "cache");
  EXPECT_EQ(paths->config_file, data_dir() / "config" / "settings.json");
  EXPECT_EQ(paths->db_path, data_dir() / "corvane.db");
  EXPECT_TRUE(fs::is_empty(dir_.path()));
}

TEST_F(DataFolderTest, WithoutABaseFolderResolveFailsAndCreatesNothing) {
  const ScopedEnv no_xdg("XDG_DATA_HOME", std::nullopt);
  const ScopedEnv no_home("HOME", std::nullopt);
  const auto paths = AppPaths::resolve();
  ASSERT_FALSE(paths.ok());
  EXPECT_EQ(paths.error().kind(), corvane_core::CoreError::Kind::Config);
  EXPECT_EQ(paths.error().text(), "Could not resolve data directory");
  EXPECT_TRUE(fs::is_empty(dir_.path()));
}

TEST_F(DataFolderTest, SaveMakesOwnerOnlyFoldersAndWritesTheExactPrettyForm) {
  AppConfig config;
  config.general.theme = "dark";
  config.security.unattended_password_hash = "$argon2id$v=19$m=19456,t=2,p=1$c2FsdA$aGFzaA";
  ASSERT_TRUE(save(config, paths()).ok());

  for (const char* folder : {"", "logs", "config", "cache"}) {
    EXPECT_EQ(mode_of(data_dir() / folder), 0700u) << folder;
  }
  const fs::path file = data_dir() / "config" / "settings.json";
  EXPECT_EQ(mode_of(file), 0600u);
  const std::string text = read_file(file);
  EXPECT_EQ(text, to_pretty_json(config).value());
  EXPECT_EQ(text.rfind("{\n  \"general\": {\n    \"theme\": \"dark\",\n", 0), 0u);
  EXPECT_EQ(read_json(text).value(), config);

  // A second save replaces the file whole and leaves nothing else beside it.
  ASSERT_TRUE(save(AppConfig::defaults(), paths()).ok());
  EXPECT_EQ(read_file(file), to_pretty_json(AppConfig::defaults()).value());
  EXPECT_EQ(std::distance(fs::directory_iterator(data_dir() / "config"), fs::directory_iterator()), 1);
}

TEST_F(DataFolderTest, AFolderThatCannotBeMadeFailsWithAnIoErrorAndWritesNothing) {
  std::ofstream(dir_ / "xdg") << "a file where the base folder should be";
  const auto saved = save(AppConfig::defaults(), paths());
  ASSERT_FALSE(saved.ok());
  EXPECT_EQ(saved.error().kind(), corvane_core::CoreError::Kind::Io);
  EXPECT_EQ(saved.error().to_string(), "I/O error: Not a directory (os error 20)");
  EXPECT_FALSE(fs::exists(dir_ / "xdg" / "Corvane"));
}

// Runs `saves` in a forked child that reports on a pipe once its first save is complete, and
// kills it `delay` after that report: the delay is then measured in this build's own save
// time, whatever fork and the sanitizers add to the child's start.
void kill_saver_after(const std::function<void(int ready_fd)>& saves, std::chrono::microseconds delay) {
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(ready[0]);
    saves(ready[1]);
    ::_exit(0);
  }
  ::close(ready[1]);
  pollfd wait_for{ready[0], POLLIN, 0};
  const bool reported = ::poll(&wait_for, 1, 30'000) == 1;
  if (reported) std::this_thread::sleep_for(delay);
  ::kill(child, SIGKILL);
  int status = 0;
  ::waitpid(child, &status, 0);
  ::close(ready[0]);
  ASSERT_TRUE(reported) << "the saving child never finished a save";
  ASSERT_TRUE(WIFSIGNALED(status)) << "the saving child should have been killed";
}

// A save killed at any moment leaves the previous file or the new one, never a part.
TEST_F(DataFolderTest, ASaveKilledMidwayNeverLeavesAPartialFile) {
  // Large enough that a write takes a while. The two contents are of one size, so that a
  // kill is as likely to land in either save whatever this build's speed, and differ all
  // along, so that a mixture of them reads as neither.
  AppConfig first;
  first.general.theme = "first";
  AppConfig second;
  second.general.theme = "other";
  for (int i = 0; i < 4000; ++i) {
    first.network.stun_servers.push_back("stun:a-server-" + std::to_string(i) + ".example:3478");
    second.network.stun_servers.push_back("stun:b-server-" + std::to_string(i) + ".example:3478");
  }
  ASSERT_EQ(to_pretty_json(first).value().size(), to_pretty_json(second).value().size());
  const auto started = std::chrono::steady_clock::now();
  ASSERT_TRUE(save(first, paths()).ok());
  ASSERT_TRUE(save(second, paths()).ok());
  const auto two_saves =
      std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - started);

  // Kills spread over about two saves after the child's first, which alternates with the
  // round so that either content can be the last one complete.
  std::mt19937 random(12345);
  std::uniform_int_distribution<std::int64_t> delay_us(0, std::max<std::int64_t>(1000, two_saves.count()));
  const fs::path file = data_dir() / "config" / "settings.json";
  int saw_first = 0;
  for (int round = 0; round < 40; ++round) {
    kill_saver_after(
        [&](int ready_fd) {
          bool flip = round % 2 == 1;
          (void)save(flip ? first : second, paths());
          (void)!::write(ready_fd, "s", 1);
          for (;;) (void)save((flip = !flip) ? first : second, paths());
        },
        std::chrono::microseconds(delay_us(random)));
    if (HasFatalFailure()) return;
    const auto read = read_json(read_file(file));
    ASSERT_TRUE(read.ok()) << "round " << round << ": " << read.error();
    ASSERT_TRUE(*read == first || *read == second) << "round " << round;
    saw_first += *read == first ? 1 : 0;
  }
  // The kills landed at different points of the loop.
  EXPECT_GT(saw_first, 0);
  EXPECT_LT(saw_first, 40);
}

}  // namespace
}  // namespace corvane_common::config
