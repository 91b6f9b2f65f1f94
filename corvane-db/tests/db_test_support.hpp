// Helpers shared by this library's tests: the sqlite3 command-line tool as an outside
// reader of our files, log capture, file modes.
#pragma once

#include <sys/stat.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <spdlog/sinks/ringbuffer_sink.h>
#include <spdlog/spdlog.h>

#include <gtest/gtest.h>

#include "corvane_db/db_pool.hpp"
#include "corvane_test/subprocess.hpp"
#include "corvane_test/temp_dir.hpp"

namespace corvane_db_test {

// Runs the real sqlite3 tool on `db` with `args`.
inline corvane_test::ChildOutcome sqlite3_cli(const std::filesystem::path& db,
                                              const std::vector<std::string>& args) {
  std::vector<std::string> argv = {"sqlite3", "-batch", db.string()};
  argv.insert(argv.end(), args.begin(), args.end());
  return corvane_test::run_program(argv);
}

// The output of one query, which must succeed.
inline std::string query(const std::filesystem::path& db, const std::string& sql) {
  corvane_test::ChildOutcome result = sqlite3_cli(db, {sql});
  EXPECT_EQ(result.exit_code, 0) << result.error_output;
  return result.output;
}

inline unsigned file_mode(const std::filesystem::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

// Replaces the default logger for the test's duration; lines read "target|level|message".
class LogCapture {
public:
  LogCapture()
      : sink_(std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(1000)),
        previous_(spdlog::default_logger()) {
    sink_->set_pattern("%n|%l|%v");
    auto logger = std::make_shared<spdlog::logger>("capture", sink_);
    logger->set_level(spdlog::level::trace);
    spdlog::set_default_logger(logger);
  }
  ~LogCapture() { spdlog::set_default_logger(previous_); }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::vector<std::string> lines() const {
    std::vector<std::string> out = sink_->last_formatted();
    for (std::string& line : out) {
      while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
    }
    return out;
  }

private:
  std::shared_ptr<spdlog::sinks::ringbuffer_sink_mt> sink_;
  std::shared_ptr<spdlog::logger> previous_;
};

// A scratch folder holding the database file's path.
class DatabaseFileTest : public ::testing::Test {
protected:
  corvane_db::DbPool open_pool(corvane_db::DbPoolSettings settings = {}) {
    auto pool = corvane_db::DbPool::open(db_, settings);
    EXPECT_TRUE(pool.ok()) << pool.error();
    return std::move(pool).value();
  }

  corvane_test::TempDir dir_;
  std::filesystem::path db_ = dir_ / "corvane.db";
};

}  // namespace corvane_db_test
