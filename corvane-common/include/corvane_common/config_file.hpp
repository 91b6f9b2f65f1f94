// The configuration's file mirror, settings.json, in the data folder.
#pragma once

#include "corvane_common/config.hpp"
#include "corvane_common/paths.hpp"
#include "corvane_core/result.hpp"

namespace corvane_common::config {

// Creates the four folders of `paths`, then writes its settings.json (see write_file).
// Fails with the Io error of the first folder that cannot be made (nothing is written),
// or the error of the write.
corvane_core::Result<void> save(const AppConfig& config, const paths::AppPaths& paths);

}  // namespace corvane_common::config
