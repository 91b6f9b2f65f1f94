// Saving the configuration's file mirror.
#include "corvane_common/config_file.hpp"

#include "corvane_common/config_json.hpp"

namespace corvane_common::config {

corvane_core::Result<void> save(const AppConfig& config, const paths::AppPaths& paths) {
  CORVANE_TRY(paths::create_dirs(paths));
  return write_file(config, paths.config_file);
}

}  // namespace corvane_common::config
