// SessionManager: pending, current and ended sessions and the session log.
#include "corvane_services/managers/session.hpp"

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include <boost/json/serialize.hpp>
#include <boost/json/value_from.hpp>
#include <gtest/gtest.h>

#include "corvane_common/random_ids.hpp"
#include "record_services_fixture.hpp"

namespace corvane_services::managers::session {
namespace {

using corvane_common::ids::new_random;
using corvane_core::models::SessionStatus;
using corvane_services_test::kStart;
using corvane_services_test::ManualClock;
using corvane_services_test::outcome;
using namespace std::chrono_literals;

// Collects each log line's message in the order logs() returns them, which the JSON test shows is
// oldest first, so tests can compare the log as plain strings.
std::vector<std::string> messages(const SessionManager& sessions) {
  std::vector<std::string> out;
  for (const SessionLogEntry& entry : sessions.logs()) out.push_back(entry.message);
  return out;
}

// The manager gets two clocks: the ManualClock gives the wall time stamped on sessions and log
// lines, and monotonic_ is read through a lambda each time the manager asks. clock_ and monotonic_
// are declared before sessions_, so both are initialised before the manager is built from them.
class SessionManagerTest : public ::testing::Test {
protected:
  // Moves the wall clock and the monotonic clock together.
  void advance(std::chrono::nanoseconds by) {
    // Moving both keeps wall timestamps such as connected_at and the monotonic readings behind
    // session_start and expiry in step, so a test can check either one after the same advance.
    clock_.advance(by);
    monotonic_ += by;
  }

