// A real X server (Xvfb) for tests that capture the screen, inject input or use the
// clipboard. The server picks a free display number itself and is stopped on destruction.
#pragma once

#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace corvane_test {

class Xvfb {
public:
  struct Options {
    int width = 1280;
    int height = 800;
    int depth = 24;
    // More server options, such as "-extension", "MIT-SHM" for a server without XShm.
    std::vector<std::string> extra_arguments;
  };

  Xvfb();
  explicit Xvfb(const Options& options);
  ~Xvfb();
  Xvfb(const Xvfb&) = delete;
  Xvfb& operator=(const Xvfb&) = delete;

  // ":N", ready for XOpenDisplay or the DISPLAY variable of X clients the test runs.
  const std::string& display() const { return display_; }

  // Where the server's pointer is, as another X client (xdotool) sees it; (-1, -1) when
  // it cannot be asked.
  std::pair<int, int> pointer_location() const;

  // Stops the server process, and lets it go on again: meanwhile every request of its
  // clients, a new connection's set-up included, waits for an answer, as on a server that
  // hangs.
  void freeze();
  void thaw();

private:
  int pid_ = -1;
  std::string display_;
};

}  // namespace corvane_test
