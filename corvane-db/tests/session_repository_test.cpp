// The active-session query against a real database file.
#include "corvane_db/session_repository.hpp"

#include <chrono>

#include <gtest/gtest.h>

#include "corvane_platform/wall_clock.hpp"
#include "corvane_db_test/record_test_support.hpp"

namespace {

using corvane_common::ids::DeviceId;
using corvane_common::ids::SessionId;
using corvane_core::Timestamp;
using corvane_core::Uuid;
using corvane_core::models::Session;
using corvane_core::models::SessionStatus;
using corvane_db_test::outcome;
using corvane_db_test::random_uuid_text;
using namespace std::chrono_literals;
namespace sessions = corvane_db::sessions;

// Each field holds an SQL expression spliced verbatim into the INSERT, so a test can store quoted
// text, a blob, a number or NULL; the defaults make a valid active row with fresh ids.
struct Row {
  std::string id = "'SES-" + random_uuid_text() + "'";
  std::string connection_id = "'CON-" + random_uuid_text() + "'";
  std::string host = "'DEV-" + random_uuid_text() + "'";
  // The client id is a bare UUID with no prefix, which the found-row test expects
  // DeviceId::from_str to accept.
  std::string client = "'" + random_uuid_text() + "'";
  std::string initiator = "NULL";
  std::string status = "'active'";
  std::string permissions = "127";
  std::string created_at = "'2025-05-06T07:08:09+00:00'";
  std::string is_recording = "0";

