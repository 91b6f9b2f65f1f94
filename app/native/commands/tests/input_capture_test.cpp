// The remote input, capture and clipboard commands on a real X server: input goes only to
// a viewed remote host as records, the frame command answers the remote host's newest
// frame as raw bytes, and the clipboard round-trips through the real selection.
#include <gtest/gtest.h>

#include "commands_fixture.hpp"
#include "corvane_app/commands/key_codes.hpp"
#include "corvane_network/lan_session/host_event.hpp"
#include "remote_host.hpp"

namespace corvane_app::commands::testing {
namespace {

using boost::json::parse;
using Event = ls::HostEvent;

// Each row gives a key name, a raw key code and the expected translation. A name that matches the
// table gives its fixed triple whatever the raw number is: KeyA with 999 still gives its row.
// Names that match nothing ("Pause", the empty name, lower-case "keya", "F13") fall back to the
// raw key code, with zero as the second field and false as the third. So matching is exact and
// case-sensitive.
TEST(KeyCodes, TableRowsAndFallback) {
  struct Case {
    const char* code;
    std::uint32_t key_code;
    TranslatedKey expected;
  };
  for (const auto& c : std::initializer_list<Case>{
           {"KeyA", 999, {0x41, 0x1E, false}},     {"KeyZ", 0, {0x5A, 0x2C, false}},
           {"KeyM", 0, {0x4D, 0x32, false}},       {"Digit0", 0, {0x30, 0x0B, false}},
           {"Digit1", 0, {0x31, 0x02, false}},     {"F10", 0, {0x79, 0x44, false}},
           {"F11", 0, {0x7A, 0x57, false}},        {"F12", 0, {0x7B, 0x58, false}},
           {"Numpad0", 0, {0x60, 0x52, false}},    {"Numpad7", 0, {0x67, 0x47, false}},
           {"ArrowUp", 0, {0x26, 0x48, true}},     {"ShiftLeft", 0, {0xA0, 0x2A, false}},
           {"Enter", 0, {0x0D, 0x1C, false}},      {"NumpadEnter", 0, {0x0D, 0x1C, true}},
           {"ControlRight", 0, {0xA3, 0x1D, true}}, {"Quote", 0, {0xDE, 0x28, false}},
           {"Pause", 19, {19, 0, false}},          {"", 65, {65, 0, false}},
           {"keya", 7, {7, 0, false}},             {"F13", 124, {124, 0, false}},
       }) {
    // Streaming c.code names the failing row; otherwise the loop would report only the mismatched
    // values.
    EXPECT_EQ(translate_key_code(c.code, c.key_code), c.expected) << c.code;
  }
}

// With no viewed remote host, every input command gives the same session error. The test then
// checks that the local pointer did not move and the injector holds no keys, so the refusal comes
// before anything reaches this desktop.
TEST_F(CommandsTest, WithoutARemoteSessionInputIsRefusedAndNothingMovesHere) {
  // Taken before the commands, so any local injection would show as a change in position.
  const auto before = xvfb_.pointer_location();
  for (const auto& [command, arguments] : std::initializer_list<std::pair<const char*, const char*>>{
           {"send_mouse_move", R"({"x":37,"y":41})"},
           {"send_mouse_button", R"({"button":0,"pressed":true})"},
           {"send_mouse_button", R"({"button":7,"pressed":true})"},
           {"send_key_event", R"({"code":"ShiftLeft","keyCode":16,"pressed":true})"},
           {"send_mouse_scroll", R"({"deltaX":0,"deltaY":3})"},
       }) {
    EXPECT_EQ(answer(command, parse(arguments)), "error: No remote session") << command;
  }
  EXPECT_EQ(xvfb_.pointer_location(), before);
  // An empty held-key set shows that the ShiftLeft press was not recorded locally either.
  EXPECT_TRUE(state_->input->injector()->held_keys().empty());
  EXPECT_EQ(answer("send_ctrl_alt_del"), "error: Ctrl+Alt+Del is not supported yet");
}

// While viewing, each input command answers "null" and produces exactly one host event, which the
// RemoteHost reads back in order.
TEST_F(CommandsTest, WhileViewingInputReachesTheRemoteHostAsRecords) {
  RemoteHost remote(ui_);
  // Connects the RemoteHost as the host viewed by this side's LAN session host; every later step
  // depends on this succeeding.
  ASSERT_TRUE(remote.view_from(state_->lan_sessions->host()).ok());
  const auto before = xvfb_.pointer_location();
  struct Case {
    const char* command;
    const char* arguments;
    Event::Value expected;
  };
  for (const auto& c : std::initializer_list<Case>{
           {"send_key_event", R"({"code":"KeyA","keyCode":1,"pressed":true})", Event::Key{0x41, true, 0x1E, false}},
           {"send_key_event", R"({"code":"ArrowUp","keyCode":38,"pressed":false})", Event::Key{0x26, false, 0x48, true}},
           {"send_key_event", R"({"code":"Pause","keyCode":19,"pressed":true})", Event::Key{19, true, 0, false}},
           {"send_key_event", R"({"code":"","keyCode":65,"pressed":true})", Event::Key{65, true, 0, false}},
           {"send_mouse_move", R"({"x":-5,"y":10})", Event::MouseMove{-5, 10}},
           {"send_mouse_button", R"({"button":7,"pressed":true})", Event::MouseButton{7, true}},
           {"send_mouse_scroll", R"({"deltaX":-2,"deltaY":300})", Event::Scroll{-2, 300}},
       }) {
    // An assert rather than an expect, because after a failed command next_event would wait for an
    // event that never comes.
    ASSERT_EQ(answer(c.command, parse(c.arguments)), "null") << c.command;
    // An empty result means no event reached the remote host, so it is checked before being
    // dereferenced.
    const auto event = remote.next_event();
    ASSERT_TRUE(event) << c.command;
    EXPECT_EQ(event->value, c.expected) << c.command << " " << c.arguments;
  }
  EXPECT_EQ(answer("send_ctrl_alt_del"), "error: Ctrl+Alt+Del is not supported yet");
  // The viewer's own desktop was never touched.
  EXPECT_EQ(xvfb_.pointer_location(), before);

  // Once the session is over, the same call no longer reaches anything.
  run_bounded(ui_, state_->lan_sessions->host()->reset());
  // The same command that was forwarded above now fails, so input is tied to a live session.
  EXPECT_EQ(answer("send_mouse_move", parse(R"({"x":1,"y":2})")), "error: No remote session");
}

// get_capture_frame answers only with the remote host's newest frame. It gives "bytes: 0" while no
// remote frame exists, even though local capture is running, and the raw bytes once one arrives.
TEST_F(CommandsTest, TheFrameIsTheRemoteHostsNewestWhileViewing) {
  // Local capture is started first, so a fallback to a local frame would be visible as a non-empty
  // answer.
  ASSERT_EQ(answer("start_screen_capture"), "null");
  // Neither viewing nor hosting anyone: nothing to show, though local capture runs.
  EXPECT_EQ(answer("get_capture_frame"), "bytes: 0");

  RemoteHost remote(ui_);
  ASSERT_TRUE(remote.view_from(state_->lan_sessions->host()).ok());
  // No frame from the host yet: nothing, not a local capture.
  EXPECT_EQ(answer("get_capture_frame"), "bytes: 0");

  // A small arbitrary buffer; it is compared byte for byte, so its content carries no meaning.
  const std::vector<std::uint8_t> image{0xFF, 0xD8, 1, 2, 3, 0xFF, 0xD9};
  // The host approves the key holder once its side of the handshake is through.
  ASSERT_TRUE(corvane_test::wait_until([&] { return remote.host()->queue_frame(image); }));
  // Waits until this side has stored the frame; before then the command could still answer empty.
  ASSERT_TRUE(corvane_test::wait_until([&] { return !state_->lan_sessions->host()->remote_frame().empty(); }));
  // Two reads return the same bytes, so reading the frame does not consume it.
  for (int i = 0; i < 2; ++i) {
    const auto frame = call("get_capture_frame");
    // call returns a variant, and describe prints whichever other alternative came back if it is
    // not a byte vector.
    ASSERT_TRUE(std::holds_alternative<std::vector<std::uint8_t>>(frame)) << describe(frame);
    EXPECT_EQ(std::get<std::vector<std::uint8_t>>(frame), image);
  }
}

// The capture start reads the monitor index and compression from the current settings, so settings
// saved beforehand decide what starts.
TEST_F(CommandsTest, CaptureStartsWithTheDisplaySettingsAndReportsAMissingMonitor) {
  auto config = state_->settings->get();
  config.display.monitor_index = 5;
  ASSERT_TRUE(state_->settings->update(config).ok());
  // An index with no matching monitor fails the start, and the error names the index.
  EXPECT_EQ(answer("start_screen_capture"), "error: Capture error: Monitor 5 was not found");

  config.display.monitor_index = 0;
  // The compression setting chooses the encoder for captured frames.
  config.display.compression = "webp";
  ASSERT_TRUE(state_->settings->update(config).ok());
  EXPECT_EQ(answer("start_screen_capture"), "null");
  auto frame = run_bounded(ui_, state_->capture->capture_frame());
  ASSERT_TRUE(frame.ok());
  ASSERT_GT(frame->size(), 12u);
  // Bytes 8 to 12 of a WebP file hold the "WEBP" tag of its RIFF header, so this shows the
  // compression setting reached the encoder.
  EXPECT_EQ(std::string(frame->begin() + 8, frame->begin() + 12), "WEBP");

  EXPECT_EQ(answer("stop_screen_capture"), "null");
  // A second stop also answers "null", so stopping is idempotent.
  EXPECT_EQ(answer("stop_screen_capture"), "null");
  // After stopping, capture_frame fails instead of returning an old frame.
  frame = run_bounded(ui_, state_->capture->capture_frame());
  ASSERT_FALSE(frame.ok());
  EXPECT_EQ(frame.error().to_string(), "Capture error: Capture is not running");
}

TEST_F(CommandsTest, ClipboardRoundTripsThroughTheSystemClipboard) {
  // An empty clipboard reads as JSON null.
  EXPECT_EQ(answer("read_clipboard"), "null");
  // The missing text key is rejected during argument parsing, and the next read shows the
  // clipboard was left empty.
  EXPECT_EQ(answer("write_clipboard", parse(R"({})")),
            "error: invalid args `text` for command `write_clipboard`: command write_clipboard missing required key "
            "text");
  EXPECT_EQ(answer("read_clipboard"), "null");
  // Includes multi-byte UTF-8 characters, to show that the bytes survive the system selection
  // unchanged.
  const std::string text = "abc \xF0\x9F\x98\x80 \xE2\x80\x94";
  EXPECT_EQ(answer("write_clipboard", boost::json::value{{"text", text}}), "null");
  // The read answers with the same text serialized as a JSON string.
  EXPECT_EQ(answer("read_clipboard"), boost::json::serialize(boost::json::value(text)));
}

}  // namespace
}  // namespace corvane_app::commands::testing
