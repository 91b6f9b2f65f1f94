// The screen capture and clipboard commands.
#include "command.hpp"
#include "corvane_network/lan_session/lan_host.hpp"
#include "corvane_services/managers/lan_session.hpp"
#include "corvane_services/services/capture.hpp"
#include "corvane_services/services/clipboard.hpp"
#include "corvane_services/services/settings.hpp"

namespace corvane_app::commands {

using corvane_network::lan_session::LanSessionMode;

CORVANE_COMMAND(start_screen_capture) {
  const auto config = state->settings->get();
  auto starting = state->capture->start(corvane_common::config::CaptureSettings::from_display_config(config.display));
  const auto started = co_await std::move(starting);
  if (!started) co_return failure(started.error());
  co_return null_answer();
}

CORVANE_COMMAND(stop_screen_capture) {
  co_await state->capture->stop();
  co_return null_answer();
}

CORVANE_COMMAND(get_capture_frame) {
  const auto& host = state->lan_sessions->host();
  // This PC hosts the current connection while its LAN host serves an approved viewer,
  // whichever transport carries that viewer.
  const bool is_host = host->mode() == LanSessionMode::Host && host->has_approved_peer();
  auto frame = host->remote_frame();
  if (!frame.empty()) co_return CommandOutcome(std::move(frame));
  // A viewer whose host has sent nothing yet, and a PC that hosts nobody, show nothing.
  if (state->lan_sessions->has_remote_session() || !is_host) co_return CommandOutcome(std::vector<std::uint8_t>{});
  auto capturing = state->capture->capture_frame();
  auto captured = co_await std::move(capturing);
  if (!captured) co_return failure(captured.error());
  co_return CommandOutcome(std::move(*captured));
}

CORVANE_COMMAND(read_clipboard) {
  auto reading = state->clipboard->read();
  auto read = co_await std::move(reading);
  if (!read) co_return failure(read.error());
  if (!*read) co_return null_answer();
  co_return boost::json::value(**read);
}

CORVANE_COMMAND(write_clipboard) {
  auto text = args.text("text");
  co_await state->clipboard->write(std::move(text));
  co_return null_answer();
}

}  // namespace corvane_app::commands
