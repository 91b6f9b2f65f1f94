// A scratch folder under the system temporary folder, removed with everything in it
// when the fixture goes.
#pragma once

#include <filesystem>

namespace corvane_test {

class TempDir {
public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::filesystem::path& rest) const { return path_ / rest; }

private:
  std::filesystem::path path_;
};

}  // namespace corvane_test
