// Child processes for tests: a scenario in a fresh copy of the test program (for what must
// not touch the test process: namespaces, resource limits, once-per-process set-ups, a
// lost X server) and real programs (sqlite3, openssl, xdotool...), each bounded by a
// deadline and killed when it runs over.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace corvane_test {

struct ChildOutcome {
  bool finished = false;  // false: killed at the deadline
  int exit_code = -1;     // -1 when it did not exit normally
  std::string output;     // what a reporting scenario returned, or run_program's stdout
  std::string error_output;  // stderr of run_program; the framework's own lines around a scenario
  std::string stdout_text;   // a scenario's own stdout and stderr
  std::string stderr_text;
};

struct ChildOptions {
  // Set in (or, with nullopt, removed from) the child's environment.
  std::map<std::string, std::optional<std::string>> environment;
  std::chrono::milliseconds deadline = std::chrono::seconds(30);
};

// A scenario that needs a process of its own from the start. A fork of the test would not
// do: a test that holds threads cannot safely fork (ThreadSanitizer refuses the child's
// threads). It runs in a fresh copy of the test program, so it shares no memory with the
// test: what it needs (paths, cases) comes through the environment, see scenario_variable.
// Its return value is the process's exit code; define it at namespace scope with
// CORVANE_TEST_SCENARIO.
using Scenario = std::function<int()>;

// A scenario whose verdict is a text, which comes back as `output`; the process exits 0, or
// 1 when the scenario threw ("exception: " and its text is then the output). Define it with
// CORVANE_TEST_REPORTING_SCENARIO.
using ReportingScenario = std::function<std::string()>;

// Add a scenario under a name unique in the test program; false when the name is taken.
bool register_scenario(std::string name, Scenario body);
bool register_reporting_scenario(std::string name, ReportingScenario body);

// In a scenario's process: the value of an environment variable its test set; throws when
// it is missing.
std::string scenario_variable(const std::string& name);

// Runs the named scenario in a fresh process of this test program, with the environment
// changed as `options` says, stdin /dev/null and its stdout and stderr captured into
// `stdout_text` and `stderr_text`; `error_output` holds what the test framework printed
// around it. An exception that escapes the scenario is written to its stderr and exits 1.
ChildOutcome run_scenario(const std::string& name, const ChildOptions& options = {});

#define CORVANE_TEST_SCENARIO(name)                                                            \
  int name();                                                                                  \
  [[maybe_unused]] const bool name##_registered = ::corvane_test::register_scenario(#name, name); \
  int name()

#define CORVANE_TEST_REPORTING_SCENARIO(name)                                                  \
  std::string name();                                                                          \
  [[maybe_unused]] const bool name##_registered =                                              \
      ::corvane_test::register_reporting_scenario(#name, name);                                \
  std::string name()

struct ProgramOptions {
  std::string stdin_text;
  // Added to (or replacing in) the inherited environment; nullopt removes the variable.
  std::map<std::string, std::optional<std::string>> environment;
  std::chrono::milliseconds deadline = std::chrono::seconds(30);
};

// Runs a program found on PATH with its arguments, feeding stdin and collecting stdout
// and stderr.
ChildOutcome run_program(const std::vector<std::string>& argv, const ProgramOptions& options = {});

// A program left running in the background (a server), killed and reaped on destruction.
class BackgroundProgram {
public:
  // Starts argv; stdout and stderr go to `log_path` when given, otherwise to /dev/null.
  explicit BackgroundProgram(const std::vector<std::string>& argv, const std::string& log_path = {});
  ~BackgroundProgram();
  BackgroundProgram(const BackgroundProgram&) = delete;
  BackgroundProgram& operator=(const BackgroundProgram&) = delete;

  int pid() const { return pid_; }
  bool running() const;
  // SIGTERM, then SIGKILL when it has not ended within 5 seconds; the exit code, or -1
  // when it did not exit by itself (or was stopped before).
  int stop();

private:
  int pid_ = -1;
};

}  // namespace corvane_test
