// Task failures that no join will see: at start-up they are routed into the log, so that
// they do not reach stderr alone.
#pragma once

namespace corvane_services {

// From now on, the failure of a task whose handle was dropped or detached is logged once
// as an error (target corvane_runtime::task, message "Detached task failed", field
// `error`). Call it once logging is set up.
void log_task_failures();

}  // namespace corvane_services
