// The per-user folders and files of one installation, all below one data folder.
#pragma once

#include <filesystem>

#include "corvane_core/result.hpp"

namespace corvane_common::paths {

struct AppPaths {
  std::filesystem::path data_dir;
  std::filesystem::path logs_dir;
  std::filesystem::path config_dir;
  std::filesystem::path cache_dir;
  // settings.json, the readable mirror of the stored configuration.
  std::filesystem::path config_file;
  // corvane.db, the database.
  std::filesystem::path db_path;

  // Computes the layout below the platform's per-user data folder; creates nothing.
  // Fails with the Config error "Could not resolve data directory". The program's entry
  // calls it once and hands the result to everything that needs a folder.
  static corvane_core::Result<AppPaths> resolve();

  // The layout below `data_dir`.
  static AppPaths under(const std::filesystem::path& data_dir);

  bool operator==(const AppPaths&) const = default;
};

// Creates the data, logs, config and cache folders in this order, with any missing
// parents, each owner-only since the folder holds the password hash and the keys. The
// first failure ends it with its Io error.
corvane_core::Result<void> create_dirs(const AppPaths& paths);

}  // namespace corvane_common::paths
