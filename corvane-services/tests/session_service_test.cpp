// SessionService: invitations (code, expiry, guard, what they add) and the active session.
#include "corvane_services/services/session.hpp"

#include <deque>
#include <string>

#include <boost/json/serialize.hpp>
#include <boost/json/value_from.hpp>
#include <gtest/gtest.h>

#include "corvane_common/random_ids.hpp"
#include "corvane_db/connection.hpp"
#include "record_services_fixture.hpp"

namespace corvane_services::services::session {
namespace {

using corvane_common::ids::new_random;
using corvane_common::ids::new_random_uuid;
using corvane_common::ids::DeviceId;
using corvane_common::ids::SessionId;
using corvane_core::CoreError;
using corvane_core::Result;
using corvane_services::lifecycle::Lifecycle;
using corvane_services::managers::device::DeviceManager;
using corvane_services::managers::session::SessionManager;
using corvane_services_test::kStart;
using corvane_services_test::ManualClock;
using corvane_services_test::outcome;
using namespace std::chrono_literals;

// Hands out scripted 32-bit draws, big-endian, and counts them; fails when they run out.
class ScriptedRandom {
public:
  // Draws are consumed front first, one per call of the returned source.
  explicit ScriptedRandom(std::deque<std::uint32_t> draws) : draws_(std::move(draws)) {}

