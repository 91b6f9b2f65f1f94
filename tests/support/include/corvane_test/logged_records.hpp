// The log records a piece of code writes, as the process-wide logging set-up emits them.
// Logging is set up once per process, so the code runs as a scenario in a fresh process
// with JSON console lines, which are read back here. Header-only: only the tests of libraries that
// link the logging library include it.
#pragma once

#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <gtest/gtest.h>

#include "corvane_common/logging.hpp"
#include "corvane_test/subprocess.hpp"

namespace corvane_test {

struct LoggedRecord {
  std::string level;  // "TRACE" … "ERROR"
  std::string target;
  std::string message;
  boost::json::object fields;  // without the message
};

struct LoggedRun {
  ChildOutcome outcome;  // `output` is what the scenario returned
  std::vector<LoggedRecord> records;
};

// In a scenario's process: sets up logging that keeps every level of every target.
inline bool init_trace_logging() {
  corvane_common::logging::LogSettings settings;
  settings.log_to_file = false;
  settings.json = true;
  settings.level = corvane_common::logging::LogLevel::Trace;
  return corvane_common::logging::init(settings).ok();
}

// A reporting scenario (see CORVANE_TEST_REPORTING_SCENARIO) that runs with logging set up,
// for run_logged.
#define CORVANE_TEST_LOGGED_SCENARIO(name)                                                     \
  std::string name##_logged();                                                                 \
  CORVANE_TEST_REPORTING_SCENARIO(name) {                                                      \
    if (!::corvane_test::init_trace_logging()) return std::string("logging init failed");      \
    return name##_logged();                                                                    \
  }                                                                                            \
  std::string name##_logged()

// Runs the logged scenario `name` in a fresh process and reads back what it logged.
inline LoggedRun run_logged(const std::string& name, ChildOptions options = {}) {
  options.environment.emplace(std::string(corvane_common::logging::kFilterVariable), "trace");
  const ChildOutcome outcome = run_scenario(name, options);
  EXPECT_TRUE(outcome.finished);
  EXPECT_EQ(outcome.exit_code, 0) << outcome.output << outcome.stderr_text;

  LoggedRun run{outcome, {}};
  std::istringstream lines(outcome.stdout_text);
  for (std::string line; std::getline(lines, line);) {
    boost::json::error_code ec;
    boost::json::value parsed = boost::json::parse(line, ec);
    if (ec || !parsed.is_object()) {
      ADD_FAILURE() << "not a JSON log line: " << line;
      continue;
    }
    boost::json::object& object = parsed.get_object();
    boost::json::object fields = object["fields"].as_object();
    LoggedRecord record;
    record.level = object["level"].as_string();
    record.target = object["target"].as_string();
    record.message = fields["message"].as_string();
    fields.erase("message");
    record.fields = std::move(fields);
    run.records.push_back(std::move(record));
  }
  return run;
}

// Each record as one line: "LEVEL message {fields}", the fields in compact JSON.
inline std::vector<std::string> record_lines(const LoggedRun& run) {
  std::vector<std::string> lines;
  for (const LoggedRecord& record : run.records) {
    lines.push_back(record.level + " " + record.message + " " + boost::json::serialize(record.fields));
  }
  return lines;
}

}  // namespace corvane_test
