/*
 * Starts child processes for tests in three ways. run_program spawns a program with pipes on its
 * stdin, stdout and stderr, writes the whole input first, and reads both outputs until they close
 * or the deadline passes; only then does it reap the child within the same deadline.
 * BackgroundProgram keeps a program running with its output in a log file until stop sends
 * SIGTERM, then SIGKILL after five seconds. Scenarios are named functions kept in a static
 * registry. run_scenario re-executes the test binary with the scenario's name in the environment,
 * and in that process a single registered test runs the function with its streams on descriptors 3
 * and 4 and a verdict pipe on 5.
 */
#include "corvane_test/subprocess.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <stdexcept>
#include <system_error>

#include <gtest/gtest.h>

extern char** environ;

namespace corvane_test {
namespace {

using Clock = std::chrono::steady_clock;

// Retries after a signal interrupts the write. Any other failure, or a write of nothing, ends the
// loop early without reporting, for example when the child has closed its stdin.
void write_all(int fd, const std::string& text) {
  for (std::size_t done = 0; done < text.size();) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    done += static_cast<std::size_t>(n);
  }
}

// Waits for the child until the deadline, killing it when it runs over.
void reap(pid_t pid, Clock::time_point end, ChildOutcome& outcome) {
  int status = 0;
  pid_t reaped = 0;
  // WNOHANG makes waitpid return 0 while the child still runs, so this polls once a millisecond
  // until the deadline.
  while ((reaped = ::waitpid(pid, &status, WNOHANG)) == 0 && Clock::now() < end) {
    ::usleep(1000);
  }
  // If the child is still running at the deadline, it is killed and waited for, so no zombie is
  // left and finished stays false.
  if (reaped == 0) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &status, 0);
  }
  // finished is true only when this call reaped the child in time. exit_code is set only for a
  // normal exit, so a child ended by a signal keeps the default.
  outcome.finished = reaped == pid;
  if (outcome.finished && WIFEXITED(status)) outcome.exit_code = WEXITSTATUS(status);
}

// Reads the given pipes until they all close or the deadline passes.
void drain(std::vector<std::pair<int, std::string*>> pipes, Clock::time_point end) {
  // The list is taken by value so closed pipes can be removed. Each round polls with the time
  // left, and a poll that times out or is interrupted loops back to the deadline check.
  while (!pipes.empty()) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now());
    if (left.count() <= 0) return;
    std::vector<pollfd> fds;
    for (const auto& [fd, _] : pipes) fds.push_back({fd, POLLIN, 0});
    if (::poll(fds.data(), fds.size(), static_cast<int>(left.count())) <= 0) continue;
    // Walks backwards so that erasing pipes[i] shifts only entries already handled, keeping fds
    // and pipes aligned for the indexes still to visit.
    for (std::size_t i = fds.size(); i-- > 0;) {
      if (fds[i].revents == 0) continue;
      char buffer[8192];
      const ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
      // A read of 0 is end of file, which poll also reports through revents. That pipe, or one
      // failing with anything but EINTR, is closed and dropped.
      if (n > 0) {
        pipes[i].second->append(buffer, static_cast<std::size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        ::close(pipes[i].first);
        pipes.erase(pipes.begin() + static_cast<std::ptrdiff_t>(i));
      }
    }
  }
}

// Inherited entries whose name appears in changes are left out, then each change that has a value
// is appended, so nullopt removes a variable. Example: changes {PATH: nullopt, MODE: "x"} drops
// PATH and replaces any MODE with MODE=x.
std::vector<std::string> merged_environment(
    const std::map<std::string, std::optional<std::string>>& changes) {
  std::vector<std::string> env;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    std::string text(*entry);
    const auto name = text.substr(0, text.find('='));
    if (!changes.contains(name)) env.push_back(std::move(text));
  }
  for (const auto& [name, value] : changes) {
    if (value) env.push_back(name + "=" + *value);
  }
  return env;
}

// Pointers into texts, ended by a null entry as argv and envp need; texts must stay alive and
// unchanged while the pointers are used.
std::vector<char*> c_strings(std::vector<std::string>& texts) {
  std::vector<char*> out;
  for (auto& text : texts) out.push_back(text.data());
  out.push_back(nullptr);
  return out;
}

}  // namespace

