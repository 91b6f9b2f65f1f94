// DbPool against real database files and real threads.
#include "corvane_db/db_pool.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "corvane_db_test/db_test_support.hpp"

namespace {

using corvane_db::DbPool;
using corvane_db::DbPoolSettings;
using corvane_db::PooledConnection;
using corvane_db_test::file_mode;
using corvane_db_test::logged_lines;
using corvane_db_test::query;
using namespace std::chrono_literals;

// The 200ms connection timeout lets tests that hold every connection see the next get() fail
// quickly instead of waiting on the default.
DbPoolSettings short_waits() {
  DbPoolSettings settings;
  settings.connection_timeout = 200ms;
  settings.retry_pause_first = 20ms;
  return settings;
}

// Whether this connection is the one a test marked: temporary tables live per connection.
bool marked(PooledConnection& connection) {
  // prepare() only compiles the statement, so the check changes nothing. It succeeds only on the
  // one connection whose session created temp.marker.
  return connection->prepare("SELECT 1 FROM temp.marker").ok();
}

// Each failed get() is reported through EXPECT_TRUE and skipped, so the vector can hold fewer than
// kMaxConnections. Callers that need a full pool assert the size themselves.
std::vector<PooledConnection> take_all(const DbPool& pool) {
  std::vector<PooledConnection> held;
  for (std::size_t i = 0; i < DbPool::kMaxConnections; ++i) {
    auto connection = pool.get();
    EXPECT_TRUE(connection.ok()) << connection.error();
    if (connection.ok()) held.push_back(std::move(connection).value());
  }
  return held;
}

using DbPoolTest = corvane_db_test::DatabaseFileTest;

TEST_F(DbPoolTest, OpensAllConnectionsAtCreationOnAnOwnerOnlyFile) {
  DbPool pool = open_pool();
  // All eight connections are open and idle before any caller asks. The file mode 0600 means read
  // and write for the owner only.
  EXPECT_EQ(pool.state().connections, 8u);
  EXPECT_EQ(pool.state().idle_connections, 8u);
  EXPECT_EQ(file_mode(db_), 0600u);
}

TEST_F(DbPoolTest, NinthCallerWaitsAndGetsTheFirstConnectionReturned) {
  DbPool pool = open_pool();
  std::vector<PooledConnection> held = take_all(pool);
  ASSERT_EQ(held.size(), 8u);
  EXPECT_EQ(pool.state().idle_connections, 0u);
  // Marking the fourth held connection lets the test tell, later on, which connection the waiting
  // caller received.
  ASSERT_TRUE(held[3]->exec("CREATE TEMP TABLE marker (x)").ok());

  // std::launch::async runs get() on another thread. The 100ms wait that times out shows the call
  // is blocked on the full pool.
  auto ninth = std::async(std::launch::async, [&] { return pool.get(); });
  EXPECT_EQ(ninth.wait_for(100ms), std::future_status::timeout);
  // Erasing the element destroys that PooledConnection, which hands it back to the pool. The
  // waiter then gets exactly that one, which marked() proves.
  held.erase(held.begin() + 3);
  ASSERT_EQ(ninth.wait_for(10s), std::future_status::ready);
  auto connection = ninth.get();
  ASSERT_TRUE(connection.ok()) << connection.error();
  EXPECT_TRUE(marked(*connection));
}

TEST_F(DbPoolTest, NinthCallerFailsAfterTheConnectionTimeout) {
  DbPool pool = open_pool(short_waits());
  std::vector<PooledConnection> held = take_all(pool);
  // With all eight held and a 200ms timeout, get() gives up and returns the error text checked
  // below.
  auto ninth = pool.get();
  ASSERT_FALSE(ninth.ok());
  EXPECT_EQ(ninth.error().to_string(),
            "Database error: Connection acquire failed: timed out waiting for connection");
  // The other name of the same operation, and the pool is whole again once returned.
  held.pop_back();
  EXPECT_TRUE(pool.acquire().ok());
}

// A file where the database's folder should be.
CORVANE_TEST_LOGGED_SCENARIO(pool_under_a_file) {
  // Here the database path lies under a regular file, so opening cannot succeed. The scenario
  // returns "ok" only for this exact error text; any other error text, or "opened", is returned as
  // the result instead.
  auto pool = DbPool::open(corvane_db_test::scenario_db(), short_waits());
  if (pool.ok()) return std::string("opened");
  const std::string error = pool.error().to_string();
  return error == "Database error: Pool creation failed: timed out waiting for connection: "
                  "unable to open database file"
             ? std::string("ok")
             : error;
}

TEST_F(DbPoolTest, CreationFailsWithTheLatestOpenErrorWhenTheFileCannotBeOpened) {
  // A one-byte regular file named plain stands where a folder is needed, so plain/corvane.db can
  // never be opened.
  std::ofstream(dir_ / "plain").put('x');
  const std::vector<std::string> lines = logged_lines("pool_under_a_file", dir_ / "plain" / "corvane.db");
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.front(), "corvane_db::pool|ERROR|unable to open database file");
}

