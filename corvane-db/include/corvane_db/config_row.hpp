// The stored configuration: the row "app_config" of the settings table, holding the
// whole AppConfig as compact JSON and the time of the save. Blocking, like every SQLite
// call: async code calls these from the blocking pool.
#pragma once

#include <cstdint>
#include <string>

#include "corvane_common/config.hpp"
#include "corvane_core/result.hpp"
#include "corvane_db/db_pool.hpp"

namespace corvane_common::config {

// Replaces the row with `config` and the current UTC time ("+00:00"). Fails with the
// pool's "Connection acquire failed: " error (nothing is written) or a Database error
// carrying SQLite's text alone (the row keeps its previous content).
corvane_core::Result<void> save_to_db(const corvane_db::DbPool& pool, const AppConfig& config);

// What the row held when it was read.
struct StoredConfig {
  enum class Source : std::uint8_t {
    Row,         // the row read as a configuration
    NoRow,       // there is no row: nothing was ever saved
    Unreadable,  // a row whose value is not text or not a configuration
  };

  Source source = Source::NoRow;
  // The row's configuration, or the defaults when it gave none. The defaults from an
  // unreadable row keep its password hash when read_password_hash can tell it, and hold
  // kUnusablePasswordHash when it cannot, so that the password check fails closed.
  AppConfig config;
  // Why an unreadable row could not be read.
  std::string problem;
  // An unreadable row's value as stored (the bytes of a text or a blob), to be kept
  // before anything replaces it.
  std::string unreadable_value;
};

// Reads the row. Fails only when the database cannot be asked: no connection (the
// pool's error) or a failed query (a Database error with SQLite's text), so that a
// database that is there but cannot be read is never taken for a first start.
corvane_core::Result<StoredConfig> read_from_db(const corvane_db::DbPool& pool);

}  // namespace corvane_common::config
