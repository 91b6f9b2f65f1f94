// The per-user data base folder on Linux, after the XDG base directory rules.
#include "corvane_platform/data_dir.hpp"

#include <cstdlib>

namespace corvane_platform {
namespace {

// An environment path counts only when set and absolute; a relative one is ignored,
// as the base directory rules require.
const char* absolute_env_path(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr && value[0] == '/' ? value : nullptr;
}

}  // namespace

corvane_core::Result<std::filesystem::path> user_data_dir() {
  if (const char* xdg = absolute_env_path("XDG_DATA_HOME")) return std::filesystem::path(xdg);
  if (const char* home = absolute_env_path("HOME")) {
    return std::filesystem::path(home) / ".local" / "share";
  }
  return corvane_core::CoreError::config("Could not resolve data directory");
}

}  // namespace corvane_platform
