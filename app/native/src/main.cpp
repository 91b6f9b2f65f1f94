// Process entry: logging as start-up sets it up, then the application on the desktop shell.
#include <cstdio>
#include <string>

#include "corvane_app/app_lib.hpp"
#include "corvane_common/config_endpoints.hpp"
#include "corvane_common/logging.hpp"
#include "corvane_common/paths.hpp"
#include "corvane_services/task_failures.hpp"
#include "corvane_shell/compiled_front_end.hpp"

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

  auto paths = corvane_common::paths::AppPaths::resolve();
  if (!paths) {
    CORVANE_ERROR(fmt::format("Failed to initialize Corvane: {}", paths.error().to_string()));
    return 1;
  }
  corvane_shell::ShellOptions options{
      .assets = corvane_shell::compiled_front_end(),
      .website_data_dir = paths->data_dir / "webview",
  };
  // The services and the command layer are joined here; until then the window shows the
  // page and every command answers that it is not found.
  corvane_app_lib::AppParts parts{
      .initialize = [] { return corvane_core::Result<corvane_app_lib::AppServicesPtr>(nullptr); },
  };
  return corvane_app_lib::run(std::move(parts), std::move(options));
}
