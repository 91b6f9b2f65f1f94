// DbPool: a fixed set of connections kept open by one background thread, handed out
// one caller at a time.
#include "corvane_db/db_pool.hpp"

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "corvane_common/logging.hpp"
#include "corvane_platform/thread_name.hpp"

CORVANE_LOG_TARGET("corvane_db::pool");

namespace corvane_db {

using corvane_core::CoreError;
using corvane_core::Result;
using Clock = std::chrono::steady_clock;

namespace {

// created_at is measured against max_lifetime and idle_since against idle_timeout. created_at
// travels with the connection while it is lent (PooledConnection::created_at_), so lending does
// not reset its age.
struct IdleConnection {
  Connection connection;
  Clock::time_point created_at;
  Clock::time_point idle_since;
};

}  // namespace

// State shared through shared_ptr by every DbPool copy and every lent PooledConnection. The fields
// from `idle` to `closed` are read and written under `mutex`.
struct PooledConnection::Shared {
  Shared(std::filesystem::path p, DbPoolSettings s) : path(std::move(p)), settings(s) {}
  Shared(const Shared&) = delete;
  Shared& operator=(const Shared&) = delete;

  // Runs when the last handle and the last lent connection are gone. It stops the worker and joins
  // it, so the thread never runs on a destroyed Shared.
  ~Shared() {
    {
      std::lock_guard lock(mutex);
      stopping = true;
    }
    worker_wake.notify_all();
    if (worker.joinable()) worker.join();
  }

  // Called once, right after construction. The thread uses `this` directly, which stays valid
  // because the destructor joins the thread.
  void start() {
    worker = std::thread([this] {
      corvane_platform::set_current_thread_name("corvane-db-pool");
      run_worker();
    });
  }

  // "timed out waiting for connection", with the latest failed open when there was one.
  std::string timeout_reason() const {
    std::string reason = "timed out waiting for connection";
    if (last_error) reason += ": " + *last_error;
    return reason;
  }

  void run_worker();
  std::vector<IdleConnection> take_expired(Clock::time_point now);

  const std::filesystem::path path;
  const DbPoolSettings settings;

