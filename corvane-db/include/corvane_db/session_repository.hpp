// The `sessions` table, read for the active session. No part of the program writes it.
// Blocking call: async code runs it on the blocking pool.
#pragma once

#include <optional>

#include "corvane_core/models/session.hpp"
#include "corvane_core/result.hpp"
#include "corvane_db/db_pool.hpp"

namespace corvane_db::sessions {

// The first row whose status is exactly "active", or none. Fails with the pool's error,
// SQLite's text, or "Invalid column type {type} at index: {index}, name: {name}" for an
// identifier column that does not read or a value of the wrong storage type.
corvane_core::Result<std::optional<corvane_core::models::Session>> find_active(const DbPool& pool);

}  // namespace corvane_db::sessions
