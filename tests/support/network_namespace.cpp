/*
 * Runs the `ip` tool for namespace set-up and clean-up, with a bounded deadline and an error that
 * names the failed command, and holds a descriptor to the calling thread's network namespace so
 * that the thread, or a process given path(), can get back into it later.
 */
#include "corvane_test/network_namespace.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sched.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <stdexcept>

#include "corvane_test/subprocess.hpp"

namespace corvane_test {

// Prefixes "ip", runs it with a 10-second deadline and throws when it runs over or exits non-zero;
// the message joins the words with spaces and appends the tool's stderr.
void ip(const std::vector<std::string>& arguments) {
  std::vector<std::string> argv{"ip"};
  argv.insert(argv.end(), arguments.begin(), arguments.end());
  ProgramOptions options;
  options.deadline = std::chrono::seconds(10);
  const auto outcome = run_program(argv, options);
  if (!outcome.finished || outcome.exit_code != 0) {
    std::string line;
    for (const auto& word : argv) line += (line.empty() ? "" : " ") + word;
    throw std::runtime_error("command failed: " + line + ": " + outcome.error_output);
  }
}

// `ip netns pids` prints one PID per line; each gets SIGKILL before the namespace is deleted, and
// the outcome of the delete is ignored.
void remove_named_namespace(const std::string& name) {
  const auto pids = run_program({"ip", "netns", "pids", name});
  std::size_t start = 0;
  while (start < pids.output.size()) {
    const auto end = pids.output.find('\n', start);
    const std::string pid = pids.output.substr(start, end - start);
    if (!pid.empty()) ::kill(std::stoi(pid), SIGKILL);
    if (end == std::string::npos) break;
    start = end + 1;
  }
  (void)run_program({"ip", "netns", "del", name});
}

bool enter_new_network_namespace() {
  // False when unshare fails, and then nothing has changed; a new network namespace has only a
  // loopback link, and it starts down.
  if (::unshare(CLONE_NEWNET) != 0) return false;
  ip({"link", "set", "lo", "up"});
  return true;
}

// O_CLOEXEC keeps the descriptor out of child programs.
NetworkNamespaceFd::NetworkNamespaceFd() : fd_(::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC)) {
  if (fd_ < 0) throw std::runtime_error(std::string("open namespace: ") + std::strerror(errno));
}

NetworkNamespaceFd::~NetworkNamespaceFd() { ::close(fd_); }

void NetworkNamespaceFd::enter() const {
  if (::setns(fd_, CLONE_NEWNET) != 0) throw std::runtime_error(std::string("setns: ") + std::strerror(errno));
}

std::string NetworkNamespaceFd::path() const {
  // A /proc path through this process's descriptor; it names the namespace only while this object
  // keeps the descriptor open.
  return "/proc/" + std::to_string(::getpid()) + "/fd/" + std::to_string(fd_);
}

}  // namespace corvane_test
