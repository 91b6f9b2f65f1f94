// Helpers shared by this library's tests: the sqlite3 command-line tool as an outside
// reader of our files, logged records, file modes, the database a scenario works on.
#pragma once

#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include <boost/json/serialize.hpp>

#include <gtest/gtest.h>

#include "corvane_db/db_pool.hpp"
#include "corvane_test/logged_records.hpp"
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

// Tells a scenario's process which database file the test works on.
inline constexpr const char* kDbVariable = "CORVANE_TEST_DB";

// In a scenario's process: the test's database file.
inline std::filesystem::path scenario_db() { return corvane_test::scenario_variable(kDbVariable); }

// Runs the logged scenario `name` (CORVANE_TEST_LOGGED_SCENARIO) on the database file `db`
// and returns the records it logged, each as "target|level|message" and " name=value" per
// field. The scenario's returned text must be "ok"; anything else fails the test.
inline std::vector<std::string> logged_lines(const std::string& name, const std::filesystem::path& db) {
  corvane_test::LoggedRun run =
      corvane_test::run_logged(name, {.environment = {{kDbVariable, db.string()}}});
  EXPECT_EQ(run.outcome.output, "ok");
  std::vector<std::string> lines;
  for (const corvane_test::LoggedRecord& record : run.records) {
    std::string line = record.target + "|" + record.level + "|" + record.message;
    for (const auto& [name, value] : record.fields) {
      line += " " + std::string(name) + "=" + boost::json::serialize(value);
    }
    lines.push_back(std::move(line));
  }
  return lines;
}

// "ok", or the error's display text.
inline std::string report(const corvane_core::Result<void>& result) {
  return result ? "ok" : result.error().to_string();
}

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
