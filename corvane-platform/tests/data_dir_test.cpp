/*
 * Checks that user_data_dir chooses its folder from XDG_DATA_HOME and HOME for each case in a
 * table, with both variables set or unset for the length of the test. The cases expect an absolute
 * XDG_DATA_HOME to win whether or not HOME is set. An empty or relative one falls back to HOME
 * plus "/.local/share". With no usable HOME either, the result is a Config error with a fixed
 * message.
 */
#include "corvane_platform/data_dir.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

namespace corvane_platform {
namespace {

// Sets or unsets one environment variable for the life of the guard.
class EnvGuard {
public:
  EnvGuard(const char* name, const char* value) : name_(name) {
    // The old value is copied at once, because the setenv or unsetenv just below may overwrite or
    // free the string getenv pointed to.
    if (const char* old = std::getenv(name)) old_ = old;
    if (value != nullptr) {
      ::setenv(name, value, 1);
    } else {
      ::unsetenv(name);
    }
  }
  // Puts the variable back as it was: set to the saved copy, or removed if it was unset before.
  ~EnvGuard() {
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }
  // Copying is deleted so only one guard restores the variable; a copy would restore it a second
  // time, over later changes.
  EnvGuard(const EnvGuard&) = delete;
  EnvGuard& operator=(const EnvGuard&) = delete;

private:
  // Kept as a pointer, so the name must outlive the guard; the tests pass string literals.
  const char* name_;
  std::optional<std::string> old_;
};

struct DataDirCase {
  const char* label;
  const char* xdg_data_home;  // nullptr: unset
  const char* home;           // nullptr: unset
  const char* expected;       // nullptr: the error
};

class DataDirTest : public testing::TestWithParam<DataDirCase> {};

TEST_P(DataDirTest, ResolvesFromEnvironment) {
  const auto& c = GetParam();
  // Both variables are forced before the call, so nothing from the machine's environment leaks
  // into a case; the guards restore them in reverse order when the test ends.
  const EnvGuard xdg("XDG_DATA_HOME", c.xdg_data_home);
  const EnvGuard home("HOME", c.home);

  const auto dir = user_data_dir();
  if (c.expected != nullptr) {
    ASSERT_TRUE(dir.ok()) << dir.error();
    EXPECT_EQ(dir->string(), c.expected);
  } else {
    ASSERT_FALSE(dir.ok()) << dir->string();
    EXPECT_EQ(dir.error().kind(), corvane_core::CoreError::Kind::Config);
    EXPECT_EQ(dir.error().to_string(), "Configuration error: Could not resolve data directory");
  }
}

// The last case shows HOME must be absolute too: a relative HOME with a relative XDG_DATA_HOME
// gives the error, not a relative path.
INSTANTIATE_TEST_SUITE_P(
    Cases, DataDirTest,
    testing::Values(DataDirCase{"xdg_wins", "/srv/data", "/home/ann", "/srv/data"},
                    DataDirCase{"xdg_without_home", "/srv/data", nullptr, "/srv/data"},
                    DataDirCase{"home_default", nullptr, "/home/ann", "/home/ann/.local/share"},
                    DataDirCase{"empty_xdg_ignored", "", "/home/ann", "/home/ann/.local/share"},
                    DataDirCase{"relative_xdg_ignored", "data", "/home/ann", "/home/ann/.local/share"},
                    DataDirCase{"nothing_set", nullptr, nullptr, nullptr},
                    DataDirCase{"empty_home", nullptr, "", nullptr},
                    DataDirCase{"relative_home", "rel/data", "ann", nullptr}),
    [](const auto& info) { return std::string(info.param.label); });

}  // namespace
}  // namespace corvane_platform
