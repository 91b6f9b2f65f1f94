// Process entry. Until the desktop shell exists, this sets up logging as start-up does and
// reports the version.
#include <cstdio>
#include <string>

#include "corvane_common/config_endpoints.hpp"
#include "corvane_common/logging.hpp"
#include "corvane_services/task_failures.hpp"

CORVANE_LOG_TARGET("corvane_app_lib");

int main() {
  namespace logging = corvane_common::logging;
  if (auto started = logging::init({.log_to_file = true, .json = false, .level = logging::LogLevel::Info});
      !started) {
    std::fprintf(stderr, "Logging init failed: %s\n", std::string(started.error().text()).c_str());
    return 1;
  }
  corvane_services::log_task_failures();
  CORVANE_INFO("Initializing Corvane", field("version", corvane_common::config::kAppVersion));
  return 0;
}
