/*
 * Builds two named network namespaces joined by one veth link, so that commands wrapped by `in`
 * run in one end and reach only the other end's address. The constructor adds both namespaces,
 * creates the link inside the first with its peer placed in the second, then addresses and routes
 * each end. If any step throws, both namespaces are removed before the exception goes on. The
 * destructor removes them the same way, and `available` checks that the process runs as root and
 * that `ip` works.
 */
#include "corvane_test/veth_pair.hpp"

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <stdexcept>

#include "corvane_test/network_namespace.hpp"
#include "corvane_test/subprocess.hpp"

namespace corvane_test {
namespace {

// Loopback comes up first; `addrgenmode none` keeps the kernel from generating an IPv6 link-local
// address on the device; the address gets a /24; and the default route points at the device, so
// every destination is sent over the link.
void configure_end(const std::string& name, const std::string& device, const char* address) {
  ip({"-n", name, "link", "set", "lo", "up"});
  ip({"-n", name, "link", "set", device, "addrgenmode", "none"});
  ip({"-n", name, "addr", "add", std::string(address) + "/24", "dev", device});
  ip({"-n", name, "link", "set", device, "up"});
  ip({"-n", name, "route", "add", "default", "dev", device});
}

}  // namespace

// Root (effective uid 0) is required, and `ip -V` must both finish and exit with status 0.
bool VethPair::available() {
  if (::geteuid() != 0) return false;
  const auto outcome = run_program({"ip", "-V"});
  return outcome.finished && outcome.exit_code == 0;
}

VethPair::VethPair() {
  // Unique per process and per pair, so that concurrent tests never share a namespace.
  static std::atomic<int> counter{0};
  // For example, process 4242 building its third pair gets "cv4242-2a" and "cv4242-2b".
  const std::string stem = "cv" + std::to_string(::getpid()) + "-" + std::to_string(counter++);
  name_a_ = stem + "a";
  name_b_ = stem + "b";
  try {
    ip({"netns", "add", name_a_});
    ip({"netns", "add", name_b_});
    // The peer `vb` is moved straight into namespace B, so neither end of the link is left in the
    // host namespace.
    ip({"-n", name_a_, "link", "add", "va", "type", "veth", "peer", "name", "vb", "netns", name_b_});
    configure_end(name_a_, "va", kAddressA);
    configure_end(name_b_, "vb", kAddressB);
  } catch (...) {
    // Both names are set before the try block, so removal covers every namespace this constructor
    // could have added.
    remove();
    throw;
  }
}

VethPair::~VethPair() { remove(); }

void VethPair::remove() {
  for (const auto& name : {name_a_, name_b_}) remove_named_namespace(name);
}

// For example, name "cv4242-0a" and {"ping", "x"} give {"ip", "netns", "exec", "cv4242-0a",
// "ping", "x"}.
std::vector<std::string> VethPair::in(const std::string& name, std::vector<std::string> argv) {
  std::vector<std::string> prefixed{"ip", "netns", "exec", name};
  prefixed.insert(prefixed.end(), argv.begin(), argv.end());
  return prefixed;
}

}  // namespace corvane_test
