// The settings service: the start-up load of the configuration and its changes.
#include "corvane_services/services/settings.hpp"

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "corvane_common/config_file.hpp"
#include "corvane_common/config_json.hpp"
#include "corvane_common/logging.hpp"
#include "corvane_common/paths.hpp"
#include "corvane_db/config_row.hpp"
#include "corvane_platform/private_files.hpp"

CORVANE_LOG_TARGET("corvane_services::services::settings");

namespace corvane_services::services::settings {
namespace {

namespace config = corvane_common::config;
namespace fs = std::filesystem;
using config::StoredConfig;
using corvane_core::CoreError;
using corvane_core::Result;

// What settings.json contributes to the load.
struct FileConfig {
  AppConfig config;
  // False when the file was missing and has just been written with first-start content:
  // then it says nothing about this installation's setup.
  bool existed = true;
};

Result<std::string> read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  if (in) text << in.rdbuf();
  if (!in || in.bad()) {
    return CoreError::config("Failed to read config: " +
                             std::error_code(errno, std::system_category()).message());
  }
  return std::move(text).str();
}

// settings.json as the load sees it; nothing when it cannot serve. The file is left
// untouched unless it is missing or its own content needed the repair.
std::optional<FileConfig> file_config(const corvane_common::paths::AppPaths& paths) {
  std::error_code ec;
  const fs::file_status status = fs::status(paths.config_file, ec);
  if (status.type() == fs::file_type::not_found) {
    AppConfig first_start;
    first_start.general.setup_complete = false;
    first_start.migrate();
    if (Result<void> written = config::write_file(first_start, paths.config_file); !written) {
      CORVANE_WARN("Could not write the settings file", field("error", written.error()));
      return std::nullopt;
    }
    return FileConfig{std::move(first_start), false};
  }
  if (ec) {
    // It may exist: never write over it.
    CORVANE_WARN("Could not look for the settings file", field("error", ec.message()));
    return std::nullopt;
  }

  Result<std::string> text = read_text(paths.config_file);
  if (!text) {
    CORVANE_WARN("Ignoring the settings file", field("error", text.error()));
    return std::nullopt;
  }
  Result<AppConfig> read = config::read_json(*text);
  if (!read) {
    CORVANE_WARN("Ignoring the settings file",
                 field("error", CoreError::config("Failed to parse config: " + read.error().to_string())));
    return std::nullopt;
  }
  AppConfig file = std::move(read).value();
  if (file.migrate()) {
    if (Result<void> written = config::write_file(file, paths.config_file); !written) {
      CORVANE_WARN("Could not rewrite the repaired settings file", field("error", written.error()));
      return std::nullopt;
    }
  }
  return FileConfig{std::move(file), true};
}

// How many kept unreadable rows may pile up beside the database.
constexpr int kMaxKeptRows = 100;

// Writes the value of an unreadable row to a new owner-only file beside the database,
// never over an earlier one.
Result<void> keep_unreadable_row(const corvane_db::DbPool& pool, std::string_view value) {
  const std::string_view name = kUnreadableRowFileName;
  const std::string_view stem = name.substr(0, name.rfind('.'));
  for (int n = 1; n <= kMaxKeptRows; ++n) {
    const fs::path target =
        pool.path().parent_path() / (n == 1 ? std::string(name) : fmt::format("{}.{}.json", stem, n));
    CORVANE_TRY_ASSIGN(const bool created, corvane_platform::create_file_exclusively(
                                               target, value, corvane_platform::FileAccess::OwnerOnly));
    if (created) {
      CORVANE_WARN("Kept the unreadable stored configuration before replacing it",
                   field("path", target.string()));
      return corvane_core::success();
    }
  }
  return CoreError::io(corvane_core::IoError::with_message(
      corvane_core::IoErrorKind::AlreadyExists, "too many kept unreadable configuration rows"));
}

}  // namespace

