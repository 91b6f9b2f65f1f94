// DbPool: the shared pool of connections to the database file. Copies of a DbPool are
// handles of one pool. Thread-safe; get() blocks the calling thread, so async code calls
// it from the blocking pool, like every other SQLite call.
#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <memory>
#include <optional>

#include "corvane_core/result.hpp"
#include "corvane_db/connection.hpp"

namespace corvane_db {

// The pool's timing; tests shorten it, the defaults are the product's.
struct DbPoolSettings {
  // Longest wait for the pool's connections at creation and for a free one at get().
  std::chrono::milliseconds connection_timeout{30'000};
  // How long a statement retries against a lock held by another connection.
  std::chrono::milliseconds busy_timeout{5'000};
  // Idle connections older than this, or idle this long, are closed and replaced.
  std::chrono::milliseconds max_lifetime{1'800'000};
  std::chrono::milliseconds idle_timeout{600'000};
  std::chrono::milliseconds maintenance_interval{30'000};
  // Pauses between failed attempts to open a connection: doubling from first to max.
  std::chrono::milliseconds retry_pause_first{200};
  std::chrono::milliseconds retry_pause_max{15'000};
};

struct DbPoolState {
  std::size_t connections = 0;  // open, idle or in use
  std::size_t idle_connections = 0;
};

class DbPool;

// A connection that belongs to its holder until the handle goes, which gives it back to
// the pool (rolling back a transaction the holder left open). Move-only.
class PooledConnection {
public:
  PooledConnection(PooledConnection&&) noexcept;
  PooledConnection& operator=(PooledConnection&&) noexcept;
  PooledConnection(const PooledConnection&) = delete;
  PooledConnection& operator=(const PooledConnection&) = delete;
  ~PooledConnection();

  Connection& operator*() { return *connection_; }
  Connection* operator->() { return &*connection_; }

private:
  friend class DbPool;
  struct Shared;
  PooledConnection(std::shared_ptr<Shared> pool, Connection connection,
                   std::chrono::steady_clock::time_point created_at);
  void give_back();

  std::shared_ptr<Shared> pool_;
  std::optional<Connection> connection_;
  std::chrono::steady_clock::time_point created_at_;
};

class DbPool {
public:
  static constexpr std::size_t kMaxConnections = 8;

  // Opens the pool on `path` and returns once all its connections are open. A
  // background thread opens them, refills the pool after failures and closes idle
  // or aged connections. When they are not all open within the connection time-out,
  // fails with the Database error "Pool creation failed: " and the pool's reason.
  static corvane_core::Result<DbPool> open(const std::filesystem::path& path,
                                           DbPoolSettings settings = {});

  // A connection for the caller's sole use. Waits up to the connection time-out for a
  // free one, then fails with the Database error "Connection acquire failed: " and the
  // pool's reason. A caller may hold more than one at once.
  corvane_core::Result<PooledConnection> get() const;
  // The same operation under its other name.
  corvane_core::Result<PooledConnection> acquire() const { return get(); }

  DbPoolState state() const;

  // For good, for every handle: the background thread ends, idle connections close, a
  // connection in use closes when its holder gives it back, and get() fails at once with
  // the Database error "Connection acquire failed: pool is closed", as does a get() that
  // was waiting. A later call does nothing.
  void close() const;

  // The database file the pool was opened on.
  const std::filesystem::path& path() const;

private:
  using Shared = PooledConnection::Shared;
  explicit DbPool(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}

  std::shared_ptr<Shared> shared_;
};

}  // namespace corvane_db
