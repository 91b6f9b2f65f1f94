// Process entry: logging as start-up sets it up, then the application on the desktop shell.
// `--automation` lets a WebDriver session drive the window; only tests start it so.
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>

#include "corvane_app/app_lib.hpp"
#include "corvane_app/commands/dispatch.hpp"
#include "corvane_common/config_endpoints.hpp"
#include "corvane_common/logging.hpp"
#include "corvane_common/paths.hpp"
#include "corvane_services/app/initialize.hpp"
#include "corvane_services/managers/network.hpp"
#include "corvane_services/task_failures.hpp"
#include "corvane_shell/compiled_front_end.hpp"
#include "corvane_shell/compiled_tray_icon.hpp"

CORVANE_LOG_TARGET("corvane_app_lib");

int main(int argc, char** argv) {
  bool automation = false;
  for (int i = 1; i < argc; ++i) {
    if (std::string_view(argv[i]) == "--automation") {
      automation = true;
    } else {
      std::fprintf(stderr, "Unknown argument ignored: %s\n", argv[i]);
    }
  }
  // The one place the data folder is resolved: everything below is handed this one.
  auto paths = corvane_common::paths::AppPaths::resolve();
  namespace logging = corvane_common::logging;
  if (auto started = logging::init({.log_to_file = true, .json = false, .level = logging::LogLevel::Info},
                                   paths ? std::optional(*paths) : std::nullopt);
      !started) {
    std::fprintf(stderr, "Logging init failed: %s\n", std::string(started.error().text()).c_str());
    return 1;
  }
  corvane_services::log_task_failures();

  if (!paths) {
    CORVANE_ERROR(fmt::format("Failed to initialize Corvane: {}", paths.error().to_string()));
    return 1;
  }
  corvane_shell::ShellOptions options{
      .assets = corvane_shell::compiled_front_end(),
      .tray_icon = corvane_shell::compiled_tray_icon(),
      .website_data_dir = paths->data_dir / "webview",
      .automation_allowed = automation,
  };
  corvane_app_lib::AppParts parts{
      .initialize = [paths = *paths]() -> corvane_core::Result<corvane_app_lib::AppServicesPtr> {
        auto services = corvane_services::app::initialize(paths);
        if (!services) return std::move(services).error();
        return std::make_shared<corvane_services::app::AppServices>(std::move(*services));
      },
      .dispatch = &corvane_app::commands::dispatch,
      // The network thread already runs the start; this second request from the UI runtime
      // returns at once unless signalling still needs attaching.
      .start_network =
          [](corvane_app_lib::AppServicesPtr services, corvane_runtime::Executor ui, std::string address,
             std::string name) {
            services->threads->request_start(ui, services->network, std::move(address), std::move(name));
          },
  };
  return corvane_app_lib::run(std::move(parts), std::move(options));
}
