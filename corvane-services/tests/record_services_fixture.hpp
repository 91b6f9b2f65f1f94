// A migrated database file for the record services' tests, with the repositories' fault
// helpers (exhausted pool, locked or damaged file) and a clock the test moves by hand.
#pragma once

#include <chrono>
#include <mutex>

#include "corvane_db_test/record_test_support.hpp"
#include "corvane_core/time.hpp"
#include "corvane_services/system_sources.hpp"

namespace corvane_services_test {

using corvane_db_test::outcome;

// A wall clock that stands still until the test advances it. Any thread may read it.
class ManualClock {
public:
  explicit ManualClock(corvane_core::Timestamp start) : now_(start) {}

  corvane_core::Timestamp now() const {
    std::lock_guard lock(mutex_);
    return now_;
  }
  void advance(std::chrono::nanoseconds by) {
    std::lock_guard lock(mutex_);
    now_ += by;
  }
  // A WallClock reading this clock; the clock must outlive it.
  corvane_services::WallClock source() const {
    return [this] { return now(); };
  }

private:
  mutable std::mutex mutex_;
  corvane_core::Timestamp now_;
};

inline const corvane_core::Timestamp kStart{
    std::chrono::sys_days{std::chrono::year{2025} / 7 / 11} + std::chrono::hours(9) +
    std::chrono::nanoseconds(123'456'700)};

using RecordServicesTest = corvane_db_test::RecordTableTest;

// Lock waits longer than any test holds the database, for code under test that is to wait
// out a lock the test holds rather than fail.
inline corvane_db::DbPoolSettings patient_waits() {
  auto settings = RecordServicesTest::short_waits();
  settings.busy_timeout = std::chrono::seconds(30);
  return settings;
}

}  // namespace corvane_services_test