  mutable std::mutex mutex;
  std::condition_variable available;    // an idle connection was added
  std::condition_variable worker_wake;  // stop, or a connection was discarded
  std::vector<IdleConnection> idle;     // the most recently returned last
  // Also counts lent connections. It drops in take_expired, when give_back discards a connection,
  // and in close.
  std::size_t connections = 0;          // idle or in use; only the worker adds
  // A successful open does not clear it, so timeout_reason can report a failure older than the
  // latest success.
  std::optional<std::string> last_error;
  // `stopping` ends the worker; `closed` is set only by close() and makes get() and give_back()
  // refuse.
  bool stopping = false;
  bool closed = false;
  std::thread worker;
};

// Runs under the lock, and only on idle connections: a lent connection past its age is checked
// once it has been given back. For example, with idle_timeout at 10 minutes, a connection returned
// at minute 5 is taken at the first check from minute 15 on.
std::vector<IdleConnection> PooledConnection::Shared::take_expired(Clock::time_point now) {
  std::vector<IdleConnection> expired;
  std::erase_if(idle, [&](IdleConnection& entry) {
    const bool old = now - entry.created_at >= settings.max_lifetime;
    const bool unused = now - entry.idle_since >= settings.idle_timeout;
    if (!old && !unused) return false;
    expired.push_back(std::move(entry));
    return true;
  });
  // Lowering the count makes the worker open replacements.
  connections -= expired.size();
  return expired;
}

// Holds the lock except while opening or closing connections. Each pass does one thing:
// maintenance when it is due, else one open when the pool is below kMaxConnections and the retry
// time has come, else a wait.
void PooledConnection::Shared::run_worker() {
  std::unique_lock lock(mutex);
  Clock::time_point next_maintenance = Clock::now() + settings.maintenance_interval;
  Clock::time_point retry_at = Clock::now();
  std::chrono::milliseconds pause = settings.retry_pause_first;
  while (!stopping) {
    const Clock::time_point now = Clock::now();
    if (now >= next_maintenance) {
      std::vector<IdleConnection> expired = take_expired(now);
      next_maintenance = now + settings.maintenance_interval;
      lock.unlock();
      // SQLite closes happen without the lock, so get() and give_back() are not held up.
      expired.clear();  // closed outside the lock
      lock.lock();
      continue;
    }
    // Opens one connection per pass, with the lock released while Connection::open blocks.
    if (connections < DbPool::kMaxConnections && now >= retry_at) {
      lock.unlock();
      Result<Connection> opened = Connection::open(path, settings.busy_timeout);
      if (!opened) CORVANE_ERROR(opened.error().text());
      lock.lock();
      // `opened` is destroyed as the function leaves, which closes it uncounted.
      if (stopping) break;  // closed meanwhile: the new connection closes with it
      if (opened) {
        const Clock::time_point created = Clock::now();
        idle.push_back({std::move(opened).value(), created, created});
        ++connections;
        pause = settings.retry_pause_first;
        available.notify_all();
      } else {
        last_error = std::string(opened.error().text());
        // Back-off with the defaults: retries after 200, 400, 800 ms and so on, doubling up to
        // 15000 ms. A success resets it to 200.
        retry_at = Clock::now() + pause;
        pause = std::min(pause * 2, settings.retry_pause_max);
      }
      continue;
    }
    Clock::time_point wake = next_maintenance;
    // When the pool is full, retry_at is ignored: the worker wakes for maintenance, or through
    // worker_wake for a stop or a discarded connection.
    if (connections < DbPool::kMaxConnections) wake = std::min(wake, retry_at);
    // An early or spurious wake-up just runs the loop's checks again.
    worker_wake.wait_until(lock, wake);
  }
}

PooledConnection::PooledConnection(std::shared_ptr<Shared> pool, Connection connection,
                                   Clock::time_point created_at)
    : pool_(std::move(pool)), connection_(std::move(connection)), created_at_(created_at) {}

PooledConnection::PooledConnection(PooledConnection&&) noexcept = default;

// Gives back the connection this handle holds before taking over the other's.
PooledConnection& PooledConnection::operator=(PooledConnection&& other) noexcept {
  if (this != &other) {
    give_back();
    pool_ = std::move(other.pool_);
    connection_ = std::move(other.connection_);
    // Leaves `other` empty, so its own give_back does nothing.
    other.connection_.reset();
    created_at_ = other.created_at_;
  }
  return *this;
}

PooledConnection::~PooledConnection() { give_back(); }

// Does nothing for a moved-from or already given-back handle. The rollback runs before the lock is
// taken, because exec blocks.
void PooledConnection::give_back() {
  if (!pool_ || !connection_) return;
  // A transaction left open would hold its locks for the next holder and block every
  // other connection's writes.
  bool keep = true;
  if (connection_->in_transaction()) {
    Result<void> rolled_back = connection_->exec("ROLLBACK");
    keep = rolled_back.ok();
    if (keep) {
      CORVANE_WARN("Rolled back a transaction left open on a pooled connection");
    } else {
      CORVANE_WARN("Discarded a pooled connection whose open transaction could not be rolled back",
                   field("error", rolled_back.error().text()));
    }
  }
  std::optional<Connection> discarded;
  {
    std::lock_guard lock(pool_->mutex);
    // A closed pool takes nothing back: the connection is dropped from the count and closed,
    // whatever the rollback gave.
    if (pool_->closed) {
      discarded = std::move(connection_);
      --pool_->connections;
      keep = false;
    } else if (keep) {
      // Pushed at the back, where get() takes from, so the most recently returned connection is
      // lent first.
      pool_->idle.push_back({std::move(*connection_), created_at_, Clock::now()});
    } else {
      discarded = std::move(connection_);
      --pool_->connections;
    }
  }
  // Clears the moved-from optional in the keep case. In the other cases, `discarded` closes the
  // connection when the function ends.
  connection_.reset();
  if (keep) {
    // A kept connection wakes one waiting get(). A discarded one wakes the worker to open a
    // replacement.
    pool_->available.notify_one();
  } else {
    pool_->worker_wake.notify_all();
  }
  // May drop the last reference, which destroys Shared and joins the worker.
  pool_.reset();
}

// The worker notifies `available` for each connection it adds; the wait ends only once all
// kMaxConnections are open. On time-out, `shared` is destroyed on return, which stops the worker
// and closes what it had opened.
Result<DbPool> DbPool::open(const std::filesystem::path& path, DbPoolSettings settings) {
  auto shared = std::make_shared<Shared>(path, settings);
  shared->start();
  std::unique_lock lock(shared->mutex);
  const bool filled = shared->available.wait_for(lock, settings.connection_timeout, [&] {
    return shared->connections >= kMaxConnections;
  });
  if (!filled) return CoreError::database("Pool creation failed: " + shared->timeout_reason());
  lock.unlock();
  return DbPool(std::move(shared));
}

// The wait ends when a connection is idle or the pool is closed. `closed` is checked first, so a
// close during the wait reports "pool is closed" rather than a time-out.
Result<PooledConnection> DbPool::get() const {
  std::unique_lock lock(shared_->mutex);
  const bool ready = shared_->available.wait_for(lock, shared_->settings.connection_timeout,
                                                 [&] { return !shared_->idle.empty() || shared_->closed; });
  if (shared_->closed) return CoreError::database("Connection acquire failed: pool is closed");
  if (!ready) {
    return CoreError::database("Connection acquire failed: " + shared_->timeout_reason());
  }
  IdleConnection entry = std::move(shared_->idle.back());
  shared_->idle.pop_back();
  // The lent connection has left `idle` but still counts in `connections`.
  return PooledConnection(shared_, std::move(entry.connection), entry.created_at);
}

// Idle connections are taken out under the lock and closed only after the worker has been joined,
// outside the lock.
void DbPool::close() const {
  std::vector<IdleConnection> idle;
  {
    std::lock_guard lock(shared_->mutex);
    if (shared_->closed) return;
    shared_->closed = true;
    shared_->stopping = true;
    idle.swap(shared_->idle);
    shared_->connections -= idle.size();
  }
  shared_->worker_wake.notify_all();
  // Wakes every waiting get() so that it returns the closed error.
  shared_->available.notify_all();
  // Only the first call gets here, and the last handle (whose end joins too) is this one's
  // caller's at the earliest.
  if (shared_->worker.joinable()) shared_->worker.join();
  idle.clear();
}

const std::filesystem::path& DbPool::path() const { return shared_->path; }

DbPoolState DbPool::state() const {
  std::lock_guard lock(shared_->mutex);
  // A snapshot taken under the lock. Connections minus idle is the number currently lent.
  return {shared_->connections, shared_->idle.size()};
}

}  // namespace corvane_db
