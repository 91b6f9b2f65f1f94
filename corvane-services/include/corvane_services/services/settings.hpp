// SettingsService: the holder of the one live AppConfig and the only way it changes.
// Everything else works on copies from get(). A change is saved to the database row
// first, then made live, then mirrored to settings.json.
//
// Thread-safe, and every call blocks: get() only for a copy under a read lock, the
// changes for the pool wait, the SQLite write and the file write. Async callers call
// get() directly and run the changes on the blocking pool.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "corvane_common/config.hpp"
#include "corvane_common/paths.hpp"
#include "corvane_core/result.hpp"
#include "corvane_db/db_pool.hpp"

namespace corvane_services::services::settings {

using corvane_common::config::AppConfig;

// Beside the database: the value of an unreadable configuration row, kept before the
// row was replaced. Later ones get a number before ".json".
inline constexpr std::string_view kUnreadableRowFileName = "settings-row.unreadable.json";

class SettingsService {
public:
  // The start-up load. The database row is the stored configuration; without a row
  // (a first start) the defaults are used with `setup_complete` false. settings.json
  // (the config_file of `paths`, the folders start-up resolved) is written with first-start content when missing; from a readable one come the
  // setup flag when the row gave no configuration, and the signalling URL when the
  // row's is stale. The result is repaired (AppConfig::migrate) and, when that changed
  // it, saved to the row and the file.
  // An unreadable row gives the defaults with the password hash it still shows, or with
  // kUnusablePasswordHash when it shows none plainly (see password_needs_reset). Its
  // value is written to a file beside the database before anything replaces the row.
  // Fails when the database cannot be read (no connection, a failed query: never taken
  // for a first start) or when the repaired configuration cannot be saved.
  static corvane_core::Result<std::shared_ptr<SettingsService>> load(corvane_db::DbPool pool,
                                                                      corvane_common::paths::AppPaths paths);

  // `paths`: where every change is mirrored. `unreadable_row`: the value of an unreadable
  // row, kept in a file before the first save replaces it.
  SettingsService(AppConfig live, corvane_db::DbPool pool, corvane_common::paths::AppPaths paths,
                  std::optional<std::string> unreadable_row = std::nullopt);
  SettingsService(const SettingsService&) = delete;
  SettingsService& operator=(const SettingsService&) = delete;

  // A copy of the live configuration.
  AppConfig get() const;

  // Replaces the whole configuration with `config`, except the connection password's
  // hash, which is always kept (only set_password_hash changes it), after repairing
  // stale endpoints. Fails with the Io error of keeping an unreadable row or the error of
  // the database save (nothing changed), or of the file save (the row and the live
  // configuration are already new).
  corvane_core::Result<void> update(const AppConfig& config);

  // Stores the PHC text of a new connection password's hash, keeping everything else.
  // Fails like update(), or with the Io error of keeping an unreadable row.
  corvane_core::Result<void> set_password_hash(std::string phc);

  // True while the stored password hash is the unusable stand-in for one that could not
  // be read back: sessions that need a password are refused until set_password_hash
  // stores a new one.
  bool password_needs_reset() const;

private:
  corvane_core::Result<void> commit(AppConfig next);

  corvane_db::DbPool pool_;
  const corvane_common::paths::AppPaths paths_;
  // Held across a whole change, so that the row, the live configuration and the file
  // always end up holding the same one of two concurrent changes.
  std::mutex update_mutex_;
  // Until it has been kept in a file: guarded by update_mutex_.
  std::optional<std::string> unreadable_row_;
  // Held only to copy or swap the pointer, never across a save.
  mutable std::shared_mutex live_mutex_;
  std::shared_ptr<const AppConfig> live_;
};

}  // namespace corvane_services::services::settings
