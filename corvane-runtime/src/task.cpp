// Task state: abort, completion, joins and unobserved failures.
#include "corvane_runtime/task.hpp"

#include <atomic>
#include <cstdio>
#include <stdexcept>

#include <boost/asio/error.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/system/system_error.hpp>

namespace corvane_runtime {

namespace {

// Gets the message by rethrowing the stored exception inside a try block, which is the only
// portable way to inspect an exception_ptr. A std::exception yields its what() text, and anything
// else yields a fixed phrase. The pointer must be non-null, because rethrowing a null
// exception_ptr is undefined.
std::string exception_text(const std::exception_ptr& exception) {
  try {
    std::rethrow_exception(exception);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown exception";
  }
}

void write_to_stderr(const TaskError& error) {
  std::fprintf(stderr, "corvane_runtime: detached %s\n", error.to_string().c_str());
}

// Held atomically so the handler can be swapped from one thread while another thread reports a
// failure. It starts out pointing at the stderr writer.
std::atomic<TaskFailureHandler> unobserved_failure_handler{&write_to_stderr};

// Wraps the raw exception as a failed TaskError and passes it to whichever handler is installed at
// the moment of the load.
void report_unobserved(std::exception_ptr error) {
  unobserved_failure_handler.load()(TaskError::failed(std::move(error)));
}

}  // namespace

// An aborted error is rendered without any exception text. A failure appends the exception's
// message, so runtime_error("boom") gives "task failed: boom".
std::string TaskError::to_string() const {
  if (is_aborted()) return "task was aborted";
  return "task failed: " + exception_text(exception_);
}

// A stored exception is rethrown unchanged. With no exception, the error stands for an abort and
// becomes a system_error carrying operation_aborted.
void TaskError::rethrow() const {
  if (exception_) std::rethrow_exception(exception_);
  throw boost::system::system_error(boost::asio::error::operation_aborted);
}

void set_unobserved_failure_handler(TaskFailureHandler handler) {
  // A null handler puts the default stderr writer back, so report_unobserved never loads a null
  // pointer.
  unobserved_failure_handler.store(handler ? handler : &write_to_stderr);
}

void report_task_failure(const TaskError& error) {
  // Aborts are never passed to the handler; only real failures are.
  if (!error.is_aborted()) unobserved_failure_handler.load()(error);
}

namespace detail {

// Parked by wait_finished until end() completes it. Its shared_ptr keeps the task state alive
// while it waits, and cancelling it takes it back out of joiners_.
class TaskStateBase::Joiner final : public WaitNode {
public:
  explicit Joiner(std::shared_ptr<TaskStateBase> task) : task_(std::move(task)) {}

private:
  void cancel() override { task_->remove_joiner(*this); }
  std::shared_ptr<TaskStateBase> task_;
};

// Does nothing once the task has finished. Otherwise it records the request, which end() later
// uses to count an error as an abort rather than a failure.
void TaskStateBase::abort() {
  {
    std::lock_guard lock(mutex_);
    if (finished_) return;
    abort_requested_ = true;
  }
  // The signal belongs to the task's strand: emitting it anywhere else would race with
  // the task's own use of its cancellation slots.
  boost::asio::post(strand_, [self = shared_from_this()] {
    // Terminal cancellation is emitted to every slot the task has connected to signal_.
    self->signal_.emit(boost::asio::cancellation_type::terminal);
  });
}

bool TaskStateBase::finished() const {
  std::lock_guard lock(mutex_);
  return finished_;
}

void TaskStateBase::finish(std::exception_ptr error) { end(std::move(error), false); }

// Used when the task will never run to its end. It passes abandoned as true, so the outcome counts
// as aborted even if no abort was ever requested.
void TaskStateBase::finish_abandoned() {
  end(std::make_exception_ptr(boost::system::system_error(boost::asio::error::operation_aborted)),
      true);
}

void TaskStateBase::end(std::exception_ptr error, bool abandoned) {
  std::vector<std::shared_ptr<WaitNode>> joiners;
  bool unobserved = false;
  {
    std::lock_guard lock(mutex_);
    finished_ = true;
    // A task that was asked to abort but still returned normally has no error, so it stays
    // successful rather than aborted.
    aborted_ = abandoned || (error && abort_requested_);
    error_ = std::move(error);
    // This reports only a real failure that no handle is left to join. If a handle is still alive,
    // release_handle makes the report later, provided the task was never joined.
    unobserved = error_ && !aborted_ && !handle_alive_;
    // Joiners are drained while the same lock that sets finished_ is held. Any later wait_finished
    // therefore sees finished_ and never parks, and each drained joiner is completed exactly once.
    joiners = joiners_.take_all();
  }
  finished_cv_.notify_all();
  // Wake-ups run after the lock is dropped; each one is posted to its waiter's own executor.
  complete_all(joiners);
  if (unobserved) report_unobserved(error_);
}

boost::asio::awaitable<void> TaskStateBase::wait_finished() {
  auto joiner = std::make_shared<Joiner>(shared_from_this());
  // The registration runs under mutex_. If end() has already run, it pushes nothing and returns
  // false, so a join that starts after finishing does not wait for a wake-up that will never come.
  auto parked = park(joiner, [this, joiner] {
    std::lock_guard lock(mutex_);
    if (finished_) return false;
    joiners_.push(joiner);
    return true;
  });
  co_await std::move(parked);
}

void TaskStateBase::wait_finished_blocking() {
  std::unique_lock lock(mutex_);
  // The predicate covers both spurious wake-ups and a finish that happened before this wait began.
  finished_cv_.wait(lock, [this] { return finished_; });
}

// The joiner is completed with operation_aborted only if it is still in the list. If end() already
// took it, that wake-up stands and this does nothing.
void TaskStateBase::remove_joiner(Joiner& joiner) { unpark_cancelled(mutex_, joiners_, joiner); }

// The outcome can be taken only once; a second call throws. Success gives nullopt, and an abort
// gives an error with no exception.
std::optional<TaskError> TaskStateBase::take_outcome() {
  std::lock_guard lock(mutex_);
  if (joined_) throw std::logic_error("a task was joined twice");
  joined_ = true;
  if (!error_) return std::nullopt;
  if (aborted_) return TaskError::aborted();
  return TaskError::failed(error_);
}

void TaskStateBase::release_handle() {
  bool unobserved = false;
  {
    std::lock_guard lock(mutex_);
    handle_alive_ = false;
    // Together with the check in end(), an unjoined failure is reported exactly once. Whichever of
    // end() and release_handle runs second under the mutex sees both conditions met.
    unobserved = finished_ && error_ && !aborted_ && !joined_;
  }
  if (unobserved) report_unobserved(error_);
}

// Always builds a new strand so each task gets its own serialization. An existing strand is
// unwrapped to its inner executor, recursively for a strand over an Executor, so strands are never
// nested.
Executor task_strand(const Executor& executor) {
  using IoExecutor = boost::asio::io_context::executor_type;
  using IoStrand = boost::asio::strand<IoExecutor>;
  using AnyStrand = boost::asio::strand<Executor>;
  if (const auto* io = executor.target<IoExecutor>()) return boost::asio::make_strand(*io);
  if (const auto* strand = executor.target<IoStrand>()) {
    return boost::asio::make_strand(strand->get_inner_executor());
  }
  if (const auto* strand = executor.target<AnyStrand>()) return task_strand(strand->get_inner_executor());
  return boost::asio::make_strand(executor);
}

Runtime& current_runtime_or_throw() {
  Runtime* runtime = Runtime::current();
  if (!runtime) throw std::logic_error("spawn called on a thread outside any runtime");
  return *runtime;
}

void check_may_block(Runtime& runtime) {
  if (Runtime::current() == &runtime) {
    // A worker thread that waited for its own runtime would be blocking the threads that must
    // finish the operation.
    throw std::logic_error("block_on called on a thread of the runtime it waits for");
  }
}

void block_until_finished(Runtime& runtime, TaskStateBase& task) {
  // A started runtime has its own threads that drive the task, so the caller only waits on the
  // condition variable.
  if (runtime.started()) {
    task.wait_finished_blocking();
    return;
  }
  // An unstarted runtime is driven on the calling thread, and the scope makes Runtime::current()
  // report it while that happens.
  CurrentRuntimeScope scope(&runtime);
  auto& context = runtime.context();
  // An io_context that ran out of work stays stopped, and run_one would return 0 at once without
  // the restart.
  if (context.stopped()) context.restart();
  while (!task.finished()) {
    // A return of 0 means no work is left; a task still unfinished at that point can never end.
    if (context.run_one() == 0) break;
  }
  if (!task.finished()) throw std::runtime_error("the runtime stopped before the operation ended");
}

}  // namespace detail

}  // namespace corvane_runtime
