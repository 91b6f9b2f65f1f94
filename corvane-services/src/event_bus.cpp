#include "corvane_services/event_bus.hpp"

#include "corvane_common/logging.hpp"

CORVANE_LOG_TARGET("corvane_services::events");

namespace corvane_services::events {
namespace {

// The event's text for the log. Chat content never reaches the log, and names and
// addresses that peers supply are written escaped (debug form).
std::string log_text(const AppEvent& event) {
  if (const auto* chat = std::get_if<ChatReceived>(&event)) {
    return "Chat from " + chat->message.sender_name;
  }
  return to_string(event);
}

}  // namespace

// The channel starts with one receiver, which is dropped: only subscribers listen.
EventBus::EventBus() : sender_(corvane_runtime::broadcast<AppEvent>(kCapacity).first) {}

void EventBus::publish(const AppEvent& event) {
  const std::size_t subscribers = sender_.send(event);
  if (subscribers == 0) {
    CORVANE_TRACE("Event published with no subscribers", debug_field("event", log_text(event)));
  } else {
    CORVANE_DEBUG("Event published", field("subscribers", subscribers),
                  debug_field("event", log_text(event)));
  }
}

corvane_runtime::BroadcastReceiver<AppEvent> EventBus::subscribe() const {
  return sender_.subscribe();
}

}  // namespace corvane_services::events
