// Two named network namespaces joined by a veth pair, for tests and benchmarks that run two
// instances as separate programs on two "machines". Side A is 10.78.0.1/24, side B
// 10.78.0.2/24; each side's default route points into the pair and nowhere else, so
// broadcasts cross the link and nothing can leave the machine. Both namespaces are removed
// on destruction, killing whatever still runs in them.
#pragma once

#include <string>
#include <vector>

namespace corvane_test {

class VethPair {
public:
  static constexpr const char* kAddressA = "10.78.0.1";
  static constexpr const char* kAddressB = "10.78.0.2";

  // Whether this process may create namespaces (root with CAP_SYS_ADMIN and `ip`).
  static bool available();

  // Creates both namespaces and the link; throws std::runtime_error on failure.
  VethPair();
  ~VethPair();
  VethPair(const VethPair&) = delete;
  VethPair& operator=(const VethPair&) = delete;

  const std::string& name_a() const { return name_a_; }
  const std::string& name_b() const { return name_b_; }

  // `argv` prefixed so that it runs inside side A or side B.
  std::vector<std::string> in_a(std::vector<std::string> argv) const { return in(name_a_, std::move(argv)); }
  std::vector<std::string> in_b(std::vector<std::string> argv) const { return in(name_b_, std::move(argv)); }

private:
  static std::vector<std::string> in(const std::string& name, std::vector<std::string> argv);
  void remove();

  std::string name_a_;
  std::string name_b_;
};

}  // namespace corvane_test
