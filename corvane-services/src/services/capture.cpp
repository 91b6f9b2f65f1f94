// The screen-capture service: capture state and encoder settings behind their locks,
// with the blocking work handed to the blocking pool.
#include "corvane_services/services/capture.hpp"

#include <algorithm>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <string>

#include "corvane_common/logging.hpp"
#include "corvane_runtime/blocking.hpp"

CORVANE_LOG_TARGET("corvane_services::services::capture");

namespace corvane_services::services::capture {

// The jobs handed to the pool and not yet ended.
struct CaptureService::PoolJobs {
  // mutex guards running, and ended is signalled when running drops to zero.
  std::mutex mutex;
  std::condition_variable ended;
  std::size_t running = 0;
};

namespace {

namespace platform = corvane_capture::platform;
using Bytes = std::vector<std::uint8_t>;
using corvane_capture::FrameFormat;
using corvane_capture::format_code;
using PoolJobs = CaptureService::PoolJobs;

// Runs `job` on the blocking pool, counted in `jobs` from its hand-over to its end.
template <class F>
boost::asio::awaitable<std::invoke_result_t<F&>> counted_on_pool(std::shared_ptr<PoolJobs> jobs, F job) {
  {
    // The count rises before the job is handed to the pool, so wait_idle also sees a job that is
    // still queued.
    std::lock_guard lock(jobs->mutex);
    ++jobs->running;
  }
  auto counted = [jobs, job = std::move(job)]() mutable {
    // Before the result goes back: whoever it wakes finds the job ended.
    struct Ended {
      PoolJobs& jobs;
      // Runs whether job returns or throws, so a failing job still lowers the count. Only the last
      // job to end wakes the waiters.
      ~Ended() {
        std::lock_guard lock(jobs.mutex);
        if (--jobs.running == 0) jobs.ended.notify_all();
      }
    } ended{*jobs};
    return job();
  };
  co_return co_await corvane_runtime::spawn_blocking(std::move(counted));
}

// The blocking jobs are made in plain functions, outside the coroutines: GCC 12 destroys
// a capturing lambda twice when it is made in the same expression as a co_await.

boost::asio::awaitable<corvane_core::Result<void>> start_on_pool(
    const std::shared_ptr<PoolJobs>& jobs, const std::shared_ptr<CaptureStateCell>& state,
    const std::shared_ptr<EncoderSettingsCell>& encoder, const corvane_common::config::CaptureSettings& settings) {
  // The encoder settings are written before the capture starts. If start_capture fails, they stay
  // changed and the capture state is left as it was.
  return counted_on_pool(jobs, [state, encoder, settings]() -> corvane_core::Result<void> {
    {
      std::lock_guard lock(encoder->mutex);
      encoder->settings.format = format_for_compression(settings.compression);
      // Quality is kept within 1 to 100: 0 becomes 1 and 150 becomes 100.
      encoder->settings.quality = std::clamp<std::uint8_t>(settings.image_quality, 1, 100);
    }
    CORVANE_TRY_ASSIGN(auto capture, platform::start_capture(settings.monitor_index));
    {
      std::lock_guard lock(state->mutex);
      // The new capture replaces state->active while the state lock is held.
      state->active = std::move(capture);
    }
    return {};
  });
}

boost::asio::awaitable<void> stop_on_pool(const std::shared_ptr<PoolJobs>& jobs,
                                          const std::shared_ptr<CaptureStateCell>& state) {
  // The blocking stop runs on the pool and is counted like the other jobs.
  return counted_on_pool(jobs, [state] { platform::stop_capture(*state); });
}

boost::asio::awaitable<corvane_core::Result<Bytes>> capture_on_pool(
    const std::shared_ptr<PoolJobs>& jobs, const std::shared_ptr<CaptureStateCell>& state,
    const std::shared_ptr<EncoderSettingsCell>& encoder) {
  return counted_on_pool(jobs, [state, encoder] { return platform::capture_frame(*state, *encoder); });
}

boost::asio::awaitable<corvane_core::Result<std::optional<Bytes>>> capture_changed_on_pool(
    const std::shared_ptr<PoolJobs>& jobs, const std::shared_ptr<CaptureStateCell>& state,
    const std::shared_ptr<EncoderSettingsCell>& encoder, const std::shared_ptr<platform::ChangeWatch>& watch,
    bool anyway) {
  return counted_on_pool(jobs, [state, encoder, watch, anyway] {
    // anyway is passed on unchanged to the platform call.
    return platform::capture_changed_frame(*state, *encoder, *watch, anyway);
  });
}

boost::asio::awaitable<void> idle_on_pool(const std::shared_ptr<PoolJobs>& jobs) {
  // The wait blocks a pool thread rather than the coroutine's executor. This job is not counted
  // itself, so it never waits on itself.
  return corvane_runtime::spawn_blocking([jobs] {
    std::unique_lock lock(jobs->mutex);
    jobs->ended.wait(lock, [&] { return jobs->running == 0; });
  });
}

// A blocking worker that delivered no result (it threw, or the wait was cancelled).
corvane_core::CoreError worker_failure(const std::exception& error) {
  return corvane_core::CoreError::capture(error.what());
}

}  // namespace

// Matching is exact and case-sensitive. "jpeg" and "webp" pick those formats, and anything else,
// including "JPEG" or an empty string, gives raw.
std::uint8_t format_for_compression(std::string_view compression) {
  if (compression == "jpeg") return format_code(FrameFormat::Jpeg);
  if (compression == "webp") return format_code(FrameFormat::WebP);
  return format_code(FrameFormat::Raw);
}

CaptureService::CaptureService()
    : CaptureService(std::make_shared<CaptureStateCell>(), std::make_shared<EncoderSettingsCell>()) {}

// jobs_ is made per instance, so wait_idle covers only the jobs this service started.
CaptureService::CaptureService(std::shared_ptr<CaptureStateCell> state,
                               std::shared_ptr<EncoderSettingsCell> encoder)
    : state_(std::move(state)), encoder_(std::move(encoder)), jobs_(std::make_shared<PoolJobs>()) {}

boost::asio::awaitable<corvane_core::Result<void>> CaptureService::start(
    corvane_common::config::CaptureSettings settings) {
  try {
    // A result error returns at once through CORVANE_CO_TRY, and an exception from the worker or
    // the wait becomes a capture error. The start is logged only on success.
    CORVANE_CO_TRY(co_await start_on_pool(jobs_, state_, encoder_, settings));
  } catch (const std::exception& error) {
    co_return worker_failure(error);
  }
  CORVANE_INFO("Screen capture started", field("fps", settings.target_fps));
  co_return corvane_core::success();
}

boost::asio::awaitable<void> CaptureService::stop() {
  // Nothing is caught here: an exception from the stop job reaches the caller, and the "stopped"
  // line is not logged.
  co_await stop_on_pool(jobs_, state_);
  CORVANE_INFO("Screen capture stopped");
}

boost::asio::awaitable<corvane_core::Result<std::vector<std::uint8_t>>> CaptureService::capture_frame() {
  try {
    // Exceptions become capture errors, while a result error from the frame capture passes through
    // unchanged.
    co_return co_await capture_on_pool(jobs_, state_, encoder_);
  } catch (const std::exception& error) {
    co_return worker_failure(error);
  }
}

boost::asio::awaitable<corvane_core::Result<std::optional<std::vector<std::uint8_t>>>>
CaptureService::capture_changed_frame(std::shared_ptr<platform::ChangeWatch> watch, bool anyway) {
  try {
    // Errors are handled as in capture_frame; an empty optional in a successful result is passed
    // through as it is.
    co_return co_await capture_changed_on_pool(jobs_, state_, encoder_, watch, anyway);
  } catch (const std::exception& error) {
    co_return worker_failure(error);
  }
}

boost::asio::awaitable<std::vector<MonitorInfo>> CaptureService::list_monitors() {
  // Counted like the other jobs, but exceptions are not caught here.
  co_return co_await counted_on_pool(jobs_, &platform::list_monitors);
}

boost::asio::awaitable<void> CaptureService::wait_idle() {
  {
    std::lock_guard lock(jobs_->mutex);
    // With nothing running, this returns at once without handing any work to the pool.
    if (jobs_->running == 0) co_return;
  }
  co_await idle_on_pool(jobs_);
}

// Runs on the caller's thread, not on the pool.
ScreenPoint CaptureService::region_origin() const { return platform::capture_origin(*state_); }

}  // namespace corvane_services::services::capture