// The database's folder appears only after the first attempts.
CORVANE_TEST_LOGGED_SCENARIO(pool_before_its_folder) {
  // The retry pauses start at 20ms and are capped at 50ms, so about twenty attempts fit in the one
  // second before the folder is created.
  const std::filesystem::path later = corvane_db_test::scenario_db();
  DbPoolSettings settings;
  settings.retry_pause_first = 20ms;
  settings.retry_pause_max = 50ms;
  // The started flag makes the one-second window count from when the opening thread is running,
  // not from when it was queued.
  std::atomic<bool> started = false;
  auto opening = std::async(std::launch::async, [&] {
    started = true;
    return DbPool::open(later, settings);
  });
  while (!started) std::this_thread::yield();
  // Twenty pauses' worth, so that even a busy machine sees several attempts fail.
  if (opening.wait_for(1s) != std::future_status::timeout) return std::string("opened early");
  // Once the folder exists, the next retry can open the file. The 20s wait is only an upper bound.
  std::filesystem::create_directory(later.parent_path());
  if (opening.wait_for(20s) != std::future_status::ready) return std::string("still opening");
  auto pool = opening.get();
  if (!pool.ok()) return pool.error().to_string();
  return pool->state().connections == 8u ? std::string("ok") : std::string("not all open");
}

TEST_F(DbPoolTest, KeepsRetryingUntilTheFileCanBeOpened) {
  const std::vector<std::string> lines = logged_lines("pool_before_its_folder", dir_ / "later" / "corvane.db");
  // At least two logged lines come from attempts that failed before the folder appeared.
  EXPECT_GE(lines.size(), 2u);
}

CORVANE_TEST_LOGGED_SCENARIO(careless_transaction) {
  DbPool pool = DbPool::open(corvane_db_test::scenario_db(), short_waits()).value();
  auto careless = pool.get();
  if (!careless.ok()) return careless.error().to_string();
  // The transaction is begun and never committed, and the connection goes back to the pool when
  // the scenario returns.
  return corvane_db_test::report((*careless)->exec("BEGIN; INSERT INTO t VALUES (1);"));
}

TEST_F(DbPoolTest, OpenTransactionIsRolledBackWhenTheConnectionGoesBack) {
  DbPool pool = open_pool(short_waits());
  {
    auto setup = pool.get();
    ASSERT_TRUE(setup.ok());
    // The table is created in its own scope so the setup connection returns to the pool before the
    // scenario runs.
    ASSERT_TRUE((*setup)->exec("CREATE TABLE t (x)").ok());
  }
  // The careless holder runs in a process of its own with logging; the transaction it
  // leaves open dies with that process either way, so the test's own connection shows the
  // rollback below.
  const std::vector<std::string> lines = logged_lines("careless_transaction", db_);
  EXPECT_EQ(lines, std::vector<std::string>{
                       "corvane_db::pool|WARN|Rolled back a transaction left open on a "
                       "pooled connection"});
  {
    // The same careless transaction runs again here, in this process, so the rollback can be
    // checked from outside.
    auto careless = pool.get();
    ASSERT_TRUE(careless.ok());
    ASSERT_TRUE((*careless)->exec("BEGIN; INSERT INTO t VALUES (1);").ok());
  }
  // Without the rollback this write would meet the lock and fail after the busy timeout.
  EXPECT_EQ(query(db_, "INSERT INTO t VALUES (2); SELECT group_concat(x) FROM t;"), "2\n");
  auto again = take_all(pool);
  // Taking all eight connections checks every one of them, not just the one that was used.
  for (PooledConnection& connection : again) EXPECT_FALSE(connection->in_transaction());
}

// The name becomes the suffix of the test instance's name through the generator at the
// instantiation.
struct ExpiryCase {
  const char* name;
  std::chrono::milliseconds max_lifetime;
  std::chrono::milliseconds idle_timeout;
};

class DbPoolExpiryTest : public DbPoolTest, public ::testing::WithParamInterface<ExpiryCase> {};

