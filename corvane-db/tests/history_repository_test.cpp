// The connection-history repository against a real database file.
#include "corvane_db/history_repository.hpp"

#include <chrono>

#include <gtest/gtest.h>

#include "corvane_platform/wall_clock.hpp"
#include "corvane_db_test/record_test_support.hpp"

namespace {

using corvane_core::Timestamp;
using corvane_core::models::ConnectionHistoryEntry;
using corvane_db_test::outcome;
using namespace std::chrono_literals;
namespace history = corvane_db::history;

// Midnight at the start of one day serves as the base for the expected started_at and ended_at
// values.
const Timestamp kDay{std::chrono::sys_days{std::chrono::year{2025} / 4 / 5}};

class HistoryRepositoryTest : public corvane_db_test::RecordTableTest {
protected:
  std::vector<ConnectionHistoryEntry> list(std::uint32_t limit) {
    auto entries = history::list(pool(), limit);
    EXPECT_TRUE(entries.ok()) << entries.error();
    // A failed list call also yields an empty vector here, but the EXPECT_TRUE above has already
    // flagged it.
    return entries ? *entries : std::vector<ConnectionHistoryEntry>{};
  }

  std::vector<std::string> listed_ids(std::uint32_t limit) {
    std::vector<std::string> ids;
    for (const ConnectionHistoryEntry& e : list(limit)) ids.push_back(e.id);
    return ids;
  }

  // A row written by another program.
  void insert_row(const std::string& id, const std::string& started_at,
                  const std::string& duration = "60", const std::string& score = "80",
                  const std::string& was_host = "0", const std::string& ended_at = "NULL") {
    // The id and started_at values are wrapped in quotes by this helper, while the other arguments
    // are pasted in as raw SQL. The column order is id, address, name, was_host, started_at,
    // ended_at, duration, end_reason, score.
    sql("INSERT INTO connection_history VALUES ('" + id + "', '987654321', 'Laptop', " +
        was_host + ", '" + started_at + "', " + ended_at + ", " + duration + ", 'Closed', " +
        score + ")");
  }
};

TEST_F(HistoryRepositoryTest, EmptyTableGivesAnEmptyListForEveryLimit) {
  // Limits from 0 up to the largest 32-bit unsigned value all return nothing from an empty table.
  for (std::uint32_t limit : {0u, 1u, 50u, 4'294'967'295u}) EXPECT_TRUE(list(limit).empty());
}

TEST_F(HistoryRepositoryTest, NewestFirstUpToTheLimit) {
  insert_row("nine", "2025-04-05T09:00:00+00:00");
  insert_row("eleven", "2025-04-05T11:00:00+00:00");
  insert_row("ten", "2025-04-05T10:00:00+00:00");
  // The rows were inserted out of order and come back by started_at, newest first. A limit of 2
  // cuts off the oldest row, and a limit of 0 returns none.
  EXPECT_EQ(listed_ids(2), (std::vector<std::string>{"eleven", "ten"}));
  EXPECT_EQ(listed_ids(4'294'967'295u), (std::vector<std::string>{"eleven", "ten", "nine"}));
  EXPECT_TRUE(listed_ids(0).empty());
}

TEST_F(HistoryRepositoryTest, EveryFieldIsRead) {
  // The largest 64-bit signed duration and a score of 255 are read exactly. The value 7 for
  // was_host reads as true. A start time ending in .5 adds 500ms, and an end time written with Z
  // is also read.
  insert_row("h", "2025-04-05T09:00:00.5+00:00", "9223372036854775807", "255", "7",
             "'2025-04-05T09:30:00Z'");
  const std::vector<ConnectionHistoryEntry> entries = list(10);
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0], (ConnectionHistoryEntry{
                            .id = "h",
                            .remote_address = "987654321",
                            .remote_name = "Laptop",
                            .was_host = true,
                            .started_at = kDay + 9h + 500ms,
                            .ended_at = kDay + 9h + 30min,
                            .duration_secs = 9'223'372'036'854'775'807u,
                            .end_reason = "Closed",
                            .avg_quality_score = 255,
                        }));
}

TEST_F(HistoryRepositoryTest, RowsOutOfRangeAreLeftOutAndShortenTheList) {
  insert_row("a", "2025-04-05T12:00:00+00:00");
  insert_row("negative duration", "2025-04-05T11:00:00+00:00", "-1");
  insert_row("score 256", "2025-04-05T10:00:00+00:00", "60", "256");
  insert_row("score text", "2025-04-05T09:30:00+00:00", "60", "'high'");
  insert_row("b", "2025-04-05T09:00:00+00:00");
  insert_row("c", "2025-04-05T08:00:00+00:00");
  // The limit counts rows of the query, so the list holds fewer.
  EXPECT_EQ(listed_ids(5), (std::vector<std::string>{"a", "b"}));
}

TEST_F(HistoryRepositoryTest, UnreadableStartKeepsItsPlaceAndReadsAsNow) {
  insert_row("early", "2025-04-05T08:00:00+00:00");
  insert_row("junk", "2025-04-05T12:junk");  // sorts between the two by its text
  insert_row("late", "2025-04-05T23:00:00+00:00");
  const Timestamp before(corvane_platform::wall_clock_now());
  const std::vector<ConnectionHistoryEntry> entries = list(10);
  const Timestamp after(corvane_platform::wall_clock_now());
  ASSERT_EQ(entries.size(), 3u);
  // The junk row keeps its place by its stored text, but its started_at reads as the current time,
  // bracketed by the before and after readings.
  EXPECT_EQ(entries[1].id, "junk");
  EXPECT_GE(entries[1].started_at, before);
  EXPECT_LE(entries[1].started_at, after);
  EXPECT_EQ(entries[1].ended_at, std::nullopt);
}

TEST_F(HistoryRepositoryTest, FaultsAreErrors) {
  insert_row("a", "2025-04-05T12:00:00+00:00");
  {
    // Each fault is released at the end of its own scope before the next one starts. The header is
    // overwritten last because that damage is permanent.
    auto held = exhaust_pool();
    EXPECT_EQ(outcome(history::list(pool(), 10)), kPoolTimeout);
  }
  {
    auto other = lock_exclusively();
    EXPECT_EQ(outcome(history::list(pool(), 10)), kLocked);
  }
  overwrite_header();
  EXPECT_EQ(outcome(history::list(pool(), 10)), kNotADatabase);
}

}  // namespace
