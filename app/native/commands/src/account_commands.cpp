// The connection password, the device name, the setup wizard and one-time codes.
#include "command.hpp"
#include "corvane_common/ids.hpp"
#include "corvane_crypto/password_key.hpp"
#include "corvane_services/managers/network.hpp"
#include "corvane_services/services/auth.hpp"
#include "corvane_services/services/device.hpp"
#include "corvane_services/services/settings.hpp"

namespace corvane_app::commands {

// The new password is stored first and put in force only once stored, so that what the
// host demands is always what a restart would demand too.
CORVANE_COMMAND(set_connection_password) {
  auto password = args.text("password");
  if (password.empty()) co_return failure("The connection password cannot be empty");
  auto hashing = on_pool([password = std::move(password)] { return corvane_crypto::hash_password(password); });
  const auto phc = co_await std::move(hashing);
  if (!phc) co_return failure(phc.error());

  auto settings = state->settings;
  auto saving = on_pool(settings, [phc = *phc](auto& service) { return service.set_password_hash(phc); });
  const auto saved = co_await std::move(saving);
  // A save that failed after the database row took the hash (the file mirror) has stored it.
  const auto config = settings->get();
  if (!saved && config.security.unattended_password_hash != *phc) {
    co_return failure(saved.error().to_string() + "; the previous connection password is still in force");
  }
  state->auth->set_connection_password_hash(*phc);
  state->network->set_security(config.security);
  co_await state->network->sync_host_password();
  if (!saved) co_return failure(saved.error());
  co_return null_answer();
}

CORVANE_COMMAND(set_device_name) {
  auto name = args.text("name");
  auto saving = on_pool(state->device_service, [name](auto& devices) { return devices.set_device_name(name); });
  const auto saved = co_await std::move(saving);
  if (!saved) co_return failure(saved.error());
  // Nearby peers hear the saved name from the next beacon on, not only after a restart.
  if (const auto discovery = state->network->discovery()) discovery->set_local_name(std::move(name));
  co_return null_answer();
}

CORVANE_COMMAND(reset_setup_wizard) {
  auto settings = state->settings;
  auto config = settings->get();
  config.general.setup_complete = false;
  auto saving = on_pool(settings, [config = std::move(config)](auto& service) { return service.update(config); });
  const auto saved = co_await std::move(saving);
  if (!saved) co_return failure(saved.error());
  co_return null_answer();
}

CORVANE_COMMAND(validate_otp) {
  const auto session_text = args.text("sessionId");
  const auto otp = args.text("otp");
  const auto session_id = corvane_common::ids::SessionId::from_str(session_text);
  if (!session_id) co_return failure(std::string(kInvalidSessionId));
  const auto valid = state->auth->validate_otp(session_id.value(), otp);
  if (!valid) co_return failure(valid.error());
  co_return boost::json::value(*valid);
}

}  // namespace corvane_app::commands
