#include "corvane_app/app_lib.hpp"

#include <string>

#include <fmt/format.h>
#include <utility>

#include "corvane_common/logging.hpp"
#include "corvane_services/app/app_services.hpp"
#include "corvane_services/managers/device.hpp"

CORVANE_LOG_TARGET("corvane_app_lib");

namespace corvane_app_lib {

namespace {

constexpr std::string_view kFallbackName = "Corvane";

corvane_core::Result<corvane_core::models::Device> local_device(const AppServicesPtr& services) {
  if (!services || !services->devices) {
    return corvane_core::CoreError::internal("No device manager");
  }
  return services->devices->local_device();
}

}  // namespace

corvane_core::Result<AppServicesPtr> setup(const AppParts& parts, corvane_shell::Shell& window,
                                           corvane_runtime::Executor ui_runtime) {
  auto services = parts.initialize();
  if (!services) {
    CORVANE_ERROR(fmt::format("Failed to initialize Corvane: {}", services.error().to_string()));
    return std::move(services).error();
  }
  // A device that cannot be read is not an error here: the start and the title go on
  // without it.
  std::string address;
  std::string name(kFallbackName);
  if (auto device = local_device(*services)) {
    address = device->address;
    name = device->name;
  }
  if (parts.start_network) parts.start_network(*services, ui_runtime, address, name);

  // The stored theme's colours cover the window until the page paints its own.
  if (*services) window.show_theme((*services)->config.general.theme);
  std::string title_address;
  if (auto device = local_device(*services)) title_address = device->address;
  window.set_title(std::string(corvane_shell::kProductName) + " \u2014 " + title_address);
  CORVANE_INFO("Corvane desktop application started on the GTK shell");
  return services;
}

int run(AppParts parts, corvane_shell::ShellOptions options) {
  corvane_runtime::Runtime ui_runtime("corvane-ui");
  ui_runtime.start();
  // Filled by the set-up hook before the page can reach a command that needs it.
  auto state = std::make_shared<AppServicesPtr>();
  auto dispatch = parts.dispatch;
  corvane_shell::CallHandler calls = [state, dispatch, executor = ui_runtime.executor()](corvane_app::Invocation call) {
    return dispatch && dispatch(*state, std::move(call), executor);
  };
  auto shell = corvane_shell::Shell::create(std::move(options), std::move(calls));
  if (!shell) {
    CORVANE_ERROR(fmt::format("Failed to start the window: {}", shell.error().to_string()));
    return 1;
  }
  auto services = setup(parts, **shell, ui_runtime.executor());
  if (!services) return 1;
  *state = *services;
  const int exit_code = (*shell)->run();
  // Commands still running finish against services that are shut, not gone.
  if (*state) (*state)->shutdown();
  return exit_code;
}

}  // namespace corvane_app_lib