ChildOutcome run_program(const std::vector<std::string>& argv, const ProgramOptions& options) {
  int in[2], out[2], err[2];
  // Close-on-exec keeps the parent's ends out of the child. The dup2 actions give the child fresh
  // copies on 0, 1 and 2, which dup2 leaves inheritable.
  if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) {
    throw std::system_error(errno, std::generic_category(), "pipe");
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err[1], 2);

  // A mutable copy is needed because c_strings hands out non-const pointers.
  std::vector<std::string> args = argv;
  auto env = merged_environment(options.environment);
  auto c_args = c_strings(args);
  auto c_env = c_strings(env);
  pid_t pid = -1;
  // posix_spawnp searches PATH for argv[0] and returns its error code rather than setting errno.
  const int spawn_error =
      ::posix_spawnp(&pid, c_args[0], &actions, nullptr, c_args.data(), c_env.data());
  // The parent closes the child's ends so that the output pipes reach end of file once the child,
  // and anything it started with them, exit.
  posix_spawn_file_actions_destroy(&actions);
  ::close(in[0]);
  ::close(out[1]);
  ::close(err[1]);
  if (spawn_error != 0) {
    ::close(in[1]);
    ::close(out[0]);
    ::close(err[0]);
    throw std::system_error(spawn_error, std::generic_category(), "spawn " + argv.at(0));
  }
  // Feed stdin from a thread-free loop: small inputs fit the pipe buffer; larger ones
  // are written before reading, which the programs we drive accept.
  ::signal(SIGPIPE, SIG_IGN);
  // Ignoring SIGPIPE stays in effect for the whole test process. A write to a child that has
  // closed its stdin then returns an error, which write_all stops on.
  write_all(in[1], options.stdin_text);
  ::close(in[1]);

  ChildOutcome outcome;
  const auto end = Clock::now() + options.deadline;
  // Output is read before reaping, so a child blocked on a full pipe can still finish; both steps
  // share one deadline.
  drain({{out[0], &outcome.output}, {err[0], &outcome.error_output}}, end);
  reap(pid, end, outcome);
  return outcome;
}

BackgroundProgram::BackgroundProgram(const std::vector<std::string>& argv,
                                     const std::string& log_path) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // With no log path the output goes to /dev/null. stdin is /dev/null, stdout appends to the log
  // (creating it with mode 0644), and stderr shares stdout.
  const std::string sink = log_path.empty() ? "/dev/null" : log_path;
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, sink.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  std::vector<std::string> args = argv;
  auto c_args = c_strings(args);
  pid_t pid = -1;
  // The child inherits this process's environment unchanged.
  const int spawn_error = ::posix_spawnp(&pid, c_args[0], &actions, nullptr, c_args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (spawn_error != 0) {
    throw std::system_error(spawn_error, std::generic_category(), "spawn " + argv.at(0));
  }
  pid_ = pid;
}

BackgroundProgram::~BackgroundProgram() { stop(); }

bool BackgroundProgram::running() const {
  // Once waitpid has reaped an exited child, later calls fail, so running stays false from then
  // on.
  return pid_ > 0 && ::waitpid(pid_, nullptr, WNOHANG) == 0;
}

int BackgroundProgram::stop() {
  // After a stop, pid_ is -1 and this returns at once, so the destructor's call does nothing after
  // an explicit stop.
  if (pid_ <= 0) return -1;
  ::kill(pid_, SIGTERM);
  const auto end = Clock::now() + std::chrono::seconds(5);
  int status = 0;
  pid_t reaped = 0;
  // Checks every 2 ms for up to five seconds. A child already reaped by running makes waitpid
  // fail, which ends the loop.
  while ((reaped = ::waitpid(pid_, &status, WNOHANG)) == 0) {
    if (Clock::now() >= end) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
      break;
    }
    ::usleep(2000);
  }
  pid_ = -1;
  // Returns the exit code only when the child exited normally after SIGTERM. A child that was
  // killed, ended by a signal or already reaped gives -1.
  return reaped > 0 && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

namespace {

// Set in a scenario's process: the name of the scenario to run instead of the tests.
constexpr const char* kScenarioVariable = "CORVANE_TEST_SCENARIO";
// Where the scenario's own stdout and stderr wait while the test framework starts up.
constexpr int kScenarioStdout = 3;
constexpr int kScenarioStderr = 4;
// Where a reporting scenario writes its verdict.
constexpr int kScenarioReport = 5;

// A function-local static, so registrations made while other files initialize find the map already
// built. std::less<> allows lookup without building a key string.
std::map<std::string, Scenario, std::less<>>& scenarios() {
  static std::map<std::string, Scenario, std::less<>> registry;
  return registry;
}

// A pipe whose ends lie above the descriptors a spawned child is given, so that no
// dup2 into the child's numbering lands on the same descriptor (and keeps its close-on-exec).
void pipe_above_stdio(int fds[2]) {
  int raw[2];
  if (::pipe2(raw, O_CLOEXEC) != 0) throw std::system_error(errno, std::generic_category(), "pipe");
  for (int i = 0; i < 2; ++i) {
    // The copy is the lowest free descriptor of at least 10 and keeps close-on-exec; the raw
    // descriptor is then closed.
    fds[i] = ::fcntl(raw[i], F_DUPFD_CLOEXEC, 10);
    ::close(raw[i]);
  }
  if (fds[0] < 0 || fds[1] < 0) throw std::system_error(errno, std::generic_category(), "fcntl");
}

// The one test of a scenario's process: runs the scenario with its own streams in place
// and exits with its code, before the framework writes a summary into them.
class ScenarioRun : public testing::Test {
public:
  explicit ScenarioRun(std::string name) : name_(std::move(name)) {}

