// The application library: assembles the shell, the command layer and the native services,
// and runs the event loop on the main thread until the window closes.
#pragma once

#include <functional>
#include <memory>

#include "corvane_app/invocation.hpp"
#include "corvane_core/result.hpp"
#include "corvane_runtime/runtime.hpp"
#include "corvane_shell/shell.hpp"

namespace corvane_services::app { struct AppServices; }

namespace corvane_app_lib {

using AppServicesPtr = std::shared_ptr<corvane_services::app::AppServices>;

// The three parts the application is made of, passed in so the shell depends on none of them.
struct AppParts {
  // Builds the native side once, on the main thread.
  std::function<corvane_core::Result<AppServicesPtr>()> initialize;
  // Starts a named command on the UI runtime; false for an unknown name.
  std::function<bool(AppServicesPtr, corvane_app::Invocation, corvane_runtime::Executor)> dispatch;
  // Requests the network start as a task on the UI runtime with the local device's address
  // and name, owned by the services, whose shutdown ends it; it logs its own failure.
  std::function<void(AppServicesPtr, corvane_runtime::Executor, std::string address, std::string name)> start_network;
};

// The set-up hook: builds the services, requests the network start, makes the services
// reachable by commands, gives the window "main" the stored theme's background and retitles it. Runs on the main thread; on failure
// it has logged the error and returns it.
corvane_core::Result<AppServicesPtr> setup(const AppParts& parts, corvane_shell::Shell& window,
                                           corvane_runtime::Executor ui_runtime);

// Runs the program; returns the process exit code.
int run(AppParts parts, corvane_shell::ShellOptions options);

}  // namespace corvane_app_lib