Result<std::shared_ptr<SettingsService>> SettingsService::load(corvane_db::DbPool pool,
                                                               corvane_common::paths::AppPaths paths) {
  // A database that cannot be read is an error, never a first start: defaults saved
  // later would replace the real row.
  CORVANE_TRY_ASSIGN(StoredConfig stored, config::read_from_db(pool));
  AppConfig live = std::move(stored.config);
  std::optional<std::string> unreadable_row;
  switch (stored.source) {
    case StoredConfig::Source::Row:
      break;
    case StoredConfig::Source::NoRow:
      live.general.setup_complete = false;
      break;
    case StoredConfig::Source::Unreadable:
      CORVANE_WARN("Stored configuration is unreadable; using defaults",
                   field("error", stored.problem),
                   field("password_hash", live.security.unattended_password_hash ==
                                                  config::kUnusablePasswordHash
                                              ? "unusable until a new password is set"
                                              : "kept"));
      unreadable_row = std::move(stored.unreadable_value);
      break;
  }

  if (const std::optional<FileConfig> file = file_config(paths)) {
    if (stored.source != StoredConfig::Source::Row && file->existed) {
      live.general.setup_complete = file->config.general.setup_complete;
    }
    if (config::is_stale_signaling_url(live.network.signaling_url)) {
      // Lives in memory only: taking the file's address is no reason to rewrite the row.
      const std::string& from_file = file->config.network.signaling_url;
      live.network.signaling_url = config::is_stale_signaling_url(from_file)
                                       ? std::string(config::kDefaultSignalingUrl)
                                       : from_file;
    }
  }

  if (live.migrate()) {
    if (unreadable_row) {
      CORVANE_TRY(keep_unreadable_row(pool, *unreadable_row));
      unreadable_row.reset();
    }
    CORVANE_TRY(config::save_to_db(pool, live));
    CORVANE_TRY(config::save(live, paths));
  }
  return std::make_shared<SettingsService>(std::move(live), std::move(pool), std::move(paths),
                                           std::move(unreadable_row));
}

SettingsService::SettingsService(AppConfig live, corvane_db::DbPool pool, corvane_common::paths::AppPaths paths,
                                 std::optional<std::string> unreadable_row)
    : pool_(std::move(pool)),
      paths_(std::move(paths)),
      unreadable_row_(std::move(unreadable_row)),
      live_(std::make_shared<const AppConfig>(std::move(live))) {}

AppConfig SettingsService::get() const {
  std::shared_ptr<const AppConfig> live;
  {
    const std::shared_lock lock(live_mutex_);
    live = live_;
  }
  return *live;
}

Result<void> SettingsService::update(const AppConfig& config) {
  const std::lock_guard serial(update_mutex_);
  AppConfig next = config;
  // Only the password command sets the hash; a configuration from the front end can
  // neither set nor clear it.
  {
    const std::shared_lock lock(live_mutex_);
    next.security.unattended_password_hash = live_->security.unattended_password_hash;
  }
  return commit(std::move(next));
}

Result<void> SettingsService::set_password_hash(std::string phc) {
  const std::lock_guard serial(update_mutex_);
  AppConfig next = get();
  next.security.unattended_password_hash = std::move(phc);
  return commit(std::move(next));
}

bool SettingsService::password_needs_reset() const {
  const std::shared_lock lock(live_mutex_);
  return live_->security.unattended_password_hash == config::kUnusablePasswordHash;
}

Result<void> SettingsService::commit(AppConfig next) {
  next.migrate();
  if (unreadable_row_) {
    CORVANE_TRY(keep_unreadable_row(pool_, *unreadable_row_));
    unreadable_row_.reset();
  }
  CORVANE_TRY(config::save_to_db(pool_, next));
  const auto fresh = std::make_shared<const AppConfig>(std::move(next));
  std::shared_ptr<const AppConfig> previous = fresh;
  {
    const std::unique_lock lock(live_mutex_);
    live_.swap(previous);
  }
  previous.reset();  // outside the lock
  CORVANE_TRY(config::save(*fresh, paths_));
  CORVANE_INFO("Application settings updated");
  return corvane_core::success();
}

}  // namespace corvane_services::services::settings
