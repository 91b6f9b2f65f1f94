// The sessions repository: the active-session query.
#include "corvane_db/session_repository.hpp"

#include "record_sql.hpp"

namespace corvane_db::sessions {

using corvane_common::ids::DeviceId;
using corvane_common::ids::SessionId;
using corvane_common::ids::UserId;
using corvane_core::Result;
using corvane_core::Uuid;
using corvane_core::models::Session;
using detail::RowReader;

namespace {

// The columns are listed in the order read_session reads them by position. LIMIT 1 returns a
// single active session even when several rows match.
constexpr std::string_view kFindActive =
    "SELECT id, connection_id, host_device_id, client_device_id, initiator_id,\n"
    "                    status, permissions, created_at, connected_at, ended_at, is_recording, otp_used\n"
    "             FROM sessions WHERE status = 'active' LIMIT 1";
static_assert(kFindActive.size() == 232);

// An optional leading marker on stored connection ids, removed before the UUID is parsed.
constexpr std::string_view kConnectionPrefix = "CON-";

// An identifier column: TEXT that reads with `parse`, else the column's type error.
template <class T, class Parse>
Result<T> identifier(const RowReader& row, int index, Parse parse) {
  // A wrong type, invalid UTF-8 and a failed parse are all reported as the column's type error, so
  // the text names the column but not which of these went wrong.
  Result<std::string> stored = row.text(index);
  if (!stored) return row.invalid_type(index);
  auto parsed = parse(std::string_view(*stored));
  if (!parsed) return row.invalid_type(index);
  return parsed.value();
}

Result<Session> read_session(const RowReader& row) {
  Session session;
  CORVANE_TRY_ASSIGN(session.id, identifier<SessionId>(row, 0, SessionId::from_str));
  CORVANE_TRY_ASSIGN(session.connection_id,
                     identifier<Uuid>(row, 1, [](std::string_view text) {
                       // Both "CON-" followed by a UUID and a bare UUID read; only one leading
                       // prefix is removed.
                       if (text.starts_with(kConnectionPrefix)) text.remove_prefix(kConnectionPrefix.size());
                       return Uuid::parse(text);
                     }));
  CORVANE_TRY_ASSIGN(session.host_device_id, identifier<DeviceId>(row, 2, DeviceId::from_str));
  CORVANE_TRY_ASSIGN(session.client_device_id, identifier<DeviceId>(row, 3, DeviceId::from_str));
  // An initiator that does not read as a user id becomes none rather than failing the row.
  CORVANE_TRY_ASSIGN(session.initiator_id, row.optional_id<UserId>(4));
  CORVANE_TRY_ASSIGN(const std::string status, row.text(5));
  session.status = corvane_core::models::parse_session_status(status);
  // Example: a stored 4294967301 (2^32 + 5) becomes 5 in session.permissions.
  CORVANE_TRY_ASSIGN(const std::int64_t permissions, row.int64(6));
  session.permissions = static_cast<std::uint32_t>(permissions);  // the low 32 bits
  CORVANE_TRY_ASSIGN(session.created_at, row.time_or_now(7));
  CORVANE_TRY_ASSIGN(session.connected_at, row.optional_time(8));
  CORVANE_TRY_ASSIGN(session.ended_at, row.optional_time(9));
  // Any nonzero 64-bit value counts as recording, whereas flag() refuses values beyond 32 bits.
  CORVANE_TRY_ASSIGN(const std::int64_t recording, row.int64(10));
  session.is_recording = recording != 0;
  CORVANE_TRY_ASSIGN(session.otp_used, row.optional_text(11));
  return session;
}

}  // namespace

// Returns none when no session is active. A row that does not convert fails the call instead of
// being skipped, as the list queries do.
Result<std::optional<Session>> find_active(const DbPool& pool) {
  CORVANE_TRY_ASSIGN(PooledConnection connection, pool.get());
  CORVANE_TRY_ASSIGN(Statement query, connection->prepare(kFindActive));
  CORVANE_TRY_ASSIGN(StepResult step, query.step());
  if (step == StepResult::Done) return std::optional<Session>();
  CORVANE_TRY_ASSIGN(Session session, read_session(RowReader(query)));
  return std::optional<Session>(std::move(session));
}

}  // namespace corvane_db::sessions
