// The system clipboard's text, read from whichever program offers it and offered to
// every program after a write.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "corvane_core/result.hpp"

namespace corvane_input::platform {

struct ClipboardOptions {
  // The X display ("" for $DISPLAY).
  std::string display;
  // How long another program may take to answer one step of a read.
  std::chrono::milliseconds answer_timeout{2000};
};

// Any thread; calls are served one at a time. Texts are UTF-8.
class Clipboard {
public:
  virtual ~Clipboard() = default;

  // The clipboard's text up to its first NUL, invalid sequences replaced by U+FFFD;
  // nullopt when no program offers text or the offer is withdrawn when asked. Fails
  // (Clipboard error) when text is offered but its owner does not hand it over in time.
  virtual corvane_core::Result<std::optional<std::string>> read_text() = 0;
  // Makes `text` the clipboard's content, offered to other programs until one of them
  // takes the clipboard over. Fails with a Clipboard error when the system refuses.
  virtual corvane_core::Result<void> write_text(std::string text) = 0;
};

corvane_core::Result<std::unique_ptr<Clipboard>> open_clipboard(const ClipboardOptions& options = {});

}  // namespace corvane_input::platform
