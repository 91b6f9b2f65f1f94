#include "corvane_test/xvfb.hpp"

#include "corvane_test/subprocess.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <stdexcept>
#include <sstream>
#include <string>
#include <system_error>
#include <vector>

extern char** environ;

namespace corvane_test {
namespace {

// The network namespace the process started in, opened before any test thread enters
// another. A server picks its display number by the abstract sockets of its own namespace,
// while the socket file in /tmp is shared by all namespaces: started from a test thread
// inside one, it would take a number another server holds and steal that server's clients.
// So every server starts here.
const int start_namespace = ::open("/proc/self/ns/net", O_RDONLY | O_CLOEXEC);

}  // namespace

Xvfb::Xvfb() : Xvfb(Options{}) {}

Xvfb::Xvfb(const Options& options) {
  int fds[2];
  if (::pipe(fds) != 0) throw std::system_error(errno, std::generic_category(), "pipe");
  // Only the write end goes to the server; it reports its display number there once ready.
  ::fcntl(fds[0], F_SETFD, FD_CLOEXEC);

  std::vector<std::string> args = {
      "Xvfb",     "-displayfd", std::to_string(fds[1]), "-screen", "0",
      std::to_string(options.width) + "x" + std::to_string(options.height) + "x" +
          std::to_string(options.depth),
      "-nolisten", "tcp", "-noreset", "+extension", "RANDR"};
  args.insert(args.end(), options.extra_arguments.begin(), options.extra_arguments.end());
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  // A fork rather than posix_spawn, so the server can be told to die with the test
  // process: a crashed or killed test must not leave X servers behind.
  const pid_t parent = ::getpid();
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != parent) ::_exit(127);
    if (start_namespace >= 0) (void)::setns(start_namespace, CLONE_NEWNET);
    const int null_fd = ::open("/dev/null", O_RDWR);
    ::dup2(null_fd, 0);
    ::dup2(null_fd, 1);
    ::dup2(null_fd, 2);
    ::execvp("Xvfb", argv.data());
    ::_exit(127);
  }
  const int error = pid < 0 ? errno : 0;
  ::close(fds[1]);
  if (error != 0) {
    ::close(fds[0]);
    throw std::system_error(error, std::generic_category(), "fork for Xvfb");
  }
  pid_ = pid;

  std::string number;
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (number.empty() || number.back() != '\n') {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        end - std::chrono::steady_clock::now());
    pollfd readable{fds[0], POLLIN, 0};
    if (left.count() <= 0 || ::poll(&readable, 1, static_cast<int>(left.count())) <= 0) break;
    char c;
    if (::read(fds[0], &c, 1) != 1) break;
    number.push_back(c);
  }
  ::close(fds[0]);
  if (number.empty() || number.back() != '\n') {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    throw std::runtime_error("Xvfb did not report a display");
  }
  number.pop_back();
  display_ = ":" + number;
}

void Xvfb::freeze() { ::kill(pid_, SIGSTOP); }

void Xvfb::thaw() { ::kill(pid_, SIGCONT); }

Xvfb::~Xvfb() {
  ::kill(pid_, SIGTERM);
  ::kill(pid_, SIGCONT);  // a frozen server takes the signal only once it runs
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (::waitpid(pid_, nullptr, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() >= end) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
      break;
    }
    ::usleep(2000);
  }
}

std::pair<int, int> Xvfb::pointer_location() const {
  const auto run = run_program({"xdotool", "getmouselocation", "--shell"},
                               {.environment = {{"DISPLAY", display_}}, .deadline = std::chrono::seconds(10)});
  std::pair<int, int> at{-1, -1};
  std::istringstream lines(run.output);
  for (std::string line; std::getline(lines, line);) {
    if (line.starts_with("X=")) at.first = std::stoi(line.substr(2));
    if (line.starts_with("Y=")) at.second = std::stoi(line.substr(2));
  }
  return at;
}

}  // namespace corvane_test
