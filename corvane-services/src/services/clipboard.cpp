// The clipboard service: the system clipboard with the local copy as fallback.
#include "corvane_services/services/clipboard.hpp"

#include <mutex>
#include <utility>

#include "corvane_common/logging.hpp"
#include "corvane_runtime/blocking.hpp"

CORVANE_LOG_TARGET("corvane_services::services::clipboard");

namespace corvane_services::services::clipboard {

namespace platform = corvane_input::platform;

namespace {

// The blocking jobs are made outside the coroutines: GCC 12 miscompiles lambdas that
// capture a coroutine's parameters by copy (both copies get destroyed).
auto read_job(std::shared_ptr<platform::Clipboard> system) {
  // The job holds its own shared reference to the clipboard, so the platform object stays alive
  // while the blocking task runs.
  return [system = std::move(system)] { return system->read_text(); };
}

auto write_job(std::shared_ptr<platform::Clipboard> system, std::string text) {
  // The job owns its text. Write passes a copy here because it still keeps the original in the
  // local buffer afterwards.
  return [system = std::move(system), text = std::move(text)] { return system->write_text(text); };
}

}  // namespace

std::shared_ptr<ClipboardService> ClipboardService::create(
    const platform::ClipboardOptions& options) {
  auto system = platform::open_clipboard(options);
  // Failing to open the platform clipboard does not fail creation. The service is built without
  // one, so reads and writes use only the local copy.
  if (!system) {
    CORVANE_WARN("System clipboard unavailable, using local buffer only",
                 field("error", system.error()));
    return std::make_shared<ClipboardService>(nullptr);
  }
  return std::make_shared<ClipboardService>(std::move(system).value());
}

ClipboardService::ClipboardService(std::unique_ptr<platform::Clipboard> system)
    : system_(std::move(system)) {}

boost::asio::awaitable<corvane_core::Result<std::optional<std::string>>> ClipboardService::read() {
  if (system_) {
    auto text = co_await corvane_runtime::spawn_blocking(read_job(system_));
    // A read error from the system clipboard is returned as is, without falling back to the local
    // copy.
    if (!text) co_return std::move(text).error();
    // Text that was read is also kept locally, so a later fallback returns it. An empty result
    // falls through to the local copy.
    if (text.value()) {
      keep(*text.value());
      co_return std::move(text);
    }
  }
  co_return local_copy();
}

boost::asio::awaitable<void> ClipboardService::write(std::string text) {
  bool written = false;
  if (system_) {
    auto outcome = co_await corvane_runtime::spawn_blocking(write_job(system_, text));
    written = outcome.ok();
  }
  // This warning is also logged when there is no system clipboard at all.
  if (!written) CORVANE_WARN("System clipboard write failed, using local buffer");
  // The text is kept locally whether or not the system write worked, and write never reports a
  // failure to its caller.
  keep(std::move(text));
}

std::optional<std::string> ClipboardService::local_copy() const {
  // A shared lock lets several readers copy the text at once, while keep takes the lock
  // exclusively.
  std::shared_lock lock(local_mutex_);
  return local_text_;
}

void ClipboardService::keep(std::string text) {
  std::unique_lock lock(local_mutex_);
  local_text_ = std::move(text);
}

}  // namespace corvane_services::services::clipboard
