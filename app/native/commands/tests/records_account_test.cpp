// The upload queue, logs, account, network status, update, chat and shutdown commands
// over the real services.
#include <gtest/gtest.h>

#include <boost/asio/connect.hpp>

#include "commands_fixture.hpp"
#include "corvane_common/ids.hpp"
#include "corvane_core/time.hpp"
#include "corvane_platform/local_addresses.hpp"

namespace corvane_app::commands::testing {
namespace {

using boost::json::parse;
using boost::json::value;

TEST_F(CommandsTest, UploadsAreQueuedAndReportTheirProgress) {
  // The name is a path outside the data folder: it is never used as one.
  const auto upload = [this](const char* data) {
    // The file name is a path leading out of the data folder; the upload is queued under its
    // returned id and the name is never used as a path.
    return answer("queue_file_upload", parse(std::string(R"({"fileName":"../../etc/passwd","data":)") + data + "}"));
  };
  // An unknown id gives null progress.
  EXPECT_EQ(answer("get_transfer_progress", parse(R"({"transferId":"00000000-0000-4000-8000-000000000000"})")), "null");

  const auto first = upload("[]");
  // The answer is a JSON string: a 36-character id plus two quotes.
  ASSERT_EQ(first.size(), 38u) << first;  // 36 characters in quotes
  const std::string id = first.substr(1, 36);
  // An empty upload is queued with zero total bytes.
  EXPECT_EQ(answer("get_transfer_progress", value{{"transferId", id}}),
            R"({"transfer_id":")" + id + R"(","total_bytes":0,"transferred_bytes":0,"state":"Queued"})");

  const auto second = upload("[97,98,99]");
  const auto third = upload("[97,98,99]");
  // Identical uploads get distinct ids.
  EXPECT_NE(second, third);
  const std::string abc = second.substr(1, 36);
  EXPECT_EQ(answer("get_transfer_progress", value{{"transferId", abc}}),
            R"({"transfer_id":")" + abc + R"(","total_bytes":3,"transferred_bytes":0,"state":"Queued"})");
  // The checksum is computed from the uploaded bytes when they are queued.
  EXPECT_EQ(state_->transfers->checksum(abc), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");

  // Upper-casing the id must change it, so the lookup below really tests case.
  std::string upper = abc;
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  ASSERT_NE(upper, abc);
  // Id lookup is case-sensitive, so the upper-case form finds nothing.
  EXPECT_EQ(answer("get_transfer_progress", value{{"transferId", upper}}), "null");
  // queued keeps the order of arrival.
  EXPECT_EQ(state_->transfers->queued(), (std::vector<std::string>{id, abc, third.substr(1, 36)}));
}

TEST_F(CommandsTest, TheUploadQueueNeverStaysFullAndRefusesAnOversizedUploadUnread) {
  // A queue of at most 2 transfers and 4 bytes in total replaces the service's queue.
  state_->transfers = std::make_shared<svc::services::transfer::TransferQueue>(
      svc::services::transfer::TransferLimits{.max_transfers = 2, .max_total_bytes = 4});
  const auto upload = [this](const char* data) {
    return answer("queue_file_upload", parse(std::string(R"({"fileName":"a.txt","data":)") + data + "}"));
  };
  std::vector<std::string> ids;
  // Four one-byte uploads all succeed, because the oldest entries are dropped to make room.
  for (int i = 0; i < 4; ++i) {
    const auto id = upload("[1]");
    ASSERT_EQ(id.size(), 38u) << "upload " << i << ": " << id;
    ids.push_back(id.substr(1, 36));
  }
  // Only the last two remain, and the first is gone entirely, so its progress is null.
  EXPECT_EQ(state_->transfers->queued(), (std::vector<std::string>{ids[2], ids[3]}));
  EXPECT_EQ(answer("get_transfer_progress", value{{"transferId", ids[0]}}), "null");

  // Longer than the queue holds: refused on its length, before its bad last element is met.
  EXPECT_EQ(upload("[1,2,3,4,300]"),
            "error: invalid args `data` for command `queue_file_upload`: invalid length 5, expected at most 4 bytes");
  // Four elements pass the length check, and then 300 fails as out of range for a byte.
  EXPECT_EQ(upload("[1,2,3,300]"),
            "error: invalid args `data` for command `queue_file_upload`: invalid value: integer `300`, expected u8");
  // Neither refused upload changed the queue.
  EXPECT_EQ(state_->transfers->queued(), (std::vector<std::string>{ids[2], ids[3]}));
  // A 4-byte upload fits the total only if both earlier entries are evicted, which leaves it alone
  // in the queue.
  EXPECT_EQ(upload("[1,2,3,4]").size(), 38u);
  EXPECT_EQ(state_->transfers->queued().size(), 1u);
}

class SessionLogTest : public CommandsTest {
protected:
  // The clock returns kStart until later_ is set, then kStart plus 1500 microseconds. later_ is
  // atomic so the switch is seen wherever the clock is called.
  svc::WallClock session_clock() override {
    return [this] { return later_ ? kStart + std::chrono::microseconds(1500) : kStart; };
  }
  static constexpr corvane_core::Timestamp kStart{
      std::chrono::sys_days{std::chrono::year{2025} / 7 / 11} + std::chrono::hours(9)};
  std::atomic<bool> later_{false};
};

TEST_F(SessionLogTest, SessionLogsListEntriesOldestFirst) {
  EXPECT_EQ(answer("get_session_logs"), "[]");
  const auto device = *state_->devices->local_device();
  auto created = state_->sessions->create_session(device.id, device.id);
  ASSERT_TRUE(created.ok());
  // The clock is switched between creating and rejecting the session, so the two entries get
  // different times.
  later_ = true;
  ASSERT_TRUE(state_->sessions->reject_session(created->id).ok());
  const std::string shown = created->id.to_string();
  // Entries are oldest first. The second timestamp shows the fractional ".001500", and the
  // whole-second first one shows none.
  EXPECT_EQ(answer("get_session_logs"),
            R"([{"message":"Session created: )" + shown + R"(","timestamp":"2025-07-11T09:00:00+00:00"},)"
            R"({"message":"Session rejected: )" + shown + R"(","timestamp":"2025-07-11T09:00:00.001500+00:00"}])");
}

TEST_F(CommandsTest, AuditExportIsThePrettyTextOfTheTrail) {
  // Even an empty trail exports as a JSON string holding the text "[]".
  EXPECT_EQ(answer("export_audit_logs"), R"("[]")");
  state_->audit.record(corvane_common::audit::AuditCategory::System, "Corvane initialized", std::nullopt);
  // The details keys are given in the order b, a, c, to check the ordering in the export.
  state_->audit.record(corvane_common::audit::AuditCategory::Security, "Password changed", "SES-1",
                       parse(R"({"b":1,"a":[true,{}],"c":[]})"));
  const auto entries = state_->audit.entries();
  ASSERT_EQ(entries.size(), 2u);
  // Formats each entry's own time with the Z suffix, the form the export is expected to use.
  const auto stamp = [&](std::size_t i) {
    return corvane_core::format_rfc3339(entries[i].timestamp, corvane_core::UtcSuffix::Z);
  };
  // The pretty text uses two-space indents, sorts object keys (a, b, c) and keeps an empty array
  // and object as [] and {}.
  const std::string expected = "[\n"
                               "  {\n"
                               "    \"timestamp\": \"" + stamp(0) + "\",\n"
                               "    \"category\": \"System\",\n"
                               "    \"action\": \"Corvane initialized\",\n"
                               "    \"subject\": null,\n"
                               "    \"details\": null\n"
                               "  },\n"
                               "  {\n"
                               "    \"timestamp\": \"" + stamp(1) + "\",\n"
                               "    \"category\": \"Security\",\n"
                               "    \"action\": \"Password changed\",\n"
                               "    \"subject\": \"SES-1\",\n"
                               "    \"details\": {\n"
                               "      \"a\": [\n"
                               "        true,\n"
                               "        {}\n"
                               "      ],\n"
                               "      \"b\": 1,\n"
                               "      \"c\": []\n"
                               "    }\n"
                               "  }\n"
                               "]";
  // The command answers the text as a JSON string, so the expectation is the serialized form of
  // that string.
  EXPECT_EQ(answer("export_audit_logs"), boost::json::serialize(value(expected)));
}

TEST_F(CommandsTest, AnEmptyPasswordIsRefusedAndNothingChanges) {
  // An empty password is refused, and no hash is stored in the auth service or the settings.
  EXPECT_EQ(answer("set_connection_password", parse(R"({"password":""})")),
            "error: The connection password cannot be empty");
  EXPECT_FALSE(state_->auth->connection_password_hash());
  EXPECT_FALSE(state_->settings->get().security.unattended_password_hash);
}

TEST_F(CommandsTest, ANewPasswordIsStoredThenPutInForce) {
  EXPECT_EQ(answer("set_connection_password", parse(R"({"password":"first secret"})")), "null");
  const auto first = state_->auth->connection_password_hash();
  ASSERT_TRUE(first);
  // The stored hash is 97 characters long and begins with the argon2id parameter prefix.
  EXPECT_EQ(first->size(), 97u);
  EXPECT_TRUE(first->starts_with("$argon2id$v=19$m=19456,t=2,p=1$")) << *first;
  // The same hash is in force in the auth service, the settings and the network side's security.
  EXPECT_EQ(state_->settings->get().security.unattended_password_hash, first);
  EXPECT_EQ(state_->network->security().unattended_password_hash, first);
  // Setting a password also turns require_password on.
  EXPECT_TRUE(state_->settings->get().security.require_password);

  // Same password, fresh salt.
  EXPECT_EQ(answer("set_connection_password", parse(R"({"password":"first secret"})")), "null");
  const auto again = state_->auth->connection_password_hash();
  // The same password gives a new hash because the salt differs; the first 31 characters, the
  // parameter prefix, stay the same.
  EXPECT_NE(again, first);
  EXPECT_EQ(again->substr(0, 31), first->substr(0, 31));
}

TEST_F(CommandsTest, APasswordThatCannotBeSavedLeavesTheOldOneInForce) {
  ASSERT_EQ(answer("set_connection_password", parse(R"({"password":"old"})")), "null");
  const auto old = state_->auth->connection_password_hash();
  {
    // The pool is exhausted only inside this block, so the checks after it read normally.
    const auto held = exhaust_pool();
    const auto refused = answer("set_connection_password", parse(R"({"password":"new"})"));
    EXPECT_TRUE(refused.starts_with("error: Database error: ")) << refused;
    // The error ends by saying the old password is still in force.
    EXPECT_TRUE(refused.ends_with("; the previous connection password is still in force")) << refused;
  }
  // The auth service, the network side and the settings all keep the old hash.
  EXPECT_EQ(state_->auth->connection_password_hash(), old);
  EXPECT_EQ(state_->network->security().unattended_password_hash, old);
  EXPECT_EQ(state_->settings->get().security.unattended_password_hash, old);
}

TEST_F(CommandsTest, DeviceNameWizardAndOneTimeCodes) {
  // The device name is stored as given: an empty name is accepted and spaces are kept.
  EXPECT_EQ(answer("set_device_name", parse(R"({"name":""})")), "null");
  EXPECT_EQ(state_->devices->local_device()->name, "");
  EXPECT_EQ(answer("set_device_name", parse(R"({"name":" Office PC "})")), "null");
  EXPECT_EQ(state_->devices->local_device()->name, " Office PC ");

  auto completed = state_->settings->get();
  completed.general.setup_complete = true;
  ASSERT_TRUE(state_->settings->update(completed).ok());
  const auto before = state_->settings->get();
  ASSERT_TRUE(before.general.setup_complete);
  // reset_setup_wizard clears setup_complete and changes nothing else in the settings.
  EXPECT_EQ(answer("reset_setup_wizard"), "null");
  auto expected = before;
  expected.general.setup_complete = false;
  EXPECT_EQ(state_->settings->get(), expected);

  const auto session = corvane_common::ids::SessionId::from_str("0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d");
  ASSERT_TRUE(session);
  // The step is the current Unix time in seconds divided by 30; for example 95 s gives step 3.
  const auto step = static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count() /
      30);
  const auto code = svc::services::auth::otp_code(otp_key_, session.value(), step);
  // Always differs from the valid code.
  const std::string wrong = code == "000000" ? "000001" : "000000";
  // The plain id and the "SES-" prefixed id both validate.
  for (const std::string id : {"0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d", "SES-0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d"}) {
    EXPECT_EQ(answer("validate_otp", value{{"sessionId", id}, {"otp", code}}), "true") << id;
    EXPECT_EQ(answer("validate_otp", value{{"sessionId", id}, {"otp", wrong}}), "false") << id;
  }
  // A malformed session id is refused before any code check.
  EXPECT_EQ(answer("validate_otp", parse(R"({"sessionId":"abc","otp":"123456"})")), "error: Invalid session ID");
}

TEST_F(CommandsTest, NetworkStatusReadsTheNetworkSide) {
  EXPECT_EQ(answer("get_signaling_state"), R"("Disconnected")");
  const auto lan_ip = corvane_platform::local_lan_ip();
  // When there is no LAN address, the command reports a fixed character instead.
  const std::string ip = lan_ip ? *lan_ip : "\u2014";
  EXPECT_EQ(answer("get_network_addresses"), boost::json::serialize(value{{"local_ip", ip}, {"public_ip", nullptr}}));

  // The LAN side's start as the network start runs it; a listener alone is not the LAN side.
  run_bounded(ui_, state_->network->start_lan_host_listener());
  EXPECT_EQ(parse(answer("get_network_status")).at("lan_online"), false);
  const auto local = *state_->devices->local_device();
  // start_lan_services is what brings the LAN side online.
  ASSERT_TRUE(run_bounded(ui_, state_->network->start_lan_services(local.address, local.name)).ok());
  ASSERT_TRUE(state_->network->lan_online());
  const auto url = state_->network->network_config().signaling_url;
  // The full status object is checked, including its key order.
  EXPECT_EQ(answer("get_network_status"),
            boost::json::serialize(value{{"signaling_state", "Disconnected"},
                                         {"signaling_url", url},
                                         {"registered", false},
                                         {"local_address", state_->devices->local_device()->address},
                                         {"app_version", "0.2.0"},
                                         {"protocol_version", "2.0"},
                                         {"uses_localhost_signaling", false},
                                         {"lan_online", true},
                                         {"local_ip", ip},
                                         {"last_session_end", nullptr}}));
}

TEST_F(CommandsTest, UpdatesAndChat) {
  // check_for_updates answers null.
  EXPECT_EQ(answer("check_for_updates"), "null");

  const std::string uuid = "0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d";
  EXPECT_EQ(answer("get_chat_messages", value{{"sessionId", uuid}}), "[]");
  EXPECT_EQ(answer("get_chat_messages", parse(R"({"sessionId":"abc"})")), "error: Invalid session ID");
  const auto session = corvane_common::ids::SessionId::from_str(uuid);
  const auto sent = state_->chat->send_message(session.value(), "hello");
  ASSERT_TRUE(sent.ok());
  const auto plain = answer("get_chat_messages", value{{"sessionId", uuid}});
  // The plain and "SES-" forms give identical lists.
  EXPECT_EQ(plain, answer("get_chat_messages", value{{"sessionId", "SES-" + uuid}}));
  const auto list = parse(plain).as_array();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(std::string(list[0].at("session_id").as_string()), uuid);
  EXPECT_EQ(std::string(list[0].at("content").as_string()), "hello");
  // The sender id is a 36-character UUID text.
  EXPECT_EQ(list[0].at("sender_id").as_string().size(), 36u);
}

TEST_F(CommandsTest, ShutdownLeavesNothingListening) {
  run_bounded(ui_, state_->network->start_lan_host_listener());
  ASSERT_TRUE(state_->lan_sessions->is_online());
  const auto port = state_->lan_sessions->listen_endpoint().port();

  // What is true at the moment the page hears back: the network side is already down.
  std::promise<std::pair<bool, bool>> seen;
  auto seen_at_answer = seen.get_future();
  ASSERT_TRUE(dispatch(state_,
                       Invocation{"shutdown_app", value(boost::json::object{}),
                                  [&](CommandOutcome outcome) {
                                    EXPECT_EQ(describe(outcome), "null");
                                    seen.set_value({state_->lan_sessions->is_online(), state_->network->registered()});
                                  }},
                       ui_.executor()));
  ASSERT_EQ(seen_at_answer.wait_for(corvane_test::kTestLimit), std::future_status::ready);
  // By the time the page hears back, both the LAN host and the registration are already down.
  EXPECT_EQ(seen_at_answer.get(), std::make_pair(false, false));
  EXPECT_TRUE(state_->network->is_shut_down());
  EXPECT_FALSE(state_->network->lan_online());
  EXPECT_FALSE(state_->lan_sessions->is_online());
  asio::io_context io;
  asio::ip::tcp::socket probe(io);
  boost::system::error_code refused;
  // Connecting to the old port is refused, so the listening socket was closed.
  probe.connect({asio::ip::address_v4::loopback(), port}, refused);
  EXPECT_EQ(refused, asio::error::connection_refused);
  EXPECT_EQ(state_->lifecycle->state(), svc::lifecycle::LifecycleState::Stopped);
  // The container's whole shutdown ran, down to the database, which goes last.
  const auto after = state_->db.get();
  ASSERT_FALSE(after.ok());
  EXPECT_EQ(after.error().to_string(), "Database error: Connection acquire failed: pool is closed");

  // Shut stays shut: a listener start is refused, and a second shutdown answers again.
  run_bounded(ui_, state_->network->start_lan_host_listener());
  EXPECT_FALSE(state_->lan_sessions->is_online());
  EXPECT_FALSE(state_->network->lan_online());
  // A second shutdown still answers null, and the state stays Stopped.
  EXPECT_EQ(answer("shutdown_app"), "null");
  EXPECT_EQ(state_->lifecycle->state(), svc::lifecycle::LifecycleState::Stopped);
}

}  // namespace
}  // namespace corvane_app::commands::testing
