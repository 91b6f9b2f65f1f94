// The clipboard service: text of the system clipboard for the UI commands, with a local
// copy of the last text read or written that answers while the clipboard holds none and
// keeps a write from ever failing.
#pragma once

#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "corvane_core/result.hpp"
#include "corvane_input/platform/clipboard.hpp"

namespace corvane_services::services::clipboard {

// Shared by handle; any runtime. The system clipboard is reached on the blocking pool,
// since a read waits for the program that owns the clipboard.
class ClipboardService {
public:
  // Uses the system clipboard when it can be opened; otherwise (logged once) only the
  // local copy.
  static std::shared_ptr<ClipboardService> create(
      const corvane_input::platform::ClipboardOptions& options = {});

  // `system` may be null: there is no system clipboard to use.
  explicit ClipboardService(std::unique_ptr<corvane_input::platform::Clipboard> system);

  // The system clipboard's text, which also becomes the local copy; the local copy when
  // the clipboard offers no text. Fails (Clipboard error) only when text is offered but
  // its owner does not hand it over.
  boost::asio::awaitable<corvane_core::Result<std::optional<std::string>>> read();
  // Puts `text` on the system clipboard (a failure only logs a warning) and makes it the
  // local copy.
  boost::asio::awaitable<void> write(std::string text);

private:
  std::optional<std::string> local_copy() const;
  void keep(std::string text);

  std::shared_ptr<corvane_input::platform::Clipboard> system_;
  mutable std::shared_mutex local_mutex_;
  std::optional<std::string> local_text_;
};

}  // namespace corvane_services::services::clipboard
