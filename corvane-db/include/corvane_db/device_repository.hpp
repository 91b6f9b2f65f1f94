// The `devices` table: whole-row saves and the look-up by nine-digit address.
// Blocking calls: async code runs them on the blocking pool.
#pragma once

#include <optional>
#include <string_view>

#include "corvane_core/models/device.hpp"
#include "corvane_core/result.hpp"
#include "corvane_db/db_pool.hpp"

namespace corvane_db::devices {

// Writes the whole row (INSERT OR REPLACE): a row with the same id, and any other row
// holding the same address, is replaced. Fails with the pool's error unchanged, or with
// the Database error "Save device failed: " and SQLite's text.
corvane_core::Result<void> save(const DbPool& pool, const corvane_core::models::Device& device);

// The device stored for `address`, compared exactly as given; none when no row holds it,
// or when its stored id is not text or is not in the prefixed form the second look-up
// uses. Fails with the pool's error, with SQLite's text when a query cannot run, with
// "Invalid device ID in database" for a stored id that is no device id, and with the
// conversion text for a column of the wrong type.
corvane_core::Result<std::optional<corvane_core::models::Device>> find_by_address(
    const DbPool& pool, std::string_view address);

}  // namespace corvane_db::devices
