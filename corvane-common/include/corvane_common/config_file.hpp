// The configuration's file mirror, settings.json, in the data folder.
#pragma once

#include "corvane_common/config.hpp"
#include "corvane_core/result.hpp"

namespace corvane_common::config {

// Resolves the data folder, creates its four folders, then writes settings.json (see
// write_file). Fails with the Config error of the resolution (nothing is created), the
// Io error of the first folder that cannot be made (nothing is written), or the error
// of the write.
corvane_core::Result<void> save(const AppConfig& config);

}  // namespace corvane_common::config
