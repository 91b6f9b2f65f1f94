// Tasks: coroutines spawned onto a runtime, with a handle that aborts the task and awaits
// its end from any runtime or thread.
#pragma once

#include <condition_variable>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>

#include "corvane_runtime/detail/wait_node.hpp"
#include "corvane_runtime/runtime.hpp"

namespace corvane_runtime {

// How a task ended when it returned no value: aborted through its handle, or failed by an
// exception that escaped it.
class TaskError {
public:
  static TaskError aborted() { return TaskError(nullptr); }
  static TaskError failed(std::exception_ptr exception) { return TaskError(std::move(exception)); }

  bool is_aborted() const { return !exception_; }
  // The escaped exception; null for an aborted task.
  const std::exception_ptr& exception() const { return exception_; }
  // "task was aborted", or "task failed: " followed by the exception's what().
  std::string to_string() const;
  // Throws the task's exception, or boost::system::system_error(operation_aborted).
  [[noreturn]] void rethrow() const;

private:
  explicit TaskError(std::exception_ptr exception) : exception_(std::move(exception)) {}
  std::exception_ptr exception_;
};

// What a join gives: the task's value, or a TaskError.
template <class T>
class TaskResult {
public:
  using Stored = std::conditional_t<std::is_void_v<T>, std::monostate, T>;

  explicit TaskResult(Stored value) : state_(std::in_place_index<0>, std::move(value)) {}
  TaskResult(TaskError error) : state_(std::in_place_index<1>, std::move(error)) {}

  bool ok() const { return state_.index() == 0; }
  explicit operator bool() const { return ok(); }
  bool aborted() const { return !ok() && error().is_aborted(); }

  // The value; for a task that ended otherwise, throws as TaskError::rethrow does.
  std::add_lvalue_reference_t<T> value() & {
    check();
    if constexpr (!std::is_void_v<T>) return std::get<0>(state_);
  }
  T value() && {
    check();
    if constexpr (!std::is_void_v<T>) return std::get<0>(std::move(state_));
  }
  // Precondition: !ok().
  const TaskError& error() const { return std::get<1>(state_); }

private:
  void check() const {
    if (!ok()) error().rethrow();
  }
  std::variant<Stored, TaskError> state_;
};

// Called with the failure of a task whose exception no join will see (its handle was
// dropped or detached). The default writes one line to stderr. Any thread may call it.
using TaskFailureHandler = void (*)(const TaskError& error);
void set_unobserved_failure_handler(TaskFailureHandler handler);
// Hands a failure that an owner joined but has nobody to return it to (a task set ending
// its tasks) to the same handler; an aborted task is not a failure and is not reported.
void report_task_failure(const TaskError& error);

namespace detail {

// The shared end of a task. Its strand serialises the task and the emission of its abort.
class TaskStateBase : public std::enable_shared_from_this<TaskStateBase> {
public:
  explicit TaskStateBase(Executor strand) : strand_(std::move(strand)) {}
  virtual ~TaskStateBase() = default;
  TaskStateBase(const TaskStateBase&) = delete;
  TaskStateBase& operator=(const TaskStateBase&) = delete;

  boost::asio::cancellation_slot cancellation_slot() { return signal_.slot(); }
  void abort();
  bool finished() const;
  // The task ended; `error` is what escaped it, null when it returned.
  void finish(std::exception_ptr error);
  // The task's completion was destroyed unrun: its runtime went away under it.
  void finish_abandoned();
  boost::asio::awaitable<void> wait_finished();
  void wait_finished_blocking();
  // Once: nothing when the task returned a value, its TaskError otherwise.
  std::optional<TaskError> take_outcome();
  void release_handle();

private:
  class Joiner;
  void end(std::exception_ptr error, bool abandoned);
  void remove_joiner(Joiner& joiner);

  Executor strand_;
  boost::asio::cancellation_signal signal_;  // emitted on strand_ only
  mutable std::mutex mutex_;
  std::condition_variable finished_cv_;
  bool finished_ = false;
  bool abort_requested_ = false;
  bool aborted_ = false;
  bool joined_ = false;
  bool handle_alive_ = true;
  std::exception_ptr error_;
  WaitList joiners_;
};

template <class T>
class TaskState final : public TaskStateBase {
public:
  using TaskStateBase::TaskStateBase;
  // Written on the task's strand before finish(), read after finished().
  std::optional<typename TaskResult<T>::Stored> value;

  TaskResult<T> take_result() {
    if (auto failure = take_outcome()) return TaskResult<T>(std::move(*failure));
    if constexpr (std::is_void_v<T>) {
      return TaskResult<T>(std::monostate{});
    } else {
      return TaskResult<T>(std::move(*value));
    }
  }
};

// A fresh strand on the executor beneath `executor`: every task gets its own.
Executor task_strand(const Executor& executor);

template <class T, class F>
struct TaskRunner {
  std::shared_ptr<TaskState<T>> state;
  F body;

