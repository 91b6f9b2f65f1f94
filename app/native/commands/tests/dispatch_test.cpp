// The command frame: exact name matching, argument reading by camelCase key with the
// page's texts, answers of every shape, and one answer per call whatever happens.
#include <gtest/gtest.h>

#include <thread>

#include "commands_fixture.hpp"
#include "corvane_runtime/task.hpp"
#include "corvane_test/temp_dir.hpp"

namespace corvane_app::commands::testing {
namespace {

using boost::json::object;
using boost::json::value;

// Each name below differs from a real command by case, surrounding spaces, a shortened form or
// extra bytes, or is empty or unknown; dispatch must turn every one of them down by returning
// false and must never call the reply callback.
TEST_F(CommandsTest, OnlyExactNamesAreCommands) {
  // The last name is built with an explicit length of 18, so it keeps a NUL byte after the 17
  // visible characters of get_chat_messages; a comparison that stopped at the first NUL would
  // wrongly accept it.
  for (const std::string& name : std::vector<std::string>{"Get_chat_messages", "get_chat_messages ", " get_chat_messages",
                                                          "get_chat", "GET_CHAT_MESSAGES", "", "unknown_command",
                                                          std::string("get_chat_messages\0", 18)}) {
    // Records whether the reply callback fired; a refused name has to be reported only through
    // dispatch's return value, with no answer sent.
    bool answered = false;
    EXPECT_FALSE(dispatch(state_, Invocation{name, value(object{}), [&](CommandOutcome) { answered = true; }},
                          ui_.executor()))
        << name;
    EXPECT_FALSE(answered) << name;
  }
  // A real command still answers after all the refusals, so the false returns above come from the
  // names and not from a broken fixture.
  EXPECT_EQ(answer("check_for_updates"), "null");
}

// One refused call: the command, its arguments as JSON text, and the expected error without the
// "error: " prefix that the test adds.
struct ArgumentCase {
  const char* command;
  const char* arguments;  // JSON
  const char* expected;
};

// Parameterised over ArgumentCase while keeping CommandsTest's services and its answer helper.
class ArgumentTest : public CommandsTest, public ::testing::WithParamInterface<ArgumentCase> {};

TEST_P(ArgumentTest, UnreadableArgumentsAreRefusedBeforeTheBodyRuns) {
  const auto& c = GetParam();
  // The texts name the camelCase key the command reads: "session_id" where "sessionId" is read
  // reports sessionId as missing, and a top-level array reads as if the key were missing.
  EXPECT_EQ(answer(c.command, boost::json::parse(c.arguments)), std::string("error: ") + c.expected) << c.arguments;
  // Nothing was queued or moved by a refused call.
  EXPECT_TRUE(state_->transfers->queued().empty());
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ArgumentTest,
    ::testing::Values(
        ArgumentCase{"get_chat_messages", R"({"session_id":"SES-1"})",
                     "invalid args `sessionId` for command `get_chat_messages`: command get_chat_messages missing "
                     "required key sessionId"},
        ArgumentCase{"get_chat_messages", R"(["sessionId"])",
                     "invalid args `sessionId` for command `get_chat_messages`: command get_chat_messages missing "
                     "required key sessionId"},
        ArgumentCase{"get_chat_messages", R"({"sessionId":null})",
                     "invalid args `sessionId` for command `get_chat_messages`: invalid type: null, expected a string"},
        ArgumentCase{"send_mouse_move", R"({"x":1.5,"y":0})",
                     "invalid args `x` for command `send_mouse_move`: invalid type: floating point `1.5`, expected i32"},
        ArgumentCase{"send_mouse_move", R"({"x":2147483648,"y":0})",
                     "invalid args `x` for command `send_mouse_move`: invalid value: integer `2147483648`, expected "
                     "i32"},
        ArgumentCase{"send_mouse_move", R"({"x":-2147483649,"y":0})",
                     "invalid args `x` for command `send_mouse_move`: invalid value: integer `-2147483649`, expected "
                     "i32"},
        ArgumentCase{"send_mouse_move", R"({"x":1,"y":18446744073709551615})",
                     "invalid args `y` for command `send_mouse_move`: invalid value: integer `18446744073709551615`, "
                     "expected i32"},
        ArgumentCase{"send_mouse_move", R"({})",
                     "invalid args `x` for command `send_mouse_move`: command send_mouse_move missing required key x"},
        ArgumentCase{"send_mouse_move", R"({"x":3.0,"y":0})",
                     "invalid args `x` for command `send_mouse_move`: invalid type: floating point `3.0`, expected i32"},
        ArgumentCase{"send_mouse_button", R"({"button":-1,"pressed":true})",
                     "invalid args `button` for command `send_mouse_button`: invalid value: integer `-1`, expected u8"},
        ArgumentCase{"send_mouse_button", R"({"button":256,"pressed":true})",
                     "invalid args `button` for command `send_mouse_button`: invalid value: integer `256`, expected u8"},
        ArgumentCase{"send_mouse_button", R"({"button":1,"pressed":"yes"})",
                     "invalid args `pressed` for command `send_mouse_button`: invalid type: string \"yes\", expected a "
                     "boolean"},
        ArgumentCase{"send_key_event", R"({"code":"KeyA","keyCode":-1,"pressed":true})",
                     "invalid args `keyCode` for command `send_key_event`: invalid value: integer `-1`, expected u32"},
        ArgumentCase{"send_key_event", R"({"code":"KeyA","key_code":65,"pressed":true})",
                     "invalid args `keyCode` for command `send_key_event`: command send_key_event missing required "
                     "key keyCode"},
        ArgumentCase{"send_mouse_scroll", R"({"delta_x":1,"delta_y":1})",
                     "invalid args `deltaX` for command `send_mouse_scroll`: command send_mouse_scroll missing "
                     "required key deltaX"},
        ArgumentCase{"queue_file_upload", R"({"fileName":"a.txt","data":[1,256]})",
                     "invalid args `data` for command `queue_file_upload`: invalid value: integer `256`, expected u8"},
        ArgumentCase{"queue_file_upload", R"({"fileName":"a.txt","data":[-1]})",
                     "invalid args `data` for command `queue_file_upload`: invalid value: integer `-1`, expected u8"},
        ArgumentCase{"queue_file_upload", R"({"fileName":"a.txt","data":[1.5]})",
                     "invalid args `data` for command `queue_file_upload`: invalid type: floating point `1.5`, "
                     "expected u8"},
        ArgumentCase{"queue_file_upload", R"({"fileName":"a.txt","data":"abc"})",
                     "invalid args `data` for command `queue_file_upload`: invalid type: string \"abc\", expected a "
                     "sequence"},
        ArgumentCase{"queue_file_upload", R"({"data":[]})",
                     "invalid args `fileName` for command `queue_file_upload`: command queue_file_upload missing "
                     "required key fileName"},
        ArgumentCase{"get_transfer_progress", R"({"transferId":7})",
                     "invalid args `transferId` for command `get_transfer_progress`: invalid type: integer `7`, "
                     "expected a string"},
        ArgumentCase{"connect_to_device", R"({"password":"pw"})",
                     "invalid args `address` for command `connect_to_device`: command connect_to_device missing "
                     "required key address"},
        ArgumentCase{"connect_to_device", R"({"address":"123456789","password":42})",
                     "invalid args `password` for command `connect_to_device`: invalid type: integer `42`, expected a "
                     "string"},
        ArgumentCase{"probe_lan_device", R"({"IP":"10.0.0.1"})",
                     "invalid args `ip` for command `probe_lan_device`: command probe_lan_device missing required key "
                     "ip"},
        ArgumentCase{"respond_connection_request", R"({"session_id":"SES-1","accept":true})",
                     "invalid args `sessionId` for command `respond_connection_request`: command "
                     "respond_connection_request missing required key sessionId"},
        ArgumentCase{"respond_connection_request", R"({"sessionId":"SES-1","accept":"true"})",
                     "invalid args `accept` for command `respond_connection_request`: invalid type: string \"true\", "
                     "expected a boolean"},
        ArgumentCase{"write_clipboard", R"({"text":{"a":1}})",
                     "invalid args `text` for command `write_clipboard`: invalid type: map, expected a string"}));

TEST_F(CommandsTest, ABytesPayloadIsNoArgumentObject) {
  // A bytes payload has no keys to read, so the error names the command's required key and says a
  // bytes payload was used.
  EXPECT_EQ(answer("get_transfer_progress", std::vector<std::uint8_t>{1, 2}),
            "error: invalid args `transferId` for command `get_transfer_progress`: command get_transfer_progress "
            "expected a value for key transferId but the IPC call used a bytes payload");
  // A command without arguments does not look at the payload.
  EXPECT_EQ(answer("check_for_updates", std::vector<std::uint8_t>{1}), "null");
}

TEST_F(CommandsTest, ExtraKeysAreIgnored) {
  // The unknown key z, and X, which differs from x only in case, are both ignored. The arguments
  // read fine, so the call reaches the body, and the body fails because no session is open.
  EXPECT_EQ(answer("send_mouse_move", boost::json::parse(R"({"x":-5,"y":10,"z":"extra","X":1})")),
            "error: No remote session");
  EXPECT_EQ(answer("check_for_updates", boost::json::parse(R"({"anything":[1,2]})")), "null");
}

// Bodies that produce no value answer JSON null; an unknown transfer id gives null rather than an
// error.
TEST_F(CommandsTest, BodiesWithoutAValueAnswerNull) {
  EXPECT_EQ(answer("stop_screen_capture"), "null");
  EXPECT_EQ(answer("get_transfer_progress", boost::json::parse(R"({"transferId":"none"})")), "null");
  // answers_ counts the replies seen by the fixture's helper; exactly two for two calls shows that
  // neither call answered twice.
  EXPECT_EQ(answers_->load(), 2);
}

TEST_F(CommandsTest, CallsRunConcurrentlyAndEachAnswersOnce) {
  // Two frame calls at once, among a burst of others; every call answers exactly once.
  constexpr int kCalls = 40;
  // future i belongs to call i, so the later check can tell each call's command from the parity of
  // i.
  std::vector<std::future<CommandOutcome>> futures;
  std::atomic<int> answers{0};
  for (int i = 0; i < kCalls; ++i) {
    // The promise sits behind a shared_ptr so the callback's copy outlives this iteration; a
    // second set_value on a promise throws, so a double answer would show up.
    auto answered = std::make_shared<std::promise<CommandOutcome>>();
    futures.push_back(answered->get_future());
    // Even calls ask for a capture frame and odd calls for the session logs; with nothing captured
    // and no logs, the answers are "bytes: 0" and "[]".
    const std::string name = i % 2 == 0 ? "get_capture_frame" : "get_session_logs";
    ASSERT_TRUE(dispatch(state_, Invocation{name, value(object{}), [answered, &answers](CommandOutcome outcome) {
                           ++answers;
                           answered->set_value(std::move(outcome));
                         }},
                         ui_.executor()));
  }
  for (int i = 0; i < kCalls; ++i) {
    // kTestLimit bounds the wait, so a call that never answers fails the test instead of hanging
    // it.
    ASSERT_EQ(futures[i].wait_for(corvane_test::kTestLimit), std::future_status::ready);
    EXPECT_EQ(describe(futures[i].get()), i % 2 == 0 ? "bytes: 0" : "[]");
  }
  // Every future was ready and the callback count equals kCalls, so each call answered exactly
  // once.
  EXPECT_EQ(answers.load(), kCalls);
}

// The runtime is never started, so the dispatched task stays queued until the runtime is
// destroyed. The caller must still get exactly one answer, and that answer is an error saying the
// call was cut off.
TEST(CommandFrame, ACallCutOffWithItsRuntimeStillAnswers) {
  std::vector<std::string> answers;
  {
    // Never started: the task is queued and goes with the runtime.
    corvane_test::TempDir dir;
    corvane_runtime::Runtime runtime("commands-cut", 1);
    // Only the database and an in-memory audit log are filled in, since the body of
    // send_ctrl_alt_del never gets to run here.
    auto state = std::make_shared<svc::app::AppServices>(
        svc::app::AppServices{.db = corvane_db::DbPool::open(dir / "corvane.db").value(),
                              .audit = corvane_common::audit::AuditLog::memory_only()});
    ASSERT_TRUE(dispatch(state,
                         Invocation{"send_ctrl_alt_del", value(object{}),
                                    [&](CommandOutcome outcome) { answers.push_back(describe(outcome)); }},
                         runtime.executor()));
    // With no started threads, nothing can answer while the runtime is still alive.
    EXPECT_TRUE(answers.empty());
  }
  // Leaving the scope destroys the runtime and drops the queued task, and dropping it produces
  // exactly one answer.
  ASSERT_EQ(answers.size(), 1u);
  // The error names the command that was cut off.
  EXPECT_EQ(answers[0], "error: Command send_ctrl_alt_del was cut off before it answered");
}

}  // namespace
}  // namespace corvane_app::commands::testing
