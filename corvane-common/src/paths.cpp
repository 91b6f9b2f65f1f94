// The layout of the data folder.
#include "corvane_common/paths.hpp"

#include "corvane_platform/data_dir.hpp"
#include "corvane_platform/private_files.hpp"

namespace corvane_common::paths {

// The only failure is a platform with no user data folder; otherwise the whole layout sits in a
// Corvane folder inside it.
corvane_core::Result<AppPaths> AppPaths::resolve() {
  auto base = corvane_platform::user_data_dir();
  if (!base) return corvane_core::CoreError::config("Could not resolve data directory");
  return under(*base / "Corvane");
}

// Only joins paths: nothing is created or checked here, which lets tests lay the folders out under
// a temporary one.
AppPaths AppPaths::under(const std::filesystem::path& data_dir) {
  AppPaths paths;
  paths.data_dir = data_dir;
  paths.logs_dir = data_dir / "logs";
  paths.config_dir = data_dir / "config";
  paths.cache_dir = data_dir / "cache";
  paths.config_file = paths.config_dir / "settings.json";
  paths.db_path = data_dir / "corvane.db";
  return paths;
}

corvane_core::Result<void> create_dirs(const AppPaths& paths) {
  // data_dir is listed first, so it exists before the folders inside it are made; the first folder
  // that fails ends the loop with that error.
  for (const auto* dir : {&paths.data_dir, &paths.logs_dir, &paths.config_dir, &paths.cache_dir}) {
    CORVANE_TRY(corvane_platform::create_private_dir(*dir));
  }
  return corvane_core::success();
}

}  // namespace corvane_common::paths
