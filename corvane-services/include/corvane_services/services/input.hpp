// The input service: the one input injector of the process, with its pointer, button
// and wheel operations as awaitable jobs for the UI commands and the LAN session
// manager. Keys go to the injector directly (injector()).
#pragma once

#include <cstdint>
#include <memory>

#include <boost/asio/awaitable.hpp>

#include "corvane_core/result.hpp"
#include "corvane_input/injector.hpp"

namespace corvane_services::services::input {

using corvane_input::injector::InputInjector;

// One injector operation, performed once when awaited. Each holds its own share of the
// injector, so it may outlive the service that made it.
using InputJob = boost::asio::awaitable<corvane_core::Result<void>>;

enum class PointerAction : std::uint8_t { Move, Scroll };

// A pointer move to (a, b) or a wheel turn of (a, b) = (delta_x, delta_y).
InputJob pointer_job(std::shared_ptr<InputInjector> injector, PointerAction action,
                     std::int32_t a, std::int32_t b);
InputJob button_job(std::shared_ptr<InputInjector> injector, std::uint8_t button, bool pressed);

// Shared by handle; any runtime. The operations never wait beyond one round trip to
// the display, so they run on the awaiting task's own thread.
class InputService {
public:
  explicit InputService(std::shared_ptr<InputInjector> injector);

  InputJob mouse_move(std::int32_t x, std::int32_t y) const;
  InputJob mouse_button(std::uint8_t button, bool pressed) const;
  InputJob scroll(std::int32_t delta_x, std::int32_t delta_y) const;

  const std::shared_ptr<InputInjector>& injector() const { return injector_; }

private:
  std::shared_ptr<InputInjector> injector_;
};

}  // namespace corvane_services::services::input
