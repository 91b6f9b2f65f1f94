// Private network namespaces for tests that send beyond loopback: whatever runs inside
// one reaches only the devices the test puts there. Namespace membership belongs to a
// thread; the threads it starts and the programs it runs afterwards inherit it, so a test
// enters one inside a scenario's process or a thread of its own, never on the test's main thread.
#pragma once

#include <string>
#include <vector>

namespace corvane_test {

// Runs `ip` with `arguments` in the calling thread's namespace; throws std::runtime_error
// with the command and what it wrote to stderr when it fails.
void ip(const std::vector<std::string>& arguments);

// Removes the named namespace `name` (made with `ip netns add`), first killing whatever
// still runs in it, which would keep it alive. Failures are ignored: it may be gone already.
void remove_named_namespace(const std::string& name);

// Moves the calling thread into a new, empty network namespace and brings its loopback
// up. False when the process may not create one (it is not root).
bool enter_new_network_namespace();

// The calling thread's network namespace, held open: to come back into it after entering
// another, and to name it to `ip` (… netns <path()>).
class NetworkNamespaceFd {
public:
  NetworkNamespaceFd();
  ~NetworkNamespaceFd();
  NetworkNamespaceFd(const NetworkNamespaceFd&) = delete;
  NetworkNamespaceFd& operator=(const NetworkNamespaceFd&) = delete;

  void enter() const;
  std::string path() const;

private:
  int fd_;
};

}  // namespace corvane_test
