// The input service's jobs.
#include "corvane_services/services/input.hpp"

#include <utility>

namespace corvane_services::services::input {

// Move and scroll share this job. The action picks mouse_move or scroll, and a and b are passed on
// as either coordinates or deltas.
InputJob pointer_job(std::shared_ptr<InputInjector> injector, PointerAction action,
                     std::int32_t a, std::int32_t b) {
  co_return action == PointerAction::Move ? injector->mouse_move(a, b) : injector->scroll(a, b);
}

InputJob button_job(std::shared_ptr<InputInjector> injector, std::uint8_t button, bool pressed) {
  co_return injector->mouse_button(button, pressed);
}

InputService::InputService(std::shared_ptr<InputInjector> injector)
    : injector_(std::move(injector)) {}

// The injector is copied into the job's parameters, so the job holds its own reference apart from
// the service's.
InputJob InputService::mouse_move(std::int32_t x, std::int32_t y) const {
  return pointer_job(injector_, PointerAction::Move, x, y);
}

InputJob InputService::mouse_button(std::uint8_t button, bool pressed) const {
  return button_job(injector_, button, pressed);
}

InputJob InputService::scroll(std::int32_t delta_x, std::int32_t delta_y) const {
  return pointer_job(injector_, PointerAction::Scroll, delta_x, delta_y);
}

}  // namespace corvane_services::services::input