  // Values follow the sessions table's twelve columns in order; connected_at, ended_at and
  // otp_used are always NULL here.
  std::string insert() const {
    return "INSERT INTO sessions VALUES (" + id + ", " + connection_id + ", " + host + ", " +
           client + ", " + initiator + ", " + status + ", " + permissions + ", " + created_at +
           ", NULL, NULL, " + is_recording + ", NULL)";
  }
};

// Drops the first and last character, so "'SES-x'" becomes "SES-x".
std::string unquoted(const std::string& literal) { return literal.substr(1, literal.size() - 2); }

class SessionRepositoryTest : public corvane_db_test::RecordTableTest {
protected:
  std::optional<Session> find() {
    auto found = sessions::find_active(pool());
    EXPECT_TRUE(found.ok()) << found.error();
    // A failed read has already failed the test on the line above, so here it collapses to
    // nullopt.
    return found ? *found : std::nullopt;
  }
};

TEST_F(SessionRepositoryTest, OnlyARowWithTheExactTextActiveIsFound) {
  EXPECT_EQ(find(), std::nullopt);
  Row capital;
  capital.status = "'Active'";
  Row pending;
  pending.status = "'pending'";
  sql(capital.insert());
  sql(pending.insert());
  // The status match is case-sensitive, so both the 'Active' row and the 'pending' row are passed
  // over.
  EXPECT_EQ(find(), std::nullopt);
}

TEST_F(SessionRepositoryTest, FoundRowIsReadColumnByColumn) {
  Row row;
  row.initiator = "'USR-junk'";
  row.permissions = "4294967301";  // 2^32 + 5: the low 32 bits count
  row.created_at = "'junk'";
  row.is_recording = "-3";
  sql(row.insert());
  sql("UPDATE sessions SET connected_at = '2025-05-06T09:08:09+02:00', ended_at = 'junk', "
      "otp_used = '042000'");
  // An unreadable created_at is replaced by the clock during the read, so it is bracketed by
  // readings taken before and after find.
  const Timestamp before(corvane_platform::wall_clock_now());
  const std::optional<Session> session = find();
  const Timestamp after(corvane_platform::wall_clock_now());
  ASSERT_TRUE(session.has_value());
  EXPECT_EQ(session->id, SessionId::from_str(unquoted(row.id)).value());
  // The stored text carries a CON- prefix; substr(4) drops it, because the model holds the bare
  // UUID.
  EXPECT_EQ(session->connection_id, Uuid::parse(unquoted(row.connection_id).substr(4)).value());
  EXPECT_EQ(session->host_device_id, DeviceId::from_str(unquoted(row.host)).value());
  EXPECT_EQ(session->client_device_id, DeviceId::from_str(unquoted(row.client)).value());
  // 'USR-junk' is not a readable id, so it becomes no initiator instead of an error.
  EXPECT_EQ(session->initiator_id, std::nullopt);
  EXPECT_EQ(session->status, SessionStatus::Active);
  EXPECT_EQ(session->permissions, 5u);
  EXPECT_GE(session->created_at, before);
  EXPECT_LE(session->created_at, after);
  // 09:08:09+02:00 is 07:08:09 UTC, so the offset is applied.
  EXPECT_EQ(session->connected_at,
            Timestamp{std::chrono::sys_days{std::chrono::year{2025} / 5 / 6} + 7h + 8min + 9s});
  EXPECT_EQ(session->ended_at, std::nullopt);
  // -3, being non-zero, reads as true.
  EXPECT_TRUE(session->is_recording);
  EXPECT_EQ(session->otp_used, "042000");
}

// A value of a type the reader cannot use, or text it cannot parse into an id, fails the whole
// read. The error names the stored type and the column's position, counted from 0 in table order,
// and its name.
TEST_F(SessionRepositoryTest, UnreadableColumnsFailWithTheirIndexAndName) {
  struct Case {
    Row row;
    std::string error;
  };
  auto with = [](auto change) {
    Row row;
    change(row);
    return row;
  };
  const Case cases[] = {
      {with([](Row& r) { r.id = "'SES-nope'"; }), "Invalid column type Text at index: 0, name: id"},
      {with([](Row& r) { r.id = "X'05'"; }), "Invalid column type Blob at index: 0, name: id"},
      {with([](Row& r) { r.id = "CAST(X'FF' AS TEXT)"; }),
       "Invalid column type Text at index: 0, name: id"},
      {with([](Row& r) { r.connection_id = "'CON-CON-" + random_uuid_text() + "'"; }),
       "Invalid column type Text at index: 1, name: connection_id"},
      {with([](Row& r) { r.host = "'USR-" + random_uuid_text() + "'"; }),
       "Invalid column type Text at index: 2, name: host_device_id"},
      {with([](Row& r) { r.client = "X'00'"; }),
       "Invalid column type Blob at index: 3, name: client_device_id"},
      {with([](Row& r) { r.initiator = "X'00'"; }),
       "Invalid column type Blob at index: 4, name: initiator_id"},
      {with([](Row& r) { r.permissions = "'all'"; }),
       "Invalid column type Text at index: 6, name: permissions"},
      {with([](Row& r) { r.created_at = "X'07'"; }),
       "Invalid column type Blob at index: 7, name: created_at"},
      {with([](Row& r) { r.is_recording = "0.5"; }),
       "Invalid column type Real at index: 10, name: is_recording"},
      {with([](Row& r) { r.is_recording = "'yes'"; }),
       "Invalid column type Text at index: 10, name: is_recording"},
  };
  for (const Case& c : cases) {
    // Only the case's row is present, so find_active must read exactly that row.
    sql("DELETE FROM sessions");
    sql(c.row.insert());
    EXPECT_EQ(outcome(sessions::find_active(pool())), "Database error: " + c.error) << c.row.insert();
  }
}

TEST_F(SessionRepositoryTest, FaultsAreErrors) {
  {
    // Each fault lives in its own scope, so the held connections or the lock are gone before the
    // next fault. The damaged header comes last because the file stays unusable.
    auto held = exhaust_pool();
    EXPECT_EQ(outcome(sessions::find_active(pool())), kPoolTimeout);
  }
  {
    auto other = lock_exclusively();
    EXPECT_EQ(outcome(sessions::find_active(pool())), kLocked);
  }
  overwrite_header();
  EXPECT_EQ(outcome(sessions::find_active(pool())), kNotADatabase);
}

}  // namespace