  ManualClock clock_{kStart};
  // An arbitrary base; tests compare against monotonic_ itself, never against a fixed value.
  std::chrono::steady_clock::time_point monotonic_ = std::chrono::steady_clock::time_point() + 1h;
  SessionManager sessions_{clock_.source(), SessionLimits{}, [this] { return monotonic_; }};
  const DeviceId host_ = new_random<DeviceId>().value();
  const DeviceId client_ = new_random<DeviceId>().value();
};

// A plain create_session gives a Pending session with permissions 127, created_at equal to the
// wall clock (kStart), and no initiator, connection time or recording.
TEST_F(SessionManagerTest, NewSessionsArePendingWithTheirDefaults) {
  const Session made = sessions_.create_session(host_, client_).value();
  EXPECT_EQ(made.host_device_id, host_);
  EXPECT_EQ(made.client_device_id, client_);
  EXPECT_EQ(made.status, SessionStatus::Pending);
  EXPECT_EQ(made.permissions, 127u);
  EXPECT_EQ(made.created_at, kStart);
  EXPECT_EQ(made.initiator_id, std::nullopt);
  EXPECT_EQ(made.connected_at, std::nullopt);
  EXPECT_FALSE(made.is_recording);

  const SessionId chosen = new_random<SessionId>().value();
  const Session with_id = sessions_.create_session_with_id(chosen, host_, client_, 6).value();
  EXPECT_EQ(with_id.id, chosen);
  EXPECT_EQ(with_id.permissions, 6u);
  // A caller-chosen session id still gets its own connection_id.
  EXPECT_NE(with_id.connection_id, made.connection_id);

  // pending() lists sessions in creation order, and each creation adds exactly one log line.
  EXPECT_EQ(sessions_.pending(), (std::vector<Session>{made, with_id}));
  EXPECT_EQ(messages(sessions_), (std::vector<std::string>{"Session created: " + made.id.to_string(),
                                                           "Session created: " + chosen.to_string()}));
  EXPECT_EQ(sessions_.current(), std::nullopt);
}

// Accepting stamps connected_at from the wall clock (kStart + 2 s here) and session_start from the
// monotonic clock at that moment. The accepted session leaves the pending list, so a second accept
// is Not found and leaves the current one alone. The log then holds 2 lines: created and accepted.
TEST_F(SessionManagerTest, AcceptingMakesTheSessionCurrentOnce) {
  const Session made = sessions_.create_session(host_, client_).value();
  advance(2s);
  auto accepted = sessions_.accept_session(made.id);
  ASSERT_TRUE(accepted.ok());
  EXPECT_EQ(accepted->status, SessionStatus::Active);
  EXPECT_EQ(accepted->connected_at, kStart + 2s);
  EXPECT_EQ(sessions_.current(), *accepted);
  EXPECT_TRUE(sessions_.pending().empty());
  EXPECT_EQ(sessions_.session_start(), monotonic_);

  EXPECT_EQ(outcome(sessions_.accept_session(made.id)),
            "Not found: Session " + made.id.to_string() + " not found");
  EXPECT_EQ(sessions_.current(), *accepted);
  EXPECT_EQ(messages(sessions_).back(), "Session accepted: " + made.id.to_string());
  EXPECT_EQ(sessions_.logs().size(), 2u);
}

// Accepting a second session replaces the first as current, and no "Session ended" line is written
// for the one replaced.
TEST_F(SessionManagerTest, AcceptingAnotherReplacesTheCurrentWithoutAnEndLine) {
  const Session first = sessions_.create_session(host_, client_).value();
  const Session second = sessions_.create_session(host_, client_).value();
  ASSERT_TRUE(sessions_.accept_session(first.id).ok());
  ASSERT_TRUE(sessions_.accept_session(second.id).ok());
  EXPECT_EQ(sessions_.current()->id, second.id);
  for (const std::string& line : messages(sessions_)) EXPECT_FALSE(line.starts_with("Session ended"));
}

TEST_F(SessionManagerTest, RejectingRemovesOnlyThatPendingSession) {
  // 19 is the length of "Not found: Session ", the part that does not depend on the random id.
  EXPECT_EQ(outcome(sessions_.reject_session(new_random<SessionId>().value())).substr(0, 19),
            "Not found: Session ");
  const Session a = sessions_.create_session(host_, client_).value();
  const Session b = sessions_.create_session(host_, client_).value();
  const Session c = sessions_.create_session(host_, client_).value();
  ASSERT_TRUE(sessions_.reject_session(b.id).ok());
  EXPECT_EQ(sessions_.pending(), (std::vector<Session>{a, c}));
  EXPECT_EQ(messages(sessions_).back(), "Session rejected: " + b.id.to_string());
  EXPECT_EQ(outcome(sessions_.reject_session(b.id)),
            "Not found: Session " + b.id.to_string() + " not found");
}

// create_session_with_id accepts an id that is already pending. accept_session takes the earlier
// one (host_) and leaves the later one (other_host) pending.
TEST_F(SessionManagerTest, TwoPendingSessionsWithOneIdAreTakenInCreationOrder) {
  const SessionId id = new_random<SessionId>().value();
  const DeviceId other_host = new_random<DeviceId>().value();
  sessions_.create_session_with_id(id, host_, client_, 127).value();
  sessions_.create_session_with_id(id, other_host, client_, 127).value();
  ASSERT_TRUE(sessions_.accept_session(id).ok());
  EXPECT_EQ(sessions_.current()->host_device_id, host_);
  ASSERT_EQ(sessions_.pending().size(), 1u);
  EXPECT_EQ(sessions_.pending()[0].host_device_id, other_host);
}

// end_session with nothing current writes no log line. After an accept it clears both current()
// and session_start() and logs one line. A repeat end logs nothing, so 3 lines remain: created,
// accepted, ended.
TEST_F(SessionManagerTest, EndingClearsTheCurrentSessionAndOnlyThenLogs) {
  sessions_.end_session();
  EXPECT_TRUE(sessions_.logs().empty());

  const Session made = sessions_.create_session(host_, client_).value();
  ASSERT_TRUE(sessions_.accept_session(made.id).ok());
  sessions_.end_session();
  EXPECT_EQ(sessions_.current(), std::nullopt);
  EXPECT_EQ(sessions_.session_start(), std::nullopt);
  EXPECT_EQ(messages(sessions_).back(), "Session ended: " + made.id.to_string());
  sessions_.end_session();
  EXPECT_EQ(sessions_.logs().size(), 3u);
}

// Only the wall clock moves here: kStart 09:00:00.123456700 plus 1500 ms gives 09:00:01.623456700.
// Each entry serialises as message then timestamp, with nanoseconds and a +00:00 offset, and the
// embedded quotes are escaped.
TEST_F(SessionManagerTest, LogJsonIsOldestFirstWithMessageThenTimestamp) {
  EXPECT_EQ(boost::json::serialize(boost::json::value_from(sessions_.logs())), "[]");
  sessions_.log("first \"line\"");
  clock_.advance(1500ms);
  sessions_.log("second");
  EXPECT_EQ(boost::json::serialize(boost::json::value_from(sessions_.logs())),
            R"([{"message":"first \"line\"","timestamp":"2025-07-11T09:00:00.123456700+00:00"},)"
            R"({"message":"second","timestamp":"2025-07-11T09:00:01.623456700+00:00"}])");
}

// Pending sessions last 130 s. At 129 s both are listed; at exactly 130 s the first is gone, so
// the boundary counts as expired, and accept and reject both report it Not found. The second,
// created at 129 s, is still acceptable 128 s later, at age 129 s.
TEST_F(SessionManagerTest, PendingSessionsExpireAfterTheConnectionRequestWait) {
  const Session early = sessions_.create_session(host_, client_).value();
  advance(129s);
  const Session late = sessions_.create_session(host_, client_).value();
  EXPECT_EQ(sessions_.pending(), (std::vector<Session>{early, late}));
  advance(1s);  // 130 s after the first
  EXPECT_EQ(sessions_.pending(), (std::vector<Session>{late}));
  const std::string gone = "Not found: Session " + early.id.to_string() + " not found";
  EXPECT_EQ(outcome(sessions_.accept_session(early.id)), gone);
  EXPECT_EQ(outcome(sessions_.reject_session(early.id)), gone);
  EXPECT_EQ(sessions_.current(), std::nullopt);

  advance(128s);  // 129 s after the second
  EXPECT_TRUE(sessions_.accept_session(late.id).ok());
}

