// The per-user folder where applications keep their data.
#pragma once

#include <filesystem>

#include "corvane_core/result.hpp"

namespace corvane_platform {

// The per-user application data base folder: the Roaming AppData folder on Windows,
// $XDG_DATA_HOME on Linux (used only when absolute), otherwise $HOME/.local/share.
// The caller appends its own folder name. Creates nothing.
// Fails with the Config error "Could not resolve data directory".
corvane_core::Result<std::filesystem::path> user_data_dir();

}  // namespace corvane_platform
