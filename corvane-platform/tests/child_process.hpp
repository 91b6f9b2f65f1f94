// Runs a piece of a test in a forked child, for what must not touch the test process:
// new namespaces, resource limits. The child's text comes back through a pipe.
#pragma once

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <exception>
#include <functional>
#include <string>

namespace corvane_platform_test {

struct ChildOutcome {
  bool finished = false;  // false: killed at the deadline
  int exit_code = -1;     // -1 when it did not exit normally
  std::string output;
};

// The child returns its report as text; it exits with 0, or 1 when `body` threw.
inline ChildOutcome run_in_child(const std::function<std::string()>& body,
                                 std::chrono::milliseconds deadline = std::chrono::seconds(30)) {
  int pipe_fds[2];
  if (::pipe(pipe_fds) != 0) return {};
  const pid_t pid = ::fork();
  if (pid < 0) {
    ::close(pipe_fds[0]);
    ::close(pipe_fds[1]);
    return {};
  }
  if (pid == 0) {
    ::close(pipe_fds[0]);
    int code = 0;
    std::string report;
    try {
      report = body();
    } catch (const std::exception& e) {
      report = std::string("exception: ") + e.what();
      code = 1;
    }
    for (std::size_t done = 0; done < report.size();) {
      const ssize_t n = ::write(pipe_fds[1], report.data() + done, report.size() - done);
      if (n <= 0) break;
      done += static_cast<std::size_t>(n);
    }
    ::_exit(code);
  }

  ::close(pipe_fds[1]);
  ChildOutcome outcome;
  const auto end = std::chrono::steady_clock::now() + deadline;
  bool eof = false;
  while (!eof) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        end - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd readable{pipe_fds[0], POLLIN, 0};
    if (::poll(&readable, 1, static_cast<int>(left.count())) <= 0) continue;
    char buffer[4096];
    const ssize_t n = ::read(pipe_fds[0], buffer, sizeof buffer);
    if (n > 0) {
      outcome.output.append(buffer, static_cast<std::size_t>(n));
    } else {
      eof = true;
    }
  }
  ::close(pipe_fds[0]);
  int status = 0;
  pid_t reaped = 0;
  while ((reaped = ::waitpid(pid, &status, WNOHANG)) == 0 && std::chrono::steady_clock::now() < end) {
    ::usleep(1000);
  }
  if (reaped == 0) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &status, 0);
  }
  outcome.finished = reaped == pid;
  if (WIFEXITED(status)) outcome.exit_code = WEXITSTATUS(status);
  return outcome;
}

}  // namespace corvane_platform_test