// With max_pending + 5 sessions created 1 s apart, the five oldest are dropped. made[4] was the
// last one pushed out and made[5] is the oldest one kept.
TEST_F(SessionManagerTest, PendingSessionsBeyondTheCapMakeTheOldestGo) {
  const SessionLimits limits;
  std::vector<Session> made;
  for (std::size_t i = 0; i < limits.max_pending + 5; ++i) {
    made.push_back(sessions_.create_session(host_, client_).value());
    advance(1s);
  }
  // The last max_pending entries of made, the ones expected to survive.
  const std::vector<Session> newest(made.end() - static_cast<std::ptrdiff_t>(limits.max_pending), made.end());
  EXPECT_EQ(sessions_.pending(), newest);
  EXPECT_FALSE(sessions_.accept_session(made[4].id).ok());
  EXPECT_TRUE(sessions_.accept_session(made[5].id).ok());
}

// A session created with Eviction::Never stays first in the pending list while newer ones push
// each other out. It still counts toward max_pending, so the list holds the held one plus the
// newest max_pending - 1.
TEST_F(SessionManagerTest, ASessionHeldUntilAnsweredIsNeverPushedOut) {
  const SessionLimits limits;
  const Session held =
      sessions_.create_session_with_id(new_random<SessionId>().value(), host_, client_, 7, Eviction::Never).value();
  std::vector<Session> made;
  for (std::size_t i = 0; i < limits.max_pending + 5; ++i) {
    advance(1s);
    made.push_back(sessions_.create_session(host_, client_).value());
  }
  const auto pending = sessions_.pending();
  ASSERT_EQ(pending.size(), limits.max_pending);
  EXPECT_EQ(pending.front(), held);
  EXPECT_EQ(pending.back(), made.back());
  EXPECT_TRUE(sessions_.accept_session(held.id).ok());

  // It still expires.
  const Session late =
      sessions_.create_session_with_id(new_random<SessionId>().value(), host_, client_, 7, Eviction::Never).value();
  // Advancing exactly pending_lifetime expires even a never-evicted session, matching the boundary
  // seen at 130 s.
  advance(limits.pending_lifetime);
  EXPECT_FALSE(sessions_.accept_session(late.id).ok());
}

TEST_F(SessionManagerTest, TheLogKeepsItsNewestLines) {
  const std::size_t kept = SessionLimits{}.max_log_entries;
  for (std::size_t i = 0; i < kept + 7; ++i) sessions_.log("line " + std::to_string(i));
  const std::vector<std::string> lines = messages(sessions_);
  ASSERT_EQ(lines.size(), kept);
  EXPECT_EQ(lines.front(), "line 7");
  EXPECT_EQ(lines.back(), "line " + std::to_string(kept + 6));
}

// Each round writes at most three lines (created, accepted or rejected, ended). A log cap of 4 per
// round therefore never drops a line, and the created count below stays exact.
TEST_F(SessionManagerTest, ConcurrentUseFromSeveralThreads) {
  constexpr int kThreads = 4;
  constexpr int kRounds = 200;
  SessionLimits limits;
  limits.max_log_entries = 4 * kThreads * kRounds;  // every line is counted below
  SessionManager sessions(clock_.source(), limits);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // All threads share one SessionManager by reference, and each accepts or rejects only the id
    // it created.
    threads.emplace_back([&] {
      for (int i = 0; i < kRounds; ++i) {
        const Session made = sessions.create_session(host_, client_).value();
        // end_session may end a session another thread just made current, or find nothing, since
        // accepting replaces the current one. So the number of ended lines varies and is not
        // checked.
        if (i % 2 == 0) {
          EXPECT_TRUE(sessions.accept_session(made.id).ok());
          sessions.end_session();
        } else {
          EXPECT_TRUE(sessions.reject_session(made.id).ok());
        }
        (void)sessions.logs();
        (void)sessions.current();
      }
    });
  }
  // All threads are joined before the shared manager is inspected.
  for (std::thread& thread : threads) thread.join();
  EXPECT_TRUE(sessions.pending().empty());
  // Created and accepted or rejected, every one; ends only for sessions still current.
  std::size_t created = 0;
  // Each matching line adds 1 (true) to the count, which must equal 4 × 200 = 800 sessions
  // created.
  for (const std::string& line : messages(sessions)) created += line.starts_with("Session created");
  EXPECT_EQ(created, std::size_t{kThreads * kRounds});
}

}  // namespace
}  // namespace corvane_services::managers::session
