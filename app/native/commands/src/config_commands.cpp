// The configuration commands: the live configuration for the page, and a changed one
// saved and then pushed into the services that keep copies of their own.
#include <boost/json/parse.hpp>

#include "command.hpp"
#include "corvane_common/config_json.hpp"
#include "corvane_network/signaling/client.hpp"
#include "corvane_services/managers/lan_session.hpp"
#include "corvane_services/managers/network.hpp"
#include "corvane_services/services/settings.hpp"
#include "local_commands.hpp"

namespace corvane_app::commands {

using corvane_common::config::AppConfig;
using corvane_core::CoreError;

namespace {

// What the page sees in place of a stored password hash.
constexpr std::string_view kHashShown = "set";

// Pushes the saved configuration into the running copies; the network part last, as it may
// restart signalling and wait for that.
boost::asio::awaitable<corvane_core::Result<void>> put_in_force(const State& state, const AppConfig& saved) {
  state->lan_sessions->set_capture_settings(corvane_common::config::CaptureSettings::from_display_config(saved.display));
  state->network->set_security(saved.security);
  co_await state->network->sync_host_password();
  auto applying = state->network->apply_network_config(saved.network);
  co_return co_await std::move(applying);
}

// The URL the store will hold (stale ones repaired) is the one the client will use, so
// that one is checked, before anything changes. An empty one means no server.
std::optional<CommandOutcome> url_refusal(const AppConfig& config) {
  AppConfig stored = config;
  stored.migrate();
  if (stored.network.signaling_url.empty()) return std::nullopt;
  auto usable = corvane_network::signaling::check_url(stored.network.signaling_url);
  if (usable) return std::nullopt;
  return failure(CoreError::config("Signaling URL cannot be used: " + std::string(usable.error().text())));
}

}  // namespace

Answer get_config(const State& state) {
  AppConfig config = state->settings->get();
  if (config.security.unattended_password_hash) config.security.unattended_password_hash = std::string(kHashShown);
  auto text = corvane_common::config::to_compact_json(config);
  if (!text) co_return failure(text.error());
  co_return boost::json::parse(*text);
}

// GCC 12 warns that this frame's delete does not match its new, though both are the
// awaitable frame's own pair: a false warning on coroutines that hold a whole AppConfig.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
Answer update_config(const State& state, AppConfig config) {
  const AppConfig before = state->settings->get();
  // Only the password command sets the hash; the page sends back the "set" it was shown.
  config.security.unattended_password_hash = before.security.unattended_password_hash;
  if (auto refusal = url_refusal(config)) co_return *refusal;

  auto saving = on_pool(state->settings, [config = std::move(config)](auto& settings) { return settings.update(config); });
  auto saved = co_await std::move(saving);
  const AppConfig live = state->settings->get();
  if (!saved && live == before) co_return failure(saved.error());
  // Saved, or saved to the database with only the file behind: what is stored goes into
  // force either way, so the running services never disagree with it.
  auto enforcing = put_in_force(state, live);
  auto enforced = co_await std::move(enforcing);
  if (!saved) co_return failure(saved.error());
  co_return answer(enforced);
}
#pragma GCC diagnostic pop

}  // namespace corvane_app::commands
