// The app and local-device commands: this computer's device record and what the
// application is.
#include <boost/json/object.hpp>

#include "command.hpp"
#include "corvane_common/config_endpoints.hpp"
#include "corvane_services/lifecycle.hpp"
#include "corvane_services/services/device.hpp"
#include "local_commands.hpp"

namespace corvane_app::commands {

// The record is read on the blocking pool, which holds device_service until the read returns.
Answer get_local_device(const State& state) {
  auto reading = on_pool(state->device_service, [](auto& service) { return service.get_local_device(); });
  co_return answer(co_await std::move(reading));
}

Answer get_app_info(const State& state) {
  // The lifecycle state is read right here, without the pool, and the page gets its display name,
  // not the state value.
  const auto lifecycle = corvane_services::lifecycle::display_name(state->lifecycle->state());
  co_return boost::json::value(boost::json::object{
      {"name", kAppName},
      {"version", corvane_common::config::kAppVersion},
      {"build_date", kBuildDate},
      {"lifecycle_state", lifecycle},
  });
}

}  // namespace corvane_app::commands