  void TestBody() override {
    // Flushes the framework's buffered output into the launcher pipe before descriptors 1 and 2
    // are replaced by the scenario's streams from 3 and 4.
    std::fflush(nullptr);
    ::dup2(kScenarioStdout, 1);
    ::dup2(kScenarioStderr, 2);
    ::close(kScenarioStdout);
    ::close(kScenarioStderr);
    // Programs the scenario starts must not hold the verdict's pipe open after it ends.
    ::fcntl(kScenarioReport, F_SETFD, FD_CLOEXEC);
    // An unknown name or a std::exception exits with 1, and the message goes to the scenario's
    // stderr.
    int code = 1;
    const auto found = scenarios().find(name_);
    if (found == scenarios().end()) {
      std::fprintf(stderr, "no scenario named %s\n", name_.c_str());
    } else {
      try {
        code = found->second();
      } catch (const std::exception& e) {
        std::fprintf(stderr, "exception: %s\n", e.what());
      }
    }
    // _exit skips the framework's summary and static destructors and does not flush stdio, hence
    // the flush just before it.
    std::fflush(nullptr);
    ::_exit(code);
  }

private:
  std::string name_;
};

// Only a scenario's process has the test; the test program's own list never shows it.
[[maybe_unused]] const bool scenario_runner_registered = [] {
  // Runs during static initialization; without the variable nothing is registered.
  const char* name = std::getenv(kScenarioVariable);
  if (name == nullptr) return false;
  // The test is registered as CorvaneScenario.Run, the name run_scenario's filter selects. The
  // factory keeps its own copy of the scenario name.
  testing::RegisterTest("CorvaneScenario", "Run", nullptr, nullptr, __FILE__, __LINE__,
                        [name = std::string(name)]() -> testing::Test* { return new ScenarioRun(name); });
  return true;
}();

}  // namespace

bool register_scenario(std::string name, Scenario body) {
  // emplace keeps the first body given for a name; a duplicate name returns false.
  return scenarios().emplace(std::move(name), std::move(body)).second;
}

bool register_reporting_scenario(std::string name, ReportingScenario body) {
  // Wraps the body so that its returned text, or the exception message with exit code 1, is
  // written to the report descriptor, which run_scenario reads into outcome.output.
  return register_scenario(std::move(name), [body = std::move(body)] {
    int code = 0;
    std::string report;
    try {
      report = body();
    } catch (const std::exception& e) {
      report = std::string("exception: ") + e.what();
      code = 1;
    }
    write_all(kScenarioReport, report);
    return code;
  });
}

std::string scenario_variable(const std::string& name) {
  const char* value = std::getenv(name.c_str());
  // The variable is one the calling test passes through the scenario's environment.
  if (value == nullptr) throw std::runtime_error("the scenario's test did not set " + name);
  return value;
}

ChildOutcome run_scenario(const std::string& name, const ChildOptions& options) {
  int launcher[2], out[2], err[2], report[2];
  pipe_above_stdio(launcher);
  pipe_above_stdio(out);
  pipe_above_stdio(err);
  pipe_above_stdio(report);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // In the child, stdin is /dev/null and the framework's own output on 1 and 2 goes to the
  // launcher pipe. The scenario's stdout, stderr and verdict go to 3, 4 and 5.
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, launcher[1], 1);
  posix_spawn_file_actions_adddup2(&actions, launcher[1], 2);
  posix_spawn_file_actions_adddup2(&actions, out[1], kScenarioStdout);
  posix_spawn_file_actions_adddup2(&actions, err[1], kScenarioStderr);
  posix_spawn_file_actions_adddup2(&actions, report[1], kScenarioReport);

  auto changes = options.environment;
  // Overrides any value of the scenario variable the caller gave.
  changes[kScenarioVariable] = name;
  auto env = merged_environment(changes);
  // /proc/self/exe re-executes this same test binary, and the filter runs only the scenario test.
  // posix_spawn takes the path as it is, without a PATH search.
  std::vector<std::string> args = {"/proc/self/exe", "--gtest_filter=CorvaneScenario.Run"};
  auto c_args = c_strings(args);
  auto c_env = c_strings(env);
  pid_t pid = -1;
  const int spawn_error = ::posix_spawn(&pid, c_args[0], &actions, nullptr, c_args.data(), c_env.data());
  posix_spawn_file_actions_destroy(&actions);
  // Closing the parent's copies of the write ends lets each pipe reach end of file once the child
  // and any descendants holding it are done.
  for (const int fd : {launcher[1], out[1], err[1], report[1]}) ::close(fd);
  if (spawn_error != 0) {
    for (const int fd : {launcher[0], out[0], err[0], report[0]}) ::close(fd);
    throw std::system_error(spawn_error, std::generic_category(), "spawn scenario " + name);
  }
  ChildOutcome outcome;
  const auto end = Clock::now() + options.deadline;
  // Framework output lands in error_output, the scenario's stdout and stderr in stdout_text and
  // stderr_text, and the verdict in output.
  drain({{launcher[0], &outcome.error_output},
         {out[0], &outcome.stdout_text},
         {err[0], &outcome.stderr_text},
         {report[0], &outcome.output}},
        end);
  reap(pid, end, outcome);
  return outcome;
}

}  // namespace corvane_test
