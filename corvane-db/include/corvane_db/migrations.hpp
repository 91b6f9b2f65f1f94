// The database schema and its versioned migration.
#pragma once

#include <cstdint>

#include "corvane_core/result.hpp"
#include "corvane_db/connection.hpp"
#include "corvane_db/db_pool.hpp"

namespace corvane_db::migrations {

// The schema version this build writes.
inline constexpr std::int32_t kCurrentVersion = 1;

// Brings the database up to the current schema version, on a connection from `pool`;
// the pool's error is returned unchanged. Safe to run on every start: a database at the
// current version or newer is left as it is.
corvane_core::Result<void> run(const DbPool& pool);

// The same on a connection the caller already holds.
corvane_core::Result<void> run(Connection& connection);

}  // namespace corvane_db::migrations