// Every 100ms the test takes all eight connections at once. When none of them is marked, the
// connection that created the temp table has been closed and replaced by a fresh one. The search
// stops at a 20s deadline.
TEST_P(DbPoolExpiryTest, ExpiredConnectionsAreReplaced) {
  DbPoolSettings settings;
  settings.max_lifetime = GetParam().max_lifetime;
  settings.idle_timeout = GetParam().idle_timeout;
  settings.maintenance_interval = 20ms;
  DbPool pool = open_pool(settings);
  {
    auto connection = pool.get();
    ASSERT_TRUE(connection.ok());
    ASSERT_TRUE((*connection)->exec("CREATE TEMP TABLE marker (x)").ok());
  }
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  bool replaced = false;
  while (!replaced && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(100ms);
    // The held vector is destroyed at the end of each loop pass, which returns all eight
    // connections before the next sleep.
    std::vector<PooledConnection> held = take_all(pool);
    ASSERT_EQ(held.size(), 8u);
    replaced = std::none_of(held.begin(), held.end(), marked);
  }
  EXPECT_TRUE(replaced);
}

// Each case sets one limit to 50ms and the other to ten or thirty minutes, far beyond the 20s
// deadline. Each case can therefore pass only through its own limit.
INSTANTIATE_TEST_SUITE_P(Expiry, DbPoolExpiryTest,
                         ::testing::Values(ExpiryCase{"Aged", 50ms, 600'000ms},
                                           ExpiryCase{"Idle", 1'800'000ms, 50ms}),
                         [](const auto& info) { return std::string(info.param.name); });

// Twelve threads each make ten writes, giving 120 rows. The 120 distinct "thread/n" pairs show no
// write was lost or duplicated.
TEST_F(DbPoolTest, ManyThreadsShareThePoolWithoutLosingWrites) {
  DbPool pool = open_pool();
  {
    auto setup = pool.get();
    ASSERT_TRUE(setup.ok());
    ASSERT_TRUE((*setup)->exec("CREATE TABLE t (thread INTEGER, n INTEGER)").ok());
  }
  // More threads than connections, so some of them wait for one.
  constexpr int kThreads = 12;
  constexpr int kWrites = 10;
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int n = 0; n < kWrites; ++n) {
        auto connection = pool.get();
        if (!connection.ok()) {
          ++failures;
          continue;
        }
        // The statement is declared after the connection, so it is destroyed first. The connection
        // then goes back to the pool at the end of each pass.
        auto insert = (*connection)->prepare("INSERT INTO t (thread, n) VALUES (?1, ?2)");
        if (!insert.ok() || !insert->bind_int64(1, t).ok() || !insert->bind_int64(2, n).ok() ||
            !insert->step().ok()) {
          ++failures;
        }
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(query(db_, "SELECT count(*), count(DISTINCT thread || '/' || n) FROM t"), "120|120\n");
  // After every thread has joined, all eight connections are idle again.
  EXPECT_EQ(pool.state().idle_connections, 8u);
}

// How many threads of this process carry `name`.
int threads_named(const std::string& name) {
  int count = 0;
  // On Linux, each entry under /proc/self/task is one thread, and its comm file holds that
  // thread's name. Only exact matches are counted.
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(task.path() / "comm");
    std::string line;
    if (std::getline(comm, line) && line == name) ++count;
  }
  return count;
}

TEST_F(DbPoolTest, CloseEndsThePoolForEveryHandleAndStaysClosed) {
  DbPool pool = open_pool();
  // The test expects close() through pool to end the pool for this copy as well.
  const DbPool other = pool;
  std::vector<PooledConnection> held = take_all(pool);
  // A caller waiting on the full pool is answered by the close, not by its time-out.
  auto waiting = std::async(std::launch::async, [&] { return other.get(); });
  pool.close();
  ASSERT_EQ(waiting.wait_for(5s), std::future_status::ready);
  const std::string closed = "Database error: Connection acquire failed: pool is closed";
  const auto waited = waiting.get();
  ASSERT_FALSE(waited.ok());
  EXPECT_EQ(waited.error().to_string(), closed);
  // After close, no thread named corvane-db-pool remains in this process.
  EXPECT_EQ(threads_named("corvane-db-pool"), 0);

  // Connections in use still work for their holders and close as they come back.
  ASSERT_TRUE(held.front()->exec("SELECT 1").ok());
  // Connections still out with their holders keep counting until they return. Clearing held closes
  // all eight, bringing both counts to zero.
  EXPECT_EQ(pool.state().connections, 8u);
  held.clear();
  EXPECT_EQ(pool.state().connections, 0u);
  EXPECT_EQ(pool.state().idle_connections, 0u);

  // A second close() is accepted, and get() keeps reporting the pool as closed.
  pool.close();
  const auto after = other.get();
  ASSERT_FALSE(after.ok());
  EXPECT_EQ(after.error().to_string(), closed);
}

}  // namespace
