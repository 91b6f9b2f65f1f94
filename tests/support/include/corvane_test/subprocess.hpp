// Child processes for tests: a forked piece of the test (for what must not touch the test
// process: namespaces, resource limits), a scenario in a fresh copy of the test program
// (once-per-process set-ups, threads) and real programs (sqlite3, openssl, xdotool...),
// each bounded by a deadline and killed when it runs over.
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
  std::string output;     // what the child reported (run_in_child) or its stdout (run_program)
  std::string error_output;  // stderr of run_program
  std::string stdout_text;   // the forked child's own stdout and stderr, when captured
  std::string stderr_text;
};

// Runs `body` in a forked child; its returned text comes back as `output`. The child exits
// 0, or 1 when `body` threw (the exception's text is then the output). A forked copy of a
// test that has threads must not start any: use a scenario for that.
ChildOutcome run_in_child(const std::function<std::string()>& body,
                          std::chrono::milliseconds deadline = std::chrono::seconds(30));

struct ChildOptions {
  // Set in (or, with nullopt, removed from) the child's environment before `body` runs.
  std::map<std::string, std::optional<std::string>> environment;
  std::chrono::milliseconds deadline = std::chrono::seconds(30);
};

// The same, with the child's environment changed and its stdout and stderr captured into
// `stdout_text` and `stderr_text` (stdin is /dev/null): for code that writes to the
// process's own streams, such as logging.
ChildOutcome run_in_child(const std::function<std::string()>& body, const ChildOptions& options);

// A scenario that needs a process of its own from the start: once-per-process set-ups
// (logging), code that starts threads (a forked copy of a threaded test cannot, under
// ThreadSanitizer). It runs in a fresh copy of the test program and its return value is
// the process's exit code; define it at namespace scope with CORVANE_TEST_SCENARIO.
using Scenario = std::function<int()>;

// Adds a scenario under a name unique in the test program; false when the name is taken.
bool register_scenario(std::string name, Scenario body);

// Runs the named scenario in a fresh process of this test program, with the environment
// changed as `options` says, stdin /dev/null and its stdout and stderr captured into
// `stdout_text` and `stderr_text`; `error_output` holds what the test framework printed
// around it. An exception that escapes the scenario is written to its stderr and exits 1.
ChildOutcome run_scenario(const std::string& name, const ChildOptions& options = {});

#define CORVANE_TEST_SCENARIO(name)                                                            \
  int name();                                                                                  \
  [[maybe_unused]] const bool name##_registered = ::corvane_test::register_scenario(#name, name); \
  int name()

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
  void stop();

private:
  int pid_ = -1;
};

}  // namespace corvane_test
