// The one road from the page to the native side: a named command with its JSON arguments
// becomes its own task on the UI runtime, which answers the call exactly once.
#pragma once

#include <memory>

#include "corvane_app/invocation.hpp"
#include "corvane_runtime/runtime.hpp"
#include "corvane_services/app/app_services.hpp"

namespace corvane_app::commands {

// Any thread; never waits. True when `call.name` is, byte for byte, the name of a command:
// it then runs as a detached task on `ui_runtime` and answers through call.respond (a body
// that throws answers its text; a task destroyed before it answered answers that it was
// cut off). False for any other name, with the call dropped unanswered: the shell answers
// "Command {name} not found".
bool dispatch(std::shared_ptr<corvane_services::app::AppServices> state, Invocation call,
              corvane_runtime::Executor ui_runtime);

}  // namespace corvane_app::commands
