#include "corvane_test/text_file.hpp"

#include <fstream>
#include <sstream>
#include <thread>

namespace corvane_test {

std::string read_text(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

std::optional<std::string> wait_for_line(const std::filesystem::path& path, const std::string& prefix,
                                         std::chrono::milliseconds limit) {
  using namespace std::chrono_literals;
  for (const auto end = std::chrono::steady_clock::now() + limit;; std::this_thread::sleep_for(20ms)) {
    // Whole lines only: the program may be midway through writing the last one.
    const std::string text = read_text(path);
    std::istringstream lines(text.substr(0, text.rfind('\n') + 1));  // nothing before the first newline
    for (std::string line; std::getline(lines, line);) {
      if (line.rfind(prefix, 0) == 0) return line.substr(prefix.size());
    }
    if (std::chrono::steady_clock::now() >= end) return std::nullopt;
  }
}

}  // namespace corvane_test