  // The returned RandomFill captures this, so this object must outlive it. It fails once the draws
  // run out, or if asked for anything but exactly 4 bytes.
  RandomFill source() {
    return [this](std::span<std::uint8_t> out) -> Result<void> {
      if (draws_.empty() || out.size() != 4) return CoreError::internal("random source failed");
      const std::uint32_t value = draws_.front();
      draws_.pop_front();
      ++used_;
      // The high byte comes first: 42000 (0x0000A410) fills the buffer as 00 00 A4 10.
      for (int i = 0; i < 4; ++i) out[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(value >> (24 - 8 * i));
      return {};
    };
  }
  int used() const { return used_; }

private:
  std::deque<std::uint32_t> draws_;
  int used_ = 0;
};

// Each code agrees with the draw's remainder by 1,000,000, padded to six digits. 4,294,000,000 is
// the largest multiple of 1,000,000 not above 2^32, so any draw from there up is rejected and
// drawn again. That keeps every code equally likely: in the last case two draws are thrown away
// and 7 gives "000007" after 3 draws.
TEST(InvitationCode, SixDigitsWithLeadingZerosAndUniformDraws) {
  struct Case {
    std::deque<std::uint32_t> draws;
    std::string code;
    int used;
  };
  const Case cases[] = {
      {{42'000}, "042000", 1},
      {{0}, "000000", 1},
      {{999'999}, "999999", 1},
      {{4'293'999'999u}, "999999", 1},              // the last value kept
      {{4'294'000'000u, 0xFFFFFFFFu, 7}, "000007", 3},  // the top values are drawn again
  };
  for (const Case& c : cases) {
    ScriptedRandom random(c.draws);
    auto code = new_invitation_code(random.source());
    ASSERT_TRUE(code.ok());
    EXPECT_EQ(*code, c.code);
    EXPECT_EQ(random.used(), c.used);
  }
  // A failing random source is reported as its own internal error, not retried.
  ScriptedRandom empty({});
  EXPECT_EQ(outcome(new_invitation_code(empty.source())), "Internal error: random source failed");

  // With the platform source the output cannot be predicted, so only its shape is checked: six
  // decimal digits.
  auto real = new_invitation_code(corvane_platform::fill_random);
  ASSERT_TRUE(real.ok());
  EXPECT_EQ(real->size(), 6u);
  EXPECT_EQ(real->find_first_not_of("0123456789"), std::string::npos);
}

// devices_ and service_ need the database pool, so they are built in SetUp after the base fixture
// has opened it. service_ is an optional so it can be constructed there. The scripted draws give
// the invitation codes 042000, 123456 and 999999 in turn.
class SessionServiceTest : public corvane_services_test::RecordServicesTest {
protected:
  void SetUp() override {
    corvane_services_test::RecordServicesTest::SetUp();
    devices_ = std::make_shared<DeviceManager>(
        pool(), [] { return Result<std::string>(std::string("desk")); }, clock_.source());
    service_.emplace(sessions_, devices_, pool(), lifecycle_, clock_.source(), random_.source());
  }

  // create_invitation is refused until the lifecycle is running.
  void run() { ASSERT_TRUE(lifecycle_->mark_running().ok()); }

  ManualClock clock_{kStart};
  ScriptedRandom random_{{42'000, 123'456, 999'999}};
  std::shared_ptr<SessionManager> sessions_ = std::make_shared<SessionManager>(clock_.source());
  std::shared_ptr<DeviceManager> devices_;
  std::shared_ptr<Lifecycle> lifecycle_ = std::make_shared<Lifecycle>();
  std::optional<SessionService> service_;
};

// An invitation takes its code from the next draw and expires 300 s after creation. It creates one
// pending session hosted by the local device for a different client, and logs one line naming the
// invitation. Its JSON timestamps end in Z, unlike the session log's +00:00.
TEST_F(SessionServiceTest, InvitationOffersAPendingSessionOfTheLocalDevice) {
  run();
  auto invitation = service_->create_invitation(127);
  ASSERT_TRUE(invitation.ok()) << invitation.error();
  const auto local = devices_->local_device().value();

  EXPECT_EQ(invitation->otp, "042000");
  EXPECT_EQ(invitation->host_device_id, local.id);
  EXPECT_EQ(invitation->permissions, 127u);
  EXPECT_EQ(invitation->created_at, kStart);
  EXPECT_EQ(invitation->expires_at - invitation->created_at, 300s);
  EXPECT_FALSE(invitation->used);
  EXPECT_EQ(invitation->note, std::nullopt);

  const std::vector<Session> pending = sessions_->pending();
  ASSERT_EQ(pending.size(), 1u);
  EXPECT_EQ(pending[0].id, invitation->session_id);
  EXPECT_EQ(pending[0].host_device_id, local.id);
  EXPECT_NE(pending[0].client_device_id, local.id);
  EXPECT_EQ(pending[0].permissions, 127u);
  EXPECT_EQ(pending[0].status, corvane_core::models::SessionStatus::Pending);

  ASSERT_EQ(sessions_->logs().size(), 1u);
  EXPECT_EQ(sessions_->logs()[0].message, "Invitation created: " + invitation->id.to_string());

  EXPECT_EQ(boost::json::serialize(boost::json::value_from(*invitation)),
            R"({"id":")" + invitation->id.uuid().to_string() + R"(","session_id":")" +
                invitation->session_id.uuid().to_string() + R"(","host_device_id":")" +
                local.id.uuid().to_string() +
                R"(","otp":"042000","permissions":127,)"
                R"("created_at":"2025-07-11T09:00:00.123456700Z",)"
                R"("expires_at":"2025-07-11T09:05:00.123456700Z","used":false,"note":null})");
}

// The second invitation uses the second draw, 123456. Only the wall clock moves past the
// invitation lifetime, and both pending sessions stay acceptable. connected_at is therefore
// expires_at + 1 s, 301 s after creation.
TEST_F(SessionServiceTest, TwoInvitationsAreDistinctAndTheirSessionsOutliveExpiry) {
  run();
  auto first = service_->create_invitation(127);
  auto second = service_->create_invitation(3);
  ASSERT_TRUE(first.ok() && second.ok());
  EXPECT_NE(first->id, second->id);
  EXPECT_NE(first->session_id, second->session_id);
  EXPECT_EQ(second->otp, "123456");
  EXPECT_EQ(sessions_->pending().size(), 2u);
  EXPECT_EQ(sessions_->logs().size(), 2u);

  clock_.advance(kInvitationLifetime + 1s);  // past expiry: nothing expires the session
  EXPECT_EQ(sessions_->pending().size(), 2u);
  auto accepted = sessions_->accept_session(first->session_id);
  ASSERT_TRUE(accepted.ok());
  EXPECT_EQ(accepted->connected_at, first->expires_at + 1s);
}

// A fresh Lifecycle counts as still starting, and both begin_shutdown and mark_stopped give the
// shutting-down refusal. The lifecycle is checked before anything else: no random draw is used, no
// device row is written, and no session or log line is added.
TEST_F(SessionServiceTest, RefusedOutsideRunningAndNothingIsAdded) {
  const std::pair<std::function<void(Lifecycle&)>, std::string> cases[] = {
      {[](Lifecycle&) {}, "Invalid operation: Application is still starting"},
      {[](Lifecycle& l) { l.begin_shutdown(); }, "Invalid operation: Application is shutting down"},
      {[](Lifecycle& l) { l.mark_stopped(); }, "Invalid operation: Application is shutting down"},
  };
  for (const auto& [bring, expected] : cases) {
    // A new Lifecycle and service are built per case, because the fixture's service_ still holds
    // the earlier lifecycle.
    lifecycle_ = std::make_shared<Lifecycle>();
    bring(*lifecycle_);
    SessionService service(sessions_, devices_, pool(), lifecycle_, clock_.source(),
                           random_.source());
    EXPECT_EQ(outcome(service.create_invitation(127)), expected);
  }
  EXPECT_TRUE(sessions_->pending().empty());
  EXPECT_TRUE(sessions_->logs().empty());
  EXPECT_EQ(random_.used(), 0);
  EXPECT_EQ(corvane_db_test::query(db_, "SELECT count(*) FROM devices"), "0\n");
}

TEST_F(SessionServiceTest, FailuresOfTheLocalDeviceOrTheRandomSourceAddNothing) {
  run();
  {
    // The exhausted pool is released when this block ends, so the later service can still reach
    // the database.
    auto held = exhaust_pool();
    // The local device lookup fails on the exhausted pool and its pool-timeout error is passed on
    // unchanged.
    EXPECT_EQ(outcome(service_->create_invitation(127)), kPoolTimeout);
  }
  ScriptedRandom empty({});
  SessionService no_random(sessions_, devices_, pool(), lifecycle_, clock_.source(),
                           empty.source());
  EXPECT_EQ(outcome(no_random.create_invitation(127)), "Internal error: random source failed");
  // Neither failure leaves a pending session or a log line behind.
  EXPECT_TRUE(sessions_->pending().empty());
  EXPECT_TRUE(sessions_->logs().empty());
}

// get_active_session reads the sessions table first and falls back to the manager's current
// session. A row with status 'active' wins even while the manager holds another current session.
TEST_F(SessionServiceTest, ActiveSessionComesFromTheTableThenFromTheManager) {
  EXPECT_EQ(service_->get_active_session().value(), std::nullopt);

  const Session made =
      sessions_->create_session(new_random<DeviceId>().value(), new_random<DeviceId>().value())
          .value();
  const Session accepted = sessions_->accept_session(made.id).value();
  EXPECT_EQ(service_->get_active_session().value(), accepted);
  const boost::json::value json = boost::json::value_from(*service_->get_active_session().value());
  EXPECT_EQ(json.at("id").as_string(), made.id.uuid().to_string());
  EXPECT_EQ(json.at("status").as_string(), "active");

  const SessionId stored = new_random<SessionId>().value();
  sql("INSERT INTO sessions (id, connection_id, host_device_id, client_device_id, status, "
      "created_at) VALUES ('" + stored.to_string() + "', 'CON-" +
      new_random_uuid().value().to_string() + "', 'DEV-" +
      new_random_uuid().value().to_string() + "', 'DEV-" +
      new_random_uuid().value().to_string() + "', 'active', '2025-07-11T09:00:00+00:00')");
  // The manager still has its accepted session here, yet the stored row is returned.
  EXPECT_EQ(service_->get_active_session().value()->id, stored);

  sessions_->end_session();
  sql("DELETE FROM sessions");
  // Only with both the manager's current session and the table row gone is the answer none.
  EXPECT_EQ(service_->get_active_session().value(), std::nullopt);

  // While another connection holds the database exclusively, the table read fails with the locked
  // error instead of falling back to the manager.
  auto other = lock_exclusively();
  EXPECT_EQ(outcome(service_->get_active_session()), kLocked);
}

}  // namespace
}  // namespace corvane_services::services::session