  boost::asio::awaitable<void> operator()() {
    if constexpr (std::is_void_v<T>) {
      co_await body();
    } else {
      state->value.emplace(co_await body());
    }
  }
};

class TaskCompletion {
public:
  explicit TaskCompletion(std::shared_ptr<TaskStateBase> state) : state_(std::move(state)) {}
  TaskCompletion(TaskCompletion&& other) noexcept : state_(std::move(other.state_)) {}
  TaskCompletion& operator=(TaskCompletion&&) = delete;
  ~TaskCompletion() {
    if (state_) state_->finish_abandoned();
  }

  void operator()(std::exception_ptr error) { std::exchange(state_, nullptr)->finish(error); }

private:
  std::shared_ptr<TaskStateBase> state_;
};

template <class T>
struct AwaitableOnce {
  boost::asio::awaitable<T> operation;
  boost::asio::awaitable<T> operator()() { return std::move(operation); }
};

template <class F>
using TaskValue = typename std::invoke_result_t<F&>::value_type;

template <class F>
std::shared_ptr<TaskState<TaskValue<F>>> start_task(const Executor& executor, F body) {
  using T = TaskValue<F>;
  auto strand = task_strand(executor);
  auto state = std::make_shared<TaskState<T>>(strand);
  boost::asio::co_spawn(strand, TaskRunner<T, F>{state, std::move(body)},
                        boost::asio::bind_cancellation_slot(state->cancellation_slot(),
                                                            TaskCompletion(state)));
  return state;
}

Runtime& current_runtime_or_throw();
// Throws std::logic_error on one of `runtime`'s own threads.
void check_may_block(Runtime& runtime);
void block_until_finished(Runtime& runtime, TaskStateBase& task);

}  // namespace detail

// The owner's end of a spawned task; move-only. Dropping the handle detaches the task (it
// keeps running). abort() and is_finished() may be called from any thread; join() from any
// coroutine, on any runtime.
template <class T>
class TaskHandle {
public:
  TaskHandle() = default;
  explicit TaskHandle(std::shared_ptr<detail::TaskState<T>> state) : state_(std::move(state)) {}
  TaskHandle(TaskHandle&&) noexcept = default;
  TaskHandle& operator=(TaskHandle&& other) noexcept {
    if (this != &other) {
      detach();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  ~TaskHandle() { detach(); }

  bool valid() const { return state_ != nullptr; }

  // Requests the end of the task. It takes effect at the task's next suspension point:
  // the operation it waits on throws operation_aborted, which unwinds the task and
  // releases its guards. If that operation had completed just before (its result already
  // on the way), the task resumes with it and the co_await after throws instead. A task
  // that never suspends again runs to its end. No effect on a finished task.
  void abort() const {
    if (state_) state_->abort();
  }
  bool is_finished() const { return state_ && state_->finished(); }

  // Waits for the end of the task and gives its value or TaskError (aborted when abort()
  // was requested and the task did not return, or when its runtime was destroyed under
  // it). Once per task. The handle must outlive
  // the wait; cancelling the waiting coroutine leaves the task running.
  boost::asio::awaitable<TaskResult<T>> join() {
    auto state = state_;
    if (!state) throw std::logic_error("join of an empty task handle");
    co_await state->wait_finished();
    co_return state->take_result();
  }

  // Lets the task run on unobserved; its failure goes to the unobserved-failure handler.
  void detach() {
    if (state_) std::exchange(state_, nullptr)->release_handle();
  }

private:
  std::shared_ptr<detail::TaskState<T>> state_;
};

// Spawns `body` (a callable returning awaitable<T>, kept alive while the task runs; prefer
// it to a coroutine lambda invoked in place, whose captures would dangle) or an awaitable
// onto `executor`'s runtime, on a strand of its own.
template <class F>
  requires std::invocable<F&>
TaskHandle<detail::TaskValue<F>> spawn(const Executor& executor, F body) {
  return TaskHandle<detail::TaskValue<F>>(detail::start_task(executor, std::move(body)));
}

template <class T>
TaskHandle<T> spawn(const Executor& executor, boost::asio::awaitable<T> operation) {
  return spawn(executor, detail::AwaitableOnce<T>{std::move(operation)});
}

// Spawns onto the current runtime (Runtime::current()); throws std::logic_error on a
// thread outside any runtime.
template <class F>
  requires std::invocable<F&>
TaskHandle<detail::TaskValue<F>> spawn(F body) {
  return spawn(detail::current_runtime_or_throw().executor(), std::move(body));
}

template <class T>
TaskHandle<T> spawn(boost::asio::awaitable<T> operation) {
  return spawn(detail::current_runtime_or_throw().executor(), std::move(operation));
}

// Blocks the calling thread until `operation`, run as a task of `runtime`, ends; returns
// its value or rethrows its exception. A runtime that was never started is driven on the
// calling thread meanwhile (its only thread). Never call it on one of the runtime's
// threads: it throws std::logic_error there.
template <class T>
T block_on(Runtime& runtime, boost::asio::awaitable<T> operation) {
  detail::check_may_block(runtime);
  auto state = detail::start_task(runtime.executor(),
                                  detail::AwaitableOnce<T>{std::move(operation)});
  detail::block_until_finished(runtime, *state);
  return state->take_result().value();
}

}  // namespace corvane_runtime
