// Task failures into the log.
#include "corvane_services/task_failures.hpp"

#include "corvane_common/logging.hpp"
#include "corvane_runtime/task.hpp"

namespace corvane_services {

namespace {

// Logs under the runtime's task target rather than this file's, at Error level.
void log_failure(const corvane_runtime::TaskError& error) {
  CORVANE_LOG_AT("corvane_runtime::task", corvane_common::logging::LogLevel::Error, "Detached task failed",
                 field("error", error.to_string()));
}

}  // namespace

// Hands the runtime log_failure as its handler for failures that no one observed.
void log_task_failures() { corvane_runtime::set_unobserved_failure_handler(&log_failure); }

}  // namespace corvane_services
