// The remote input commands. They act only while this PC views a remote host: without a
// session they answer kNoRemoteSession and inject nothing here, so the local pointer never
// jumps to where the remote picture was clicked after a session has ended.
#include "command.hpp"
#include "corvane_app/commands/key_codes.hpp"
#include "corvane_network/lan_session/wire.hpp"
#include "corvane_services/managers/lan_session.hpp"

namespace corvane_app::commands {
namespace {

namespace ls = corvane_network::lan_session;

CommandOutcome send_to_remote(const State& state, ls::LanRecordKind kind, ls::Bytes payload) {
  if (!state->lan_sessions->has_remote_session()) return failure(std::string(kNoRemoteSession));
  const auto sent = state->lan_sessions->send_record(ls::kind_byte(kind), std::move(payload));
  if (!sent) return failure(sent.error());
  return null_answer();
}

}  // namespace

CORVANE_COMMAND(send_mouse_move) {
  const auto x = args.i32("x");
  const auto y = args.i32("y");
  co_return send_to_remote(state, ls::LanRecordKind::MouseMove, ls::encode_mouse_move(x, y));
}

CORVANE_COMMAND(send_mouse_button) {
  const auto button = args.u8("button");
  const bool pressed = args.boolean("pressed");
  co_return send_to_remote(state, ls::LanRecordKind::MouseButton, ls::encode_mouse_button(button, pressed));
}

CORVANE_COMMAND(send_key_event) {
  const auto code = args.text("code");
  const auto key_code = args.u32("keyCode");
  const bool pressed = args.boolean("pressed");
  const auto key = translate_key_code(code, key_code);
  co_return send_to_remote(state, ls::LanRecordKind::Key,
                           ls::encode_key(key.virtual_key, pressed, key.scan_code, key.extended));
}

CORVANE_COMMAND(send_mouse_scroll) {
  const auto dx = args.i32("deltaX");
  const auto dy = args.i32("deltaY");
  co_return send_to_remote(state, ls::LanRecordKind::Scroll, ls::encode_scroll(dx, dy));
}

CORVANE_COMMAND(send_ctrl_alt_del) {
  co_return failure("Ctrl+Alt+Del is not supported yet");
}

}  // namespace corvane_app::commands
