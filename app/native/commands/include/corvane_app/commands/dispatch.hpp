// The one road from the page to the native side: a named command with its JSON arguments
// becomes its own task on the UI runtime, which answers the call exactly once.
#pragma once

#include <cstddef>
#include <memory>

#include "corvane_app/invocation.hpp"
#include "corvane_runtime/runtime.hpp"
#include "corvane_services/app/app_services.hpp"

namespace corvane_app::commands {

namespace detail { class CommandTasks; }

// Owns the command tasks it starts, so that none outlives the services it uses: the
// program shuts it down before the services. A task that ends lets go of its place here
// by itself, so a long run holds only the commands still running.
//
// Threads: any; shut_down never on one of the UI runtime's own threads.
class Dispatcher {
public:
  Dispatcher();
  // Aborts the commands still running without waiting for them: an owner whose commands
  // use what goes with it calls shut_down first.
  ~Dispatcher();
  Dispatcher(const Dispatcher&) = delete;
  Dispatcher& operator=(const Dispatcher&) = delete;

  // Never waits. True when `call.name` is, byte for byte, the name of a command: it then
  // runs as a task on `ui_runtime` and answers through call.respond (a body that throws
  // answers its text; a task aborted or destroyed before it answered answers that it was
  // cut off). After shut_down it is answered so at once and does not run. False for any
  // other name, with the call dropped unanswered: the shell answers
  // "Command {name} not found".
  bool dispatch(std::shared_ptr<corvane_services::app::AppServices> state, Invocation call,
                corvane_runtime::Executor ui_runtime);

  // Aborts the commands still running and blocks until each has ended and answered, the
  // wait carried by `ui_runtime`. Nothing started here runs afterwards. Idempotent.
  void shut_down(corvane_runtime::Runtime& ui_runtime);

  // Commands started here whose tasks have not ended yet.
  std::size_t running() const;

private:
  std::shared_ptr<detail::CommandTasks> tasks_;
};

}  // namespace corvane_app::commands
